// The ATP driver against the ATP simulator over a real pty.
#include <QtTest>

#include <ctime>

#include "AtpTestDevice.h"
#include "FS/ATPControl_Serial_QT.h"
#include "MarkedAtpDevice.h"

#include <map>
#include <set>
#ifdef FSDAQ_HAVE_RAPIDCHECK
#include <rapidcheck.h>
#endif

using namespace KELO_MISCDEF::TESK::FS;

namespace
{
// One thing asked of the driver: a shot of `iMS`, a temperature, a serial number.
struct Step
{
    char cKind; // 's', 't', 'n'
    int iMS;
};

// Drives the driver through the steps on a marked device and checks every
// spectrum it returns: the answer to the shot just taken (so none twice, none
// late, none unasked), of the device that took it, with the integration
// time it asked for in its marks and in its record. Empty when all held.
QString Drive(TestSupport::MarkedAtpDevice& dev, KELO_ATPControl_Serial_Qt& drv,
              const std::vector<Step>& steps, int* piReturned, int* piFailed)
{
    std::set<int> seen;
    int iSetMS = -1;
    for (const Step& st : steps)
    {
        if (st.cKind == 't')
        {
            float f = 0;
            drv.GetDeviceTemperature(f);
            continue;
        }
        if (st.cKind == 'n')
        {
            std::string sn;
            drv.GetSerialNumber(sn);
            continue;
        }
        if (st.iMS != iSetMS)
            drv.SetExposureTime(st.iMS); // asked for from now on, whatever the device said
        iSetMS = st.iMS;
        DataFrame df;
        if (drv.SingleShot(df) != 0)
        {
            ++*piFailed;
            continue;
        }
        ++*piReturned;
        const TestSupport::ShotMarks m = TestSupport::MarksOf(df);
        const std::vector<TestSupport::MarkedAtpDevice::Shot> shots = dev.Shots();
        if (m.iShot != static_cast<int>(shots.size()))
            return QString("the answer to shot %1 is shot %2's (0: unasked)")
                .arg(shots.size())
                .arg(m.iShot);
        if (!seen.insert(m.iShot).second)
            return QString("shot %1 returned twice").arg(m.iShot);
        if (m.iAskedMS != st.iMS || df.usExposureTimeInMS != static_cast<unsigned>(st.iMS))
            return QString("shot %1 asked for %2 ms: marks say %3, the record %4")
                .arg(m.iShot)
                .arg(st.iMS)
                .arg(m.iAskedMS)
                .arg(df.usExposureTimeInMS);
        if (m.iDevice != shots.back().iDevice)
            return QString("shot %1 of device %2 marked %3")
                .arg(m.iShot)
                .arg(shots.back().iDevice)
                .arg(m.iDevice);
    }
    return QString();
}

// Replies given up in a few hundred milliseconds: held replies cost less.
ATPLinkTiming ModelTiming()
{
    ATPLinkTiming t;
    t.iHeaderSilenceMS = 300;
    t.iBodySilenceMS = 300;
    return t;
}
} // namespace

