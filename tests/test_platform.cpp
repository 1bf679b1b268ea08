#include <QtTest>

#include <ctime>

#include "Platform/DataRoot.h"
#include "Platform/QuietLog.h"
#include "Platform/SystemClock.h"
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
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
