// The USB driver over the simulated vendor library.
#include <QtTest>

#include "FS/USBControl.h"
#include "TestSupport.h"

using namespace KELO_MISCDEF::TESK::FS;

namespace
{
// Sets which devices the simulated library offers. The variable belongs to the process and stays
// until the next call, so a test sets it before it opens its driver.
void Attach(const char* spec)
{
    qputenv("USBSPEC_SIM", spec);
}
} // namespace

// Each test attaches its own devices, opens a driver on them and checks return codes (0 for
// success, 1 for failure), the values handed back and the text on standard output or in the log.
class TestUsbDriver : public QObject
{
    Q_OBJECT
private slots:
    void opensTheDeviceWithTheWantedSerial()
    {
        // Devices are separated by commas. Each gives serial number, model, pixel count, shortest
        // time in microseconds and whether it has a cooler, followed by options. The wanted device
        // comes second, so the driver has to look past the first.
        Attach("SN001:FLAME:2048:1500:cooler:wait=0,SN002:TAMSIAlpha:1024:999:nocooler:wait=0");
        KELO_USBControl drv;
        TestSupport::StdoutCapture out;
        QCOMPARE(drv.Initialize(false, "ignored", "SN002"), 0);
        // Both serial numbers are listed on the way, but a time is set once, on the device that is
        // kept.
        QCOMPARE(out.Take(), QByteArray("\tSerial number: [SN001]\n\tSerial number: [SN002]\n"
                                        "Set integration time result is [Success]\n"));
        DeviceInfo info;
        QCOMPARE(drv.GetDeviceInfo(info), 0);
        QCOMPARE(info.strSN, std::string("SN002"));
        QCOMPARE(info.strPN, std::string("TAMSIAlpha"));
        // index 0 was closed again: the parameterless open takes it as the first free one
        KELO_USBControl other;
        QCOMPARE(other.Initialize(), 0);
        DeviceInfo first;
        other.GetDeviceInfo(first);
        QCOMPARE(first.strSN, std::string("SN001"));
    }

    void noMatchingDeviceFails()
    {
        Attach("SN001:FLAME:2048:1500:cooler");
        KELO_USBControl drv;
        // A device is attached, but a wrong serial number must not be met with whichever one is
        // there.
        QCOMPARE(drv.Initialize(false, "", "SN999"), 1);
        Attach("");
        QCOMPARE(KELO_USBControl().Initialize(false, "", ""), 1);
    }

    // The shortest time is rounded up to whole milliseconds: rounding 1500 us down to 1 ms would
    // ask the device for less than it can do.
    void minimumTimeConversion_data()
    {
        QTest::addColumn<QByteArray>("spec");
        QTest::addColumn<int>("minMs");
        QTest::newRow("1500 us -> 2 ms") << QByteArray("S:FLAME:16:1500:cooler") << 2;
        QTest::newRow("999 us -> 1 ms") << QByteArray("S:FLAME:16:999:cooler") << 1;
        QTest::newRow("1000 us -> 1 ms") << QByteArray("S:FLAME:16:1000:cooler") << 1;
    }
    void minimumTimeConversion()
    {
        QFETCH(QByteArray, spec);
        QFETCH(int, minMs);
        Attach(spec.constData());
        KELO_USBControl drv;
        QCOMPARE(drv.Initialize(false, "", "S"), 0);
        DeviceAttribute attr;
        QCOMPARE(drv.GetDeviceAttribute(attr), 0);
        QCOMPARE(attr.iMinIntegrationTimeInMS, minMs);
        QCOMPARE(attr.iMaxIntegrationTimeInMS, 60000);
        QCOMPARE(attr.iPixels, 16);
        QVERIFY(attr.fWaveLengthInNM[15] > attr.fWaveLengthInNM[0]);
        // Starts at a value no device reports, so the check below proves that the call wrote it.
        int t = -1;
        QCOMPARE(drv.GetExposureTime(t), 0);
        // Right after opening, the device already runs at its shortest time in whole milliseconds.
        QCOMPARE(t, minMs);
    }

