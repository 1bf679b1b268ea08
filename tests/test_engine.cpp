// The capture engine in its own worker thread over the ATP simulator.
#include <QtTest>

#include <algorithm>
#include <functional>

#include "Capture/AbsFSController.h"
#include "Capture/MainGrabber.h"
#include "Capture/PassSchedule.h"
#include "FS/DataFileProcessor.h"
#include "FS/RecordValues.h"
#include "GPS/BD357Ctrl.h"
#include "Run/RunBook.h"
#include "TestSupport.h"

using namespace KELO_MISCDEF;
using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
struct Rig
{
    TestSupport::TempRoot root;
    TestSupport::SimProcess sim;
    BD357Controller gps;
    DataFileProcessor saver;
    CMainGrabber engine;
    QThread worker;
    std::atomic<int> fatal{-1};

    explicit Rig(int model = TESK::WEMBA, double minSI = 100, const std::string& uid = "ATP00001")
    {
        KELO_RUNPARAMS::OneFSContext p;
        p.ucDeviceModel = static_cast<KELO_U8>(model);
        p.strInterface = root.Path("atp").toStdString();
        p.strSN = uid;
        p.lDepth = 65535;
        p.fMinFactor = 0.5f;
        p.fMaxFactor = 0.8f;
        p.dMinSamplingInterval = minSI;
        CaptureTiming t;
        t.iInitPollMS = 50;
        t.iReopenRetryMS = 300;
        t.iFailedShotPauseMS = 250; // not MinSI: the logged pause tells which rule paced
        engine.SetTiming(t);
        engine.SetFatalHandler([this](int code) { fatal = code; });
        engine.SetRunParams(p);
        engine.SetContext(gps, saver);
        engine.moveToThread(&worker);
        worker.start();
    }
    ~Rig()
    {
        engine.StopCapture();
        worker.quit();
        worker.wait(20000);
    }
    bool StartSim(QStringList extra = {})
    {
        return sim.Start(FSDAQ_ATP_SIM,
                         QStringList{"--link", root.Path("atp"), "--seed", "7", "--control",
                                     root.Path("control")} +
                             extra,
                         root.Path("atp"));
    }
    void SetFault(const QByteArray& spec)
    {
        QFile f(root.Path("control"));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(spec);
    }
    std::vector<DataFrame> Records() const
    {
        QFile f(saver.FullFileName());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = f.readAll();
        std::vector<DataFrame> out(static_cast<size_t>(bytes.size() / 16400));
        if (!out.empty()) // an empty vector's data() may be null
            memcpy(out.data(), bytes.constData(), out.size() * sizeof(DataFrame));
        return out;
    }
};

// The pauses the engine computed, in pass order ("Delay_MSec N" lines).
std::vector<int> Pauses(const TestSupport::LogCapture& log)
{
    std::vector<int> out;
    for (const QString& l : log.Lines())
        if (l.startsWith("Delay_MSec "))
            out.push_back(l.mid(11).toInt());
    return out;
}

// Passes against the schedule with a clock of our own: each pass takes
// `passMS(k)`, each pause ends `lateMS` after it was due. Pass start times (ms)
// and the pauses the schedule gave.
struct Simulated
{
    std::vector<double> starts;
    std::vector<qint64> pauses;
};
Simulated Simulate(double minSI, int passes, std::function<double(int)> passMS, double lateMS = 0,
                   std::function<bool(int)> failed = nullptr,
                   std::function<double(int)> lateAfter = nullptr)
{
    PassSchedule schedule(minSI, 250);
    Simulated s;
    double now = 0;
    const auto ns = [](double ms) { return static_cast<qint64>(std::llround(ms * 1e6)); };
    for (int k = 0; k < passes; ++k)
    {
        schedule.PassStarts(ns(now));
        s.starts.push_back(now);
        now += passMS(k);
        const qint64 pause = schedule.PauseAfter(ns(now), failed && failed(k));
        s.pauses.push_back(pause);
        if (pause > 0)
            now += pause + lateMS + (lateAfter ? lateAfter(k) : 0.0);
    }
    return s;
}

double Level(const DataFrame& df, int pixels)
{
    std::vector<int> v(df.lData, df.lData + pixels);
    std::sort(v.rbegin(), v.rend());
    double s = 0;
    for (int i = 0; i < pixels / 200; ++i)
        s += v[i];
    return s / (pixels / 200);
}

