// The GPS controller against the receiver simulator over a real pty, with the
// clock guard set (FSDAQ_SET_CLOCK=0) and a fake gpio on PATH.
#include <QtTest>

#include <ctime>

#include "GPS/BD357Ctrl.h"
#include "Platform/SystemClock.h"
#include "TestSupport.h"

namespace
{
const QRegularExpression kWouldSet("would set (\\d+) ");

struct GpsRig
{
    TestSupport::TempRoot root;
    TestSupport::SimProcess sim;
    BD357Controller ctrl;
    TestSupport::LogCapture log;

    bool Start(const QStringList& args, bool waitForLink = true)
    {
        const QString link = root.Path("gps");
        if (!waitForLink)
        {
            sim.Process().start(FSDAQ_GPS_SIM, QStringList{"--link", link} + args);
            return sim.Process().waitForStarted(5000);
        }
        return sim.Start(FSDAQ_GPS_SIM, QStringList{"--link", link} + args, link);
    }
    void Open()
    {
        KELO_MISCDEF::MISC_DETECTOR::GPSInfo info;
        info.qstrInterfaceName = root.Path("gps");
        info.iBaud = 9600;
        ctrl.Initialize(info);
    }
    // Runs the synchronisation, giving up after `ms` (the wait has no time-out of its own).
    bool Sync(int ms)
    {
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            for (int i = 0; i < ms / 50 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ctrl.StopContinuousUpdating();
        });
        QSignalSpy started(&ctrl, &BD357Controller::Signal_StartCapture);
        ctrl.SyncDateOnce();
        done = true;
        stopper.join();
        return started.count() == 1;
    }
    qint64 WouldSet() const
    {
        for (const QString& l : log.Lines())
        {
            const QRegularExpressionMatch m = kWouldSet.match(l);
            if (m.hasMatch())
                return m.captured(1).toLongLong();
        }
        return -1;
    }
    int BatchesBeforeSet() const
    {
        int n = 0;
        for (const QString& l : log.Lines())
        {
            if (l.contains("would set"))
                break;
            n += QRegularExpression("^\\d+ \\n$").match(l).hasMatch() ? 1 : 0;
        }
        return n;
    }
};
} // namespace

class TestGpsController : public QObject
{
    Q_OBJECT
private slots:
    void setsTheReceiversUtcTime_data()
    {
        QTest::addColumn<QByteArray>("tz");
        QTest::newRow("UTC board") << QByteArray("UTC");
        QTest::newRow("board in Tokyo") << QByteArray("Asia/Tokyo");
        QTest::newRow("board in New York") << QByteArray("America/New_York");
    }
    void setsTheReceiversUtcTime()
    {
        QFETCH(QByteArray, tz);
        qputenv("TZ", tz);
        tzset();
        GpsRig rig;
        QVERIFY(rig.Start({}));
        rig.Open();
        QVERIFY(rig.Sync(30000));
        const qint64 now = std::time(nullptr);
        const qint64 set = rig.WouldSet();
        QVERIFY2(set > 0 && set <= now && now - set <= 3,
                 qPrintable(QString("%1 vs %2").arg(set).arg(now)));
        QCOMPARE(rig.ctrl.DateTimeUTC().toSecsSinceEpoch(), set);
        QCOMPARE(rig.ctrl.DateTimeLocal().toSecsSinceEpoch(), set + 28800);
        QVERIFY(rig.BatchesBeforeSet() >= 3); // the first two batches are never examined
        QCOMPARE(rig.root.GpioLog(), QString("write 4 1\n"));
        QVERIFY(rig.log.Contains("system(gpio write 4 1)"));
        QVERIFY(!rig.ctrl.IsPortOpen()); // nothing piles up once the clock is set
        qunsetenv("TZ");
        tzset();
    }

    void fixedStartTime()
    {
        GpsRig rig;
        QVERIFY(rig.Start({"--start", "2031-05-06T07:08:09", "--rate", "10", "--status", "V"}));
        rig.Open();
        QElapsedTimer t;
        t.start();
        QVERIFY(rig.Sync(30000)); // status V still sets the clock
        const qint64 start =
            QDateTime(QDate(2031, 5, 6), QTime(7, 8, 9), Qt::UTC).toSecsSinceEpoch();
        const qint64 set = rig.WouldSet();
        QVERIFY(set >= start && set <= start + 10 * (t.elapsed() / 1000 + 1));
        QVERIFY(rig.log.Contains(Platform::DescribeEpochSeconds(set)));
    }

    void noRmcNeverSets()
    {
        GpsRig rig;
        QVERIFY(rig.Start({"--no-rmc", "--rate", "10"}));
        rig.Open();
        QVERIFY(!rig.Sync(4000));
        QCOMPARE(rig.WouldSet(), qint64(-1));
        QCOMPARE(rig.root.GpioLog(), QString());
    }

    void implausibleDatesAreRefused_data()
    {
        QTest::addColumn<QString>("year");
        QTest::newRow("year 80 is 2080") << "80";
        QTest::newRow("before the build date") << "05";
    }
    void implausibleDatesAreRefused()
    {
        QFETCH(QString, year);
        GpsRig rig;
        QVERIFY(rig.Start({"--rate", "10", "--bogus-year", year, "--bogus-groups", "40"}));
        rig.Open();
        QVERIFY(rig.Sync(30000));
        QVERIFY(rig.log.Contains("is implausible"));
        const QDate set = QDateTime::fromSecsSinceEpoch(rig.WouldSet(), Qt::UTC).date();
        QVERIFY(qAbs(set.year() - QDate::currentDate().year()) <= 1); // the real date, later on
    }

    void lateReceiverStillSetsTheClock_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("silent at first") << "--silent-for";
        QTest::newRow("port appears late") << "--link-after";
    }
    void lateReceiverStillSetsTheClock()
    {
        QFETCH(QString, option);
        GpsRig rig;
        const bool lateLink = option == "--link-after";
        QVERIFY(rig.Start({option, "2.5", "--rate", "10"}, !lateLink));
        rig.Open();
        if (lateLink)
            QVERIFY(rig.log.Contains("Err:open Failed.Exit Code:2"));
        QElapsedTimer t;
        t.start();
        QVERIFY(rig.Sync(30000));
        QVERIFY(t.elapsed() >= 2000);
        QVERIFY(rig.WouldSet() > 0);
    }
};

QTEST_GUILESS_MAIN(TestGpsController)
#include "test_gps_controller.moc"