    void exposureTimeInMicroseconds()
    {
        Attach("S:FLAME:16:1000:cooler:wait=0");
        KELO_USBControl drv;
        QCOMPARE(drv.Initialize(false, "", "S"), 0);
        QCOMPARE(drv.SetExposureTime(10), 0);
        int t = 0;
        QCOMPARE(drv.GetExposureTime(t), 0);
        // The time goes out in microseconds and comes back in milliseconds; an error in one of the
        // two conversions would show here.
        QCOMPARE(t, 10);
        // a negative time becomes a huge microsecond count: refused, the old value stays
        TestSupport::StdoutCapture out;
        QCOMPARE(drv.SetExposureTime(-1), 1);
        QCOMPARE(out.Take(), QByteArray("Set integration time result is [Invalid argument]\n"));
        drv.GetExposureTime(t);
        QCOMPARE(t, 10);
    }

    void valuesTruncateTowardZero()
    {
        // The slashes separate the values of the four pixels, so the conversion can be checked
        // without noise.
        Attach("S:TAMSIBeta:4:1000:cooler:wait=0:fixed=12.9/-0.7/65535.99/-3.5");
        KELO_USBControl drv;
        QCOMPARE(drv.Initialize(false, "", "S"), 0);
        QCOMPARE(drv.SetDeviceTemperature(-5.0f), 0);
        DataFrame df;
        // A marker just past the device's four pixels, which the shot must leave alone.
        df.lData[4] = 77;
        TestSupport::StdoutCapture out;
        QCOMPARE(drv.SingleShot(df), 0);
        QCOMPARE(out.Take(),
                 QByteArray("\nGetting a formatted spectrum."
                            "\nGetting a formatted spectrum------------------------------."));
        QCOMPARE(df.lData[0], 12);
        QCOMPARE(df.lData[1], 0);
        // Cut and not rounded: 65536 would be one more than 16 bits hold.
        QCOMPARE(df.lData[2], 65535);
        QCOMPARE(df.lData[3], -3);
        QCOMPARE(df.lData[4], 77);
        QCOMPARE(df.usExposureTimeInMS, 1u);
        // It differs from the -5 set above, so a driver that hands back the target instead of a
        // measurement is found out.
        QCOMPARE(df.fTemperature, -4.75f); // the cooler's reading
    }

    void withoutCoolerStillShoots()
    {
        Attach("S:TAMSIAlpha:8:1000:nocooler:wait=0");
        KELO_USBControl drv;
        QCOMPARE(drv.Initialize(false, "", "S"), 0);
        QCOMPARE(drv.SetDeviceTemperature(0.0f), 1);
        // Starts at 3 to show that the failing call overwrites it with 0.
        float f = 3;
        QCOMPARE(drv.GetDeviceTemperature(f), 1);
        QCOMPARE(f, 0.0f);
        DataFrame df;
        // An old temperature in the frame must not survive a shot without a reading.
        df.fTemperature = 9;
        QCOMPARE(drv.SingleShot(df), 0);
        QCOMPARE(df.fTemperature, 1000.0f); // "not read", not 0 degrees
    }

    // The driver is never opened here. Each call must return 1 without reaching for a device, and
    // the three calls leave three lines on standard output.
    void noDevice()
    {
        KELO_USBControl drv;
        TestSupport::StdoutCapture out;
        float f = 3;
        QCOMPARE(drv.GetDeviceTemperature(f), 1);
        QCOMPARE(f, 0.0f);
        DataFrame df;
        QCOMPARE(drv.SingleShot(df), 1);
        DeviceAttribute attr;
        QCOMPARE(drv.GetDeviceAttribute(attr), 1);
        QCOMPARE(out.Take(), QByteArray("\nNo!!!!!!!!!!!!\nNo!!!!!!!!!!!!\nNo!!!!!!!!!!!!"));
    }