// Two devices of one size behind one port, as a checker sees them: every
// shot carries its device (pixel 0: 1 or 2) and its number (pixel 1). The
// second takes the first's place the moment the first has answered its
// `iSwapAfterReading`-th serial-number reading: no shot fails, no re-open is
// needed, nothing but a reading can tell. The port outlives the drivers (a
// re-open makes a new one).
struct SwapPort
{
    int iSwapAfterReading = 1;
    std::atomic<int> iReadings{0};
    std::atomic<int> iDevice{1};
    std::atomic<int> iShots{0};
};

class SwappingDriver : public CTeskFSBase
{
public:
    explicit SwappingDriver(SwapPort& port) : m_port(port) {}
    int Initialize(bool, std::string, std::string) override { return 0; }
    void Close() override {}
    int SingleShot(DataFrame& df) override
    {
        QThread::usleep(static_cast<unsigned long>(m_iExposure) * 1000); // it integrates
        const int shot = ++m_port.iShots;
        std::fill(df.lData, df.lData + kPixels, 30000 + shot % 7);
        df.lData[0] = m_port.iDevice;
        df.lData[1] = shot;
        df.usExposureTimeInMS = static_cast<unsigned>(m_iExposure);
        return 0;
    }
    int SetExposureTime(int ms) override
    {
        m_iExposure = ms;
        return 0;
    }
    int GetExposureTime(int& ms) override
    {
        ms = m_iExposure;
        return 0;
    }
    int SetDeviceTemperature(float) override { return 0; }
    int GetDeviceTemperature(float& f) override
    {
        f = 20;
        return 0;
    }
    int GetDeviceInfo(TESK::FS::DeviceInfo& info) override
    {
        info.strPN = "SWAP";
        return GetSerialNumber(info.strSN);
    }
    int GetSerialNumber(std::string& strSerial) override
    {
        strSerial = m_port.iDevice == 1 ? "ATP00001" : "ZZZ99999";
        if (++m_port.iReadings == m_port.iSwapAfterReading)
            m_port.iDevice = 2; // right after its reply
        return 0;
    }
    int GetDeviceAttribute(TESK::FS::DeviceAttribute& a) override
    {
        a.iPixels = kPixels;
        a.iMinIntegrationTimeInMS = 1;
        a.iMaxIntegrationTimeInMS = 1000;
        for (int i = 0; i < kPixels; ++i)
            a.fWaveLengthInNM[i] = 300.0f + i; // both alike: only the serial number differs
        return 0;
    }
    static const int kPixels = 1000;

private:
    SwapPort& m_port;
    int m_iExposure = 5;
};

class SwappingController : public CAbsFSController
{
public:
    SwapPort port;

protected:
    CTeskFSBase* CreateDriver(int) override { return new SwappingDriver(port); }
};
} // namespace

class TestEngine : public QObject
{
    Q_OBJECT
private slots:
    void capturesIntoTheBandAtTheSampledPace()
    {
        // MinSI far above a pass (a few ms of exposure and a 4 KB reply), so
        // that a loaded machine still fits its passes into it.
        const double minSI = 250;
        Rig rig(TESK::WEMBA, minSI);
        QVERIFY(rig.StartSim());
        QSignalSpy ready(&rig.engine, &CMainGrabber::Signal_InitFinished);
        rig.engine.Initialize();
        QVERIFY(ready.wait(20000));
        QVERIFY(QFileInfo(rig.root.Path("Data/WavelengthInfo.txt")).isFile());
        TestSupport::LogCapture log;
        emit rig.gps.Signal_StartCapture();
        QTRY_VERIFY_WITH_TIMEOUT(rig.Records().size() >= 12, 30000);
        const std::vector<DataFrame> recs = rig.Records();
        // Auto exposure found a time whose dark-free level lies in the band.
        const double level = Level(recs.back(), 2048);
        QVERIFY2(level >= 0.5 * 65535 * 0.9 && level <= 0.8 * 65535 * 1.02,
                 qPrintable(QString::number(level)));
        QVERIFY(log.Contains("--------------------------Stop PerformAutoExposure"));
        QCOMPARE(recs.back().fTemperature, 25.3f);
        // Passes start every MinSI: the typical time between two records is
        // MinSI, give or take how much one shot's reply came later than another's.
        std::vector<double> gaps;
        for (size_t i = recs.size() - 10; i < recs.size(); ++i)
            gaps.push_back(recs[i].dTimes - recs[i - 1].dTimes);
        std::nth_element(gaps.begin(), gaps.begin() + 5, gaps.end());
        QVERIFY2(gaps[5] > minSI - 50 && gaps[5] < minSI + 50,
                 qPrintable(QString::number(gaps[5])));
        // The pause is what is left of MinSI after the pass, never the whole
        // interval and never more.
        const std::vector<int> pauses = Pauses(log);
        QVERIFY(pauses.size() >= 10);
        for (int ms : pauses)
            QVERIFY2(ms < minSI, qPrintable(QString::number(ms)));
        QVERIFY(std::count_if(pauses.begin(), pauses.end(), [](int ms) { return ms > 0; }) >= 6);
    }

