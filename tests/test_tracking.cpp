// Dark subtraction and exposure tracking on the capture engine.
#include <QtTest>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "Capture/MainGrabber.h"
#include "Capture/SignalLevel.h"
#include "ScriptedDriver.h"
#include "TestSupport.h"

using namespace KELO_MISCDEF;
using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
// Feeds CMainGrabber synthetic frames and checks the two halves of its tracking: RemoveBackground,
// which picks or interpolates a dark row by exposure time and subtracts it in place, and
// CheckExposureTime, which derives a new integration time from the frame's level. The helpers
// build dark tables and frames and hold a slower reference computation to compare with. The dark
// subtraction tests set the device attributes and the dark table before the first pass, since the
// pixel count and the rows come from there. Several tests also compare log lines, so the wording
// and order of the engine's messages are part of what is fixed here.
const int kPixels = 4;

// Row p holds 10 * p + pixel, except the two rows used for interpolation.
std::vector<DataFrame> Table(int rows = 28)
{
    std::vector<DataFrame> t(rows);
    for (int p = 0; p < rows; ++p)
        for (int i = 0; i < kPixels; ++i)
            t[p].lData[i] = 10 * p + i;
    // Rows 18 and 19 are written as a pair, so a table of 19 rows keeps the plain values in row 18
    // and nothing is written past its end. Pixel 0 rises by 3 between the rows and pixel 1 falls
    // by 3, which gives a half-way point with a fraction in both directions.
    if (rows > 19)
    {
        t[18].lData[0] = 100; // 100 ms row
        t[19].lData[0] = 103; // 200 ms row
        t[18].lData[1] = 100;
        t[19].lData[1] = 97;
    }
    return t;
}

// A spectrum as a device gives one: a smooth curve, a line and noise, with
// pixels at the ends of the 32-bit range where the arithmetic wraps.
DataFrame RealisticFrame(unsigned seed, int pixels, int offset)
{
    // The seed fixes the noise, so a failing pixel shows up again on the next run. Callers use
    // seeds 1 to 3 for measured frames and 100 to 127 for dark rows, so no two share their noise.
    std::mt19937 rng(seed);
    std::normal_distribution<double> noise(0, 40);
    DataFrame df;
    for (int i = 0; i < pixels; ++i)
    {
        // The position is relative for the broad curve, which peaks at 45 % of the width, while
        // the line at 60 % has a width in pixels and stays just as narrow on a longer detector.
        const double x = double(i) / pixels;
        const double curve = 30000 * std::exp(-std::pow((x - 0.45) / 0.25, 2));
        const double line = 20000 * std::exp(-std::pow((i - pixels * 0.6) / 3.0, 2));
        df.lData[i] = offset + int(curve + line + noise(rng));
    }
    // The extremes replace whatever the curve gave, at the same two pixels in measured and dark
    // frames alike. They lie inside the spectrum only if it has more than 8 pixels.
    df.lData[7] = std::numeric_limits<KELO_S32>::min();
    df.lData[8] = std::numeric_limits<KELO_S32>::max();
    return df;
}

// The exact arithmetic the pass must match bit for bit: 64-bit differences
// wrapped to 32 bits, and the level as the mean of a full descending sort.
KELO_S32 Wrap(qint64 v)
{
    // Going through the unsigned type keeps the low 32 bits: 2147483648 becomes -2147483648. The
    // subtraction itself is done by the caller in 64 bits, where it cannot overflow.
    return static_cast<KELO_S32>(static_cast<quint32>(v));
}
// Reference for KELO_LEVEL::BrightestMean. It sorts a copy, so the frame under test keeps its
// pixel order.
double SortedLevel(const DataFrame& df, int pixels)
{
    std::vector<KELO_S32> v(df.lData, df.lData + pixels);
    std::sort(v.begin(), v.end(), std::greater<KELO_S32>());
    // Half a percent of the pixels, rounded down: 10 of 2048, 20 of 4096, 5 of 1000. The lower
    // bound of 1 keeps the division valid for detectors below 200 pixels.
    const int count = std::max(1, pixels / 200);
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += v[size_t(i)];
    return sum / count;
}

