#include <QtTest>

#include "Settings/SysConfigger.h"
#include "TestSupport.h"

using namespace KELO_MISCDEF;

namespace
{
const char* const kValid = "[FS]\nModel=WEMBA\nPort=/dev/ttyS1\nUID=ATP00001\nAEMax=0.8\n"
                           "AEMin=0.5\nDepth=65535\nMinSI=1000\n[GPS]\nPort=/dev/ttyS2\n"
                           "Baud=9600\n";

QString With(const QString& key, const QString& value)
{
    QString text = kValid;
    const QString name = key.section('/', 1);
    const QRegularExpression re("^" + name + "=.*$", QRegularExpression::MultilineOption);
    // Replace the entry in its own section only.
    const int section = text.indexOf("[" + key.section('/', 0, 0) + "]");
    const QRegularExpressionMatch m = re.match(text, section);
    if (value.isNull())
        text.remove(m.capturedStart(), m.capturedLength() + 1);
    else
        text.replace(m.capturedStart(), m.capturedLength(), name + "=" + value);
    return text;
}
} // namespace

class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void load_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<bool>("fsOk");
        QTest::addColumn<bool>("gpsOk");
        QTest::addColumn<QString>("line");
        QTest::newRow("all keys valid") << QString(kValid) << true << true << QString();
        QTest::newRow("no file") << QString() << false << false << "FS Model Value Err.";
        QTest::newRow("no FS section") << "[GPS]\nPort=/dev/x\nBaud=9600\n"
                                       << false << true << "FS Model Value Err.";
        QTest::newRow("model Null")
            << With("FS/Model", "Null") << false << true << "FS Model Value Err.";
        QTest::newRow("no port") << With("FS/Port", QString()) << false << true
                                 << "FS Port Value Err.";
        QTest::newRow("no UID") << With("FS/UID", QString()) << false << true
                                << "FS UID Value Err.";
        QTest::newRow("AEMax -1") << With("FS/AEMax", "-1") << false << true
                                  << "FS AEMax Value Err.";
        QTest::newRow("no AEMin") << With("FS/AEMin", QString()) << false << true
                                  << "FS AEMin Value Err.";
        QTest::newRow("Depth -1") << With("FS/Depth", "-1") << false << true
                                  << "FS Depth Value Err.";
        QTest::newRow("no MinSI") << With("FS/MinSI", QString()) << false << true
                                  << "FS MinSI Value Err.";
        QTest::newRow("no GPS port")
            << With("GPS/Port", QString()) << true << false << "GPS Port Value Err.";
        QTest::newRow("no GPS baud")
            << With("GPS/Baud", QString()) << true << false << "GPS Baud Value Err.";
    }
    void load()
    {
        QFETCH(QString, ini);
        QFETCH(bool, fsOk);
        QFETCH(bool, gpsOk);
        QFETCH(QString, line);
        TestSupport::TempRoot root; // a fresh file per row: no cached settings
        if (!ini.isNull())
            root.WriteSettings(ini);
        TestSupport::LogCapture log;
        KELO_SysConfigger cfg;
        cfg.Initialize();
        KELO_RUNPARAMS::OneFSContext fs;
        fs.strSN = "untouched";
        MISC_DETECTOR::GPSInfo gps;
        QCOMPARE(cfg.LoadSettings_FS(fs), fsOk);
        QCOMPARE(cfg.LoadSettings_GPS(gps), gpsOk);
        if (!fsOk)
            QCOMPARE(fs.strSN, std::string("untouched")); // a failed load changes nothing
        if (line.isEmpty())
            QVERIFY(log.Lines().isEmpty());
        else
            QCOMPARE(log.Lines().first(), line);
    }

    void validValuesLandInRecords()
    {
        TestSupport::TempRoot root;
        root.WriteSettings(kValid);
        KELO_SysConfigger cfg;
        cfg.Initialize();
        KELO_RUNPARAMS::OneFSContext fs;
        MISC_DETECTOR::GPSInfo gps;
        QVERIFY(cfg.LoadSettings_FS(fs));
        QVERIFY(cfg.LoadSettings_GPS(gps));
        QCOMPARE(int(fs.ucDeviceModel), int(TESK::WEMBA));
        QCOMPARE(fs.strInterface, std::string("/dev/ttyS1"));
        QCOMPARE(fs.strSN, std::string("ATP00001"));
        QCOMPARE(fs.fMaxFactor, 0.8f);
        QCOMPARE(fs.fMinFactor, 0.5f);
        QCOMPARE(fs.lDepth, 65535);
        QCOMPARE(fs.dMinSamplingInterval, 1000.0);
        QCOMPARE(int(fs.ucDeviceNumber), 1);
        QCOMPARE(gps.qstrInterfaceName, QString("/dev/ttyS2"));
        QCOMPARE(gps.iBaud, 9600);
    }

    void conversions_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<double>("expected");
        QTest::newRow("unknown model -> 255") << "FS/Model"
                                              << "Spectro9000" << 255.0;
        QTest::newRow("QEP -> 3") << "FS/Model"
                                  << "QEP" << 3.0;
        QTest::newRow("text depth -> 0") << "FS/Depth"
                                         << "deep" << 0.0;
        QTest::newRow("MinSI 0 accepted") << "FS/MinSI"
                                          << "0" << 0.0;
        QTest::newRow("text baud -> 0") << "GPS/Baud"
                                        << "fast" << 0.0;
    }
    void conversions()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(double, expected);
        TestSupport::TempRoot root;
        root.WriteSettings(With(key, value));
        KELO_SysConfigger cfg;
        cfg.Initialize();
        KELO_RUNPARAMS::OneFSContext fs;
        MISC_DETECTOR::GPSInfo gps;
        QVERIFY(cfg.LoadSettings_FS(fs));
        QVERIFY(cfg.LoadSettings_GPS(gps));
        const double got = key == "FS/Model"   ? fs.ucDeviceModel
                           : key == "FS/Depth" ? fs.lDepth
                           : key == "FS/MinSI" ? fs.dMinSamplingInterval
                                               : gps.iBaud;
        QCOMPARE(got, expected);
    }

    void initializeTwiceRereadsTheFile()
    {
        TestSupport::TempRoot root;
        root.WriteSettings(kValid);
        KELO_SysConfigger cfg;
        cfg.Initialize();
        KELO_RUNPARAMS::OneFSContext fs;
        QVERIFY(cfg.LoadSettings_FS(fs));
        root.WriteSettings(With("FS/Depth", "4095"));
        cfg.Initialize();
        QVERIFY(cfg.LoadSettings_FS(fs));
        QCOMPARE(fs.lDepth, 4095);
    }
};

QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