    // The schedule with a clock of our own: every rule against passes and
    // timer wake-ups the engine does not choose.
    void scheduleKeepsThePace()
    {
        // 1000 ms, passes of 300: pauses of 700, passes every 1000.
        Simulated s = Simulate(1000, 5, [](int) { return 300; });
        for (int k = 0; k < 5; ++k)
        {
            QCOMPARE(s.pauses[k], qint64(700));
            QCOMPARE(s.starts[k], 1000.0 * k);
        }
        // MinSI 0: no pause ever.
        s = Simulate(0, 5, [](int) { return 3; });
        for (qint64 p : s.pauses)
            QVERIFY(p <= 0);
        // A pass of 150 at MinSI 100 is followed at once (-50), and the one
        // after that gets its whole interval: no catching up.
        s = Simulate(100, 4, [](int k) { return k == 1 ? 150.0 : 10.0; });
        QCOMPARE(s.pauses[1], qint64(-50));
        QCOMPARE(s.starts[2], 250.0);
        QCOMPARE(s.starts[3], 350.0);
        // Over by 2 ms: still no catching up.
        s = Simulate(100, 4, [](int k) { return k == 1 ? 102.0 : 10.0; });
        QCOMPARE(s.starts[3] - s.starts[2], 100.0);
        // A long interval is not cut to 16 bits.
        s = Simulate(65536 + 500, 2, [](int) { return 1; });
        QCOMPARE(s.pauses[0], qint64(65536 + 499));
        // Wake-ups a little late and passes of odd lengths do not drift: pass
        // k of 1000 starts at k x MinSI, to within the lateness.
        for (double minSI : {100.0, 999.9})
        {
            s = Simulate(
                minSI, 1000, [](int k) { return 37.6 + (k % 7) * 0.9; }, 0.4);
            for (int k = 0; k < 1000; ++k)
                QVERIFY2(
                    qAbs(s.starts[k] - k * minSI) <= 2.0,
                    qPrintable(
                        QString("MinSI %1, pass %2 at %3").arg(minSI).arg(k).arg(s.starts[k])));
        }
        // A failed shot (at once) makes its pass last 250 ms in all, not 250
        // more than a shot that already took long.
        s = Simulate(
            100, 3, [](int k) { return k == 0 ? 2.0 : 400.0; }, 0, [](int k) { return k < 2; });
        QCOMPARE(s.pauses[0], qint64(248));
        QVERIFY(s.pauses[1] <= 0); // 400 ms of a failing exchange: the next pass at once
        // One wake-up 300 ms late (a loaded board) among on-time ones: the
        // schedule starts again from it, it never catches up with records
        // closer than MinSI.
        for (double minSI : {200.0, 1000.0})
        {
            s = Simulate(
                minSI, 20, [](int) { return 20.0; }, 0.3, nullptr,
                [](int k) { return k == 7 ? 300.0 : 0.0; });
            for (int k = 1; k < 20; ++k)
                QVERIFY2(s.starts[k] - s.starts[k - 1] >= minSI - 5,
                         qPrintable(QString("MinSI %1: passes %2 and %3 %4 ms apart")
                                        .arg(minSI)
                                        .arg(k - 1)
                                        .arg(k)
                                        .arg(s.starts[k] - s.starts[k - 1])));
            QVERIFY(s.starts[8] - s.starts[7] >= minSI + 295); // the late one itself
        }
    }

