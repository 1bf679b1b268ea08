/*
 * Runs a device controller through opening, reading attributes and taking shots, and checks its
 * return codes, log lines and the frames it hands out. Most tests use a controller whose driver is
 * scripted: a configure hook and a context are set first, and both take effect at the next
 * Initialize, after which the live driver can be inspected or changed through pDriver. A log
 * capture has to exist before the call whose lines are checked. Two groups test the device
 * identity functions by themselves, and the last two tests drive the real USB driver on a
 * simulated library chosen by an environment variable.
 */
#include <QtTest>

#include <memory>

#include <cmath>
#include <limits>

#include "Capture/DeviceIdentity.h"
#include "ScriptedDriver.h"
#include "TestSupport.h"

using namespace KELO_MISCDEF;
using namespace KELO_MISCDEF::TESK;

namespace
{
// Takes the model as an int so that a test can pass a number with no named model, such as 255. The
// scripted tests leave sn at its default; the simulated USB tests pass the serial number that
// their simulator string declares.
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

// Qt Test runs each private slot as a test and pairs it with the slot of the same name plus _data.
// Renaming one of a pair without the other leaves QFETCH with no data. A test runs once per row,
// with a controller of its own each time.
class TestController : public QObject
{
    Q_OBJECT
private slots:
    void openFailures_data()
    {
        // Column types must match the streamed values exactly, which is why the enum values are
        // cast to int in the rows.
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("line");
        QTest::newRow("TAMSIAlpha") << int(TAMSIAlpha) << 2 << "TAMSIAlpha Not Opened";
        QTest::newRow("TAMSIBeta") << int(TAMSIBeta) << 2 << "TAMSIBeta Not Opened";
        QTest::newRow("FLAME") << int(FLAME) << 1 << "Flame Not Opened";
        QTest::newRow("WEMBA") << int(WEMBA) << 3 << "WEMBA Not Opened";
        QTest::newRow("NORU1") << int(NORU1) << 3 << "NORU1 Not Opened";
        QTest::newRow("NORU2") << int(NORU2) << 3 << "NORU2 Not Opened";
        // This model has an enum value (3, as the log line prints it) but no driver, so it ends in
        // the same code 5 as a number that names no model.
        QTest::newRow("QEP has no driver") << int(QEP) << 5 << "No driver for device model 3";
        QTest::newRow("unknown name (255)") << 255 << 5 << "No driver for device model 255";
    }
    void openFailures()
    {
        QFETCH(int, model);
        QFETCH(int, code);
        QFETCH(QString, line);
        ScriptedController ctrl;
        // The driver refuses with 7 in each row, yet the expected codes are 1, 2 or 3: Initialize
        // returns a code chosen by model, not the driver's own. In the code 5 rows the hook has no
        // driver to act on.
        ctrl.configure = [](ScriptedDriver& d) { d.iOpen = 7; };
        ctrl.SetContext(Params(model));
        TestSupport::LogCapture log;
        QCOMPARE(ctrl.Initialize(), code);
        QCOMPARE(int(ctrl.m_iFlagInit), 0);
        QVERIFY2(log.Contains(line), qPrintable(log.Lines().join(" | ")));
        if (code == 5)
            QVERIFY(!ctrl.pDriver); // no driver was ever made
    }

    // Here the open itself works and the attribute read fails. The driver's 9 shows up only in the
    // log, while the caller gets the controller's 4 and the init flag stays 0.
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

    // A refused temperature set point is logged but not fatal: Initialize still returns 0 and sets
    // the flag, and the attributes are filled in as usual.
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
        // Three sources of temperature are told apart by value: -1.0 comes with the shot, 31.5
        // from a separate device read, and 1000.0 stands for no reading. The first two are the
        // scripted driver's defaults, since this test sets no hook.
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
        // The upper bound applies only if the driver noted the start of a temperature read.
        // Without one the field is not above 0, and comparing against it would fail for no reason.
        if (ctrl.pDriver->dTemperatureStartMS > 0)
            QVERIFY(df.dTimes <= ctrl.pDriver->dTemperatureStartMS);
    }