class TestAtpDriver : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;

    QString Link() const { return m_dir.path() + "/atp"; }
    QString Log() const { return m_dir.path() + "/frames.log"; }
    QString Control() const { return m_dir.path() + "/control"; }

    bool StartSim(TestSupport::SimProcess& sim, QStringList extra = {})
    {
        QFile::remove(Log());
        QFile::remove(Control());
        QStringList args = {"--link", Link(), "--noise",   "0",
                            "--log",  Log(),  "--control", Control()};
        return sim.Start(FSDAQ_ATP_SIM, args + extra, Link());
    }
    void SetFault(const QString& spec)
    {
        QFile f(Control());
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(spec.toUtf8());
    }
    QStringList Frames()
    {
        QFile f(Log());
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private slots:
    // A case of the misbehaviour property takes about a second of shots
    // and held replies: twenty cases unless the run asks for others.
    void initTestCase()
    {
        if (qEnvironmentVariableIsEmpty("RC_PARAMS"))
            qputenv("RC_PARAMS", "max_success=20");
    }

    void initializeSendsIdentificationAndTime()
    {
        // Declared before the driver, so it is destroyed after it: the driver goes away while its
        // line still has a simulator at the other end.
        TestSupport::SimProcess sim;
        QVERIFY(StartSim(sim, {"--start-ms", "250"}));
        KELO_ATPControl_Serial_Qt drv;
        TestSupport::LogCapture log;
        QCOMPARE(drv.Initialize(false, Link().toStdString(), "ATP00001"), 0);
        // Initialize sends exactly three commands, and other tests count on that number. The two
        // bytes after AA 55 are a length that leaves out the header, and the last byte is the low
        // byte of the sum from the length on: 00+06+41+00+01 gives 48.
        QCOMPARE(Frames(), (QStringList{"AA 55 00 04 03 07", "AA 55 00 04 04 08",
                                        "AA 55 00 06 41 00 01 48"}));
        int t = 0;
        QCOMPARE(drv.GetExposureTime(t), 0);
        QCOMPARE(t, 250);
        DeviceInfo info;
        QCOMPARE(drv.GetDeviceInfo(info), 0);
        QCOMPARE(info.strPN, std::string("ATP5020P"));
        QCOMPARE(info.strSN, std::string("ATP00001"));
        QVERIFY(!log.Contains("not match"));
    }

    // The simulator reports AB12X, so 12 matches from the middle and 99 does not.
    void serialNumberIsASubstringCheck_data()
    {
        QTest::addColumn<QString>("wanted");
        QTest::addColumn<bool>("mismatch");
        QTest::newRow("inner part") << "12" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("other") << "99" << true;
    }
    void serialNumberIsASubstringCheck()
    {
        QFETCH(QString, wanted);
        QFETCH(bool, mismatch);
        TestSupport::SimProcess sim;
        QVERIFY(StartSim(sim, {"--sn", "AB12X"}));
        KELO_ATPControl_Serial_Qt drv;
        TestSupport::LogCapture log;
        // Initialize returns 0 in every row, the mismatching one included: a wrong serial number
        // is only logged and does not stop the driver from opening.
        QCOMPARE(drv.Initialize(false, Link().toStdString(), wanted.toStdString()), 0);
        QCOMPARE(log.Contains("Err:FS serial number not match.Exit Code:3"), mismatch);
    }

    // Nothing creates this path in the temp directory, so the open itself fails before any command
    // could be sent.
    void openFailure()
    {
        KELO_ATPControl_Serial_Qt drv;
        TestSupport::LogCapture log;
        QCOMPARE(drv.Initialize(false, (m_dir.path() + "/absent").toStdString(), ""), 2);
        QVERIFY(log.Contains("Err:open Failed.Exit Code:2"));
    }

    void attributesAndWavelengths_data()
    {
        QTest::addColumn<QString>("coeffs");
        QTest::addColumn<int>("pixel");
        QTest::addColumn<float>("nm");
        // Coefficients run from the highest power down to the constant. Pixel 10 of the linear row
        // gives 0.5*10 + 300 = 305, and pixel 3 of the cubic row gives 3*3*3 = 27.
        QTest::newRow("linear") << "0,0,0.5,300" << 10 << 305.0f;
        QTest::newRow("cubic") << "1,0,0,0" << 3 << 27.0f;
    }
    void attributesAndWavelengths()
    {
        QFETCH(QString, coeffs);
        QFETCH(int, pixel);
        QFETCH(float, nm);
        TestSupport::SimProcess sim;
        // The minimum of 3 ms differs from the 100 ms the simulator starts with, so the frames
        // show both the change made for the probe and its undoing.
        QVERIFY(StartSim(
            sim, {"--coeffs", coeffs, "--min-ms", "3", "--max-ms", "9000", "--pixels", "1024"}));
        KELO_ATPControl_Serial_Qt drv;
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0);
        DeviceAttribute attr;
        QCOMPARE(drv.GetDeviceAttribute(attr), 0);
        QCOMPARE(attr.iPixels, 1024);
        QCOMPARE(attr.iMinIntegrationTimeInMS, 3);
        QCOMPARE(attr.iMaxIntegrationTimeInMS, 9000);
        QCOMPARE(attr.fWaveLengthInNM[pixel], nm);
        int t = 0;
        drv.GetExposureTime(t);
        QCOMPARE(t, 100); // restored after the probe
        // The first three frames belong to Initialize. After the two limit queries the driver sets
        // the minimum time (00 03), takes a probe shot to count the pixels, puts back 100 ms (00
        // 64) and reads the calibration. No further 41 query appears although GetExposureTime was
        // called just before, so that call answers from the time the driver holds.
        const QStringList f = Frames().mid(3);
        QCOMPARE(f, (QStringList{"AA 55 00 04 43 47", "AA 55 00 04 42 46",
                                 "AA 55 00 06 14 00 03 1D", "AA 55 00 06 1E 00 01 25",
                                 "AA 55 00 06 14 00 64 7E", "AA 55 00 06 55 00 01 5C"}));
    }

    // The expected count is 1000 + 2 counts per ms * 100 ms = 1200, or 04 B0 on the wire. Read in
    // the wrong byte order it would be 45060, so the value also proves the order.
    void shotsDecodeBigEndianCounts()
    {
        TestSupport::SimProcess sim;
        QVERIFY(StartSim(
            sim, {"--scene", "dark", "--dark", "1000", "--dark-rate", "2", "--pixels", "600"}));
        KELO_ATPControl_Serial_Qt drv;
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0);
        QCOMPARE(drv.SetExposureTime(100), 0);
        DataFrame df;
        df.lData[600] = -5;  // past the device's pixels: untouched
        df.fTemperature = 7; // the serial driver leaves it
        QCOMPARE(drv.SingleShot(df), 0);
        QCOMPARE(df.usExposureTimeInMS, 100u);
        QCOMPARE(df.lData[0], 1200);
        QCOMPARE(df.lData[599], 1200);
        QCOMPARE(df.lData[600], -5);
        QCOMPARE(df.fTemperature, 7.0f);
        // A shot carries the exposure time in its own command: 00 64 is the 100 ms set above.
        QCOMPARE(Frames().last(), QString("AA 55 00 06 1E 00 64 88"));
    }

    // More pixels than a record holds: refused with the count, never stored
    // as if the first 4096 were the whole spectrum.
    void moreThan4096PixelsAreRefused()
    {
        TestSupport::SimProcess sim;
        QVERIFY(StartSim(sim, {"--pixels", "5000", "--scene", "dark"}));
        KELO_ATPControl_Serial_Qt drv;
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0);
        TestSupport::LogCapture log;
        DeviceAttribute attr;
        // The limit applies to the probe shot inside GetDeviceAttribute as well, so an oversized
        // device is already refused there.
        QVERIFY(drv.GetDeviceAttribute(attr) != 0);
        DataFrame df;
        QCOMPARE(drv.SingleShot(df), 1);
        QCOMPARE(df.lData[0], 0);
        QVERIFY2(log.Contains("the device sends 5000 pixels, a record holds 4096"),
                 qPrintable(log.Lines().join(" | ")));
    }

    void refusedTimeIsStillReported()
    {
        TestSupport::SimProcess sim;
        QVERIFY(StartSim(sim));
        KELO_ATPControl_Serial_Qt drv;
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0);
        // Limited to command 0x14, so only the set-time exchange is answered with a non-zero
        // status.
        SetFault("status cmd=0x14 status=5");
        TestSupport::LogCapture log;
        QCOMPARE(drv.SetExposureTime(100), 1);
        QVERIFY(log.Contains("Err:SetExposureTime Failed.Exit Code:1"));
        int t = 0;
        drv.GetExposureTime(t);
        QCOMPARE(t, 100);
    }

    void temperatureText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<float>("value");
        QTest::newRow("decimal") << "23.5" << 23.5f;
        QTest::newRow("negative") << "-4.25" << -4.25f;
        // 1000 is the value the driver hands out when it has no reading. The text nan needs its
        // own row because common text-to-float conversions accept it as a number.
        QTest::newRow("not a number: not read") << "warm" << 1000.0f;
        QTest::newRow("nan: not read") << "nan" << 1000.0f;
    }
    void temperatureText()
    {
        QFETCH(QString, text);
        QFETCH(float, value);
        TestSupport::SimProcess sim;
        QVERIFY(StartSim(sim, {"--temp", text}));
        KELO_ATPControl_Serial_Qt drv;
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0);
        // Starts at a value no row expects, so the comparison below proves that the driver wrote
        // the output on failure too.
        float f = 99;
        QCOMPARE(drv.GetDeviceTemperature(f), value == 1000.0f ? 4 : 0);
        QCOMPARE(f, value);
    }

    // Failure codes per operation and link step, each with its own line.
    void failureCodes_data()
    {
        // The code column is what the driver's call returns, while the line may come from a deeper
        // step with its own numbering. A truncated shot returns 2 although the link logs Exit
        // Code:3, and a failed probe logs 4 while GetDeviceAttribute returns 3.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("line");
        QTest::newRow("shot, no reply") << "noreply"
                                        << "shot" << 2 << "Err:SingleShot Failed.Exit Code:2";
        QTest::newRow("shot, wrong header")
            << "badheader"
            << "shot" << 2 << "Err:RecvData Failed,Wrong Header.Exit Code:2";
        QTest::newRow("shot, garbage first") << "garbage"
                                             << "shot" << 2 << "Err:SingleShot Failed.Exit Code:2";
        QTest::newRow("shot, truncated")
            << "truncate"
            << "shot" << 2 << "Err:RecvData Failed,Incomplete Data.Exit Code:3";
        QTest::newRow("shot, status") << "status status=3"
                                      << "shot" << 1 << "Err:SingleShot Failed.Exit Code:1";
        QTest::newRow("shot, bad checksum: a failed shot") << "badsum"
                                                           << "shot" << 2 << "Incorrect Check Sum";
        QTest::newRow("set time, bad checksum: a failed call")
            << "badsum cmd=0x14"
            << "set" << 3 << "Incorrect Check Sum";
        QTest::newRow("set time, no reply")
            << "noreply"
            << "set" << 3 << "Err:SetExposureTime Failed.Exit Code:3";
        QTest::newRow("temperature, no reply")
            << "noreply"
            << "temp" << 2 << "Err:GetDeviceTemperature Failed.Exit Code:2";
        QTest::newRow("attributes, no reply")
            << "noreply"
            << "attr" << 1 << "Err:GetDeviceAttribute Failed,Communication error.Exit Code:1";
        // Restricted to 0x1E so that the limit queries and the set-time command still succeed and
        // the failure falls on the probe. An unrestricted fault would stop the call at its first
        // query with code 1.
        QTest::newRow("probe, status") << "status cmd=0x1E"
                                       << "attr" << 3 << "Err:SingleShotP Failed.Exit Code:4";
        QTest::newRow("shot, empty data frame")
            << "empty cmd=0x1E"
            << "shot" << 1 << "Err:SingleShot Failed,No Pixels.Exit Code:1";
        // A probe command sent back unchanged has the right command byte and a valid checksum, so
        // it passes as a reply. Its data 00 01 reads as status 0 and one odd byte, less than one
        // two-byte pixel.
        QTest::newRow("attributes, echoing line")
            << "echo"
            << "attr" << 3 << "Err:GetDeviceAttribute Failed,No Pixels.Exit Code:3";
        QTest::newRow("attributes, empty data frame")
            << "empty cmd=0x1E"
            << "attr" << 3 << "Err:GetDeviceAttribute Failed,No Pixels.Exit Code:3";
        QTest::newRow("info, no reply")
            << "noreply"
            << "info" << 1 << "Err:GetDeviceInfo Failed,Communication error.Exit Code:1";
    }
    void failureCodes()
    {
        QFETCH(QString, fault);
        QFETCH(QString, op);
        QFETCH(int, code);
        QFETCH(QString, line);
        TestSupport::SimProcess sim;
        // A minimum other than the starting 100 ms lets the last check below tell a time left at
        // the minimum from one that was restored.
        QVERIFY(StartSim(sim, {"--min-ms", "4"}));
        KELO_ATPControl_Serial_Qt drv;
        // Must come before the faults: with the default timing each silent row would wait at least
        // two seconds.
        drv.SetLinkTiming(AtpTest::FastTiming());
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0);
        SetFault(fault);
        TestSupport::LogCapture log;
        DataFrame df;
        DeviceAttribute attr;
        DeviceInfo info;
        float f = 5;
        // Any op not named here falls through to GetDeviceInfo, so a new operation needs its own
        // branch as well as its row.
        const int got = op == "shot"   ? drv.SingleShot(df)
                        : op == "set"  ? drv.SetExposureTime(50)
                        : op == "temp" ? drv.GetDeviceTemperature(f)
                        : op == "attr" ? drv.GetDeviceAttribute(attr)
                                       : drv.GetDeviceInfo(info);
        QCOMPARE(got, code);
        QVERIFY2(log.Contains(line), qPrintable(log.Lines().join(" | ")));
        if (op == "temp")
            QCOMPARE(f, 1000.0f); // not read
        if (op == "shot" && code != 0)
            QCOMPARE(df.lData[100], 0); // nothing of a failed frame is stored
        // The driver lowers the time to the minimum before the probe and returns as soon as the
        // probe fails, without putting the old time back. Callers must set the exposure again
        // after this failure.
        if (op == "attr" && fault.startsWith("status"))
        {
            int t = 0;
            drv.GetExposureTime(t);
            QCOMPARE(t, 4); // left at the device minimum
        }
    }

    void shortCalibrationReplyReadsZeros()
    {
        TestSupport::ScriptedAtpDevice dev([](int cmd, const QByteArray&) {
            if (cmd == KELO_MISCDEF::ATP::GET_WAVELENGTH_CALIBRATION_COEF)
            {
                // c2 = 0.5 complete, c3 cut after two bytes
                QByteArray d(24, '\0');
                // These bytes are 0.5 as a little-endian float. With the cut constant term taken
                // as 0, pixel 10 lies at 0.5*10 + 0 = 5 nm.
                d += QByteArray::fromHex("0000003F");
                d += QByteArray::fromHex("0000");
                return TestSupport::ScriptedAtpDevice::Reply(cmd, d);
            }
            // Every other command gets a normal answer for 64 pixels, so the short calibration
            // reply is the only irregular one.
            return TestSupport::ScriptedAtpDevice::Reply(cmd, AtpTest::StandardAnswer(cmd, 64));
        });
        KELO_ATPControl_Serial_Qt drv;
        QCOMPARE(drv.Initialize(false, dev.PortPath().toStdString(), ""), 0);
        DeviceAttribute attr;
        QCOMPARE(drv.GetDeviceAttribute(attr), 0);
        QCOMPARE(attr.iPixels, 64);
        QCOMPARE(attr.fWaveLengthInNM[10], 5.0f);
    }

    // Replies in small pieces at line speed (a 16-byte UART FIFO, a USB-serial
    // adapter with small packets) are whole replies, with the daemon's timing.
    void repliesInSmallPiecesArrive_data()
    {
        // A 2048-pixel reply is over 4000 bytes, so it arrives in more than 500 pieces of 8 bytes,
        // and a reader that took a short read for the end would fail.
        QTest::addColumn<int>("chunk");
        QTest::newRow("8-byte pieces") << 8;
        QTest::newRow("16-byte pieces") << 16;
    }
    void repliesInSmallPiecesArrive()
    {
        QFETCH(int, chunk);
        TestSupport::SimProcess sim;
        QVERIFY(StartSim(sim, {"--chunk", QString::number(chunk)}));
        KELO_ATPControl_Serial_Qt drv;
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0);
        DeviceAttribute attr;
        QCOMPARE(drv.GetDeviceAttribute(attr), 0);
        QCOMPARE(attr.iPixels, 2048);
        DataFrame df;
        QCOMPARE(drv.SingleShot(df), 0);
        QVERIFY(df.lData[1000] > 0);
    }

    // One truncated spectrum costs the 5 s a reply may pause, not minutes.
    void truncatedReplyCostsSeconds()
    {
        TestSupport::SimProcess sim;
        QVERIFY(StartSim(sim));
        KELO_ATPControl_Serial_Qt drv;
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0);
        // count=1 spoils a single reply, so the second shot shows that the remains of the first do
        // not disturb the next exchange. The time limit covers both shots.
        SetFault("truncate cmd=0x1E count=1");
        QElapsedTimer t;
        t.start();
        DataFrame df;
        QCOMPARE(drv.SingleShot(df), 2);
        QCOMPARE(drv.SingleShot(df), 0);
        QVERIFY2(t.elapsed() < 15000, qPrintable(QString::number(t.elapsed())));
    }

    void unpluggedDeviceFailsFast()
    {
        TestSupport::SimProcess sim;
        // Initialize uses three of the four commands and the first shot the last. The 60 s absence
        // outlasts the test, so the line cannot come back during the second shot.
        QVERIFY(StartSim(sim, {"--vanish-after", "4", "--vanish-for", "60000"}));
        KELO_ATPControl_Serial_Qt drv;
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0);
        DataFrame df;
        QCOMPARE(drv.SingleShot(df), 0); // fourth command: the line closes after it
        QElapsedTimer t;
        t.start();
        QVERIFY(drv.SingleShot(df) != 0);
        QVERIFY(t.elapsed() < 5000); // a closed line is no 152-second wait
    }

    // Unplugged while nothing is asked of it (the capture waiting for GPS):
    // the idle thread sleeps instead of polling a hung-up line for ever, and
    // the next shot fails at once. CPU time, not wall time: a spin costs
    // whatever share of a core the machine gives it, a sleep costs nothing.
    void unpluggedWhileIdleCostsNoCpu()
    {
        TestSupport::SimProcess sim;
        QVERIFY(StartSim(sim, {"--vanish-after", "3", "--vanish-for", "60000"}));
        KELO_ATPControl_Serial_Qt drv;
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0); // three commands
        QTest::qWait(300); // the simulator closes the line after its third reply
        const auto cpuMS = [] {
            timespec ts{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
            return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
        };
        const double before = cpuMS();
        QTest::qWait(2000);
        const double spent = cpuMS() - before;
        QVERIFY2(spent < 200, qPrintable(QString("%1 ms of CPU in 2 s idle").arg(spent)));
        DataFrame df;
        QVERIFY(drv.SingleShot(df) != 0);
    }

    // Unplugged, then back: the same driver re-opens the port and its next
    // exchange succeeds (nothing learnt from the dead line outlives it).
    void replugOnTheSamePort()
    {
        TestSupport::SimProcess sim;
        QVERIFY(StartSim(sim, {"--vanish-after", "4", "--vanish-for", "1500"}));
        // Noted while the first line is still up, since a new target behind the link is the only
        // sign here that the device is back. Opening earlier could find no link at all.
        const QString before = QFile::symLinkTarget(Link());
        KELO_ATPControl_Serial_Qt drv;
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0);
        DataFrame df;
        QCOMPARE(drv.SingleShot(df), 0); // fourth command: the line closes after it
        QVERIFY(drv.SingleShot(df) != 0);
        // Back on another pseudo-terminal behind the same link.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::symLinkTarget(Link()).isEmpty() &&
                                     QFile::symLinkTarget(Link()) != before,
                                 10000);
        // The driver still holds the dead pseudo-terminal, so it is closed before the same path,
        // which now leads to another one, is opened.
        drv.Close();
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0);
        DeviceInfo info;
        QCOMPARE(drv.GetDeviceInfo(info), 0);
        QCOMPARE(info.strSN, std::string("ATP00001"));
        QCOMPARE(drv.SingleShot(df), 0);
    }

    // Against a device model that does not share the link's assumptions:
    // whatever it sends besides its answers, every spectrum returned is the
    // answer to its own shot, and a shot without one fails (is counted).
    void everySpectrumIsItsOwnShots_data()
    {
        using TestSupport::ShotPlan;
        QTest::addColumn<int>("what");
        QTest::newRow("each reply sent twice, the copy 3 ms after the next shot's command") << 0;
        QTest::newRow("an unasked spectrum 2 ms after each spectrum reply") << 1;
        QTest::newRow("an unasked spectrum 5 ms after each temperature reply") << 2;
        QTest::newRow("every third reply held 500 ms, answered in order") << 3;
        QTest::newRow("another device of the same size right after a serial-number reply") << 4;
    }
    void everySpectrumIsItsOwnShots()
    {
        QFETCH(int, what);
        TestSupport::MarkedAtpDevice::Options o;
        o.iPixels = 512;
        if (what == 0)
            o.plan = [](int) { return TestSupport::ShotPlan{3, -1, 0}; };
        if (what == 1)
            o.plan = [](int) { return TestSupport::ShotPlan{-1, 2, 0}; };
        if (what == 2)
            o.iUnaskedAfterTemperatureMS = 5;
        if (what == 3)
            o.plan = [](int shot) {
                return TestSupport::ShotPlan{-1, -1, shot % 3 == 0 ? 500 : 0};
            };
        if (what == 4)
            o.iSwapAfterSerialReply = 3;
        TestSupport::MarkedAtpDevice dev(o);
        KELO_ATPControl_Serial_Qt drv;
        drv.SetLinkTiming(ModelTiming());
        QCOMPARE(drv.Initialize(false, dev.PortPath().toStdString(), ""), 0);
        std::vector<Step> steps;
        for (int i = 0; i < 24; ++i)
        {
            // Far longer than the misbehaviours' few ms: a reader a loaded
            // machine holds back still reads a copy before the exposure ends.
            steps.push_back({'s', i < 12 ? 60 : 80});
            if (what == 2 || what == 4)
                steps.push_back({what == 2 ? 't' : 'n', 0});
        }
        int iReturned = 0, iFailed = 0;
        TestSupport::LogCapture log;
        const QString problem = Drive(dev, drv, steps, &iReturned, &iFailed);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        QCOMPARE(iReturned + iFailed, 24);
        // Only shots whose answer never came within the deadline fail (a
        // held one, and the next when its fence is still waiting).
        QVERIFY2(iReturned >= (what == 3 ? 12 : 20),
                 qPrintable(QString("%1 returned, %2 failed").arg(iReturned).arg(iFailed)));
        // A refused frame is said once an episode, not once a shot.
        QVERIFY(log.Count("an older exchange's or unasked, refused") <= 2 + iFailed);
    }

    // A stray spectrum frame in the last moment of a shot's exposure (a copy
    // of the reply before, or one unasked) comes where the shot's own answer
    // could: no clock tells them apart, and the driver may return it. It
    // must then say the shot is in doubt (the second frame of the two came
    // for it), so the capture can disown its record: every spectrum returned
    // that is not its own shot's is among the shots in doubt.
    void strayAtTheEndOfAnExposureIsInDoubt_data()
    {
        QTest::addColumn<bool>("copy");
        QTest::addColumn<int>("perMille");
        QTest::addColumn<char>("after");
        QTest::newRow("a copy at 99 % of the next exposure, a temperature after")
            << true << 990 << 't';
        QTest::newRow("an unasked spectrum at 99 % of the exposure, a temperature after")
            << false << 990 << 't';
        QTest::newRow("a copy at 99 % of the next exposure, a serial number after")
            << true << 990 << 'n';
        QTest::newRow("an unasked spectrum at 99 % of the exposure, shots back to back")
            << false << 990 << 's';
        QTest::newRow("an unasked spectrum with the answer, shots back to back")
            << false << 1000 << 's';
    }
    void strayAtTheEndOfAnExposureIsInDoubt()
    {
        QFETCH(bool, copy);
        QFETCH(int, perMille);
        QFETCH(char, after);
        TestSupport::MarkedAtpDevice::Options o;
        o.iPixels = 512;
        // Every other shot: the ones between show a shot without a stray is kept.
        o.plan = [copy, perMille](int shot) {
            TestSupport::ShotPlan p;
            if (shot % 2 == 0)
                (copy ? p.iCopyAtNextPerMille : p.iUnaskedInExposurePerMille) = perMille;
            return p;
        };
        TestSupport::MarkedAtpDevice dev(o);
        KELO_ATPControl_Serial_Qt drv;
        drv.SetLinkTiming(ModelTiming());
        QCOMPARE(drv.Initialize(false, dev.PortPath().toStdString(), ""), 0);
        QCOMPARE(drv.SetExposureTime(100), 0);
        std::map<qint64, TestSupport::ShotMarks> returned; // by the driver's shot number
        std::map<qint64, int> asked;                       // the device's shot it answers
        std::set<qint64> inDoubt;
        const int kShots = 16;
        for (int i = 0; i < kShots; ++i)
        {
            DataFrame df;
            if (drv.SingleShot(df) == 0)
            {
                returned[drv.ShotsAnswered()] = TestSupport::MarksOf(df);
                asked[drv.ShotsAnswered()] = dev.ShotsTaken();
            }
            if (after == 't')
            {
                float f = 0;
                drv.GetDeviceTemperature(f);
            }
            else if (after == 'n')
            {
                std::string sn;
                drv.GetSerialNumber(sn);
            }
            for (qint64 n : drv.TakeShotsInDoubt())
                inDoubt.insert(n);
        }
        std::string sn; // the line's last word: what is still on its way comes before it
        drv.GetSerialNumber(sn);
        for (qint64 n : drv.TakeShotsInDoubt())
            inDoubt.insert(n);
        int iStray = 0, iKept = 0;
        QStringList problems;
        for (const auto& [n, m] : returned)
        {
            const bool bOwn = m.iShot == asked[n] && m.iAskedMS == 100;
            iStray += !bOwn;
            if (!inDoubt.count(n))
                ++iKept;
            if (!bOwn && !inDoubt.count(n))
                problems << QString(
                                "returned shot %1 is the device's %2 (0: unasked), not in doubt")
                                .arg(asked[n])
                                .arg(m.iShot);
        }
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join("; ")));
        // The shots without a stray are kept: doubt is not cast on every shot.
        QVERIFY2(iKept >= kShots / 2 - 2,
                 qPrintable(QString("%1 of %2 returned kept, %3 strays returned")
                                .arg(iKept)
                                .arg(returned.size())
                                .arg(iStray)));
    }

    // For any sequence of shots, temperatures and serial numbers on a device
    // that copies, sends unasked frames, holds replies and swaps: every
    // spectrum returned is its own shot's, none twice, every other shot failed.
    void anySequenceOfMisbehaviour()
    {
#ifndef FSDAQ_HAVE_RAPIDCHECK
        QSKIP("RapidCheck is not installed for this build");
#else
        const bool ok = rc::check("own shots only", [] {
            // Copies and unasked frames a few ms after what they follow;
            // shots long enough to tell them from an answer (by far: a
            // loaded machine makes a reader late, not a device early).
            const auto plans = *rc::gen::container<std::vector<TestSupport::ShotPlan>>(
                40,
                rc::gen::build<TestSupport::ShotPlan>(
                    rc::gen::set(&TestSupport::ShotPlan::iCopyAfterNextMS,
                                 rc::gen::weightedOneOf<int>(
                                     {{3, rc::gen::just(-1)}, {1, rc::gen::inRange(0, 4)}})),
                    rc::gen::set(&TestSupport::ShotPlan::iUnaskedAfterMS,
                                 rc::gen::weightedOneOf<int>(
                                     {{3, rc::gen::just(-1)}, {1, rc::gen::inRange(0, 4)}})),
                    rc::gen::set(&TestSupport::ShotPlan::iHoldMS,
                                 rc::gen::weightedOneOf<int>(
                                     {{6, rc::gen::just(0)}, {1, rc::gen::inRange(400, 900)}}))));
            TestSupport::MarkedAtpDevice::Options o;
            o.iPixels = 256;
            o.plan = [plans](int shot) {
                return plans[static_cast<size_t>(shot - 1) % plans.size()];
            };
            o.iUnaskedAfterTemperatureMS = *rc::gen::element(-1, 0, 3);
            o.iSwapAfterSerialReply = *rc::gen::inRange(0, 4);
            const auto steps = *rc::gen::container<std::vector<Step>>(
                *rc::gen::inRange(4, 14),
                rc::gen::weightedOneOf<Step>({{4, rc::gen::map(rc::gen::inRange(40, 70),
                                                               [](int ms) {
                                                                   return Step{'s', ms};
                                                               })},
                                              {1, rc::gen::just(Step{'t', 0})},
                                              {1, rc::gen::just(Step{'n', 0})}}));
            TestSupport::MarkedAtpDevice dev(o);
            KELO_ATPControl_Serial_Qt drv;
            drv.SetLinkTiming(ModelTiming());
            RC_ASSERT(drv.Initialize(false, dev.PortPath().toStdString(), "") == 0);
            int iReturned = 0, iFailed = 0;
            const QString problem = Drive(dev, drv, steps, &iReturned, &iFailed);
            RC_ASSERT(problem.toStdString() == std::string());
            RC_ASSERT(iReturned + iFailed ==
                      static_cast<int>(std::count_if(steps.begin(), steps.end(), [](const Step& s) {
                          return s.cKind == 's';
                      })));
        });
        QVERIFY(ok);
#endif
    }

    // The simulator's noise is a detector's: two shots of one exposure
    // differ, and by more where the signal is high (shot noise), not by a
    // constant amount.
    void simulatorHasShotNoise()
    {
        TestSupport::SimProcess sim;
        QVERIFY(sim.Start(FSDAQ_ATP_SIM, {"--link", Link(), "--scene", "bright"}, Link()));
        KELO_ATPControl_Serial_Qt drv;
        QCOMPARE(drv.Initialize(false, Link().toStdString(), ""), 0);
        QCOMPARE(drv.SetExposureTime(15), 0);
        DataFrame a, b;
        QCOMPARE(drv.SingleShot(a), 0);
        QCOMPARE(drv.SingleShot(b), 0);
        double dHigh = 0, dLow = 0;
        int iHigh = 0, iLow = 0;
        for (int i = 0; i < 2048; ++i)
        {
            const double mean = (a.lData[i] + b.lData[i]) / 2.0;
            const double d = a.lData[i] - b.lData[i];
            if (mean > 30000 && mean < 60000)
                dHigh += d * d, ++iHigh;
            else if (mean < 3000)
                dLow += d * d, ++iLow;
        }
        QVERIFY(iHigh > 10 && iLow > 10);
        QVERIFY2(dLow > 0, "no noise at all");
        QVERIFY2(dHigh / iHigh > 4 * dLow / iLow,
                 qPrintable(QString("variance %1 at high signal, %2 at low")
                                .arg(dHigh / iHigh / 2)
                                .arg(dLow / iLow / 2)));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed but qWait still has an event
// loop. The moc include below is required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestAtpDriver)
#include "test_atp_driver.moc"
