// The real fsdaq binary, started in a temp data root with simulated devices.
#include <QtTest>

#include <algorithm>
#include <numeric>
#include <vector>

#include "FS/KELO_Types.h"
#include "TestSupport.h"

namespace
{
QString Settings(const QString& model, const QString& fsPort, const QString& gpsPort,
                 const QString& minSI = "100")
{
    return QString("[FS]\nModel=%1\nPort=%2\nUID=ATP00001\nAEMax=0.8\nAEMin=0.5\n"
                   "Depth=65535\nMinSI=%4\n[GPS]\nPort=%3\nBaud=9600\n")
        .arg(model, fsPort, gpsPort, minSI);
}

struct Daemon
{
    QProcess proc;
    QByteArray out, err;

    void Start(const TestSupport::TempRoot& root)
    {
        proc.setWorkingDirectory(root.Path());
        QProcessEnvironment env = proc.processEnvironment();
        if (env.isEmpty())
            env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_MESSAGE_PATTERN", "%{file}:%{line} %{function}: %{message}");
        proc.setProcessEnvironment(env);
        TestSupport::StartProgram(proc, FSDAQ_BIN, QStringList());
        QVERIFY(proc.waitForStarted(5000));
    }
    bool Finish(int ms)
    {
        const bool done = proc.waitForFinished(ms);
        Collect();
        return done;
    }
    void Collect()
    {
        out += proc.readAllStandardOutput();
        err += proc.readAllStandardError();
    }
    void Stop()
    {
        proc.terminate();
        if (!proc.waitForFinished(5000))
            proc.kill();
        proc.waitForFinished(5000);
        Collect();
    }
};

// The run's data files under Data/<day>/.
QStringList DataFiles(const TestSupport::TempRoot& root)
{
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
    QCOMPARE(QFileInfo(path).size() % 16400, qint64(0));
    const auto recs = TestSupport::ReadRecords(path);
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
    if (!atpArgs.isEmpty() &&
        !atp.Start(FSDAQ_ATP_SIM, QStringList{"--link", root.Path("atp")} + atpArgs,
                   root.Path("atp")))
        return false;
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
        QTest::newRow("no settings file")
            << QString() << QStringList{"FS Model Value Err.", "LoadSettings_FS Err."};
        QTest::newRow("no GPS port") << "[FS]\nModel=WEMBA\nPort=p\nUID=u\nAEMax=0.8\nAEMin=0.5\n"
                                        "Depth=65535\nMinSI=100\n[GPS]\nBaud=9600\n"
                                     << QStringList{"GPS Port Value Err.", "LoadSettings_GPS Err."};
    }
    void exitsOnBadSettings()
    {
        QFETCH(QString, ini);
        QFETCH(QStringList, lines);
        TestSupport::TempRoot root;
        if (!ini.isNull())
            root.WriteSettings(ini);
        Daemon d;
        d.Start(root);
        QVERIFY(d.Finish(10000));
        QCOMPARE(d.proc.exitCode(), 1);
        for (const QString& l : lines)
            QVERIFY2(d.err.contains(l.toUtf8()), d.err.constData());
        // Release builds still say where each line comes from.
        QVERIFY2(d.err.contains("SysConfigger.cpp:"), d.err.constData());
        QVERIFY(!d.out.contains("Hello CMake."));
        QCOMPARE(root.GpioLog(), QString("mode 4 out\n"));
    }

    void helloWhileTheWorkerStillWaits()
    {
        TestSupport::TempRoot root;
        // Neither device exists: the worker keeps retrying the spectrometer.
        root.WriteSettings(Settings("WEMBA", root.Path("no-atp"), root.Path("no-gps")));
        Daemon d;
        d.Start(root);
        QTRY_VERIFY_WITH_TIMEOUT((d.Collect(), d.out.contains("Hello CMake.\n")), 10000);
        QCOMPARE(d.proc.state(), QProcess::Running);
        d.Stop();
        QVERIFY(d.err.contains("WEMBA Not Opened"));
        QVERIFY(!QFileInfo::exists(root.Path("Data/WavelengthInfo.txt")));
        QCOMPARE(root.GpioLog(), QString("mode 4 out\n"));
    }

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
        QVERIFY(d.err.contains("Clock not set (FSDAQ_SET_CLOCK=0): would set"));
        QCOMPARE(root.GpioLog(), QString("mode 4 out\nwrite 4 1\n"));
        QVERIFY(QFileInfo(root.Path("Data/WavelengthInfo.txt")).size() > 0);
        QCOMPARE(QFileInfo(dataFile).size() % 16400, 0);

