// The capture engine in its own worker thread over the ATP simulator.
#include <QtTest>

#include <algorithm>

#include "Capture/MainGrabber.h"
#include "FS/DataFileProcessor.h"
#include "GPS/BD357Ctrl.h"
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

    explicit Rig(int model = TESK::WEMBA, double minSI = 100)
    {
        KELO_RUNPARAMS::OneFSContext p;
        p.ucDeviceModel = static_cast<KELO_U8>(model);
        p.strInterface = root.Path("atp").toStdString();
        p.strSN = "ATP00001";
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

double Level(const DataFrame& df, int pixels)
{
    std::vector<int> v(df.lData, df.lData + pixels);
    std::sort(v.rbegin(), v.rend());
    double s = 0;
    for (int i = 0; i < pixels / 200; ++i)
        s += v[i];
    return s / (pixels / 200);
}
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
        QVERIFY(rig.StartSim({"--no-integrate"}));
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
        QVERIFY(log.Contains("Delay_MSec 250"));          // a failed pass has its own pause
    }

    void deviceThatVanishesIsReopened()
    {
        Rig rig;
        QVERIFY(rig.StartSim({"--no-integrate", "--vanish-after", "60", "--vanish-for", "1500"}));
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

    void deviceAbsentAtStartIsAwaited()
    {
        Rig rig;
        QSignalSpy ready(&rig.engine, &CMainGrabber::Signal_InitFinished);
        TestSupport::LogCapture log;
        rig.engine.Initialize();
        QTest::qWait(1200); // several attempts, one line
        QCOMPARE(log.Count("WEMBA Not Opened"), 1);
        QVERIFY(rig.StartSim({"--no-integrate"}));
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
