// The field tools as a technician runs them, against the simulators.
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <functional>

#include "Calibration/MakeDarkCurrentTable.h"
#include "TestSupport.h"

using TestSupport::ReadFile;
using TestSupport::WriteFile;

namespace
{
// What one run of a tool left behind. The tests read all three fields, so a failed check can show
// the output as well as the exit code.
struct Run
{
    // Keeps -1 when the run did not finish in time or no terminal could be opened, and becomes -2
    // when the process crashed. The tests expect 0, 1 or 2, so neither value can pass for a real
    // exit code.
    int status = -1;
    QString out;
    QString err;
};

// Waits for the end of a started process and collects its result. `out` is what the caller has
// already read from standard output; reading drains the process's buffer, so those bytes must be
// handed in or they are lost. If the wait fails, the process is killed and a default Run comes
// back, with empty texts and status -1.
Run Finish(QProcess& p, QByteArray out, int timeoutMs)
{
    Run r;
    if (!p.waitForFinished(timeoutMs))
    {
        p.kill();
        // kill() only asks for the end; this second wait lets the process really go before the
        // caller's QProcess is destroyed.
        p.waitForFinished();
        return r;
    }
    // An exit code means something only after a normal exit, so a crash gets its own value.
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
    // The two parts are joined as bytes and decoded once, so a UTF-8 character split between two
    // reads still comes out whole.
    r.out = QString::fromUtf8(out + p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// Runs a tool to its end with no terminal: standard input is the pipe QProcess makes, which
// dctableAsksFirst relies on for its refusal. The time limit is for the whole run, and a tool that
// exceeds it shows up as status -1.
Run Tool(const char* program, const QStringList& args, int timeoutMs = 60000)
{
    QProcess p;
    TestSupport::StartProgram(p, program, args);
    return Finish(p, QByteArray(), timeoutMs);
}

// fsdaq-dctable with a terminal on its standard input, where a person types
// `keys` once it has asked to cover the input.
Run AtATerminal(const QStringList& args, const QByteArray& keys)
{
    // Opens the master side of a pseudo-terminal, the end where the person sits. O_NOCTTY keeps it
    // from becoming the test program's own controlling terminal.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return {};
    QProcess p;
    // The tool gets the other side of the pair as its standard input, which must be set before the
    // start. Standard output remains a pipe, so the prompt can still be read below.
    p.setStandardInputFile(QString::fromLocal8Bit(ptsname(master)));
    TestSupport::StartProgram(p, FSDAQ_DCTABLE, args);
    QByteArray out;
    // Collects output until the prompt has appeared, so the keys answer the question and are not
    // typed ahead of it. The search runs over everything gathered so far, so a prompt that arrives
    // in two pieces is found. The loop also ends when nothing more arrives for 30 s or the tool
    // has ended.
    while (!out.contains("Press Enter") && p.waitForReadyRead(30000))
        out += p.readAllStandardOutput();
    // Bytes written to the master reach the tool as typed keys. The terminal itself turns the byte
    // 4, Ctrl-D, into an end of input.
    if (::write(master, keys.constData(), static_cast<size_t>(keys.size())) != keys.size())
        qWarning("could not type at the terminal");
    // The master stays open until the tool has ended; closing it earlier would hang up the
    // terminal under a tool that may still be reading.
    const Run r = Finish(p, out, 60000);
    ::close(master);
    return r;
}

} // namespace

class TestFieldTools : public QObject
{
    Q_OBJECT
private slots:
    // A dark table's 28 rows are 71 s of exposure: its devices answer at
    // once (the simulator's --no-integrate, a scripted device), and the ATP
    // link, here and in the tools started, is told so.
    void initTestCase() { qputenv("FSDAQ_ATP_ANSWERS_AT_ONCE", "1"); }

    void probeReportsTheSpectrometer()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        // The coefficients run from the highest power down: 0, 0, 1, 400 means 400 + 1 * pixel.
        // Pixels 0 to 511 therefore give the 400.00 to 911.00 nm expected below.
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
        // Status 1 is for a device that answered but is not the wanted one; a wrong command line
        // gives 2, as the next test shows.
        QCOMPARE(other.status, 1);
        QVERIFY2(other.out.contains("serial number X7 does not match the wanted Y9 (FS/UID)"),
                 qPrintable(other.out));
    }

    // The simulated USB library the package installs says what it is.
    void probeNamesTheSimulatedUsbLibrary()
    {
        TestSupport::TempRoot root;
        root.WriteSettings("[FS]\nModel=FLAME\nPort=usb\nUID=SN1\n");
        // Set in the test's own environment, which the child process inherits. It is cleared
        // before the first check, because a failed check returns from the function at once and
        // would leave it set for later tests.
        qputenv("USBSPEC_SIM", "SN1:FLAME:1024:1000:cooler:wait=0");
        const Run r = Tool(FSDAQ_PROBE, {});
        qunsetenv("USBSPEC_SIM");
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.contains("note: USB spectrometer library: libfsdaq_usbspec_sim"),
                 qPrintable(r.out));
        // Model names are matched with their case: the settings file still holds a good FLAME, and
        // the flag alone makes this a usage error.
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

    // No settings file is written here: model, port and timeout all come from flags.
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
        // The clock started before the process did, so 10 s covers start-up, the 2 s timeout and
        // the exit.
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
        // The text stops before the seconds, so any second the probe catches within that minute
        // passes.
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

        // No simulator ever made this link, so the port cannot be opened at all, which is a
        // different message from a receiver without a fix.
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
                           "--scene", "dark", "--noise", "0", "--sn", "ATP00042"},
                          root.Path("atp")));
        // With no settings file the depth has to come from a flag; without one the tool refuses,
        // as dctableSaysWhatWentWrong checks.
        const Run r = Tool(FSDAQ_DCTABLE, {"--yes", "--depth", "65535", "--model", "WEMBA",
                                           "--port", root.Path("atp")});
        QCOMPARE(r.status, 0);
        QVERIFY2(r.out.contains("Spectrometer: serial number ATP00042, 32 pixels"),
                 qPrintable(r.out));
        // --yes skips the wait for Enter but not the reminder.
        QVERIFY(r.out.contains("The input must be covered"));
        QVERIFY(r.out.contains("row 28/28: 1000 ms, elapsed"));
        QVERIFY2(r.out.contains("rows of 32 pixels for serial number ATP00042"), qPrintable(r.out));
        const QByteArray table = ReadFile(root.Path("Data/DCTable.txt"));
        // Each of the 28 rows ends in a newline, the last one included.
        QCOMPARE(table.count('\n'), 28);
        QVERIFY(!r.out.contains("WARNING"));
        // The device it was made for, beside it; no previous table to keep.
        const QJsonObject id =
            QJsonDocument::fromJson(ReadFile(root.Path("Data/DCTable.json"))).object();
        QCOMPARE(id["serial_number"].toString(), QString("ATP00042"));
        QCOMPARE(id["pixels"].toInt(), 32);
        // The hash is taken over the exact bytes of the table file, so the JSON file belongs to
        // this table and to no edited copy.
        QCOMPARE(id["table_sha256"].toString(),
                 QString(QCryptographicHash::hash(table, QCryptographicHash::Sha256).toHex()));
        QVERIFY(!QFileInfo::exists(root.Path("Data/DCTable.txt.prev")));
    }

    // The tool asks a person to cover the input and waits for Enter; a script
    // says --yes; with nobody to ask it refuses before measuring anything.
    void dctableAsksFirst()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        QVERIFY(sim.Start(FSDAQ_ATP_SIM,
                          {"--link", root.Path("atp"), "--no-integrate", "--pixels", "32",
                           "--scene", "dark", "--noise", "0"},
                          root.Path("atp")));
        // Everything the tool needs is in the file, so the runs below take no flags. Nothing
        // answers on the GPS port, and the covered run still ends with 0.
        root.WriteSettings(QString("[FS]\nModel=WEMBA\nPort=%1\nUID=ATP00001\nAEMax=0.8\n"
                                   "AEMin=0.5\nDepth=65535\nMinSI=100\n[GPS]\nPort=%2\nBaud=9600\n")
                               .arg(root.Path("atp"), root.Path("gps")));
        const QStringList args;
        const Run noTerminal = Tool(FSDAQ_DCTABLE, args); // stdin is a pipe here
        QCOMPARE(noTerminal.status, 2);
        QCOMPARE(noTerminal.out, QString());
        QCOMPARE(noTerminal.err, // one line
                 QString("fsdaq-dctable: no terminal to ask on: cover the input, then run it "
                         "with --yes\n"));
        QVERIFY(!QFileInfo::exists(root.Path("Data/DCTable.txt")));

        const Run cancelled = AtATerminal(args, "\x04"); // Ctrl-D at the question
        QCOMPARE(cancelled.status, 1);
        QVERIFY2(cancelled.out.contains("cancelled; nothing measured"), qPrintable(cancelled.out));
        // Two spaces: the row number is padded to two places, as in "row 28/28".
        QVERIFY(!cancelled.out.contains("row  1/28"));
        QVERIFY(!QFileInfo::exists(root.Path("Data/DCTable.txt")));

        const Run covered = AtATerminal(args, "\n");
        QCOMPARE(covered.status, 0);
        QVERIFY2(covered.out.contains("Press Enter when it is covered"), qPrintable(covered.out));
        // If the row line were missing, indexOf would give -1 and this comparison would fail too.
        QVERIFY(covered.out.indexOf("Press Enter") < covered.out.indexOf("row  1/28"));
        QCOMPARE(ReadFile(root.Path("Data/DCTable.txt")).count('\n'), 28);
    }

    // An uncovered input is refused (the old table kept) unless forced; a
    // table replaced is kept as DCTable.txt.prev; a table that cannot be
    // written is an error, and whatever was there stays whole.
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
        // One row is not a table the tool would write, so an untouched file cannot be mistaken for
        // a new one.
        const QByteArray old = "1,100\n";
        WriteFile(root.Path("Data/DCTable.txt"), old);
        const Run bright = Tool(FSDAQ_DCTABLE, {"--yes"});
        QCOMPARE(bright.status, 1);
        // Half of 65535 is 32767.5 counts. The row, time and count are left open in the pattern;
        // only the limit and the wording are fixed.
        QVERIFY2(bright.out.contains(QRegularExpression(
                     "fsdaq-dctable: row \\d+ \\(\\d+ ms\\) reaches \\d+ counts, half of FS/Depth "
                     "\\(65535\\) or more: was the input really covered\\?")),
                 qPrintable(bright.out));
        QVERIFY(bright.out.contains("nothing written, the previous table is unchanged"));
        QCOMPARE(ReadFile(root.Path("Data/DCTable.txt")), old);
        QVERIFY(!QFileInfo::exists(root.Path("Data/DCTable.txt.prev")));
        QVERIFY(!QFileInfo::exists(root.Path("Data/DCTable.json")));

        // The same bright input with --force: the refusal turns into a warning, the table is
        // written and the old one moves to .prev.
        const Run forced = Tool(FSDAQ_DCTABLE, {"--yes", "--force"});
        QCOMPARE(forced.status, 0);
        QVERIFY2(forced.out.contains("WARNING: row "), qPrintable(forced.out));
        QCOMPARE(ReadFile(root.Path("Data/DCTable.txt.prev")), old);
        QCOMPARE(ReadFile(root.Path("Data/DCTable.txt")).count('\n'), 28);

        QFile::remove(root.Path("Data/DCTable.txt"));
        // Puts a directory with something in it where the table belongs, so it can be neither read
        // as a file nor replaced by one. The file has to be removed first, or the path could not
        // be made.
        QVERIFY(QDir().mkpath(root.Path("Data/DCTable.txt/in-the-way")));
        const Run blocked = Tool(FSDAQ_DCTABLE, {"--yes", "--force"});
        QCOMPARE(blocked.status, 1);
        QVERIFY2(blocked.out.contains("fsdaq-dctable: could not read " +
                                      root.Path("Data/DCTable.txt") + " to keep it"),
                 qPrintable(blocked.out));
        QVERIFY(QFileInfo(root.Path("Data/DCTable.txt/in-the-way")).isDir());
        // The names start with a dot, so without QDir::Hidden the list would be empty whatever was
        // there.
        QVERIFY(QDir(root.Path("Data"))
                    .entryList({".DCTable.*"}, QDir::Hidden | QDir::Files)
                    .isEmpty()); // no temp file left behind

        // Without a depth there is no telling light from dark: refused at once.
        root.WriteSettings(QString("[FS]\nModel=WEMBA\nPort=%1\n").arg(root.Path("atp")));
        const Run noDepth = Tool(FSDAQ_DCTABLE, {"--yes"});
        QCOMPARE(noDepth.status, 2);
        QVERIFY2(noDepth.err.contains("FS/Depth is not known") && noDepth.out.isEmpty(),
                 qPrintable(noDepth.err + noDepth.out));
    }

    // Only shots that succeeded count: a shot damaged on the line or failed by
    // the library is retried, and each row holds the dark of its own time. A
    // row that keeps failing ends the run, and the previous table stays.
    void dctableRetriesFailedShots_data()
    {
        QTest::addColumn<QString>("device");
        // Read according to the device: for ATP the value given to --flip-bit, for USB the number
        // of spectra that fail first.
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("says");
        // The number of retries is not part of the expected text here, unlike in the USB row that
        // follows.
        QTest::newRow("ATP: every third spectrum damaged on the line")
            << "ATP"
            << "3" << 0 << "failed shots retried)";
        // This row and the next sit on either side of the limit. A table row needs 10 good shots
        // and is given up at its 11th failure: 10 failures are still made good, while 11 end the
        // run in row 1 with 0 of 10.
        QTest::newRow("USB: the first 10 spectra fail") << "USB"
                                                        << "10" << 0 << "(10 failed shots retried)";
        QTest::newRow("USB: the first 11 spectra fail")
            << "USB"
            << "11" << 1
            << "fsdaq-dctable: row 1 (1 ms): 0 of 10 shots succeeded before 11 failures (the "
               "last: shots failed): nothing written, the previous table is unchanged";
    }
    void dctableRetriesFailedShots()
    {
        QFETCH(QString, device);
        QFETCH(QString, fault);
        QFETCH(int, status);
        QFETCH(QString, says);
        TestSupport::TempRoot root;
        const QByteArray old = "1,100\n";
        WriteFile(root.Path("Data/DCTable.txt"), old);
        TestSupport::SimProcess sim;
        QStringList args = {"--yes", "--depth", "65535"};
        // A std::function, because the two devices assign different lambdas to it.
        std::function<int(int)> dark; // the simulator's dark at a time, at every pixel
        if (device == "ATP")
        {
            QVERIFY(sim.Start(FSDAQ_ATP_SIM,
                              {"--link", root.Path("atp"), "--no-integrate", "--pixels", "128",
                               "--scene", "dark", "--noise", "0", "--dark-rate", "3", "--flip-bit",
                               fault},
                              root.Path("atp")));
            args << "--model"
                 << "WEMBA"
                 << "--port" << root.Path("atp");
            // With --dark-rate 3 the 1 ms row must hold 503, the 2 ms row 506 and the 1000 ms row
            // 3500. Noise is off, so the match can be exact.
            dark = [](int t) { return 500 + 3 * t; };
        }
        else
        {
            qputenv("USBSPEC_SIM", QString("SN7:TAMSIAlpha:64:1000:nocooler:scene=dark:wait=0:"
                                           "noise=0:fail=spectrum:failcount=%1")
                                       .arg(fault)
                                       .toUtf8());
            args << "--model"
                 << "TAMSIAlpha"
                 << "--port"
                 << "usb"
                 << "--uid"
                 << "SN7";
            // lround takes halves away from zero: 1 ms gives 500.5, stored as 501, and 2 ms gives
            // 501 as well.
            dark = [](int t) { return int(std::lround(500 + 0.5 * t)); };
        }
        const Run r = Tool(FSDAQ_DCTABLE, args);
        qunsetenv("USBSPEC_SIM");
        QVERIFY2(r.status == status, qPrintable(r.out));
        const QByteArray table = ReadFile(root.Path("Data/DCTable.txt"));
        if (status != 0)
        {
            QVERIFY2(r.out.contains(says), qPrintable(r.out));
            // After a run given up, the old table must be there byte for byte, with no .prev and
            // no JSON beside it.
            QCOMPARE(table, old);
            QVERIFY(!QFileInfo::exists(root.Path("Data/DCTable.txt.prev")));
            QVERIFY(!QFileInfo::exists(root.Path("Data/DCTable.json")));
            return;
        }
        QCOMPARE(ReadFile(root.Path("Data/DCTable.txt.prev")), old);
        // The values stored: every pixel of every row is the dark of that row's time.
        const QList<QByteArray> lines = table.trimmed().split('\n');
        // trimmed() took off the last newline, which would otherwise give an empty 29th line. The
        // count must hold before the loop indexes the lines.
        QCOMPARE(lines.size(), 28);
        for (int row = 0; row < 28; ++row)
        {
            const QList<QByteArray> fields = lines[row].split(',');
            // RowTime counts rows from 0, while the tool's messages count from 1, hence the row +
            // 1 below.
            const int t = MakeDCT::RowTime(row);
            QCOMPARE(fields[0].toInt(), t);
            // Field 0 is the time, so field i belongs to pixel i - 1.
            for (int i = 1; i < fields.size(); ++i)
                QVERIFY2(fields[i].toInt() == dark(t),
                         qPrintable(QString("row %1 (%2 ms) pixel %3: %4, not %5")
                                        .arg(row + 1)
                                        .arg(t)
                                        .arg(i - 1)
                                        .arg(QString(fields[i]))
                                        .arg(dark(t))));
        }
        // Cutting at the first comma drops the time, which always differs, and compares the pixels
        // alone: 503 against 506. USB is left out because its first two rows are rightly equal,
        // both 501.
        if (device == "ATP") // the failure that made the 2 ms row a copy of the 1 ms row
            QVERIFY(lines[1].mid(lines[1].indexOf(',')) != lines[0].mid(lines[0].indexOf(',')));
        QVERIFY2(r.out.contains(says), qPrintable(r.out)); // and the person is told
    }
};

// Makes a main() with a QCoreApplication, so the tests need no display. The .moc include below it
// is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestFieldTools)
#include "test_field_tools.moc"
