// Auto exposure before capture: level by level, the times sent to the device.
#include <QtTest>

#include "ScriptedDriver.h"
#include "TestSupport.h"

using namespace KELO_MISCDEF;

Q_DECLARE_METATYPE(std::vector<int>)

namespace
{
// Depth 1000 and a band of 600 .. 800 counts.
KELO_RUNPARAMS::OneFSContext Band()
{
    KELO_RUNPARAMS::OneFSContext p;
    p.ucDeviceModel = TESK::WEMBA;
    p.lDepth = 1000;
    p.fMinFactor = 0.6f;
    p.fMaxFactor = 0.8f;
    return p;
}
} // namespace

// Each test scripts a driver with a list of brightness levels, runs PerformAutoExposure on it and
// checks the integration times the driver was given, the shots it counted, or the exit code. The
// levels follow the shot order, not the time set, so a row fixes which branch each step takes.
class TestAutoExposure : public QObject
{
    Q_OBJECT
private slots:
    void search_data()
    {
        // Depth 1000, band 0.6 .. 0.8 (600 .. 800), saturation 990, limits 10 .. 500.
        QTest::addColumn<std::vector<int>>("levels");
        QTest::addColumn<int>("start");
        // A shot outside the band sends the next time to try, and a shot inside it sends its own
        // time again, so a settled search ends with the same value twice. A search that hits a
        // limit sends the limited time once and stops there.
        QTest::addColumn<std::vector<int>>("sent");
        // An empty line leaves the log text unchecked for that row.
        QTest::addColumn<QString>("line");
        QTest::newRow("below: scale to the upper edge")
            << std::vector<int>{400, 700} << 100 << std::vector<int>{200, 200}
            << "Success:PerformAutoExposure. Value 200";
        // (100 + 0.1) / 2 = 50.05, sent as 50.
        QTest::newRow("saturated first: bisect with 0.1")
            << std::vector<int>{1000, 700} << 100 << std::vector<int>{50, 50} << QString();
        QTest::newRow("saturated twice halves") << std::vector<int>{1000, 1000, 700} << 400
                                                << std::vector<int>{200, 100, 100} << QString();
        // 900 is above the band but not saturated. The first step is still the mean with 0.1, 400
        // to 200; only the second differs from the saturated case, 200 * 3/4 = 150.
        QTest::newRow("above twice: three quarters")
            << std::vector<int>{900, 900, 700} << 400 << std::vector<int>{200, 150, 150}
            << QString();
        // 200 is now known to be too short and 400 too long, so the next time is their mean, 300.
        // Scaling to the upper edge would have given 533.
        QTest::newRow("below after above bisects") << std::vector<int>{900, 300, 700} << 400
                                                   << std::vector<int>{200, 300, 300} << QString();
        // (20 + 0.1) / 2 = 10.05 becomes 10, which is already the minimum.
        QTest::newRow("equal to the minimum is below it")
            << std::vector<int>{1000} << 20 << std::vector<int>{10}
            << "Warning:PerformAutoExposure lower than min integration time.Will be limited to 10 "
               "MS";
        // 250 * 800 / 400 = 500 reaches the maximum, and the time sent is one below it.
        QTest::newRow("equal to the maximum is above it")
            << std::vector<int>{400} << 250 << std::vector<int>{499}
            << "Warning:PerformAutoExposure exceed max integration time.Will be limited to 499 MS";
        QTest::newRow("level 0 is beyond the maximum")
            << std::vector<int>{0} << 100 << std::vector<int>{499} << "exceed max";
        // 0.6f is slightly more than 0.6. Its product with 1000 rounds to exactly 600 as a float,
        // but in double it stays just above, and a level of 600 would then count as too dark.
        QTest::newRow("lower edge (a float product) is in band")
            << std::vector<int>{600} << 100 << std::vector<int>{100}
            << "trace bFlagIsAutoExposureOK =1 100";
        // The second shot tells the cases apart: saturated halves 200 to 100, merely above the
        // band would give 150.
        QTest::newRow("0.99 depth exactly is saturated")
            << std::vector<int>{990, 990, 700} << 400 << std::vector<int>{200, 100, 100}
            << QString();
        QTest::newRow("in band sets the same time again")
            << std::vector<int>{700} << 100 << std::vector<int>{100}
            << "trace bFlagIsAutoExposureOK =1 100";
    }
    void search()
    {
        QFETCH(std::vector<int>, levels);
        QFETCH(int, start);
        QFETCH(std::vector<int>, sent);
        QFETCH(QString, line);
        ScriptedController ctrl;
        ctrl.configure = [&](ScriptedDriver& d) {
            d.levels = levels;
            d.iExposure = start;
        };
        ctrl.SetContext(Band());
        QCOMPARE(ctrl.Initialize(), 0);
        // Capturing starts after Initialize, so the lines checked come from the search alone.
        TestSupport::LogCapture log;
        QCOMPARE(ctrl.PerformAutoExposure(), 0);
        QCOMPARE(ctrl.pDriver->setTimes, sent);
        QCOMPARE(log.Lines().last(), QString("--------------------------Stop PerformAutoExposure"));
        if (!line.isEmpty())
            QVERIFY2(log.Contains(line), qPrintable(log.Lines().join(" | ")));
    }

