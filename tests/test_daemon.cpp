// The real fsdaq binary, started in a temp data root with simulated devices.
#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QtTest>

#include <sys/stat.h>
#include <cstdio>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "FS/KELO_Types.h"
#include "TestSupport.h"

namespace
{
// The four values go in with a single arg() call, so a percent sign inside a path is not taken for
// a placeholder. The numbers follow the order of the parameters, which is why %4 stands ahead of
// %3. Some callers replace the text "UID=ATP00001" afterwards, so that line has to keep this exact
// form.
QString Settings(const QString& model, const QString& fsPort, const QString& gpsPort,
                 const QString& minSI = "100")
{
    return QString("[FS]\nModel=%1\nPort=%2\nUID=ATP00001\nAEMax=0.8\nAEMin=0.5\n"
                   "Depth=65535\nMinSI=%4\n[GPS]\nPort=%3\nBaud=9600\n")
        .arg(model, fsPort, gpsPort, minSI);
}

// One run of the daemon with all it has printed so far. Set any extra environment on `proc` first,
// then call Start, then end with Finish when the daemon is expected to exit by itself or Stop when
// it has to be told to.
struct Daemon
{
    TestSupport::ChildProcess proc;
    QByteArray out, err;

    void Start(const TestSupport::TempRoot& root)
    {
        proc.setWorkingDirectory(root.Path());
        QProcessEnvironment env = proc.processEnvironment();
        // An empty environment means that the test set none. Once a QProcess has an environment of
        // its own it no longer inherits the parent's, so the system's is copied before a variable
        // is added; one that a test prepared, with USBSPEC_SIM for example, is kept.
        if (env.isEmpty())
            env = QProcessEnvironment::systemEnvironment();
        // Puts the source file and line in front of each message, which the check for
        // "SysConfigger.cpp:" relies on.
        env.insert("QT_MESSAGE_PATTERN", "%{file}:%{line} %{function}: %{message}");
        proc.setProcessEnvironment(env);
        TestSupport::StartProgram(proc, FSDAQ_BIN, QStringList());
        QVERIFY(proc.waitForStarted(5000));
    }
    // Sends no signal: it waits for the daemon to end by itself and returns false if it is still
    // running after `ms`. The output is collected either way, so a failed check can still print
    // it.
    bool Finish(int ms)
    {
        const bool done = proc.waitForFinished(ms);
        Collect();
        return done;
    }
    // Reading empties the process's buffers, so the new output is appended and earlier lines stay
    // searchable. Tests that wait for a line call this inside the polled condition, so that each
    // attempt looks at fresh output.
    void Collect()
    {
        out += proc.readAllStandardOutput();
        err += proc.readAllStandardError();
    }
    // terminate() sends SIGTERM, and a daemon that ignores it for 5 s is killed. A test that goes
    // on to check for exit code 0 therefore also proves that the kill was not needed.
    void Stop()
    {
        proc.terminate();
        if (!proc.waitForFinished(5000))
            proc.kill();
        proc.waitForFinished(5000);
        Collect();
    }
};

// fsdaq-status as a person would run it on the board.
struct StatusCheck
{
    int code = -1;
    QString out;
};
// Joins both output streams, so a check for a warning does not depend on which of them it was
// printed to. It blocks until the program ends, for 10 s at the most.
StatusCheck RunStatus(const TestSupport::TempRoot& root)
{
    QProcess p;
    TestSupport::StartProgram(p, FSDAQ_STATUS, {"--file", root.Path("Data/status.json")});
    p.waitForFinished(10000);
    return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())};
}

// Reads the file anew at each call. A file that is missing or does not parse gives an empty
// object, whose fields read as empty strings or 0, so a polling test simply tries again until the
// daemon has written its status.
QJsonObject Status(const TestSupport::TempRoot& root)
{
    QFile f(root.Path("Data/status.json"));
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                       : QJsonObject();
}

// The run's data files under Data/<day>/.
QStringList DataFiles(const TestSupport::TempRoot& root)
{
    // Folders and files come sorted by name, and names such as 2024_05_01 and 10_00_12 sort by
    // time, so the first entry is the run's earliest file. The *.dat filter leaves out the .json
    // sidecars.
    QStringList files;
    const QFileInfoList days =
        QDir(root.Path("Data")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QFileInfo& day : days)
        for (const QFileInfo& f : QDir(day.filePath()).entryInfoList({"*.dat"}, QDir::Files))
            files << f.filePath();
    return files;
}

// Whole records only, times strictly increasing.
void CheckSound(const QString& path)
{
    // A record takes 16400 bytes, so a remainder means that one was cut short. An empty file
    // passes, which makes the check usable on a run stopped before its first record.
    QCOMPARE(QFileInfo(path).size() % 16400, qint64(0));
    const auto recs = TestSupport::ReadRecords(path);
    // Equal stamps fail as well as falling ones. The message prints the times in fixed notation
    // without decimals, because the default format would round millisecond stamps until neighbours
    // looked alike.
    for (size_t i = 1; i < recs.size(); ++i)
        QVERIFY2(recs[i].dTimes > recs[i - 1].dTimes,
                 qPrintable(QString("record %1: %2 after %3")
                                .arg(i)
                                .arg(recs[i].dTimes, 0, 'f', 0)
                                .arg(recs[i - 1].dTimes, 0, 'f', 0)));
}

// The ATP and GPS simulators of a run; `atpArgs` empty: no spectrometer.
bool StartSims(const TestSupport::TempRoot& root, TestSupport::SimProcess& atp,
               TestSupport::SimProcess& gps, const QStringList& atpArgs,
               const QStringList& gpsArgs = {"--rate", "4"})
{
    // The path given to --link is the one the test writes as Port in the settings, so the daemon
    // finds the simulator there. If the spectrometer does not start, the GPS is not tried.
    if (!atpArgs.isEmpty() &&
        !atp.Start(FSDAQ_ATP_SIM, QStringList{"--link", root.Path("atp")} + atpArgs,
                   root.Path("atp")))
        return false;
    // Leaving out a simulator on purpose counts as success; false means that one which was asked
    // for did not come up.
    return gpsArgs.isEmpty() ||
           gps.Start(FSDAQ_GPS_SIM, QStringList{"--link", root.Path("gps")} + gpsArgs,
                     root.Path("gps"));
}
} // namespace

