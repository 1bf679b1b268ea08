// The field tools as a technician runs them, against the simulators.
#include <QtTest>

#include "TestSupport.h"

namespace
{
struct Run
{
    int status = -1;
    QString out;
};

Run Tool(const char* program, const QStringList& args, int timeoutMs = 60000)
{
    QProcess p;
    TestSupport::StartProgram(p, program, args);
    Run r;
    if (!p.waitForFinished(timeoutMs))
    {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    return r;
}
} // namespace

class TestFieldTools : public QObject
{
    Q_OBJECT
private slots:
    void probeReportsTheSpectrometer()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        QVERIFY(sim.Start(FSDAQ_ATP_SIM,
                          {"--link", root.Path("atp"), "--no-integrate", "--sn", "X7", "--pixels",
                           "512", "--coeffs", "0,0,1,400"},
                          root.Path("atp")));
        // Model and port from the settings file, serial number from a flag.
        root.WriteSettings(QString("[FS]\nModel=NORU2\nPort=%1\nUID=none\n").arg(root.Path("atp")));
        const Run r = Tool(FSDAQ_PROBE, {"--uid", "X7"});
        QCOMPARE(r.status, 0);
        for (const char* line :
             {"model: NORU2 (6)", "serial number: X7", "pixels: 512",
              "wavelengths: 400.00 .. 911.00 nm", "temperature: 25.30", "spectrum: 100 ms, min "})
            QVERIFY2(r.out.contains(line), qPrintable(r.out));
        QVERIFY(!r.out.contains("simulated"));
        // "Is this my device?" -- with another serial number, no.
        const Run other = Tool(FSDAQ_PROBE, {"--uid", "Y9"});
        QCOMPARE(other.status, 1);
        QVERIFY2(other.out.contains("serial number X7 does not match the wanted Y9 (FS/UID)"),
                 qPrintable(other.out));
    }

