// The real fsdaq binary, started in a temp data root with simulated devices.
#include <QtTest>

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
        proc.start(FSDAQ_BIN, QStringList());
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
        QVERIFY(atp.Start(FSDAQ_ATP_SIM, {"--link", root.Path("atp"), "--seed", "3"},
                          root.Path("atp")));
        QVERIFY(gps.Start(FSDAQ_GPS_SIM, {"--link", root.Path("gps"), "--rate", "4"},
                          root.Path("gps")));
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
};

QTEST_GUILESS_MAIN(TestDaemon)
#include "test_daemon.moc"