    // One reply that comes late costs its own pass, not the ones after it:
    // nothing learnt from it lengthens the next shots.
    void lateReplyCostsOnlyItsOwnPass()
    {
        Rig rig(TESK::WEMBA, 300);
        QVERIFY(rig.StartSim());
        QSignalSpy ready(&rig.engine, &CMainGrabber::Signal_InitFinished);
        rig.engine.Initialize();
        QVERIFY(ready.wait(20000));
        emit rig.gps.Signal_StartCapture();
        QTRY_VERIFY_WITH_TIMEOUT(rig.Records().size() >= 3, 30000);
        TestSupport::LogCapture log;
        rig.SetFault("late cmd=0x1E count=1 ms=900");
        QTRY_VERIFY_WITH_TIMEOUT(Pauses(log).size() >= 6, 30000);
        const std::vector<int> pauses = Pauses(log);
        const auto late = std::find_if(pauses.begin(), pauses.end(), [](int ms) { return ms < 0; });
        QVERIFY2(late != pauses.end(), "no pass ran over MinSI: the late reply was not seen");
        QVERIFY(*late < -500); // the late pass itself: 900 ms against 300
        QVERIFY(pauses.end() - late >= 3);
        // The very next pass fits into MinSI again, and so does the one after.
        QVERIFY2(late[1] > 0 && late[2] > 0,
                 qPrintable(QString("pauses after the late one: %1 %2").arg(late[1]).arg(late[2])));
        QCOMPARE(int(std::count_if(pauses.begin(), pauses.end(), [](int ms) { return ms <= 0; })),
                 1);
    }

    void failedShotsWriteNoRecord()
    {
        Rig rig;
        QVERIFY(rig.StartSim({"--start-ms", "10"}));
        QSignalSpy ready(&rig.engine, &CMainGrabber::Signal_InitFinished);
        rig.engine.Initialize();
        QVERIFY(ready.wait(20000));
        emit rig.gps.Signal_StartCapture();
        QTRY_VERIFY_WITH_TIMEOUT(rig.Records().size() >= 3, 30000);
        TestSupport::LogCapture log;
        rig.SetFault("status cmd=0x1E count=3");
        QTRY_VERIFY_WITH_TIMEOUT(log.Count("Err. SingleShot") >= 3, 10000);
        const size_t before = rig.Records().size();
        QTRY_VERIFY_WITH_TIMEOUT(rig.Records().size() >= before + 3, 10000);
        const std::vector<DataFrame> recs = rig.Records();
        for (size_t i = 1; i < recs.size(); ++i)
            QVERIFY(recs[i].dTimes > recs[i - 1].dTimes); // no record written twice
        // A failed pass (at once, here) lasts about 250 ms in all.
        bool bFailedPause = false;
        for (int ms : Pauses(log))
            bFailedPause = bFailedPause || (ms > 150 && ms <= 250);
        QVERIFY(bFailedPause);
    }

    void deviceThatVanishesIsReopened()
    {
        Rig rig;
        QVERIFY(rig.StartSim({"--start-ms", "10", "--vanish-after", "60", "--vanish-for", "1500"}));
        QSignalSpy ready(&rig.engine, &CMainGrabber::Signal_InitFinished);
        rig.engine.Initialize();
        QVERIFY(ready.wait(20000));
        TestSupport::LogCapture log;
        emit rig.gps.Signal_StartCapture();
        QTRY_VERIFY_WITH_TIMEOUT(log.Contains("Spectrometer re-opened"), 30000);
        const size_t after = rig.Records().size();
        QTRY_VERIFY_WITH_TIMEOUT(rig.Records().size() >= after + 5, 20000);
        QVERIFY(log.Count("re-opening") == 1);
    }