        QFile f(dataFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        KELO_MISCDEF::TESK::FS::DataFrame df;
        QCOMPARE(f.read(reinterpret_cast<char*>(&df), sizeof df), qint64(sizeof df));
        QVERIFY(df.usExposureTimeInMS > 0);
        QCOMPARE(df.fTemperature, 25.3f); // WEMBA reads the device temperature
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
    }
    void stopsInOrderOnSigterm()
    {
        QFETCH(QString, phase);
        TestSupport::TempRoot root;
        TestSupport::SimProcess atp, gps;
        const QStringList gpsArgs =
            phase == "gps" || phase == "device" ? QStringList() : QStringList{"--rate", "4"};
        QVERIFY(StartSims(root, atp, gps,
                          phase == "device" ? QStringList() : QStringList{"--seed", "3"}, gpsArgs));
        const QString minSI = phase == "pause" ? "5000" : phase == "busy" ? "0" : "100";
        root.WriteSettings(Settings("WEMBA", root.Path("atp"), root.Path("gps"), minSI));
        Daemon d;
        d.Start(root);
        if (phase == "device" || phase == "gps")
            QTRY_VERIFY_WITH_TIMEOUT((d.Collect(), d.out.contains("Hello CMake.")), 10000);
        if (phase == "gps")
            QTRY_VERIFY_WITH_TIMEOUT(
                (d.Collect(), d.err.contains("Dark current table") || d.err.contains("LoadTable")),
                20000);
        if (phase == "pause" || phase == "busy")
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
    }

    // The file is named when capture starts (after the GPS date), not at start-up.
    void fileNamedWhenCaptureStarts()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess atp, gps;
        QVERIFY(StartSims(root, atp, gps, {"--seed", "3"}, {"--rate", "4", "--silent-for", "12"}));
        root.WriteSettings(Settings("WEMBA", root.Path("atp"), root.Path("gps")));
        const QDateTime started = QDateTime::currentDateTime();
        Daemon d;
        d.Start(root);
        QTRY_VERIFY_WITH_TIMEOUT(!DataFiles(root).isEmpty() &&
                                     QFileInfo(DataFiles(root).first()).size() >= 16400,
                                 60000);
        d.Stop();
        const QString file = DataFiles(root).first();
        const QDateTime named =
            QDateTime(QDate::fromString(QFileInfo(file).dir().dirName(), "yyyy_MM_dd"),
                      QTime::fromString(QFileInfo(file).completeBaseName(), "hh_mm_ss"));
        QVERIFY2(named >= started.addSecs(11), qPrintable(file));
        const auto recs = TestSupport::ReadRecords(file);
        QVERIFY(!recs.empty());
        const double firstMS = recs.front().dTimes;
        QVERIFY(firstMS >= named.toMSecsSinceEpoch() &&
                firstMS - named.toMSecsSinceEpoch() < 10000);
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
        QVERIFY(StartSims(root, atp, gps, {"--seed", "3", "--no-integrate"}));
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
        if (!usb.isEmpty())
        {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("USBSPEC_SIM", usb);
            d.proc.setProcessEnvironment(env);
        }
        d.Start(root);
        QTRY_VERIFY_WITH_TIMEOUT(!DataFiles(root).isEmpty() &&
                                     QFileInfo(DataFiles(root).first()).size() >= 5 * 16400,
                                 60000);
        d.Stop();
        const auto recs = TestSupport::ReadRecords(DataFiles(root).first());
        const auto& last = recs.back();
        const int pixels = model == "WEMBA" ? 2048 : 1024;
        std::vector<int> v(last.lData, last.lData + pixels);
        std::sort(v.rbegin(), v.rend());
        const double level =
            std::accumulate(v.begin(), v.begin() + pixels / 200, 0.0) / (pixels / 200) / 65535;
        QVERIFY2(level >= 0.45 && level <= 0.82, qPrintable(QString::number(level)));
        QVERIFY(last.usExposureTimeInMS >= 1);
        CheckSound(DataFiles(root).first());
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
        QTRY_VERIFY_WITH_TIMEOUT((d.Collect(), d.err.contains("No Pixels")), 20000);
        QTest::qWait(3000);
        d.Stop();
        QVERIFY(DataFiles(root).isEmpty());
        QVERIFY(!QFileInfo::exists(root.Path("Data/WavelengthInfo.txt")));
        QVERIFY(d.err.contains("GetDeviceAttribute Failed"));
    }
};

QTEST_GUILESS_MAIN(TestDaemon)
#include "test_daemon.moc"
