// Dark subtraction and exposure tracking on the capture engine.
#include <QtTest>

#include "Capture/MainGrabber.h"
#include "ScriptedDriver.h"
#include "TestSupport.h"

using namespace KELO_MISCDEF;
using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
const int kPixels = 4;

// Row p holds 10 * p + pixel, except the two rows used for interpolation.
std::vector<DataFrame> Table(int rows = 28)
{
    std::vector<DataFrame> t(rows);
    for (int p = 0; p < rows; ++p)
        for (int i = 0; i < kPixels; ++i)
            t[p].lData[i] = 10 * p + i;
    if (rows > 19)
    {
        t[18].lData[0] = 100; // 100 ms row
        t[19].lData[0] = 103; // 200 ms row
        t[18].lData[1] = 100;
        t[19].lData[1] = 97;
    }
    return t;
}

TESK::FS::DeviceAttribute Attr(int pixels, int min, int max)
{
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
    void darkRowSelection_data()
    {
        QTest::addColumn<int>("exposure");
        QTest::addColumn<int>("row"); // -1: interpolated, checked separately
        QTest::newRow("E=0 takes the 1 ms row") << 0 << 0;
        QTest::newRow("E=9 takes the 10 ms row") << 9 << 9;
        QTest::newRow("E=10") << 10 << 9;
        QTest::newRow("E=19") << 19 << 9;
        QTest::newRow("E=99 takes 90 ms") << 99 << 17;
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
        df.lData[kPixels] = 555;
        QCOMPARE(engine.RemoveBackground(df), 0);
        const std::vector<DataFrame> t = Table();
        for (int i = 0; i < kPixels; ++i)
            QCOMPARE(df.lData[i], 1000 - t[row].lData[i]);
        QCOMPARE(df.lData[kPixels], 555); // past the device's pixels: untouched
    }

    void interpolationTruncatesTowardZero()
    {
        CMainGrabber engine;
        engine.SetDeviceAttr(Attr(kPixels, 1, 1000));
        engine.SetDarkTable(Table());
        DataFrame df;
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
        QLoggingCategory::setFilterRules("fsdaq.pass.debug=false");
        engine.RemoveBackground(df);
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(log.Lines().isEmpty());
        engine.RemoveBackground(df);
        QCOMPARE(log.Lines().mid(0, 2), (QStringList{"iA 15", "iB 0"}));
    }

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
        QTest::newRow("above the band")
            << 1000 << 100 << 900 << 0 << 88 << "SetExposureTime 88.8889" << 10 << 500;
        QTest::newRow("below the band")
            << 1000 << 100 << 400 << 0 << 200 << "SetExposureTime 200" << 10 << 500;
        QTest::newRow("inside the band")
            << 1000 << 100 << 600 << 0 << -1 << "SetExposureTime 100" << 10 << 500;
        QTest::newRow("saturated halves")
            << 1000 << 200 << 995 << 0 << 100 << "SetExposureTime 100" << 10 << 500;
        QTest::newRow("half at the minimum")
            << 1000 << 15 << 995 << 1 << -1 << "SetExposureTime out of range" << 10 << 500;
        QTest::newRow("just below max - 1")
            << 1000 << 100 << 161 << 0 << 496 << "SetExposureTime 496.8" << 10 << 500;
        QTest::newRow("the maximum is refused")
            << 1000 << 100 << 160 << 1 << -1 << "SetExposureTime out of range" << 10 << 500;
        QTest::newRow("level 0 (infinite time)")
            << 1000 << 100 << 0 << 1 << -1 << "SetExposureTime out of range" << 10 << 500;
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
        QCOMPARE(ctrl.pDriver->setTimes, set < 0 ? std::vector<int>{} : std::vector<int>{set});
        QVERIFY2(log.Lines().last().startsWith(line), qPrintable(log.Lines().join(" | ")));
        engine.SetController(nullptr);
    }
};

QTEST_GUILESS_MAIN(TestTracking)
#include "test_tracking.moc"
