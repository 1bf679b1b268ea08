#include <QElapsedTimer>
#include <QThread>
#include <QtTest>

#include <ctime>
#include <unistd.h>

#include "Platform/DataRoot.h"
#include "Platform/InstanceLock.h"
#include "Platform/QuietLog.h"
#include "Platform/SystemClock.h"
#include "Platform/ThreadEnd.h"
#include "TestSupport.h"

class TestPlatform : public QObject
{
    Q_OBJECT
private slots:
    void dataRootFollowsTheEnvironment()
    {
        qunsetenv("FSDAQ_ROOT");
        QCOMPARE(Platform::DataPath("/Data/DCTable.txt"), QString("/home/data/Data/DCTable.txt"));
        qputenv("FSDAQ_ROOT", "");
        QCOMPARE(Platform::DataRoot(), QString("/home/data"));
        qputenv("FSDAQ_ROOT", "/tmp/x");
        QCOMPARE(Platform::DataPath("/Setting/DeviceSettings.ini"),
                 QString("/tmp/x/Setting/DeviceSettings.ini"));
    }

    void clockGuardLogsAndSetsNothing()
    {
        QCOMPARE(qgetenv("FSDAQ_SET_CLOCK"), QByteArray("0"));
        QVERIFY(Platform::ClockSettingDisabled());
        TestSupport::LogCapture log;
        const std::time_t before = std::time(nullptr);
        QCOMPARE(Platform::SetSystemClockMS(1935817689412), 0);
        QCOMPARE(Platform::SlewSystemClock(-132000), 0);
        QCOMPARE(log.Lines(), (QStringList{"Clock not set (FSDAQ_SET_CLOCK=0): would set "
                                           "1935817689.412 (2031-05-06T07:08:09.412Z)",
                                           "Clock not slewed (FSDAQ_SET_CLOCK=0): would slew by "
                                           "-0.132 s"}));
        QVERIFY(std::abs(std::time(nullptr) - before) < 5); // the clock did not move
    }

    // The setter's arithmetic, which the guard keeps tests from reaching through the kernel.
    void clockArithmetic_data()
    {
        QTest::addColumn<bool>("time"); // a time in ms, or an offset in us
        QTest::addColumn<qint64>("value");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<qint64>("fraction");
        QTest::newRow("ms: a 2026 time")
            << true << Q_INT64_C(1797326583412) << Q_INT64_C(1797326583) << Q_INT64_C(412000000);
        QTest::newRow("ms: zero") << true << Q_INT64_C(0) << Q_INT64_C(0) << Q_INT64_C(0);
        QTest::newRow("ms: whole second")
            << true << Q_INT64_C(5000) << Q_INT64_C(5) << Q_INT64_C(0);
        QTest::newRow("ms: before 1970")
            << true << Q_INT64_C(-1500) << Q_INT64_C(-2) << Q_INT64_C(500000000);
        QTest::newRow("ms: -1") << true << Q_INT64_C(-1) << Q_INT64_C(-1) << Q_INT64_C(999000000);
        QTest::newRow("us: +0.132 s")
            << false << Q_INT64_C(132000) << Q_INT64_C(0) << Q_INT64_C(132000);
        QTest::newRow("us: -0.132 s")
            << false << Q_INT64_C(-132000) << Q_INT64_C(-1) << Q_INT64_C(868000);
        QTest::newRow("us: -2.5 s")
            << false << Q_INT64_C(-2500000) << Q_INT64_C(-3) << Q_INT64_C(500000);
        QTest::newRow("us: +300 s")
            << false << Q_INT64_C(300000000) << Q_INT64_C(300) << Q_INT64_C(0);
    }
    void clockArithmetic()
    {
        QFETCH(bool, time);
        QFETCH(qint64, value);
        QFETCH(qint64, seconds);
        QFETCH(qint64, fraction);
        const Platform::SecondsAndFraction r =
            time ? Platform::TimespecFromMS(value) : Platform::TimevalFromUS(value);
        QCOMPARE(r.llSeconds, seconds);
        QCOMPARE(r.llFraction, fraction);
        // Whatever the sign, the parts add up to the value.
        QCOMPARE(r.llSeconds * (time ? 1000 : 1000000) + r.llFraction / (time ? 1000000 : 1),
                 value);
    }

    void quietScopeSilencesOnlyItsThread()
    {
        TestSupport::LogCapture log;
        {
            Platform::ScopedQuietLog quiet(true);
            qDebug("hidden");
            std::thread other([] { qDebug("other thread"); });
            other.join();
        }
        {
            Platform::ScopedQuietLog loud(false);
            qDebug("shown");
        }
        qDebug("after");
        QCOMPARE(log.Lines(), (QStringList{"other thread", "shown", "after"}));
    }

    // The lock file names its holder and, once a run has begun, the file it
    // appends; a second taker still reads the pid from the first line, and a
    // shorter name after a longer one leaves no stale tail in the named file.
    // The bound on a thread's end is the monotonic clock's: a wait that says
    // "not yet" at once (a timed wait after a wall-clock step) does not end it
    // early, and a thread that ends is seen.
    void threadEndBoundIsMonotonic()
    {
        int calls = 0;
        QElapsedTimer t;
        t.start();
        QVERIFY(!Platform::EndsWithin([&calls](unsigned long) { return ++calls < 0; }, 300));
        QVERIFY2(t.elapsed() >= 290, qPrintable(QString::number(t.elapsed())));
        QVERIFY(calls > 1);
        calls = 0;
        QVERIFY(Platform::EndsWithin([&calls](unsigned long) { return ++calls >= 3; }, 60000));
        QCOMPARE(calls, 3);
        QThread worker;
        worker.start();
        worker.quit();
        QVERIFY(Platform::ThreadEndsWithin(&worker, 10000));
    }

    void lockNamesItsHolderAndRunningFile()
    {
        QTemporaryDir dir;
        const QString lockPath = Platform::InstanceLockPath(dir.path());
        auto content = [&] {
            QFile f(lockPath);
            return f.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(f.readAll()) : QString();
        };
        const QString pid = QString::number(getpid());
        const Platform::InstanceLock lock = Platform::TakeInstanceLock(dir.path());
        QVERIFY2(lock.bHeld, qPrintable(lock.qstrWhy));
        QCOMPARE(content(), pid + "\n");
        const QString longName = dir.filePath("Data/2026_12_15/10_00_00.dat");
        QVERIFY(Platform::NameRunningFile(lock, longName));
        QCOMPARE(content(), pid + "\n" + longName + "\n");
        QVERIFY(Platform::NameRunningFile(lock, "/d/1.dat"));
        QCOMPARE(content(), pid + "\n/d/1.dat\n");
        QVERIFY(!Platform::NameRunningFile(lock, "/d/a\nb.dat")); // one line, or nothing
        QCOMPARE(content(), pid + "\n/d/1.dat\n");

        // flock() is per open file: a second taking in this process is refused.
        const Platform::InstanceLock second = Platform::TakeInstanceLock(dir.path());
        QVERIFY(!second.bHeld && second.bHeldByAnother);
        QCOMPARE(second.lHolderPid, static_cast<long>(getpid()));
        QVERIFY(!Platform::NameRunningFile(second, "/d/2.dat"));
        QCOMPARE(content(), pid + "\n/d/1.dat\n");
        ::close(lock.iFd);
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