    // A run is one device. Another spectrometer on the port is the run's
    // (here the first run's: it came while the clock was awaited) when the
    // settings name none; with FS/UID set, one of another serial number is
    // refused until the right one returns, and the run goes on.
    void deviceChangeOnThePort_data()
    {
        QTest::addColumn<QString>("uid");
        QTest::newRow("another device while the clock was awaited") << "";
        QTest::newRow("FS/UID set: another device refused until its own returns") << "ATP00001";
    }
    void deviceChangeOnThePort()
    {
        QFETCH(QString, uid);
        Rig rig(TESK::WEMBA, 100, uid.toStdString());
        const QStringList refused = {"--vanish-after", "60",          "--vanish-for",
                                     "1000",           "--return-as", "ZZZ99999:1024"};
        QVERIFY(rig.StartSim(uid.isEmpty() ? QStringList{"--start-ms", "10"}
                                           : QStringList{"--start-ms", "10"} + refused));
        QSignalSpy ready(&rig.engine, &CMainGrabber::Signal_InitFinished);
        rig.engine.Initialize();
        QVERIFY(ready.wait(20000));
        TestSupport::LogCapture log;
        size_t pixels = 2048;
        if (uid.isEmpty())
        {
            rig.sim.Stop();
            QVERIFY(rig.StartSim({"--start-ms", "10", "--sn", "ZZZ99999", "--pixels", "1024"}));
            pixels = 1024;
        }
        emit rig.gps.Signal_StartCapture();
        if (uid.isEmpty())
            QTRY_VERIFY_WITH_TIMEOUT(rig.Records().size() >= 3, 30000);
        else
        {
            const QString waiting = "Spectrometer on " + rig.root.Path("atp") +
                                    " is ZZZ99999 (1024 px), not FS/UID ATP00001: waiting for "
                                    "ATP00001";
            QTRY_VERIFY2_WITH_TIMEOUT(
                log.Contains(waiting),
                qPrintable(
                    log.Lines().filter(QRegularExpression("Err|pectrometer|Opened")).join(" | ")),
                60000);
            const QString file = rig.saver.FullFileName();
            const size_t before = rig.Records().size();
            QTest::qWait(1500); // several attempts at 300 ms: one line
            QCOMPARE(log.Count("not FS/UID ATP00001"), 1);
            QCOMPARE(rig.Records().size(), before);
            rig.sim.Stop();
            QVERIFY(rig.StartSim({"--start-ms", "10"}));
            QTRY_VERIFY_WITH_TIMEOUT(log.Contains("Spectrometer re-opened"), 30000);
            QTRY_VERIFY_WITH_TIMEOUT(rig.Records().size() >= before + 3, 30000);
            QCOMPARE(rig.saver.FullFileName(), file); // the same run
        }
        QCOMPARE(log.Count("new run"), uid.isEmpty() ? 1 : 0);
        if (uid.isEmpty())
            QVERIFY2(log.Contains("spectrometer changed on " + rig.root.Path("atp") +
                                  ": ATP00001 (2048 px) \u2192 ZZZ99999 (1024 px): new run"),
                     qPrintable(log.Lines().join(" | ")));
        // Every record is one shot of the run's device: its pixels lit, none past them.
        for (const DataFrame& df : rig.Records())
        {
            QVERIFY(df.lData[pixels - 1] > 0);
            QCOMPARE(RecordValues::FirstValuePastPixels(df, int(pixels)), -1);
        }
        QFile wl(rig.root.Path("Data/WavelengthInfo.txt"));
        QVERIFY(wl.open(QIODevice::ReadOnly));
        QCOMPARE(wl.readAll().count(','), int(pixels) - 1);
    }