TESK::FS::DeviceAttribute Attr(int pixels, int min, int max)
{
    // The empty braces zero the attributes that are not set below, so no test depends on leftover
    // memory.
    TESK::FS::DeviceAttribute a{};
    a.iPixels = pixels;
    a.iMinIntegrationTimeInMS = min;
    a.iMaxIntegrationTimeInMS = max;
    return a;
}
} // namespace

class TestTracking : public QObject
{
    Q_OBJECT
private slots:
    // Below 10 ms the exposure is the row index itself. From 10 to 99 ms the row is the exposure's
    // tens plus 8, with no interpolation: 19 gives 1 + 8 = 9 and 99 gives 9 + 8 = 17. From 1000 ms
    // on, the last row serves.
    void darkRowSelection_data()
    {
        QTest::addColumn<int>("exposure");
        QTest::addColumn<int>("row"); // -1: interpolated, checked separately
        QTest::newRow("E=0 takes the 1 ms row") << 0 << 0;
        QTest::newRow("E=9 takes the 10 ms row") << 9 << 9;
        QTest::newRow("E=10") << 10 << 9;
        QTest::newRow("E=19") << 19 << 9;
        QTest::newRow("E=99 takes 90 ms") << 99 << 17;
        // 100 ms is where interpolation starts. Row 19 has no share yet, so row 18 must come out
        // unchanged, including pixels 0 and 1 where the two rows differ by 3.
        QTest::newRow("E=100 weight 0") << 100 << 18;
        QTest::newRow("E=1000 last row") << 1000 << 27;
        QTest::newRow("E=5000 last row") << 5000 << 27;
    }
    void darkRowSelection()
    {
        QFETCH(int, exposure);
        QFETCH(int, row);
        CMainGrabber engine;
        engine.SetDeviceAttr(Attr(kPixels, 1, 1000));
        engine.SetDarkTable(Table());
        DataFrame df;
        df.usExposureTimeInMS = static_cast<KELO_U32>(exposure);
        for (int i = 0; i < kPixels; ++i)
            df.lData[i] = 1000;
        // A marker just behind the last device pixel. It shows a loop that runs one step too far
        // or takes the array size for the pixel count.
        df.lData[kPixels] = 555;
        QCOMPARE(engine.RemoveBackground(df), 0);
        const std::vector<DataFrame> t = Table();
        for (int i = 0; i < kPixels; ++i)
            QCOMPARE(df.lData[i], 1000 - t[row].lData[i]);
        QCOMPARE(df.lData[kPixels], 555); // past the device's pixels: untouched
    }