    void neverSettlingUsesExactly31Shots()
    {
        ScriptedController ctrl;
        // Alternating far below and far above: bisections that never land in band.
        ctrl.configure = [](ScriptedDriver& d) {
            d.iMin = 1;
            d.iMax = 60000;
            d.iExposure = 1000;
            for (int i = 0; i < 40; ++i)
                d.levels.push_back(i % 2 ? 900 : 100);
        };
        ctrl.SetContext(Band());
        QCOMPARE(ctrl.Initialize(), 0);
        QCOMPARE(ctrl.PerformAutoExposure(), 0);
        QCOMPARE(ctrl.pDriver->iShots, 31);
    }

    void failures_data()
    {
        QTest::addColumn<int>("failShots");
        QTest::addColumn<int>("setResult");
        // Despite its name this is the starting integration time; the level is 1000 in each row.
        // From 20 the next time falls to the minimum of 10, from 100 it is 50 and within the
        // limits, so the same refusal gives code 3 or 4.
        QTest::addColumn<int>("levelStart");
        QTest::addColumn<int>("code");
        QTest::newRow("shot fails") << 0 << 0 << 100 << 2;
        QTest::newRow("limit refused") << -1 << 1 << 20 << 3;
        QTest::newRow("computed time refused") << -1 << 1 << 100 << 4;
    }
    void failures()
    {
        QFETCH(int, failShots);
        QFETCH(int, setResult);
        QFETCH(int, levelStart);
        QFETCH(int, code);
        ScriptedController ctrl;
        ctrl.configure = [&](ScriptedDriver& d) {
            d.iShotFailAfter = failShots;
            d.levels = {1000};
            d.iExposure = levelStart;
        };
        ctrl.SetContext(Band());
        QCOMPARE(ctrl.Initialize(), 0);
        // Set after Initialize, so that the refusal is in force only for the search.
        ctrl.pDriver->iSetResult = setResult;
        TestSupport::LogCapture log;
        QCOMPARE(ctrl.PerformAutoExposure(), code);
        QVERIFY(log.Contains(QString("Err:PerformAutoExposure Failed.Exit Code:%1").arg(code)));
    }

    void fewerThan200PixelsUseTheBrightest()
    {
        ScriptedController ctrl;
        ctrl.configure = [](ScriptedDriver& d) {
            d.iPixels = 50;
            d.levels = {700};
        };
        ctrl.SetContext(Band());
        QCOMPARE(ctrl.Initialize(), 0);
        QCOMPARE(ctrl.PerformAutoExposure(), 0);
        // The single shot is in band, so the starting time is sent once more and nothing else.
        QCOMPARE(ctrl.pDriver->setTimes, std::vector<int>{100});
    }
};

QTEST_GUILESS_MAIN(TestAutoExposure)
#include "test_autoexposure.moc"