    // A spectrometer of the same size in the run's device's place, the port
    // staying open (a board's own serial port, the cable moved): no shot of
    // it is stored, FS/UID refuses it, and the run goes on when its own is
    // back. The other device's spectra are flat at 20000 + n, the run's at
    // 40000 + n.
    void sameSizeDeviceInItsPlace_data()
    {
        QTest::addColumn<int>("silentMS");
        QTest::addColumn<double>("minSI");
        QTest::newRow("silent 1.5 s: its first shots fail") << 1500 << 100.0;
        QTest::newRow("at once, between two shots 1.5 s apart") << 0 << 1500.0;
    }
    void sameSizeDeviceInItsPlace()
    {
        QFETCH(int, silentMS);
        QFETCH(double, minSI);
        Rig rig(TESK::WEMBA, minSI);
        QVERIFY(rig.StartSim({"--start-ms", "10", "--shot-levels", "--keep-line", "--vanish-after",
                              minSI > 1000 ? "25" : "60", "--vanish-for", QString::number(silentMS),
                              "--return-as", "ZZZ99999:2048"}));
        QSignalSpy ready(&rig.engine, &CMainGrabber::Signal_InitFinished);
        rig.engine.Initialize();
        QVERIFY(ready.wait(20000));
        TestSupport::LogCapture log;
        emit rig.gps.Signal_StartCapture();
        QTRY_VERIFY2_WITH_TIMEOUT(log.Contains("not FS/UID ATP00001: waiting for ATP00001"),
                                  qPrintable(log.Lines().filter("pectrometer").join(" | ")), 90000);
        QVERIFY(
            log.Contains("answers as ZZZ99999, not as the run's ATP00001 (2048 px): its shot is "
                         "not stored"));
        const QString file = rig.saver.FullFileName();
        const size_t before = rig.Records().size();
        QVERIFY(before > 0);
        rig.sim.Stop();
        QVERIFY(rig.StartSim({"--start-ms", "10", "--shot-levels"}));
        QTRY_VERIFY_WITH_TIMEOUT(log.Contains("Spectrometer re-opened"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(rig.Records().size() >= before + 2, 30000);
        QCOMPARE(rig.saver.FullFileName(), file);
        QCOMPARE(log.Count("new run"), 0);
        for (const DataFrame& df : rig.Records())
            QVERIFY2(df.lData[0] >= 40000 && df.lData[2047] == df.lData[0],
                     qPrintable(QString::number(df.lData[0])));
    }

    // The USB driver opens only the serial number FS/UID names and closes any
    // other: the capture still says which device it refuses, at start and
    // after a re-plug, once per episode, and goes on when its own is back.
    void usbDeviceFsUidDoesNotName_data()
    {
        QTest::addColumn<QByteArray>("devices");
        QTest::addColumn<bool>("atStart");
        // 40 spectra: readings a second apart have vouched for some before
        // it goes (those after the last reading are not stored).
        QTest::newRow("re-plugged as another")
            << QByteArray("SN1:FLAME:512:1000:cooler:wait=0:vanish=40:back=0:swap=ZZZ9/256:"
                          "swapfor=2500")
            << false;
        QTest::newRow("another one at start")
            << QByteArray("SN1:FLAME:512:1000:cooler:wait=0:vanish=0:back=0:swap=ZZZ9/256:"
                          "swapfor=2500")
            << true;
    }
    void usbDeviceFsUidDoesNotName()
    {
        QFETCH(QByteArray, devices);
        QFETCH(bool, atStart);
        qputenv("USBSPEC_SIM", devices); // before the worker reads it: no race
        TestSupport::LogCapture log;
        Rig rig(TESK::FLAME, 100, "SN1");
        QSignalSpy ready(&rig.engine, &CMainGrabber::Signal_InitFinished);
        rig.engine.Initialize();
        const QString waiting =
            "Spectrometer on USB is ZZZ9 (256 px), not FS/UID SN1: waiting for SN1";
        if (atStart)
            QTRY_VERIFY2_WITH_TIMEOUT(log.Contains(waiting), qPrintable(log.Lines().join(" | ")),
                                      20000);
        QVERIFY(ready.wait(30000));
        emit rig.gps.Signal_StartCapture();
        size_t before = 0;
        if (!atStart)
        {
            QTRY_VERIFY2_WITH_TIMEOUT(log.Contains(waiting), qPrintable(log.Lines().join(" | ")),
                                      30000);
            before = rig.Records().size();
            QVERIFY(before > 0);
        }
        QTRY_VERIFY_WITH_TIMEOUT(rig.Records().size() >= before + 3, 30000);
        QCOMPARE(log.Count("not FS/UID SN1"), 1); // attempts every 300 ms for 2.5 s: one line
        QCOMPARE(log.Count("new run"), 0);
        for (const DataFrame& df : rig.Records())
        {
            QVERIFY(df.lData[511] > 0);
            QCOMPARE(RecordValues::FirstValuePastPixels(df, 512), -1);
        }
        qunsetenv("USBSPEC_SIM");
    }

    // A device of the same size swapped in right after a reading of the
    // serial number: none of its shots is stored in the run of the first,
    // whichever reading it follows and however fast the passes; the shots
    // taken between the last good reading and the one that found the other
    // are counted lost, not stored; the other's own run holds only its own.
    void swapRightAfterAReadingStoresNoneOfIt_data()
    {
        QTest::addColumn<int>("swapAfterReading");
        QTest::addColumn<double>("minSI");
        // Readings: 1 at open, 2 when the capture starts, then one a second.
        QTest::newRow("after the reading at open, MinSI 0") << 1 << 0.0;
        QTest::newRow("after the capture's first reading, MinSI 0") << 3 << 0.0;
        QTest::newRow("after the capture's third reading, MinSI 40") << 5 << 40.0;
        QTest::newRow("after the capture's third reading, MinSI 700") << 5 << 700.0;
    }
    void swapRightAfterAReadingStoresNoneOfIt()
    {
        QFETCH(int, swapAfterReading);
        QFETCH(double, minSI);
        TestSupport::TempRoot root;
        BD357Controller gps;
        DataFileProcessor saver;
        Run::RunBook book(root.Path("Data/status.json"));
        CMainGrabber engine;
        auto* pctrl = new SwappingController(); // the engine's for good, as in the daemon
        pctrl->port.iSwapAfterReading = swapAfterReading;
        KELO_RUNPARAMS::OneFSContext p;
        p.ucDeviceModel = TESK::NORU1; // no second shot: one driver shot a pass
        p.lDepth = 65535;
        p.fMinFactor = 0.3f;
        p.fMaxFactor = 0.8f;
        p.dMinSamplingInterval = minSI;
        CaptureTiming t;
        t.iInitPollMS = 20;
        t.iReopenRetryMS = 100;
        engine.SetTiming(t);
        engine.SetRunParams(p);
        engine.SetController(pctrl);
        engine.SetContext(gps, saver);
        engine.SetRunFacts(&book);
        QThread worker;
        engine.moveToThread(&worker);
        worker.start();
        TestSupport::LogCapture log;
        QSignalSpy ready(&engine, &CMainGrabber::Signal_InitFinished);
        engine.Initialize();
        QVERIFY(ready.wait(20000));
        emit gps.Signal_StartCapture();
        QTRY_VERIFY2_WITH_TIMEOUT(log.Contains("new run"), qPrintable(log.Lines().join(" | ")),
                                  30000);
        QTRY_VERIFY_WITH_TIMEOUT(!saver.FullFileName().isEmpty() &&
                                     TestSupport::ReadRecords(saver.FullFileName()).size() >= 3,
                                 30000);
        engine.StopCapture();
        worker.quit();
        QVERIFY(worker.wait(20000));
        engine.Records()->Finish(5000);
        // Every data file of the day: the first run's holds device 1 only,
        // the second's device 2 only; shot numbers rise, none twice.
        QStringList files;
        QDirIterator it(root.Path("Data"), {"*.dat"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        files.sort();
        const QString second = saver.FullFileName();
        QVERIFY(files.contains(second));
        int lastShot = 0;
        int device2 = 0;
        for (const QString& f : files)
        {
            const int device = f == second ? 2 : 1;
            for (const DataFrame& df : TestSupport::ReadRecords(f))
            {
                QVERIFY2(df.lData[0] == device,
                         qPrintable(QString("shot %1 of device %2 stored in %3")
                                        .arg(df.lData[1])
                                        .arg(df.lData[0])
                                        .arg(f)));
                QVERIFY(df.lData[1] > lastShot);
                lastShot = df.lData[1];
                device2 += device == 2;
            }
        }
        QVERIFY(device2 >= 3);
        if (swapAfterReading >= 3) // in the capture: shots of the other were held, then dropped
            QVERIFY2(
                log.Contains("not stored: another spectrometer answers the reading after them"),
                qPrintable(log.Lines().filter("not stored").join(" | ")));
    }

    // The records' road: held until confirmed, written in order, within its
    // bound (the newest past it counted lost, one line an episode), disowned
    // ones counted lost; a clock step whose record was not stored is placed
    // at the next one that is.
    void recordPathKeepsOrderAndBound()
    {
        TestSupport::TempRoot root;
        DataFileProcessor saver;
        saver.GenerateFilePathAt(QDateTime(QDate(2026, 12, 16), QTime(6, 0, 0)));
        Run::RunBook book(root.Path("Data/status.json"));
        book.CaptureStarted(saver.FullFileName());
        TestSupport::LogCapture log;
        Capture::RecordPath path(saver, 4 * Capture::RecordPath::RecordBytes());
        path.SetFacts(&book);
        auto frame = [](int i) {
            DataFrame df;
            df.lData[0] = i;
            df.dTimes = 1.8e12 + i * 100.0;
            return df;
        };
        for (int i = 0; i < 10; ++i)
            path.Hold(frame(i), 0, {});
        QCOMPARE(path.Held(), qint64(4));
        QCOMPARE(path.Waiting(), qint64(4));
        QCOMPARE(log.Count("Records waiting for the data file fill their"), 1);
        QCOMPARE(book.Snapshot().llLost, qint64(6));
        QVERIFY(TestSupport::ReadRecords(saver.FullFileName()).empty()); // nothing before a reading
        path.Confirm();
        QTRY_COMPARE(book.Snapshot().llWritten, qint64(4));
        QTRY_COMPARE(path.Waiting(), qint64(0));
        // A step seen at a record that is then disowned goes with the next stored.
        Capture::StepAtRecord step;
        step.bStepped = true;
        step.dStepMS = -3000;
        path.Hold(frame(10), 0, step);
        QVERIFY(log.Contains("below their bound again: 6 lost while it was full"));
        path.Disown("another spectrometer answers");
        QCOMPARE(book.Snapshot().llLost, qint64(7));
        QVERIFY(log.Contains("1 records taken since the last reading of the device not stored: "
                             "another spectrometer answers"));
        path.Hold(frame(11), 0, {});
        path.Confirm();
        QVERIFY(path.Finish(5000));
        const auto recs = TestSupport::ReadRecords(saver.FullFileName());
        QCOMPARE(recs.size(), size_t(5));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(recs[i].lData[0], i);
        QCOMPARE(recs[4].lData[0], 11);
        const Run::RunState st = book.Snapshot();
        QCOMPARE(st.llWritten, qint64(5));
        QCOMPARE(st.vecClockSteps.size(), size_t(1));
        QCOMPARE(st.vecClockSteps[0].llRecordIndex, qint64(4));
        QCOMPARE(st.vecClockSteps[0].dCorrectionMS, -3000.0);
    }

    void deviceAbsentAtStartIsAwaited()
    {
        Rig rig;
        QSignalSpy ready(&rig.engine, &CMainGrabber::Signal_InitFinished);
        TestSupport::LogCapture log;
        rig.engine.Initialize();
        QTest::qWait(1200); // several attempts, one line
        QCOMPARE(log.Count("WEMBA Not Opened"), 1);
        QVERIFY(rig.StartSim({"--start-ms", "10"}));
        QTRY_VERIFY_WITH_TIMEOUT(ready.count() == 1, 20000); // may come while the sim starts
        QCOMPARE(rig.fatal.load(), -1);
    }

    void modelWithoutDriverIsFatal()
    {
        Rig rig(TESK::QEP);
        QSignalSpy ready(&rig.engine, &CMainGrabber::Signal_InitFinished);
        rig.engine.Initialize();
        QTRY_COMPARE(rig.fatal.load(), 2);
        QCOMPARE(ready.count(), 0);
    }

    void longPausesAreNotCut()
    {
        {
            CMainGrabber engine;
            QElapsedTimer t;
            t.start();
            engine.Delay_MSec(0);
            engine.Delay_MSec(-5);
            QVERIFY(t.elapsed() < 5000); // not 65531 ms for -5
        }
        // 65536 + 300 ms: a 16-bit count would have made this a 300 ms pause.
        QThread th;
        QObject ctx;
        ctx.moveToThread(&th);
        th.start();
        std::atomic<qint64> returnedAfter{-1};
        QElapsedTimer t;
        t.start();
        QMetaObject::invokeMethod(
            &ctx,
            [&] {
                CMainGrabber engine;
                engine.Delay_MSec(65536 + 300);
                returnedAfter = t.elapsed();
            },
            Qt::QueuedConnection);
        QTest::qWait(900);
        QCOMPARE(returnedAfter.load(), qint64(-1));
        th.exit(); // ends the nested wait early
        QVERIFY(th.wait(5000));
        QVERIFY(returnedAfter.load() >= 900);
    }
};

QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