class TestDaemon : public QObject
{
    Q_OBJECT
private slots:
    void exitsOnBadSettings_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("why"); // what status.json and fsdaq-status say
        // A complete, valid file. The rows below change one thing in it, so the refusal can come
        // from that change alone.
        const QString good = "[FS]\nModel=WEMBA\nPort=p\nUID=u\nAEMax=0.8\nAEMin=0.5\n"
                             "Depth=65535\nMinSI=100\n[GPS]\nPort=g\nBaud=9600\n";
        // A null string, as opposed to an empty one, tells the test to write no settings file. The
        // temp root does not exist yet while the rows are built, so the %1 stays in the text until
        // the test fills in the path.
        QTest::newRow("no settings file")
            << QString() << QStringList{"FS Model Value Err.", "LoadSettings_FS Err."}
            << "settings refused: settings file " + QString("%1") + " not found";
        QTest::newRow("no GPS port") << QString(good).replace("Port=g\n", "")
                                     << QStringList{"GPS Port Value Err.", "LoadSettings_GPS Err."}
                                     << "settings refused: GPS/Port: missing";
        QTest::newRow("model typo")
            << QString(good).replace("Model=WEMBA", "Model=Wemba")
            << QStringList{"FS/Model: 'Wemba' is not a known model (WEMBA, NORU1, NORU2, QEP, "
                           "TAMSIAlpha, TAMSIBeta, FLAME)"}
            << "settings refused: FS/Model: 'Wemba' is not a known model";
        QTest::newRow("section name in the wrong case")
            << QString(good).replace("[FS]", "[Fs]")
            << QStringList{"FS/Model: missing (the file has a section [Fs]; section names are "
                           "case-sensitive: write [FS])"}
            << "settings refused: FS/Model: missing (the file has a section [Fs]";
        QTest::newRow("MinSI not a number")
            << QString(good).replace("MinSI=100", "MinSI=abc")
            << QStringList{"FS MinSI Value Err.", "FS/MinSI: 'abc' is not a number"}
            << "settings refused: FS/MinSI: 'abc' is not a number";
    }
    void exitsOnBadSettings()
    {
        QFETCH(QString, ini);
        QFETCH(QStringList, lines);
        QFETCH(QString, why);
        TestSupport::TempRoot root;
        if (!ini.isNull())
            root.WriteSettings(ini);
        // The previous run's status must not outlive the refusal.
        QFile old(root.Path("Data/status.json"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(R"({"state": "capturing", "pid": 1})");
        old.close();
        Daemon d;
        d.Start(root);
        // Nobody stops the daemon here: it has to give up by itself, with no simulator running.
        QVERIFY(d.Finish(10000));
        QCOMPARE(d.proc.exitCode(), 1);
        for (const QString& l : lines)
            QVERIFY2(d.err.contains(l.toUtf8()), d.err.constData());
        if (why.contains("%1"))
            why = why.arg(root.Path("Setting/DeviceSettings.ini"));
        const QJsonObject st = Status(root);
        QCOMPARE(st["state"].toString(), QString("settings refused"));
        // Rows may give just the beginning of the reason, since some messages go on, for example
        // with the list of known models.
        QVERIFY2(st["why"].toString().startsWith(why), qPrintable(st["why"].toString()));
        const StatusCheck check = RunStatus(root);
        QCOMPARE(check.code, 1);
        QVERIFY2(check.out.contains("WARNING   " + why), qPrintable(check.out));
        // Release builds still say where each line comes from.
        QVERIFY2(d.err.contains("SysConfigger.cpp:"), d.err.constData());
        // The greeting belongs to a daemon that got as far as its event loop, so a refusal has to
        // come before it. The pin was set up as an output but not raised.
        QVERIFY(!d.out.contains("Hello CMake."));
        QCOMPARE(root.GpioLog(), QString("mode 4 out\n"));
    }

    // Nothing but --help (-h) and --version (-V), as the README and the usage
    // say: a stray argument never starts a capture.
    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("--help") << QStringList{"--help"} << 0
                                << "usage: fsdaq [-h | --help | -V | --version | --check-settings FILE]";
        QTest::newRow("-h") << QStringList{"-h"} << 0
                            << "usage: fsdaq [-h | --help | -V | --version | --check-settings FILE]";
        QTest::newRow("--version") << QStringList{"--version"} << 0 << "fsdaq 0.2.0 (built ";
        QTest::newRow("-V") << QStringList{"-V"} << 0 << "fsdaq 0.2.0 (built ";
        QTest::newRow("-v is no option") << QStringList{"-v"} << 2 << "unknown argument '-v'";
        QTest::newRow("unknown option")
            << QStringList{"--bogus"} << 2 << "unknown argument '--bogus'";
        QTest::newRow("a word") << QStringList{"start"} << 2 << "usage: fsdaq";
        QTest::newRow("help and more") << QStringList{"--help", "x"} << 2 << "usage: fsdaq";
    }
    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, says);
        TestSupport::TempRoot root;
        root.WriteSettings(Settings("WEMBA", root.Path("atp"), root.Path("gps")));
        QProcess p;
        TestSupport::StartProgram(p, FSDAQ_BIN, args);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), code);
        QVERIFY2((p.readAllStandardOutput() + p.readAllStandardError()).contains(says.toUtf8()),
                 qPrintable(says));
        QVERIFY(!QFileInfo::exists(root.Path("Data/status.json")));
        QCOMPARE(root.GpioLog(), QString());
    }

    // One daemon per data root; a daemon that is gone is said to be gone at once.
    void oneDaemonAndTheTruthAboutIt()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess atp, gps;
        QVERIFY(StartSims(root, atp, gps, {"--seed", "3"}));
        root.WriteSettings(Settings("WEMBA", root.Path("atp"), root.Path("gps")));
        // The board's gpio utility fails: said once, and in the status.
        QFile gpio(root.Path("bin/gpio"));
        // Rewriting an existing file in place keeps its permission bits, so the script stays
        // executable while its content changes.
        QVERIFY(gpio.open(QIODevice::WriteOnly | QIODevice::Truncate));
        gpio.write("#!/bin/sh\necho \"gpio: no such pin\" >&2\nexit 1\n");
        gpio.close();
        Daemon first;
        first.Start(root);
        QTRY_COMPARE_WITH_TIMEOUT(Status(root)["state"].toString(), QString("capturing"), 60000);
        // The state can read "capturing" before the result of the gpio call is in the file, so the
        // field is waited for separately.
        QTRY_VERIFY_WITH_TIMEOUT(Status(root)["gpio"].isString(), 10000);
        QCOMPARE(Status(root)["gpio"].toString(), QString("'gpio write 4 1' exited with status 1"));
        StatusCheck check = RunStatus(root);
        QVERIFY2(check.out.contains(
                     "WARNING   GPIO 4 not raised: 'gpio write 4 1' exited with status 1"),
                 qPrintable(check.out));

        Daemon second;
        // The second daemon has to leave without touching what belongs to the first: besides exit
        // code 3 and the message naming the first one's pid, the status file must still carry that
        // pid.
        second.Start(root);
        QVERIFY(second.Finish(10000));
        QCOMPARE(second.proc.exitCode(), 3);
        QVERIFY2(second.err.contains(QString("another fsdaq (pid %1) is already running on %2")
                                         .arg(first.proc.processId())
                                         .arg(root.Path())
                                         .toUtf8()),
                 second.err.constData());
        QCOMPARE(static_cast<qint64>(Status(root)["pid"].toDouble()), first.proc.processId());

        // QProcess reports 0 once the process has ended, so the number is saved before the kill.
        const qint64 pid = first.proc.processId();
        // SIGKILL gives the daemon no chance to write a last status, so the file still describes a
        // running capture. The status program has to find out for itself that the process is gone.
        first.proc.kill();
        QVERIFY(first.Finish(5000));
        QElapsedTimer asked;
        asked.start();
        check = RunStatus(root);
        QVERIFY(asked.elapsed() < 5000); // said at once, not after waiting for staleness
        QCOMPARE(check.code, 1);
        QVERIFY2(check.out.contains(QString("WARNING   fsdaq (pid %1) is not running").arg(pid)),
                 qPrintable(check.out));

        // The lock went with the process: a new daemon starts.
        Daemon third;
        third.Start(root);
        // The file of the killed daemon is still there, so waiting for any status would succeed
        // too early; the new pid shows that the third daemon has written its own.
        QTRY_COMPARE_WITH_TIMEOUT(static_cast<qint64>(Status(root)["pid"].toDouble()),
                                  third.proc.processId(), 10000);
        // Stopped in order once it runs its event loop (under an emulator that takes a while).
        QTRY_VERIFY_WITH_TIMEOUT((third.Collect(), third.out.contains("Hello CMake.")), 20000);
        third.Stop();
        QCOMPARE(third.proc.exitCode(), 0);
    }

    // A run by hand as root leaves files the service's own user can replace,
    // and the service replaces a status file whoever owns it.
    void filesBelongToTheDataRootsOwner()
    {
#ifdef FSDAQ_TEST_EMULATOR
        QSKIP("runs the daemon under another user id, not through the emulator");
#endif
        if (geteuid() != 0 || QStandardPaths::findExecutable("setpriv").isEmpty())
            QSKIP("needs root and setpriv");
        TestSupport::TempRoot root;
        TestSupport::SimProcess atp, gps;
        QVERIFY(StartSims(root, atp, gps, {"--seed", "3"}));
        root.WriteSettings(Settings("WEMBA", root.Path("atp"), root.Path("gps")));
        const uid_t owner = 65534; // nobody: the service's user stands for it
        // Just the root and Data change hands; the daemon started next runs as root and has to
        // give what it creates to this owner.
        QVERIFY(chown(qPrintable(root.Path()), owner, owner) == 0);
        QVERIFY(chown(qPrintable(root.Path("Data")), owner, owner) == 0);
        QVERIFY(chmod(qPrintable(root.Path()), 0755) == 0);
        Daemon byHand; // as root
        byHand.Start(root);
        QTRY_VERIFY_WITH_TIMEOUT(!DataFiles(root).isEmpty(), 60000);
        byHand.Stop();
        const QString dat = DataFiles(root).first();
        // Covers each kind of file a run leaves, the lock and the day's folder included. Cutting
        // four characters off the data file removes ".dat", which gives the name of its sidecar.
        for (const QString& f : {root.Path("fsdaq.lock"), root.Path("Data/status.json"),
                                 root.Path("Data/WavelengthInfo.txt"), QFileInfo(dat).path(), dat,
                                 dat.chopped(4) + ".json"})
        {
            struct stat st = {};
            QVERIFY2(stat(qPrintable(f), &st) == 0, qPrintable(f));
            QVERIFY2(st.st_uid == owner && st.st_gid == owner, qPrintable(f));
        }
        // The service's user now replaces the hand run's "stopped" (a root-owned file).
        QVERIFY(chown(qPrintable(root.Path("Data/status.json")), 0, 0) == 0);
        Daemon service;
        service.proc.setWorkingDirectory(root.Path());
        // setpriv replaces itself with the daemon and does not fork, so the pid known to QProcess
        // is the daemon's own and can be compared with the one in the status. Clearing the groups
        // keeps root's supplementary groups from lending access that the service would not have.
        service.proc.start("setpriv",
                           {"--reuid=65534", "--regid=65534", "--clear-groups", FSDAQ_BIN});
        QVERIFY(service.proc.waitForStarted(5000));
        QTRY_COMPARE_WITH_TIMEOUT(static_cast<qint64>(Status(root)["pid"].toDouble()),
                                  service.proc.processId(), 10000);
        service.Stop();
    }

    // The greeting must not depend on the devices: both ports name paths that do not exist, and
    // the daemon still reaches its event loop and keeps running while the two opens fail. No
    // wavelength file is written and the pin is not raised, since no capture begins.
    void helloWhileTheWorkerStillWaits()
    {
        TestSupport::TempRoot root;
        // Neither device exists: the worker keeps retrying the spectrometer.
        root.WriteSettings(Settings("WEMBA", root.Path("no-atp"), root.Path("no-gps")));
        Daemon d;
        d.Start(root);
        QTRY_VERIFY_WITH_TIMEOUT((d.Collect(), d.out.contains("Hello CMake.\n")), 10000);
        QCOMPARE(d.proc.state(), QProcess::Running);
        QTRY_VERIFY_WITH_TIMEOUT((d.Collect(), d.err.contains("GPS/Port")), 10000);
        d.Stop();
        QVERIFY(d.err.contains("WEMBA Not Opened"));
        QVERIFY2(d.err.contains(
                     ("FS/Port " + root.Path("no-atp") + ": No such file or directory").toUtf8()),
                 d.err.constData());
        QVERIFY2(d.err.contains(
                     ("GPS/Port " + root.Path("no-gps") + ": No such file or directory").toUtf8()),
                 d.err.constData());
        QVERIFY(!QFileInfo::exists(root.Path("Data/WavelengthInfo.txt")));
        QCOMPARE(root.GpioLog(), QString("mode 4 out\n"));
    }

    // QEP is a known name, so the settings pass and the refusal comes later, from opening the
    // device. That is why the code is 2 and not the 1 of bad settings, and why the daemon ends
    // instead of retrying as it does for a device that is merely absent.
    void modelWithoutDriverEndsWithStatus2()
    {
        TestSupport::TempRoot root;
        root.WriteSettings(Settings("QEP", root.Path("atp"), root.Path("gps")));
        Daemon d;
        d.Start(root);
        QVERIFY(d.Finish(10000));
        QCOMPARE(d.proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(d.proc.exitCode(), 2);
        QVERIFY2(d.err.contains("No driver for device model 3"), d.err.constData());
    }

    // Start-up to records: clock "set" from GPS, pin 4 high, spectra on disk.
    void recordsSpectraAfterTheClockIsSet()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess atp, gps;
        QVERIFY(StartSims(root, atp, gps, {"--seed", "3"}));
        root.WriteSettings(Settings("WEMBA", root.Path("atp"), root.Path("gps")));
        Daemon d;
        d.Start(root);
        QString dataFile;
        // The lambda runs again at each poll and looks for a file of at least 3 records, 49200
        // bytes. Several records show that capture goes on after the first one.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                const QFileInfoList days =
                    QDir(root.Path("Data")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
                for (const QFileInfo& day : days)
                    for (const QFileInfo& f : QDir(day.filePath()).entryInfoList(QDir::Files))
                        if (f.size() >= 3 * 16400)
                            dataFile = f.filePath();
                return !dataFile.isEmpty();
            }(),
            60000);
        d.Stop();
        // The tests must not move the machine's clock. The line shows that a GPS date arrived and
        // that the daemon got as far as setting the clock, with the last step switched off.
        QVERIFY(d.err.contains("Clock not set (FSDAQ_SET_CLOCK=0): would set"));
        QCOMPARE(root.GpioLog(), QString("mode 4 out\nwrite 4 1\n"));
        QVERIFY(QFileInfo(root.Path("Data/WavelengthInfo.txt")).size() > 0);
        QCOMPARE(QFileInfo(dataFile).size() % 16400, 0);

        QFile f(dataFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        KELO_MISCDEF::TESK::FS::DataFrame df;
        // The first record is read straight into the struct, which works because the file holds
        // the frames as they lie in memory.
        QCOMPARE(f.read(reinterpret_cast<char*>(&df), sizeof df), qint64(sizeof df));
        QVERIFY(df.usExposureTimeInMS > 0);
        QCOMPARE(df.fTemperature, 25.3f); // WEMBA reads the device temperature
        // The clock was left alone, so the stamp has to agree with this process's time; two
        // minutes leave room for the start-up and the stop.
        QVERIFY(std::abs(df.dTimes - QDateTime::currentMSecsSinceEpoch()) < 120000);
        QCOMPARE(df.lData[2048], 0); // slots past the device's pixels are 0
    }

    // SIGTERM ends the daemon within 2 s with status 0, whatever it waits for.
    void stopsInOrderOnSigterm_data()
    {
        QTest::addColumn<QString>("phase");
        QTest::newRow("waiting for the spectrometer") << "device";
        QTest::newRow("waiting for a GPS date") << "gps";
        QTest::newRow("in a pause between records") << "pause";
        QTest::newRow("back to back records") << "busy";
        // A spectrum takes most of a second on the wire: the stop comes in one.
        QTest::newRow("back to back records on a 115200-baud line") << "paced";
    }
    void stopsInOrderOnSigterm()
    {
        QFETCH(QString, phase);
        TestSupport::TempRoot root;
        TestSupport::SimProcess atp, gps;
        const QStringList gpsArgs =
            phase == "gps" || phase == "device" ? QStringList() : QStringList{"--rate", "4"};
        const bool bRecords = phase == "pause" || phase == "busy" || phase == "paced";
        QStringList atpArgs{"--seed", "3"};
        if (phase == "paced")
            atpArgs << "--baud"
                    << "115200";
        QVERIFY(StartSims(root, atp, gps, phase == "device" ? QStringList() : atpArgs, gpsArgs));
        const QString minSI = phase == "pause" ? "5000" : bRecords ? "0" : "100";
        root.WriteSettings(Settings("WEMBA", root.Path("atp"), root.Path("gps"), minSI));
        Daemon d;
        d.Start(root);
        if (phase == "device" || phase == "gps")
            QTRY_VERIFY_WITH_TIMEOUT((d.Collect(), d.out.contains("Hello CMake.")), 10000);
        if (phase == "gps")
            QTRY_VERIFY_WITH_TIMEOUT(
                (d.Collect(), d.err.contains("Dark current table") || d.err.contains("LoadTable")),
                20000);
        if (bRecords)
            QTRY_VERIFY_WITH_TIMEOUT(!DataFiles(root).isEmpty() &&
                                         QFileInfo(DataFiles(root).first()).size() >= 16400,
                                     60000);
        QTest::qWait(300);
        QElapsedTimer t;
        t.start();
        d.proc.terminate();
        QVERIFY(d.Finish(5000));
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(d.proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(d.proc.exitCode(), 0);
        QVERIFY2(d.err.contains("records written this run"), d.err.right(2000).constData());
        for (const QString& f : DataFiles(root))
            CheckSound(f);
        if (!bRecords)
            return;
        // Every record taken is stored: the last reading vouched for those
        // held at the stop, and the writer wrote what waited.
        const QJsonObject st = Status(root);
        QCOMPARE(st["records_waiting"].toInt(), 0);
        QCOMPARE(st["records_lost"].toInt(), 0);
        QCOMPARE(QFileInfo(st["data_file"].toString()).size(),
                 16400 * qint64(st["records_written"].toInt()));
    }

    // A stop while the vendor's call integrates (it cannot be interrupted):
    // the daemon ends in order within 2 s all the same, the sidecar gets its
    // end, the status says "stopped", and the shot in flight is counted as
    // not stored. In auto exposure's first minute-long shot, and in a
    // capture pass's shot after records were stored.
    void stopInALongUsbExposureIsOrderly_data()
    {
        QTest::addColumn<QString>("usb");
        // Shots ended before the stop (the driver's line is whole only then).
        QTest::addColumn<int>("shotsEnded");
        QTest::addColumn<int>("written");
        QTest::addColumn<int>("lost"); // in status and sidecar
        // Auto exposure runs while the clock is being confirmed: a stop in
        // its first minute-long shot comes before any run began (no data
        // file, no sidecar), and is as orderly.
        QTest::newRow("60 s, in auto exposure's first shot")
            << "SN1:TAMSIBeta:1024:60000000:nocooler" << 0 << 0 << 0;
        // A spectrum in the band at once: auto exposure ends after one shot
        // (as long as the capture's: 3 s, not a minute, for the suite's time).
        QTest::newRow("3 s, in the capture's first shot")
            << "SN1:TAMSIBeta:4:3000000:nocooler:fixed=40000/40000/40000/40000" << 1 << 0 << 1;
        QTest::newRow("3 s, in a capture pass after two records")
            << "SN1:TAMSIBeta:4:3000000:nocooler:fixed=40000/40000/40000/40000" << 3 << 2 << 1;
    }
    void stopInALongUsbExposureIsOrderly()
    {
        QFETCH(QString, usb);
        QFETCH(int, shotsEnded);
        QFETCH(int, written);
        QFETCH(int, lost);
        TestSupport::TempRoot root;
        TestSupport::SimProcess atp, gps;
        QVERIFY(StartSims(root, atp, gps, {}));
        QString ini = Settings("TAMSIBeta", root.Path("atp"), root.Path("gps"), "0");
        root.WriteSettings(ini.replace("UID=ATP00001", "UID=SN1"));
        Daemon d;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("USBSPEC_SIM", usb);
        d.proc.setProcessEnvironment(env);
        d.Start(root);
        // In a capture pass: once the run has begun (its file named).
        const bool bInRun = shotsEnded > 0;
        QTRY_VERIFY_WITH_TIMEOUT(
            (d.Collect(), d.err.contains("Starting PerformAutoExposure") &&
                              d.out.count("Getting a formatted spectrum.") >= shotsEnded &&
                              (!bInRun || !Status(root)["data_file"].toString().isEmpty())),
            150000);
        QTest::qWait(500); // into the shot
        QElapsedTimer t;
        t.start();
        d.proc.terminate();
        QVERIFY(d.Finish(20000));
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(d.proc.exitStatus(), QProcess::NormalExit);
        QCOMPARE(d.proc.exitCode(), 0);
        QVERIFY2(d.err.contains("Stopping while the spectrometer is still in a call"),
                 d.err.right(2000).constData());
        const QJsonObject st = Status(root);
        QCOMPARE(st["state"].toString(), QString("stopped"));
        QCOMPARE(st["records_lost"].toInt(), lost);
        QCOMPARE(st["records_waiting"].toInt(), 0);
        const QString file = st["data_file"].toString();
        if (!bInRun)
        {
            QVERIFY2(file.isEmpty() && DataFiles(root).isEmpty(), qPrintable(file));
            return;
        }
        QFile sidecar(QString(file).replace(".dat", ".json"));
        QVERIFY2(sidecar.open(QIODevice::ReadOnly), qPrintable(file));
        const QJsonObject end =
            QJsonDocument::fromJson(sidecar.readAll()).object()["end"].toObject();
        QVERIFY(!end.isEmpty());
        QCOMPARE(end["records_lost"].toInt(), lost);
        QCOMPARE(end["records_written"].toInt(), written);
        QCOMPARE(QFileInfo(file).size(), qint64(16400) * written);
        if (written > 0)
            CheckSound(file);
    }

    // The file is named when capture starts (after the GPS date), not at start-up.
    void fileNamedWhenCaptureStarts()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess atp, gps;
        QVERIFY(StartSims(root, atp, gps, {"--seed", "3"}, {"--rate", "4", "--silent-for", "12"}));
        root.WriteSettings(Settings("WEMBA", root.Path("atp"), root.Path("gps")));
        // Taken once the simulators are up, so the 12 s of GPS silence began slightly earlier; the
        // check further down asks for 11 s for that reason.
        const QDateTime started = QDateTime::currentDateTime();
        Daemon d;
        d.Start(root);
        QTRY_VERIFY_WITH_TIMEOUT(!DataFiles(root).isEmpty() &&
                                     QFileInfo(DataFiles(root).first()).size() >= 16400,
                                 60000);
        d.Stop();
        const QString file = DataFiles(root).first();
        // Folder and file name together give the moment of naming, cut to whole seconds. Started
        // at 10:00:00.9 with a date after 12 s, the file is called 10_00_12, which is still later
        // than the required 10:00:11.9; a name chosen at start-up would read 10_00_00.
        const QDateTime named =
            QDateTime(QDate::fromString(QFileInfo(file).dir().dirName(), "yyyy_MM_dd"),
                      QTime::fromString(QFileInfo(file).completeBaseName(), "hh_mm_ss"));
        QVERIFY2(named >= started.addSecs(11), qPrintable(file));
        const auto recs = TestSupport::ReadRecords(file);
        QVERIFY(!recs.empty());
        const double firstMS = recs.front().dTimes;
        // Because the name drops the milliseconds, the first record cannot be earlier than it. The
        // upper limit ties the name to the start of capture and not just to some time after the
        // silence began.
        QVERIFY(firstMS >= named.toMSecsSinceEpoch() &&
                firstMS - named.toMSecsSinceEpoch() < 10000);
    }

    // A restart in the repeated part of a fall-back names its files by a
    // local time an earlier run already used: the new run takes a name of its
    // own, and every record of the earlier run stays under its own sidecar,
    // byte for byte. The daemon's wall clock alone is faked (libfaketime).
    void aRepeatedHourLeavesTheEarlierRunAlone_data()
    {
        QTest::addColumn<QString>("zone");
        QTest::addColumn<QDateTime>("firstUtc");   // run A begins: the first pass
        QTest::addColumn<int>("offsetS");          // the zone's offset then
        QTest::addColumn<int>("backS");            // how far the clocks go back
        QTest::addColumn<QString>("secondSerial"); // run B's spectrometer
        QTest::newRow("Europe/Berlin, 2027-10-31")
            << "Europe/Berlin" << QDateTime(QDate(2027, 10, 31), QTime(0, 9, 55), Qt::UTC) << 7200
            << 3600 << "ATP00001";
        QTest::newRow("Australia/Lord_Howe, 2027-04-04, another spectrometer between")
            << "Australia/Lord_Howe" << QDateTime(QDate(2027, 4, 3), QTime(14, 39, 55), Qt::UTC)
            << 39600 << 1800 << "ZZZ99999";
    }
    void aRepeatedHourLeavesTheEarlierRunAlone()
    {
        QFETCH(QString, zone);
        QFETCH(QDateTime, firstUtc);
        QFETCH(int, offsetS);
        QFETCH(int, backS);
        QFETCH(QString, secondSerial);
        if (TestSupport::FaketimePreload().isEmpty())
            QSKIP("libfaketime is not installed (or the daemon is emulated: its clock is the "
                  "host's)");
        TestSupport::TempRoot root;
        const QString clockFile = root.Path("faketime");
        // The daemon's clock at `utcMS` now: an offset from the host's, which
        // libfaketime reads again at every reading of the clock.
        auto setClock = [&](qint64 utcMS) -> double {
            const double offS = (utcMS - QDateTime::currentMSecsSinceEpoch()) / 1000.0;
            QFile f(clockFile + ".new");
            if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
                f.write(QByteArray(offS < 0 ? "-" : "+") + QByteArray::number(qAbs(offS), 'f', 3) +
                        "\n");
            f.close();
            // Whole or not at all: a clock read between two writes sees one of them.
            std::rename(qPrintable(clockFile + ".new"), qPrintable(clockFile));
            return offS;
        };
        auto run = [&](const QString& serial, qint64 utcMS, bool holdClock, QByteArray* pErr) {
            TestSupport::SimProcess atp, gps;
            const double offS = setClock(utcMS);
            QVERIFY(atp.Start(FSDAQ_ATP_SIM,
                              {"--link", root.Path("atp"), "--seed", "3", "--sn", serial,
                               "--pixels", serial == "ATP00001" ? "2048" : "1024"},
                              root.Path("atp")));
            QVERIFY(gps.Start(FSDAQ_GPS_SIM,
                              {"--link", root.Path("gps"), "--rate", "4", "--offset-ms",
                               QString::number(qint64(offS * 1000))},
                              root.Path("gps")));
            root.WriteSettings(QString(Settings("WEMBA", root.Path("atp"), root.Path("gps")))
                                   .replace("UID=ATP00001", "UID="));
            const int before = DataFiles(root).size();
            Daemon d;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("TZ", zone);
            TestSupport::FakeWallClock(env, clockFile);
            d.proc.setProcessEnvironment(env);
            d.Start(root);
            // Held at that moment until the run has named its file: the name
            // is the second the run is meant to begin in.
            QElapsedTimer waited;
            waited.start();
            while (holdClock && DataFiles(root).size() == before && waited.elapsed() < 60000)
            {
                setClock(utcMS);
                QTest::qWait(10);
            }
            QTRY_VERIFY_WITH_TIMEOUT(Status(root)["records_written"].toInt() >= 5, 60000);
            d.Stop();
            *pErr = d.err;
            QCOMPARE(d.proc.exitCode(), 0);
        };
        QByteArray aErr, bErr;
        run("ATP00001", firstUtc.toMSecsSinceEpoch(), false, &aErr);
        if (QTest::currentTestFailed())
            return;
        QStringList files = DataFiles(root);
        QCOMPARE(files.size(), 1);
        const QString a = files[0];
        const QByteArray aRecords = TestSupport::ReadFile(a);
        const QByteArray aSidecar = TestSupport::ReadFile(a.chopped(4) + ".json");
        QVERIFY(aRecords.size() >= 5 * 16400);
        // A's name read as a local time of the first pass; B begins in that
        // second of the second pass, half a second in.
        const QString aStem = QFileInfo(a).completeBaseName();
        const QDateTime aNamed(QDate::fromString(QFileInfo(a).dir().dirName(), "yyyy_MM_dd"),
                               QTime::fromString(aStem, "hh_mm_ss"), Qt::OffsetFromUTC, offsetS);
        QVERIFY2(aNamed.isValid(), qPrintable(a));
        run(secondSerial, aNamed.toMSecsSinceEpoch() + backS * 1000LL + 500, true, &bErr);
        if (QTest::currentTestFailed())
            return;

        files = DataFiles(root);
        files.sort();
        const QString b = QFileInfo(a).path() + "/" + aStem + "_2.dat";
        QCOMPARE(files, (QStringList{a, b}));
        QVERIFY2(bErr.contains("Run files named " + aStem.toUtf8() + " are already in"),
                 bErr.right(3000).constData());
        QVERIFY(!bErr.contains("torn record"));
        // A is as its run left it; B is a run of its own, of its own device.
        QVERIFY(TestSupport::ReadFile(a) == aRecords);
        QVERIFY(TestSupport::ReadFile(a.chopped(4) + ".json") == aSidecar);
        const QJsonObject aSc = QJsonDocument::fromJson(aSidecar).object();
        const QJsonObject bSc =
            QJsonDocument::fromJson(TestSupport::ReadFile(b.chopped(4) + ".json")).object();
        QCOMPARE(aSc["device"].toObject()["serial_number"].toString(), QString("ATP00001"));
        QCOMPARE(aSc["end"].toObject()["records_written"].toInt(), aRecords.size() / 16400);
        QCOMPARE(bSc["data_file"].toString(), QFileInfo(b).fileName());
        QCOMPARE(bSc["device"].toObject()["serial_number"].toString(), secondSerial);
        QCOMPARE(bSc["end"].toObject()["records_written"].toInt(),
                 int(QFileInfo(b).size() / 16400));
        const qint64 aBegan =
            QDateTime::fromString(aSc["capture_started_utc"].toString(), Qt::ISODateWithMs)
                .toMSecsSinceEpoch();
        const qint64 bBegan =
            QDateTime::fromString(bSc["capture_started_utc"].toString(), Qt::ISODateWithMs)
                .toMSecsSinceEpoch();
        QVERIFY2(qAbs(bBegan - aBegan - backS * 1000LL) < 1500,
                 qPrintable(QString("B began %1 ms after A").arg(bBegan - aBegan)));
        for (const QString& f : files)
        {
            CheckSound(f);
            // On the daemon's clock: the records are not in its future.
            QProcess dump;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            TestSupport::FakeWallClock(env, clockFile);
            dump.setProcessEnvironment(env);
            TestSupport::StartProgram(dump, FSDAQ_DUMP, {f, "--check"});
            QVERIFY(dump.waitForFinished(30000));
            QVERIFY2(dump.exitCode() == 0, dump.readAllStandardOutput().constData());
        }
    }

    // The data filesystem fills up, then grows: whole records throughout, one
    // line for the episode, and writing resumes by itself.
    void fullDiskThenGrown()
    {
        TestSupport::TempRoot root;
        TestSupport::SmallDisk disk(root.Path("Data"), 1024);
        if (!disk.Mounted())
            QSKIP("mounting a tmpfs needs root");
        TestSupport::SimProcess atp, gps;
        QVERIFY(StartSims(root, atp, gps, {"--seed", "3", "--start-ms", "10"}));
        // 20 ms: fast, yet every record has its own millisecond stamp.
        root.WriteSettings(Settings("WEMBA", root.Path("atp"), root.Path("gps"), "20"));
        Daemon d;
        d.Start(root);
        QTRY_VERIFY_WITH_TIMEOUT((d.Collect(), d.err.contains("records are being lost")), 90000);
        const QString file = DataFiles(root).first();
        const qint64 full = QFileInfo(file).size();
        QCOMPARE(full % 16400, qint64(0));
        QVERIFY(disk.Resize(4096));
        QTRY_VERIFY_WITH_TIMEOUT((d.Collect(), d.err.contains("WriteData recovered:")), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(file).size() >= full + 5 * 16400, 20000);
        d.Stop();
        QCOMPARE(d.err.count("records are being lost"), 1);
        CheckSound(file);
    }

    // Devices that need more than the happy path still reach the band.
    void recordsInTheBand_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<QStringList>("atpArgs"); // empty: a USB device
        QTest::addColumn<QString>("usb");
        QTest::newRow("ATP replies in 16-byte pieces")
            << "WEMBA" << QStringList{"--chunk", "16"} << QString();
        // Exposure times are in whole milliseconds, and 999 us divided by 1000 in integers gives
        // 0. The check at the end for an exposure of at least 1 covers just that case.
        QTest::newRow("USB device with a 999 us minimum")
            << "TAMSIAlpha" << QStringList() << "SN1:TAMSIAlpha:1024:999:nocooler";
    }
    void recordsInTheBand()
    {
        QFETCH(QString, model);
        QFETCH(QStringList, atpArgs);
        QFETCH(QString, usb);
        TestSupport::TempRoot root;
        TestSupport::SimProcess atp, gps;
        QVERIFY(
            StartSims(root, atp, gps,
                      atpArgs.isEmpty() ? QStringList() : QStringList{"--seed", "3"} + atpArgs));
        QString ini = Settings(model, root.Path("atp"), root.Path("gps"));
        root.WriteSettings(ini.replace("UID=ATP00001", usb.isEmpty() ? "UID=ATP00001" : "UID=SN1"));
        Daemon d;
        // The library's variable has to be in place before Start, which then adds its own to this
        // environment instead of taking the system's.
        if (!usb.isEmpty())
        {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("USBSPEC_SIM", usb);
            d.proc.setProcessEnvironment(env);
        }
        d.Start(root);
        // Five records give the exposure control some shots to settle; the brightness is then
        // judged on the last one.
        QTRY_VERIFY_WITH_TIMEOUT(!DataFiles(root).isEmpty() &&
                                     QFileInfo(DataFiles(root).first()).size() >= 5 * 16400,
                                 60000);
        d.Stop();
        // Makes sure that the spectra came from the simulated library and not from a real one
        // installed on the machine.
        if (!usb.isEmpty())
            QVERIFY2(d.err.contains("USB spectrometer library: libfsdaq_usbspec_sim"),
                     d.err.left(3000).constData());
        const auto recs = TestSupport::ReadRecords(DataFiles(root).first());
        const auto& last = recs.back();
        const int pixels = model == "WEMBA" ? 2048 : 1024;
        std::vector<int> v(last.lData, last.lData + pixels);
        // Sorted from bright to dark, so that the brightest half percent can be averaged: 10 of
        // 2048 pixels or 5 of 1024. Divided by the depth of 65535 this gives a level from 0 to 1
        // that does not hang on a single pixel.
        std::sort(v.rbegin(), v.rend());
        const double level =
            std::accumulate(v.begin(), v.begin() + pixels / 200, 0.0) / (pixels / 200) / 65535;
        // The settings ask for 0.5 to 0.8. The limits here are a little wider, because the level
        // computed above need not match the daemon's own measure exactly.
        QVERIFY2(level >= 0.45 && level <= 0.82, qPrintable(QString::number(level)));
        QVERIFY(last.usExposureTimeInMS >= 1);
        CheckSound(DataFiles(root).first());
    }

    // Where the board is: the position of the fix that set the clock, in the
    // status and the run's sidecar, from a receiver south and west of the
    // simulator's usual place.
    void positionOfTheFixThatSetTheClock()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess atp, gps;
        QVERIFY(StartSims(root, atp, gps, {"--seed", "3"},
                          {"--rate", "4", "--position", "-41.1335,-71.3103,893.0"}));
        root.WriteSettings(Settings("WEMBA", root.Path("atp"), root.Path("gps")));
        Daemon d;
        d.Start(root);
        QTRY_COMPARE_WITH_TIMEOUT(Status(root)["state"].toString(), QString("capturing"), 60000);
        // Taken while the daemon is still capturing, since stopping it changes the status file.
        const QJsonObject position = Status(root)["position"].toObject();
        QFile sc(Status(root)["data_file"].toString().replace(".dat", ".json"));
        QVERIFY(sc.open(QIODevice::ReadOnly));
        d.Stop();
        // Adding the expected amount brings a correct -41.1335 to nearly 0. A lost minus sign, the
        // error that southern and western positions bring out, would give 82.267 instead.
        QVERIFY2(std::fabs(position["latitude_deg"].toDouble() + 41.1335) < 1e-6,
                 QJsonDocument(position).toJson().constData());
        QVERIFY(std::fabs(position["longitude_deg"].toDouble() + 71.3103) < 1e-6);
        QCOMPARE(position["altitude_m"].toDouble(), 893.0);
        QCOMPARE(position["satellites"].toInt(), 8);
        QCOMPARE(position["hdop"].toDouble(), 1.3);
        QVERIFY(position["read_utc"].toString().startsWith("20"));
        // The whole object has to match, reading time included, so status and sidecar describe the
        // same fix and not two taken at different moments.
        QCOMPARE(QJsonDocument::fromJson(sc.readAll()).object()["position"].toObject(), position);
    }

    // A dark table is applied only to the spectrometer it was made for: after
    // a swap the old table is not applied (dark state "missing", the why
    // naming both serial numbers), said in one line; a table from before
    // identity files still applies.
    void darkTableOfAnotherSpectrometer_data()
    {
        QTest::addColumn<QString>("madeFor"); // null: no DCTable.json
        QTest::addColumn<QString>("state");
        QTest::newRow("made for this spectrometer") << "ATP00002"
                                                    << "applied";
        QTest::newRow("made for the one it replaced") << "ATP00001"
                                                      << "missing";
        QTest::newRow("an older table without DCTable.json") << QString() << "applied";
    }
    void darkTableOfAnotherSpectrometer()
    {
        QFETCH(QString, madeFor);
        QFETCH(QString, state);
        TestSupport::TempRoot root;
        QByteArray table;
        // Builds one line for each of 28 steps from 1 to 1000: the step, then the value 100 for
        // each of the 2048 pixels.
        for (int t : {1,  2,  3,  4,  5,   6,   7,   8,   9,   10,  20,  30,  40,  50,
                      60, 70, 80, 90, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000})
            table += QByteArray::number(t) + QByteArray(",100").repeated(2048) + "\n";
        QFile f(root.Path("Data/DCTable.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(table);
        f.close();
        const QString identity = root.Path("Data/DCTable.json");
        // Null stands for a table without an identity file, so nothing is written next to it.
        if (!madeFor.isNull())
        {
            QFile id(identity);
            QVERIFY(id.open(QIODevice::WriteOnly));
            // The hash is taken over the same bytes that went into the table, so the identity
            // belongs to this very file, and the serial number is left as the one thing that can
            // speak against it.
            id.write(
                QJsonDocument(
                    QJsonObject{
                        {"serial_number", madeFor},
                        {"pixels", 2048},
                        {"table_sha256",
                         QString(
                             QCryptographicHash::hash(table, QCryptographicHash::Sha256).toHex())}})
                    .toJson());
        }
        TestSupport::SimProcess atp, gps;
        QVERIFY(StartSims(root, atp, gps, {"--seed", "3", "--sn", "ATP00002"}));
        root.WriteSettings(Settings("WEMBA", root.Path("atp"), root.Path("gps")));
        Daemon d;
        d.Start(root);
        QTRY_COMPARE_WITH_TIMEOUT(Status(root)["state"].toString(), QString("capturing"), 60000);
        const QJsonObject dark = Status(root)["dark"].toObject();
        QCOMPARE(dark["state"].toString(), state);
        const QJsonObject sidecar =
            QJsonDocument::fromJson([&] {
                QFile sc(Status(root)["data_file"].toString().replace(".dat", ".json"));
                return sc.open(QIODevice::ReadOnly) ? sc.readAll() : QByteArray();
            }())
                .object();
        // The run's sidecar must tell the same story as the live status, so that someone reading
        // the data later learns whether the dark table was applied.
        QCOMPARE(sidecar["dark"].toObject(), dark);
        // The sidecar names the device the table was made for even when the table is not applied.
        // An older table has no such name, and null is expected.
        const QJsonValue made =
            sidecar["dark_table"].toObject()["made_for"].toObject()["serial_number"];
        QCOMPARE(made, madeFor.isNull() ? QJsonValue() : QJsonValue(madeFor));
        // Has to run before the stop: afterwards the daemon is gone, and the program would no
        // longer be judging a live capture.
        const StatusCheck check = RunStatus(root);
        d.Stop();
        const int said = d.err.count("Dark current table not applied:");
        if (state == "applied")
        {
            QVERIFY(!dark.contains("why"));
            QCOMPARE(said, 0);
            return;
        }
        // The full text is compared because it is what the operator acts on: it names both serial
        // numbers, the file that says so and the tool to run. The same words must appear in the
        // status and in the output of fsdaq-status.
        const QString why = "DCTable.txt was made for serial number ATP00001, this spectrometer "
                            "is ATP00002 (" +
                            identity + "): measure a table for it with fsdaq-dctable";
        QCOMPARE(dark["why"].toString(), why);
        QCOMPARE(said, 1);
        QVERIFY2(check.out.contains("WARNING   dark subtraction not applied: " + why),
                 qPrintable(check.out));
    }

    // An echoing line is not a spectrometer: nothing is recorded.
    void echoingLineRecordsNothing()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess atp, gps;
        QVERIFY(StartSims(root, atp, gps, {"--fault", "echo"}));
        root.WriteSettings(Settings("WEMBA", root.Path("atp"), root.Path("gps")));
        Daemon d;
        d.Start(root);
        // A line that sends back the daemon's own commands does answer, so the mistake has to be
        // noticed in the content of the reply, when the attributes are read.
        QTRY_VERIFY_WITH_TIMEOUT((d.Collect(), d.err.contains("No Pixels")), 20000);
        // The daemon keeps trying, so it gets a few more seconds to show that a later attempt does
        // not take the echo for a device either.
        QTest::qWait(3000);
        d.Stop();
        QVERIFY(DataFiles(root).isEmpty());
        QVERIFY(!QFileInfo::exists(root.Path("Data/WavelengthInfo.txt")));
        QVERIFY(d.err.contains("GetDeviceAttribute Failed"));
    }
};

QTEST_GUILESS_MAIN(TestDaemon)
#include "test_daemon.moc"
