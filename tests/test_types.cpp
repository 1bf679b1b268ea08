/*
 * Checks the basic types and number helpers that the capture code builds on: device names, the
 * byte image of a frame, copies of a run context, sorting, the brightness level and the conversion
 * from double to int. The level gets the most work: it is computed once by selection and once by a
 * full descending sort, over fixed patterns and, where RapidCheck is available, over generated
 * spectra. The two results must agree exactly. The tests share no state and can run in any order.
 */
#include <QtTest>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>
#include <random>

#ifdef FSDAQ_HAVE_RAPIDCHECK
#include <rapidcheck.h>
#endif

#include "Capture/SignalLevel.h"
#include "FS/KELO_Types.h"
#include "KELO_SDK/KELO_Math_HDRONLY.h"
#include "TestSupport.h"

using namespace KELO_MISCDEF;

class TestTypes : public QObject
{
    Q_OBJECT
private slots:
    // The match is exact. Another case, blanks around the name or just the start of a name give
    // -1, as an unknown name does.
    void getIndex_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");
        QTest::newRow("TAMSIAlpha") << "TAMSIAlpha" << 0;
        QTest::newRow("TAMSIBeta") << "TAMSIBeta" << 1;
        QTest::newRow("FLAME") << "FLAME" << 2;
        QTest::newRow("QEP has a value but no driver") << "QEP" << 3;
        QTest::newRow("WEMBA") << "WEMBA" << 4;
        QTest::newRow("NORU1") << "NORU1" << 5;
        QTest::newRow("NORU2") << "NORU2" << 6;
        QTest::newRow("empty") << "" << -1;
        QTest::newRow("lower case") << "flame" << -1;
        QTest::newRow("blank around") << " FLAME " << -1;
        QTest::newRow("prefix only") << "NORU" << -1;
    }
    void getIndex()
    {
        QFETCH(QString, name);
        QFETCH(int, index);
        QCOMPARE(TESK::GetIndex(name.toStdString()), index);
    }

    // Pins size and offsets: the time at 0, 4096 pixels from 4, the temperature at 4 + 4 * 4096 =
    // 16388, the double at 16392 and the end at 16400. A reordered member or added padding would
    // make frames already stored unreadable.
    void dataFrameImageIsTheFileFormat()
    {
        TESK::FS::DataFrame df;
        QCOMPARE(df.fTemperature, 0.0f);
        QCOMPARE(df.dTimes, 0.0);
        // Four different bytes, so that their order in memory can be told.
        df.usExposureTimeInMS = 0x01020304;
        df.lData[0] = -2;
        df.lData[4095] = 7;
        df.fTemperature = 1000.0f;
        df.dTimes = 1.5;
        // Unsigned, so that 0xFE compares as 254 and not as -2.
        unsigned char bytes[16400];
        std::memcpy(bytes, &df, sizeof bytes);
        QCOMPARE(int(sizeof df), 16400);
        QCOMPARE(bytes[0], 0x04); // little-endian
        QCOMPARE(bytes[3], 0x01);
        // -2 is 0xFFFFFFFE, and its lowest byte comes first, right behind the 4 bytes of the time.
        QCOMPARE(bytes[4], 0xFE);
        QCOMPARE(bytes[4 + 4 * 4095], 7);
        float f;
        // Copied out instead of read through a cast pointer, which would break the aliasing rules.
        std::memcpy(&f, bytes + 16388, 4);
        QCOMPARE(f, 1000.0f);
        double d;
        std::memcpy(&d, bytes + 16392, 8);
        QCOMPARE(d, 1.5);
    }

    void oneFSContextCopiesDeeply()
    {
        KELO_RUNPARAMS::OneFSContext a;
        QCOMPARE(int(a.ucDeviceNumber), 1);
        QVERIFY(a.strInterface.empty() && a.strSN.empty());
        a.strInterface = "/dev/ttyS1";
        a.strSN = "SN1";
        a.fWavelength[10] = 5.0f;
        KELO_RUNPARAMS::OneFSContext b = a;
        // Changing one character in place would show in the first context as well if the two
        // shared a buffer.
        b.strInterface[5] = 'X';
        b.strSN = "other";
        QCOMPARE(a.strInterface, std::string("/dev/ttyS1"));
        QCOMPARE(a.strSN, std::string("SN1"));
        QCOMPARE(b.fWavelength[10], 5.0f);
    }

    // Sorts in place from the largest down and keeps duplicates, which the level tests below rely
    // on for their reference.
    void heapSortDescending()
    {
        int v[] = {5, 1, 4, 1, 3};
        KELO_MATH::HeapSort(v, 5);
        QCOMPARE(QList<int>({v[0], v[1], v[2], v[3], v[4]}), QList<int>({5, 4, 3, 1, 1}));
        int w[] = {3, 2};
        KELO_MATH::HeapSort(w, 0); // size 0 leaves it alone
        QCOMPARE(w[0], 3);
    }

    // The capture path selects the brightest values instead of sorting all of
    // them; the mean must be bit-identical to the sorted one.
    void selectedMeanEqualsSortedMean()
    {
        std::mt19937 rng(42);
        std::uniform_int_distribution<int> dist(-70000, 70000);
        // The lengths surround the step in n / 200: 1, 150 and 199 would give 0 and are raised to
        // 1, 200 gives 1, 512 gives 2 and 4096 gives 20.
        for (int n : {1, 150, 199, 200, 512, 2048, 4096})
        {
            // 35 trials go through the eight patterns four times and the first three once more.
            // Those three are random, so each repeat brings new values.
            for (int trial = 0; trial < 35; ++trial)
            {
                TESK::FS::DataFrame df;
                for (int i = 0; i < n; ++i)
                {
                    switch (trial % 8)
                    {
                    case 0:
                        // The remainder keeps its sign, so there are just nine values, -4 to 4,
                        // and many pixels tie at the edge of the selection.
                        df.lData[i] = dist(rng) % 5;
                        break; // many ties
                    case 1:
                        df.lData[i] = dist(rng);
                        break;
                    case 2:
                        df.lData[i] = static_cast<int>(rng());
                        break; // the whole 32-bit range
                    case 3:
                        // Each pixel is brighter than those before it, so a selection has to
                        // replace its candidates right up to the end.
                        df.lData[i] = i * 37;
                        break; // rising to the last pixel
                    case 4:
                        // The ramp first passes 65535 at pixel 676 (676 * 97 = 65572), so the
                        // plateau appears in the lengths from 2048 up.
                        df.lData[i] = std::min(65535, i * 97 % 70001);
                        break; // saturated plateau
                    case 5:
                        df.lData[i] = 1234;
                        break; // all equal
                    case 6:    // the two ends of the range and little between
                        // Two maxima already add up to more than 32 bits hold, so the sum has to
                        // be kept in a wider type.
                        df.lData[i] = i % 3 == 0   ? std::numeric_limits<int>::min()
                                      : i % 3 == 1 ? std::numeric_limits<int>::max()
                                                   : 0;
                        break;
                    default: // a smooth curve with one narrow line above it and noise
                        df.lData[i] = 20000 + static_cast<int>(15000 * std::sin(i / 700.0)) +
                                      (std::abs(i - n / 3) < 3 ? 30000 : 0) + dist(rng) % 40;
                    }
                }
                // Taken before HeapSort reorders the frame, so that the selection sees the
                // original pixel order.
                const double selected = KELO_LEVEL::BrightestMean(df.lData, n);
                const int count = std::max(1, n / 200);
                KELO_MATH::HeapSort(df.lData, n);
                double sum = 0;
                for (int i = 0; i < count; ++i)
                    sum += df.lData[i];
                // The cast gives the temporary quotient an address, so that its 8 bytes can be
                // compared without the tolerance QCOMPARE has for doubles.
                QCOMPARE(std::memcmp(&selected, &(const double&)(sum / count), 8) == 0 ? 1 : 0, 1);
            }
        }
    }

    // The same over spectra a generator chooses: any length, values from a
    // few (ties everywhere) to the whole 32-bit range, in any order.
    void selectedMeanEqualsSortedMeanForAnyInput()
    {
#ifndef FSDAQ_HAVE_RAPIDCHECK
        QSKIP("RapidCheck is not installed for this target");
#else
        const bool ok = rc::check("level of generated spectra", [] {
            // The upper bound is excluded, so lengths run from 1 to 4096.
            const int n = *rc::gen::inRange(1, 4097);
            // A spread of 0 selects the whole 32-bit range. A spread of 1 leaves just -1 and 0,
            // since the upper bound is excluded here too.
            const int spread = *rc::gen::element(1, 3, 1000, 70000, 0);
            std::vector<int> v = *rc::gen::container<std::vector<int>>(
                n, spread == 0 ? rc::gen::arbitrary<int>() : rc::gen::inRange(-spread, spread));
            if (*rc::gen::element(0, 1, 2) == 1)
                std::sort(v.begin(), v.end()); // rising to the last pixel
            const double selected = KELO_LEVEL::BrightestMean(v.data(), n);
            std::sort(v.begin(), v.end(), std::greater<int>());
            const int count = std::max(1, n / 200);
            double sum = 0;
            for (int i = 0; i < count; ++i)
                sum += v[static_cast<size_t>(i)];
            // A failed assertion makes RapidCheck look for a smaller failing spectrum before it
            // reports.
            RC_ASSERT(selected == sum / count);
        });
        // RapidCheck only returns its verdict; without this check Qt Test would count a failed
        // property as passed.
        QVERIFY(ok);
#endif
    }

    // Converting a double outside the range of int is undefined in C++, so such values stop at the
    // nearest limit and NaN becomes 0. Within the range the fraction is cut towards zero.
    void saturatingTruncNeverOverflows()
    {
        QCOMPARE(KELO_LEVEL::SaturatingTrunc(12.9), 12);
        QCOMPARE(KELO_LEVEL::SaturatingTrunc(-0.7), 0);
        QCOMPARE(KELO_LEVEL::SaturatingTrunc(std::nan("")), 0);
        QCOMPARE(KELO_LEVEL::SaturatingTrunc(1e300), 2147483647);
        // Written as a difference because 2147483648 does not fit an int before the minus sign is
        // applied.
        QCOMPARE(KELO_LEVEL::SaturatingTrunc(-1e300), int(-2147483647 - 1));
    }
};

QTEST_GUILESS_MAIN(TestTypes)
#include "test_types.moc"
