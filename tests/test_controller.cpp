#include <QtTest>

#include "ScriptedDriver.h"
#include "TestSupport.h"

using namespace KELO_MISCDEF;
using namespace KELO_MISCDEF::TESK;

namespace
{
KELO_RUNPARAMS::OneFSContext Params(int model, const std::string& sn = "S")
{
    KELO_RUNPARAMS::OneFSContext p;
    p.ucDeviceModel = static_cast<KELO_U8>(model);
    p.strSN = sn;
    p.lDepth = 1000;
    p.fMinFactor = 0.5f;
    p.fMaxFactor = 0.8f;
    return p;
}
} // namespace

class TestController : public QObject
{
    Q_OBJECT
private slots:
    void openFailures_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("line");
        QTest::newRow("TAMSIAlpha") << int(TAMSIAlpha) << 2 << "TAMSIAlpha Not Opened";
        QTest::newRow("TAMSIBeta") << int(TAMSIBeta) << 2 << "TAMSIBeta Not Opened";
        QTest::newRow("FLAME") << int(FLAME) << 1 << "Flame Not Opened";
        QTest::newRow("WEMBA") << int(WEMBA) << 3 << "WEMBA Not Opened";
        QTest::newRow("NORU1") << int(NORU1) << 3 << "NORU1 Not Opened";
        QTest::newRow("NORU2") << int(NORU2) << 3 << "NORU2 Not Opened";
        QTest::newRow("QEP has no driver") << int(QEP) << 5 << "No driver for device model 3";
        QTest::newRow("unknown name (255)") << 255 << 5 << "No driver for device model 255";
    }
    void openFailures()
    {
        QFETCH(int, model);
        QFETCH(int, code);
        QFETCH(QString, line);
        ScriptedController ctrl;
        ctrl.configure = [](ScriptedDriver& d) { d.iOpen = 7; };
        ctrl.SetContext(Params(model));
        TestSupport::LogCapture log;
        QCOMPARE(ctrl.Initialize(), code);
        QCOMPARE(int(ctrl.m_iFlagInit), 0);
        QVERIFY2(log.Contains(line), qPrintable(log.Lines().join(" | ")));
        if (code == 5)
            QVERIFY(!ctrl.pDriver); // no driver was ever made
    }

    void attributesFailureIsCode4()
    {
        ScriptedController ctrl;
        ctrl.configure = [](ScriptedDriver& d) { d.iAttr = 9; };
        ctrl.SetContext(Params(WEMBA));
        TestSupport::LogCapture log;
        QCOMPARE(ctrl.Initialize(), 4);
        QCOMPARE(int(ctrl.m_iFlagInit), 0);
        QVERIFY(log.Contains("GetDeviceAttribute Failed 9"));
    }

    void refusedSetPointStillSucceeds()
    {
        ScriptedController ctrl;
        ctrl.configure = [](ScriptedDriver& d) { d.iSetTemp = 1; };
        ctrl.SetContext(Params(TAMSIAlpha));
        TestSupport::LogCapture log;
        QCOMPARE(ctrl.Initialize(), 0);
        QCOMPARE(int(ctrl.m_iFlagInit), 1);
        QVERIFY(log.Contains("SetDeviceTemperature Failed 1"));
        FS::DeviceAttribute attr;
        ctrl.GetDeviceAttr(attr);
        QCOMPARE(attr.iPixels, 1000);
    }

    void temperatureRulePerModel_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<float>("temperature");
        QTest::addColumn<int>("shots");
        QTest::newRow("TAMSIAlpha: the shot's own") << int(TAMSIAlpha) << -1.0f << 1;
        QTest::newRow("TAMSIBeta: the shot's own") << int(TAMSIBeta) << -1.0f << 1;
        QTest::newRow("FLAME: fixed, two shots") << int(FLAME) << 1000.0f << 2;
        QTest::newRow("WEMBA: read") << int(WEMBA) << 31.5f << 1;
        QTest::newRow("NORU1: fixed") << int(NORU1) << 1000.0f << 1;
        QTest::newRow("NORU2: read") << int(NORU2) << 31.5f << 1;
    }
    void temperatureRulePerModel()
    {
        QFETCH(int, model);
        QFETCH(float, temperature);
        QFETCH(int, shots);
        ScriptedController ctrl;
        ctrl.SetContext(Params(model));
        QCOMPARE(ctrl.Initialize(), 0);
        FS::DataFrame df;
        QCOMPARE(ctrl.SingleShot(df), 0);
        QCOMPARE(df.fTemperature, temperature);
        QCOMPARE(ctrl.pDriver->iShots, shots);
        // Stamped when the (last) shot's reply was in, before any temperature read.
        QVERIFY(df.dTimes >= ctrl.pDriver->dShotEndMS);
        if (ctrl.pDriver->dTemperatureStartMS > 0)
            QVERIFY(df.dTimes <= ctrl.pDriver->dTemperatureStartMS);
    }

    void flameSecondShotFailureLeavesTheFrame()
    {
        ScriptedController ctrl;
        ctrl.configure = [](ScriptedDriver& d) {
            d.iShotFailAfter = 1;
            d.levels = {500};
        };
        ctrl.SetContext(Params(FLAME));
        QCOMPARE(ctrl.Initialize(), 0);
        FS::DataFrame df;
        df.lData[0] = 7;
        TestSupport::LogCapture log;
        QCOMPARE(ctrl.SingleShot(df), 1);
        QCOMPARE(df.lData[0], 7);
        QVERIFY(log.Contains("Err. SingleShot"));
    }

    void exposureCallsPassCodesThrough()
    {
        ScriptedController ctrl;
        ctrl.configure = [](ScriptedDriver& d) { d.iSetResult = 3; };
        ctrl.SetContext(Params(WEMBA));
        QCOMPARE(ctrl.Initialize(), 0);
        QCOMPARE(ctrl.SetExposureTime(50), 3);
        int t = 0;
        QCOMPARE(ctrl.GetExposureTime(t), 0);
        QCOMPARE(t, 100);
    }

    // The same rules with the real USB driver on the simulated library.
    void flameOnTheSimulatedLibrary()
    {
        qputenv("USBSPEC_SIM", "FL1:FLAME:512:1000:cooler:wait=0:vanish=3");
        CAbsFSController ctrl;
        ctrl.SetContext(Params(FLAME, "FL1"));
        QCOMPARE(ctrl.Initialize(), 0);
        FS::DataFrame df;
        QCOMPARE(ctrl.SingleShot(df), 0); // spectra 1 and 2
        QCOMPARE(df.fTemperature, 1000.0f);
        df.lData[0] = -9;
        QCOMPARE(ctrl.SingleShot(df), 1); // spectrum 3 works, 4 is gone
        QCOMPARE(df.lData[0], -9);
    }
};

QTEST_GUILESS_MAIN(TestController)
#include "test_controller.moc"