    // A read of no pixels, or of another count than the device's, is no
    // shot: it fails, said once per episode with both counts.
    void spectrumOfAnotherLengthFails_data()
    {
        QTest::addColumn<QByteArray>("spec");
        QTest::addColumn<QString>("line");
        // Two reads in a row come back without pixels, matching the two failing shots below; the
        // third shot works again.
        QTest::newRow("no pixels, twice")
            << QByteArray("S:FLAME:16:1000:cooler:wait=0:fail=length0:failfrom=2:failcount=2")
            << "the device sent 0 pixels, it has 16";
        // After one spectrum the device is replaced by one with the same serial number but 8
        // pixels, so the serial number alone does not reveal the change.
        QTest::newRow("the device swapped on its index")
            << QByteArray("S:FLAME:16:1000:cooler:wait=0:vanish=1:back=0:swap=S/8")
            << "the device sent 8 pixels, it has 16";
    }
    void spectrumOfAnotherLengthFails()
    {
        QFETCH(QByteArray, spec);
        QFETCH(QString, line);
        Attach(spec.constData());
        KELO_USBControl drv;
        QCOMPARE(drv.Initialize(false, "", "S"), 0);
        DeviceAttribute attr;
        QCOMPARE(drv.GetDeviceAttribute(attr), 0);
        QCOMPARE(attr.iPixels, 16);
        DataFrame df;
        const bool bSwap = spec.contains("swap");
        if (bSwap)
            QCOMPARE(drv.SingleShot(df), 0); // the first device's one spectrum
        // Markers that show whether a failed shot writes to the frame.
        df.usExposureTimeInMS = 42;
        df.lData[0] = 5;
        // Starts after the good shot, so the line is counted over the two failures alone.
        TestSupport::LogCapture log;
        QCOMPARE(drv.SingleShot(df), 1);
        QCOMPARE(drv.SingleShot(df), 1);
        QCOMPARE(df.usExposureTimeInMS, 42u);
        QCOMPARE(df.lData[0], 5);
        // Two failures, one line: a device that keeps sending the wrong size must not fill the
        // log.
        QCOMPARE(log.Count(line), 1);
        if (bSwap)
            return; // another device for good: the next open reads its count
        QCOMPARE(drv.SingleShot(df), 0);
        // The end of the episode is logged with the number of shots lost, here 2.
        QVERIFY2(log.Contains("spectra of the device's 16 pixels again after 2 of another size"),
                 qPrintable(log.Lines().join(" | ")));
    }

    // More pixels than a record holds: refused with the count, not clipped.
    void moreThan4096PixelsAreRefused()
    {
        // Opening succeeds. The size is refused when the attributes or a spectrum are asked for,
        // and the frame then keeps its zeros.
        Attach("S:FLAME:5000:1000:cooler:wait=0:scene=dark");
        KELO_USBControl drv;
        QCOMPARE(drv.Initialize(false, "", "S"), 0);
        TestSupport::LogCapture log;
        DeviceAttribute attr;
        QCOMPARE(drv.GetDeviceAttribute(attr), 1);
        DataFrame df;
        QCOMPARE(drv.SingleShot(df), 1);
        QCOMPARE(df.lData[0], 0);
        QVERIFY2(log.Contains("the device sends 5000 pixels, a record holds 4096"),
                 qPrintable(log.Lines().join(" | ")));
    }

    void failedSpectrumFails()
    {
        // The device opens normally and fails at the spectrum, so the error has to come out of
        // SingleShot.
        Attach("S:FLAME:16:1000:cooler:wait=0:fail=spectrum");
        KELO_USBControl drv;
        QCOMPARE(drv.Initialize(false, "", "S"), 0);
        DataFrame df;
        QCOMPARE(drv.SingleShot(df), 1);
    }
};

QTEST_GUILESS_MAIN(TestUsbDriver)
#include "test_usb_driver.moc"