    // FLAME takes two driver shots per SingleShot; here the first succeeds and the second fails.
    // The caller's frame must then be untouched, so the result may be written to it only after
    // both shots have worked.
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
        // A marker that separates the outcomes: 500 afterwards would mean the first shot leaked
        // out, 0 that the frame was cleared before success was certain.
        df.lData[0] = 7;
        TestSupport::LogCapture log;
        QCOMPARE(ctrl.SingleShot(df), 1);
        QCOMPARE(df.lData[0], 7);
        QVERIFY(log.Contains("Err. SingleShot"));
    }

    // The driver's 3 comes back unchanged from SetExposureTime, unlike an open failure, which is
    // mapped to a code per model. The later read gives 100, not the refused 50.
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

    // Every shot starts from a cleared frame: a driver that fills only what
    // came leaves nothing of an earlier shot in the frame handed out.
    void shotOfAnotherSizeLeavesNoEarlierPixel_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<QList<int>>("pixels"); // per driver shot
        QTest::addColumn<int>("shotsBefore");   // controller shots before the one checked
        // The first controller shot brings 2048 pixels at level 7000, the checked one 1024 pixels
        // at 9000. In the FLAME row both driver shots happen inside the one checked SingleShot, so
        // no shot is needed before it.
        QTest::newRow("1024 after 2048") << int(WEMBA) << QList<int>{2048, 1024} << 1;
        QTest::newRow("FLAME: the second of its two shots smaller")
            << int(FLAME) << QList<int>{2048, 1024} << 0;
    }
    void shotOfAnotherSizeLeavesNoEarlierPixel()
    {
        QFETCH(int, model);
        QFETCH(QList<int>, pixels);
        QFETCH(int, shotsBefore);
        ScriptedController ctrl;
        ctrl.configure = [&](ScriptedDriver& d) {
            d.iPixels = 2048;
            d.shotPixels.assign(pixels.begin(), pixels.end());
            d.levels = {7000, 9000};
        };
        ctrl.SetContext(Params(model));
        QCOMPARE(ctrl.Initialize(), 0);
        FS::DataFrame df;
        for (int i = 0; i < shotsBefore; ++i)
            QCOMPARE(ctrl.SingleShot(df), 0);
        QCOMPARE(ctrl.SingleShot(df), 0);
        QCOMPARE(df.lData[0], 9000);
        QCOMPARE(df.lData[1023], 9000);
        // Runs to the end of the array, not just to 2048. A frame that was not cleared would still
        // show 7000 in slots 1024 to 2047.
        for (int i = 1024; i < ATP::MAX_SPECTRUM_SIZE; ++i)
            QVERIFY2(df.lData[i] == 0, qPrintable(QString("pixel %1: %2").arg(i).arg(df.lData[i])));
    }

    // A temperature no detector has is stored as "not read" (1000.0), by the
    // bounds fsdaq-dump --check holds records to; one line per episode.
    void temperatureOutsideWhatADetectorReads_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<float>("reading");
        QTest::addColumn<float>("stored");
        const float nan = std::numeric_limits<float>::quiet_NaN();
        const float inf = std::numeric_limits<float>::infinity();
        QTest::newRow("25.3") << int(WEMBA) << 25.3f << 25.3f;
        // Both bounds are inclusive: -80 and 100 are stored as they are, while half a degree
        // beyond either becomes 1000.0.
        QTest::newRow("-80: the coldest plausible") << int(WEMBA) << -80.0f << -80.0f;
        QTest::newRow("100: the hottest plausible") << int(NORU2) << 100.0f << 100.0f;
        QTest::newRow("-80.5") << int(WEMBA) << -80.5f << 1000.0f;
        QTest::newRow("100.5") << int(WEMBA) << 100.5f << 1000.0f;
        QTest::newRow("-999, a sentinel") << int(WEMBA) << -999.0f << 1000.0f;
        QTest::newRow("1e9, a garbled reply") << int(NORU2) << 1e9f << 1000.0f;
        QTest::newRow("NaN") << int(WEMBA) << nan << 1000.0f;
        QTest::newRow("infinity") << int(WEMBA) << -inf << 1000.0f;
        QTest::newRow("USB: -999 from the shot") << int(TAMSIAlpha) << -999.0f << 1000.0f;
        QTest::newRow("USB: NaN from the shot") << int(TAMSIBeta) << nan << 1000.0f;
        QTest::newRow("USB: -40 from the shot") << int(TAMSIBeta) << -40.0f << -40.0f;
    }
    void temperatureOutsideWhatADetectorReads()
    {
        QFETCH(int, model);
        QFETCH(float, reading);
        QFETCH(float, stored);
        ScriptedController ctrl;
        // Some models read the temperature from the device and others take it from the shot.
        // Setting both fields lets one test body serve either path.
        ctrl.configure = [&](ScriptedDriver& d) {
            d.fTemperature = reading;
            d.fShotTemperature = reading;
        };
        ctrl.SetContext(Params(model));
        QCOMPARE(ctrl.Initialize(), 0);
        TestSupport::LogCapture log;
        FS::DataFrame df;
        // Three bad shots in a row must give one log line, not three, so the controller has to
        // remember between shots that it is already in an episode.
        for (int i = 0; i < 3; ++i)
        {
            QCOMPARE(ctrl.SingleShot(df), 0);
            QCOMPARE(df.fTemperature, stored);
        }
        // Exact float comparison is sound here because an accepted reading is written as the same
        // literal in both columns. NaN is unequal to everything and so counts as refused.
        const bool bRefused = stored != reading || std::isnan(reading);
        QCOMPARE(log.Count("-80..100 C: stored as not read (1000.0)"), bRefused ? 1 : 0);
        if (!bRefused)
            return;
        // A plausible reading ends the episode, in one line.
        ctrl.pDriver->fTemperature = ctrl.pDriver->fShotTemperature = 21.0f;
        // The driver was changed in place, without a new Initialize, so the episode is still open.
        // The 3 in the expected line is the number of refused shots from the loop above.
        QCOMPARE(ctrl.SingleShot(df), 0);
        QCOMPARE(df.fTemperature, 21.0f);
        QVERIFY2(log.Contains("Temperature readings plausible again after 3 stored as not read"),
                 qPrintable(log.Lines().join(" | ")));
    }

    // The identity is read at each open: whose run the records belong to.
    void identityIsReadAtEachOpen()
    {
        ScriptedController ctrl;
        ctrl.configure = [](ScriptedDriver& d) { d.strSerial = "ATP00001"; };
        ctrl.SetContext(Params(WEMBA));
        QCOMPARE(ctrl.Initialize(), 0);
        FS::DeviceInfo info;
        QVERIFY(ctrl.GetDeviceInfo(info));
        QCOMPARE(info.strSN, std::string("ATP00001"));
        // Replacing the hook changes nothing until the next Initialize. That open still succeeds
        // without an identity: an unknown serial number is logged once and is no reason to refuse
        // the device.
        ctrl.configure = [](ScriptedDriver& d) { d.iInfo = 1; };
        TestSupport::LogCapture log;
        QCOMPARE(ctrl.Initialize(), 0);
        // info still holds ATP00001 from the first open, so the comparison that follows shows that
        // a failed query clears it instead of leaving the earlier device's serial number.
        QVERIFY(!ctrl.GetDeviceInfo(info));
        QCOMPARE(info.strSN, std::string());
        QCOMPARE(log.Count("the spectrometer's serial number is unknown"), 1);
    }

    // What decides whether a re-opened device goes on with the run.
    void deviceIdentityDecidesTheRun_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<int>("pixels");
        QTest::addColumn<int>("pixel");        // the one pixel whose wavelength is given
        QTest::addColumn<float>("wavelength"); // at that pixel (the run's is 200 + pixel / 4)
        QTest::addColumn<int>("change");
        QTest::addColumn<QString>("label");
        using Capture::DeviceChange;
        const float nan = std::numeric_limits<float>::quiet_NaN();
        QTest::newRow("the same device")
            << "ATP00001" << 2048 << 0 << 200.0f << int(DeviceChange::Same) << "ATP00001 (2048 px)";
        QTest::newRow("another serial number") << "ZZZ99999" << 2048 << 0 << 200.0f
                                               << int(DeviceChange::Other) << "ZZZ99999 (2048 px)";
        // A different pixel count makes it another device even under the same serial number; only
        // a change of wavelengths alone counts as a recalibration.
        QTest::newRow("another pixel count") << "ATP00001" << 1024 << 0 << 200.0f
                                             << int(DeviceChange::Other) << "ATP00001 (1024 px)";
        QTest::newRow("other wavelengths")
            << "ATP00001" << 2048 << 0 << 201.0f << int(DeviceChange::Recalibrated)
            << "ATP00001 (2048 px)";
        // A recalibration anywhere in the table is one: the whole table is compared.
        QTest::newRow("only the last wavelength differs")
            << "ATP00001" << 2048 << 2047 << 712.0f << int(DeviceChange::Recalibrated)
            << "ATP00001 (2048 px)";
        // A missing serial number can't confirm the device, so the result is Other although pixel
        // count and wavelengths both match.
        QTest::newRow("no serial number") << "" << 2048 << 0 << 200.0f << int(DeviceChange::Other)
                                          << "(no serial number) (2048 px)";
        // NaN never equals itself, so a plain == over the table would report a recalibration here.
        // The comparison has to treat NaN at the same pixel in both tables as a match.
        QTest::newRow("a NaN wavelength, as before")
            << "ATP00001" << 2048 << 0 << nan << int(DeviceChange::Same) << "ATP00001 (2048 px)";
    }
    void deviceIdentityDecidesTheRun()
    {
        QFETCH(QString, serial);
        QFETCH(int, pixels);
        QFETCH(int, pixel);
        QFETCH(float, wavelength);
        QFETCH(int, change);
        QFETCH(QString, label);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        auto attr = std::make_unique<FS::DeviceAttribute>();
        FS::DeviceInfo info;
        info.strSN = "ATP00001";
        attr->iPixels = 2048;
        // Steps of 0.25 are exact in float, so unchanged entries compare equal. Pixel 2047 gets
        // 200 + 511.75 = 711.75, which the row giving 712.0 there misses by a single step.
        for (int i = 0; i < 2048; ++i)
            attr->fWaveLengthInNM[i] = 200.0f + 0.25f * i;
        // A device whose calibration reads NaN reads it again on a re-open.
        if (std::isnan(wavelength))
            attr->fWaveLengthInNM[0] = nan;
        // Taken before info and attr are edited in place for the second identity. The rows that
        // expect a difference can pass only if an identity keeps its own copy of the values.
        const Capture::DeviceIdentity run = Capture::MakeIdentity(info, *attr);
        info.strSN = serial.toStdString();
        attr->iPixels = pixels;
        attr->fWaveLengthInNM[pixel] = wavelength;
        const Capture::DeviceIdentity now = Capture::MakeIdentity(info, *attr);
        QCOMPARE(int(Capture::Compare(run, now)), change);
        QCOMPARE(Capture::Label(now), label);
    }

    // FS/UID, where set, names the device: contained in its serial number.
    void wantedBySettings_data()
    {
        // The match goes one way: the serial number must contain the UID, so 00001 accepts
        // ATP00001. An empty UID accepts any device, but once a UID is set, a device without a
        // serial number is turned away.
        QTest::addColumn<QString>("uid");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<bool>("wanted");
        QTest::newRow("no UID: any device") << ""
                                            << "ZZZ99999" << true;
        QTest::newRow("the UID's device") << "ATP00001"
                                          << "ATP00001" << true;
        QTest::newRow("a serial number containing the UID") << "00001"
                                                            << "ATP00001" << true;
        QTest::newRow("another device") << "ATP00001"
                                        << "ZZZ99999" << false;
        QTest::newRow("no serial number") << "ATP00001"
                                          << "" << false;
    }
    void wantedBySettings()
    {
        QFETCH(QString, uid);
        QFETCH(QString, serial);
        QFETCH(bool, wanted);
        Capture::DeviceIdentity d;
        d.strSerial = serial.toStdString();
        QCOMPARE(Capture::Wanted(d, uid.toStdString()), wanted);
    }

    // A USB device replaced on its index: the shot of the other size fails,
    // and the next open reads the new pixel count.
    void usbDeviceSwappedOnItsIndex()
    {
        // Must be set before the controller opens the device. The variable belongs to the whole
        // process and outlives this test, so a test that uses the simulated library has to set its
        // own value.
        qputenv("USBSPEC_SIM",
                "FL1:TAMSIAlpha:512:1000:cooler:wait=0:vanish=1:back=0:swap=FL1/256");
        CAbsFSController ctrl;
        ctrl.SetContext(Params(TAMSIAlpha, "FL1"));
        QCOMPARE(ctrl.Initialize(), 0);
        FS::DataFrame df;
        QCOMPARE(ctrl.SingleShot(df), 0);
        TestSupport::LogCapture log;
        QCOMPARE(ctrl.SingleShot(df), 1);
        QVERIFY2(log.Contains("the device sent 256 pixels, it has 512"),
                 qPrintable(log.Lines().join(" | ")));
        // The failed shot does not update the known pixel count by itself; opening again on the
        // same controller and context does, taking it from 512 to 256.
        QCOMPARE(ctrl.Initialize(), 0);
        FS::DeviceAttribute attr;
        ctrl.GetDeviceAttr(attr);
        QCOMPARE(attr.iPixels, 256);
        QCOMPARE(ctrl.SingleShot(df), 0);
        // Slot 255 is the new device's last pixel and must carry signal; slot 256 lies just past
        // it and must be 0, although the first shot filled 512 slots.
        QVERIFY(df.lData[255] > 0);
        QCOMPARE(df.lData[256], 0);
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
        // A marker that no cleared frame would hold. If it survives, spectrum 3 was not handed out
        // when its partner failed, as with the scripted driver.
        df.lData[0] = -9;
        QCOMPARE(ctrl.SingleShot(df), 1); // spectrum 3 works, 4 is gone
        QCOMPARE(df.lData[0], -9);
    }
};

// Supplies a main with a QCoreApplication, so the tests need no display. The .moc include has to
// follow because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestController)
#include "test_controller.moc"