    // The simulated USB library the package installs says what it is.
    void probeNamesTheSimulatedUsbLibrary()
    {
        TestSupport::TempRoot root;
        root.WriteSettings("[FS]\nModel=FLAME\nPort=usb\nUID=SN1\n");
        qputenv("USBSPEC_SIM", "SN1:FLAME:1024:1000:cooler:wait=0");
        const Run r = Tool(FSDAQ_PROBE, {});
        qunsetenv("USBSPEC_SIM");
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.contains("note: USB spectrometer library: libfsdaq_usbspec_sim"),
                 qPrintable(r.out));
        const Run typo = Tool(FSDAQ_PROBE, {"--model", "Flame"});
        QCOMPARE(typo.status, 2);
    }

    // A loop-back cable or an echoing adapter answers every command with
    // itself: that is no spectrometer.
    void probeRefusesAnEchoingLine()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        QVERIFY(sim.Start(FSDAQ_ATP_SIM, {"--link", root.Path("atp"), "--fault", "echo"},
                          root.Path("atp")));
        root.WriteSettings(QString("[FS]\nModel=WEMBA\nPort=%1\nUID=x\n").arg(root.Path("atp")));
        const Run r = Tool(FSDAQ_PROBE, {});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.out.contains("reported no pixels"), qPrintable(r.out));
    }

    void probeGivesUpOnASilentDevice()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        QVERIFY(sim.Start(FSDAQ_ATP_SIM, {"--link", root.Path("atp"), "--fault", "noreply"},
                          root.Path("atp")));
        QElapsedTimer t;
        t.start();
        const Run r =
            Tool(FSDAQ_PROBE, {"--model", "WEMBA", "--port", root.Path("atp"), "--timeout", "2"});
        QCOMPARE(r.status, 1);
        QVERIFY2(r.out.contains("no answer from the spectrometer within 2 s"), qPrintable(r.out));
        QVERIFY(t.elapsed() < 10000);
    }

    void probeShowsTheReceiver()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        QVERIFY(sim.Start(FSDAQ_GPS_SIM,
                          {"--link", root.Path("gps"), "--start", "2031-05-06T07:08:09"},
                          root.Path("gps")));
        const Run r = Tool(FSDAQ_PROBE, {"gps", "--port", root.Path("gps"), "--baud", "9600"});
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.contains("valid date-time: 2031-05-06T07:08:"), qPrintable(r.out));
        QVERIFY(r.out.contains("position 48.50000,11.25000 status A"));

        // Without a fix the receiver's date is no date: the probe says so and gives up.
        TestSupport::SimProcess noFix;
        QVERIFY(
            noFix.Start(FSDAQ_GPS_SIM,
                        {"--link", root.Path("gps2"), "--status", "V", "--default-date", "010100"},
                        root.Path("gps2")));
        const Run v = Tool(FSDAQ_PROBE, {"gps", "--port", root.Path("gps2"), "--timeout", "3"});
        QCOMPARE(v.status, 1);
        QVERIFY2(v.out.contains("no fix yet") && v.out.contains("status V"), qPrintable(v.out));

        const Run silent =
            Tool(FSDAQ_PROBE, {"gps", "--port", root.Path("none"), "--timeout", "1"});
        QCOMPARE(silent.status, 1);
        QVERIFY(silent.out.contains("cannot open"));
    }

    void dctableWritesTheTable()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        QVERIFY(sim.Start(FSDAQ_ATP_SIM,
                          {"--link", root.Path("atp"), "--no-integrate", "--pixels", "32",
                           "--scene", "dark", "--noise", "0"},
                          root.Path("atp")));
        const Run r = Tool(FSDAQ_DCTABLE, {"--model", "WEMBA", "--port", root.Path("atp")});
        QCOMPARE(r.status, 0);
        QVERIFY(r.out.startsWith("Cover the spectrometer's input now"));
        QVERIFY(r.out.contains("row 28/28: 1000 ms, elapsed"));
        QVERIFY2(r.out.contains("rows of 32 pixels"), qPrintable(r.out));
        QFile f(root.Path("Data/DCTable.txt"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll().count('\n'), 28);
        QVERIFY(!r.out.contains("WARNING"));
    }

    // An uncovered input is warned about; a table that cannot be written is an
    // error, and whatever was there stays whole.
    void dctableSaysWhatWentWrong()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        QVERIFY(sim.Start(
            FSDAQ_ATP_SIM,
            {"--link", root.Path("atp"), "--no-integrate", "--pixels", "32", "--scene", "bright"},
            root.Path("atp")));
        root.WriteSettings(QString("[FS]\nModel=WEMBA\nPort=%1\nUID=ATP00001\nAEMax=0.8\n"
                                   "AEMin=0.5\nDepth=65535\nMinSI=100\n")
                               .arg(root.Path("atp")));
        const Run bright = Tool(FSDAQ_DCTABLE, {});
        QCOMPARE(bright.status, 0);
        QVERIFY2(
            bright.out.contains("above half of FS/Depth (65535): was the input really covered?"),
            qPrintable(bright.out));
        QFile::remove(root.Path("Data/DCTable.txt"));
        QVERIFY(QDir().mkpath(root.Path("Data/DCTable.txt/in-the-way")));
        const Run blocked = Tool(FSDAQ_DCTABLE, {});
        QCOMPARE(blocked.status, 1);
        QVERIFY2(blocked.out.contains("could not write"), qPrintable(blocked.out));
        QVERIFY(QFileInfo(root.Path("Data/DCTable.txt/in-the-way")).isDir());
        QVERIFY(QDir(root.Path("Data"))
                    .entryList({".DCTable.txt.*"}, QDir::Hidden | QDir::Files)
                    .isEmpty()); // no temp file left behind
    }
};

QTEST_GUILESS_MAIN(TestFieldTools)
#include "test_field_tools.moc"