    // The rows of the table the archive's reader picks as well (its
    // saturated flag holds each record to the dark row it was reduced by).
    void darkRowsOfTheSharedCases()
    {
        QFile f(QStringLiteral(FSDAQ_CASES_DIR "/dark_rows.json"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject cases = QJsonDocument::fromJson(f.readAll()).object();
        const QJsonArray base = cases["base"].toArray();
        QCOMPARE(base.size(), 28);
        const QJsonArray rows = cases["cases"].toArray();
        QVERIFY(!rows.isEmpty());
        for (const QJsonValue& v : rows)
        {
            const QJsonObject c = v.toObject();
            std::vector<DataFrame> table(size_t(c["rows"].toInt()));
            // All pixels of a row get the same value, so the amount subtracted from any pixel
            // tells which row, or which mix of two, the engine used.
            for (size_t r = 0; r < table.size(); ++r)
                for (int i = 0; i < kPixels; ++i)
                    table[r].lData[i] = base[int(r)].toInt();
            CMainGrabber engine;
            engine.SetDeviceAttr(Attr(kPixels, 1, 65535));
            engine.SetDarkTable(table);
            DataFrame df;
            df.usExposureTimeInMS = static_cast<KELO_U32>(c["integration_ms"].toInt());
            for (int i = 0; i < kPixels; ++i)
                df.lData[i] = 10000;
            TestSupport::LogCapture log;
            QCOMPARE(engine.RemoveBackground(df), 0);
            // The amount expected to be missing from 10000. For a null value it is 0, which means
            // that the engine must return success and leave the frame as it was.
            const int want = c["value"].isNull() ? 0 : c["value"].toInt(); // none: kept as measured
            for (int i = 0; i < kPixels; ++i)
                QCOMPARE(10000 - df.lData[i], want);
        }
    }

    // The pass works in place and in wrapping 32-bit arithmetic: every pixel
    // and the level must be the bits the exact arithmetic gives.
    void passGivesTheExactArithmeticsBits_data()
    {
        QTest::addColumn<int>("pixels");
        QTest::addColumn<int>("exposure");
        QTest::addColumn<int>("lower"); // dark rows and the upper row's weight in %
        QTest::addColumn<int>("upper");
        QTest::addColumn<int>("weight");
        // Both sizes run through the same exposures. The weight is the position between two 100 ms
        // steps: 937 ms lies 37 % of the way from row 26 (900 ms) to row 27 (1000 ms). Where one
        // row serves, lower and upper are equal and the weight is 0.
        for (int pixels : {2048, 4096})
        {
            const QByteArray p = QByteArray::number(pixels);
            QTest::newRow(p + " px, 5 ms, a row") << pixels << 5 << 5 << 5 << 0;
            QTest::newRow(p + " px, 50 ms, a row") << pixels << 50 << 13 << 13 << 0;
            QTest::newRow(p + " px, 150 ms, between rows") << pixels << 150 << 18 << 19 << 50;
            QTest::newRow(p + " px, 937 ms, between rows") << pixels << 937 << 26 << 27 << 37;
            QTest::newRow(p + " px, 3000 ms, the last row") << pixels << 3000 << 27 << 27 << 0;
        }
    }
    void passGivesTheExactArithmeticsBits()
    {
        QFETCH(int, pixels);
        QFETCH(int, exposure);
        QFETCH(int, lower);
        QFETCH(int, upper);
        QFETCH(int, weight);
        std::vector<DataFrame> table(28);
        // The offset grows by 37 a row, so neighbouring rows differ clearly and a wrong row or
        // weight changes nearly the whole result.
        for (int r = 0; r < 28; ++r)
            table[size_t(r)] = RealisticFrame(100u + unsigned(r), pixels, 1000 + 37 * r);
        table[27].lData[9] = std::numeric_limits<KELO_S32>::min(); // a difference past 32 bits
        CMainGrabber engine;
        engine.SetDeviceAttr(Attr(pixels, 1, 65535));
        engine.SetDarkTable(table);
        for (unsigned seed = 1; seed <= 3; ++seed)
        {
            DataFrame df = RealisticFrame(seed, pixels, 5000);
            df.usExposureTimeInMS = KELO_U32(exposure);
            // The pass overwrites its input, so the reference needs this copy taken before the
            // call.
            const DataFrame measured = df;
            QCOMPARE(engine.RemoveBackground(df), 0);
            const DataFrame& lo = table[size_t(lower)];
            const DataFrame& up = table[size_t(upper)];
            for (int i = 0; i < pixels; ++i)
            {
                // The order of the steps decides the bits: wrap the row difference, scale it in
                // double, add the lower row, then cut to an integer. With rows of 100 and 97 and a
                // weight of 50 that is -3 * 50 / 100 + 100 = 98.5, hence 98. Rounding, or
                // weighting the rows separately, could give another last bit.
                const KELO_S32 dark = KELO_LEVEL::SaturatingTrunc(
                    double(Wrap(qint64(up.lData[i]) - lo.lData[i])) * weight / 100.0 + lo.lData[i]);
                const KELO_S32 want = Wrap(qint64(measured.lData[i]) - dark);
                if (df.lData[i] != want)
                    QFAIL(qPrintable(
                        QString("pixel %1: %2, want %3").arg(i).arg(df.lData[i]).arg(want)));
            }
            // Everything behind the device's pixels, up to the capacity of the frame, must still
            // be what was measured.
            QCOMPARE(std::memcmp(df.lData + pixels, measured.lData + pixels,
                                 sizeof(KELO_S32) * size_t(ATP::MAX_SPECTRUM_SIZE - pixels)),
                     0);
            const double level = KELO_LEVEL::BrightestMean(df.lData, pixels);
            const double want = SortedLevel(df, pixels);
            // Compared as bytes because QCOMPARE accepts doubles that are merely close, and the
            // test demands identical bits.
            QCOMPARE(std::memcmp(&level, &want, sizeof level), 0);
        }
    }

    void interpolationTruncatesTowardZero()
    {
        CMainGrabber engine;
        engine.SetDeviceAttr(Attr(kPixels, 1, 1000));
        engine.SetDarkTable(Table());
        DataFrame df;
        // Half-way between the 100 ms and 200 ms rows, so the 3 counts between them split into
        // 1.5. The frame's pixels are not set and count as 0, which is why the result below is the
        // negated background.
        df.usExposureTimeInMS = 150;
        TestSupport::LogCapture log;
        engine.RemoveBackground(df);
        QCOMPARE(engine.Background().lData[0], 101); // 100 + 3 * 0.5 = 101.5
        QCOMPARE(engine.Background().lData[1], 98);  // 100 - 1.5 = 98.5
        QCOMPARE(df.lData[0], -101);                 // negative results stay
        QCOMPARE(log.Lines().mid(0, 2), (QStringList{"iA 15", "iB 0"}));
    }

    // The per-pass lines have their own category: a board can silence them.
    void passLinesCanBeSilenced()
    {
        CMainGrabber engine;
        engine.SetDeviceAttr(Attr(kPixels, 1, 1000));
        engine.SetDarkTable(Table());
        DataFrame df;
        df.usExposureTimeInMS = 150;
        TestSupport::LogCapture log;
        // Filter rules apply to the whole process, so they are put back right after the pass and
        // before the check: a failing QVERIFY leaves the function at once and would otherwise
        // silence the tests that follow.
        QLoggingCategory::setFilterRules("fsdaq.pass.debug=false");
        engine.RemoveBackground(df);
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(log.Lines().isEmpty());
        engine.RemoveBackground(df);
        QCOMPARE(log.Lines().mid(0, 2), (QStringList{"iA 15", "iB 0"}));
    }

    // Each case lacks a row its exposure needs: 50 ms needs row 13 of a table that ends at 9, and
    // 2000 ms needs row 27 of one that ends at 26. At 150 ms with 19 rows the lower row 18 is
    // there and only its partner 19 is missing, which must not lead to a subtraction of row 18
    // alone.
    void incompleteTableKeepsTheFrame_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<int>("exposure");
        QTest::newRow("empty, short time") << 0 << 3;
        QTest::newRow("empty, long time") << 0 << 2000;
        QTest::newRow("10 rows, 50 ms") << 10 << 50;
        QTest::newRow("19 rows, 150 ms") << 19 << 150;
        QTest::newRow("27 rows, 2000 ms") << 27 << 2000;
    }
    void incompleteTableKeepsTheFrame()
    {
        QFETCH(int, rows);
        QFETCH(int, exposure);
        CMainGrabber engine;
        engine.SetDeviceAttr(Attr(kPixels, 1, 1000));
        engine.SetDarkTable(Table(rows));
        TestSupport::LogCapture log;
        // Three passes on one engine, because the message may appear once per table and not once
        // per frame.
        for (int pass = 0; pass < 3; ++pass)
        {
            DataFrame df;
            df.usExposureTimeInMS = static_cast<KELO_U32>(exposure);
            df.lData[0] = 777;
            QCOMPARE(engine.RemoveBackground(df), 0);
            QCOMPARE(df.lData[0], 777);
        }
        QCOMPARE(log.Count("Dark current table incomplete"), 1);
    }

    void exposureCheck_data()
    {
        // Depth 1000, band 500 .. 800, saturation 990, limits 10 .. 500 ms.
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("level");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("set"); // -1: nothing set
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("min");
        QTest::addColumn<int>("max");
        // Outside the band the time is scaled to bring the level to the upper factor: 100 * 800 /
        // 900 = 88.8889. The log shows the fraction, while the driver receives the whole number
        // 88.
        QTest::newRow("above the band")
            << 1000 << 100 << 900 << 0 << 88 << "SetExposureTime 88.8889" << 10 << 500;
        QTest::newRow("below the band")
            << 1000 << 100 << 400 << 0 << 200 << "SetExposureTime 200" << 10 << 500;
        // A level within the band succeeds without a command to the driver, yet the current time
        // is still logged.
        QTest::newRow("inside the band")
            << 1000 << 100 << 600 << 0 << -1 << "SetExposureTime 100" << 10 << 500;
        // A saturated level says nothing about the real brightness, so the time is halved instead
        // of scaled.
        QTest::newRow("saturated halves")
            << 1000 << 200 << 995 << 0 << 100 << "SetExposureTime 100" << 10 << 500;
        // 15 / 2 = 7.5 falls below the limit of 10. The call then reports 1 and leaves the driver
        // alone; it does not settle for the minimum.
        QTest::newRow("half at the minimum")
            << 1000 << 15 << 995 << 1 << -1 << "SetExposureTime out of range" << 10 << 500;
        // 100 * 800 / 161 is about 496.89 and passes, while a level of 160 in the next row gives
        // exactly 500 and is refused.
        QTest::newRow("just below max - 1")
            << 1000 << 100 << 161 << 0 << 496 << "SetExposureTime 496.8" << 10 << 500;
        QTest::newRow("the maximum is refused")
            << 1000 << 100 << 160 << 1 << -1 << "SetExposureTime out of range" << 10 << 500;
        QTest::newRow("level 0 (infinite time)")
            << 1000 << 100 << 0 << 1 << -1 << "SetExposureTime out of range" << 10 << 500;
        // The scaled time comes out as zero here, which the range check has to catch like any
        // other time below the minimum.
        QTest::newRow("depth 0, negative level")
            << 0 << 100 << -5 << 1 << -1 << "SetExposureTime out of range" << 10 << 500;
        // Limits 20 .. 1000: the edges of the saturation test, the band and the range.
        QTest::newRow("saturation is >= 0.99 depth")
            << 1000 << 200 << 990 << 0 << 100 << "SetExposureTime 100" << 20 << 1000;
        QTest::newRow("upper band edge stays")
            << 1000 << 200 << 800 << 0 << -1 << "SetExposureTime 200" << 20 << 1000;
        QTest::newRow("lower band edge stays")
            << 1000 << 200 << 500 << 0 << -1 << "SetExposureTime 200" << 20 << 1000;
        QTest::newRow("half of the minimum refused")
            << 1000 << 20 << 995 << 1 << -1 << "SetExposureTime out of range" << 20 << 1000;
        QTest::newRow("equal to the minimum refused")
            << 1000 << 40 << 995 << 1 << -1 << "SetExposureTime out of range" << 20 << 1000;
        QTest::newRow("half of nearly the maximum")
            << 1000 << 998 << 995 << 0 << 499 << "SetExposureTime 499" << 20 << 1000;
        QTest::newRow("max - 1 refused")
            << 1000 << 500 << 400 << 1 << -1 << "SetExposureTime out of range" << 20 << 1000;
    }
    void exposureCheck()
    {
        QFETCH(int, depth);
        QFETCH(int, current);
        QFETCH(int, level);
        QFETCH(int, result);
        QFETCH(int, set);
        QFETCH(QString, line);
        QFETCH(int, min);
        QFETCH(int, max);
        KELO_RUNPARAMS::OneFSContext p;
        p.ucDeviceModel = TESK::WEMBA;
        p.lDepth = depth;
        p.fMinFactor = 0.5f;
        p.fMaxFactor = 0.8f;
        ScriptedController ctrl;
        // Gives the scripted driver its current integration time, the value that CheckExposureTime
        // scales or halves.
        ctrl.configure = [&](ScriptedDriver& d) { d.iExposure = current; };
        ctrl.SetContext(p);
        QCOMPARE(ctrl.Initialize(), 0);
        CMainGrabber engine;
        engine.SetRunParams(p);
        engine.SetController(&ctrl);
        engine.SetDeviceAttr(Attr(1000, min, max));
        DataFrame df;
        for (int i = 0; i < 1000; ++i)
            df.lData[i] = i < 5 ? level : std::min(level, 0); // the brightest 5 carry the level
        TestSupport::LogCapture log;
        QCOMPARE(engine.CheckExposureTime(df), result);
        QCOMPARE(df.lData[0], level); // the caller's frame is not sorted
        // Compares the whole list of times, so a second command would fail the test as surely as a
        // wrong one.
        QCOMPARE(ctrl.pDriver->setTimes, set < 0 ? std::vector<int>{} : std::vector<int>{set});
        // Matches only the beginning of the last line, so "496.8" holds whatever digits the log
        // prints after it.
        QVERIFY2(log.Lines().last().startsWith(line), qPrintable(log.Lines().join(" | ")));
        engine.SetController(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestTracking)
#include "test_tracking.moc"
