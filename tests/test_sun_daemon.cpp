// The real daemon captures by the sun: its wall clock alone (libfaketime)
// set just before a sunset or a sunrise at places of every kind, the GPS
// simulator at the same time and place. The last record falls within one
// MinSI of the crossing and none after it, the run ends in order and says
// why; before a sunrise nothing is taken, the first record comes within one
// MinSI after it, in a run of its own. A polar night and a polar day say so.
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <cstdio>

#include "Capture/SunSchedule.h"
#include "TestSupport.h"

namespace
{
const qint64 kMinSIMS = 1000;

QDateTime Utc(const char* text)
{
    QDateTime t = QDateTime::fromString(text, Qt::ISODate);
    t.setTimeSpec(Qt::UTC);
    return t;
}

QJsonObject ReadJson(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                       : QJsonObject();
}

QStringList DataFiles(const TestSupport::TempRoot& root)
{
    QStringList files;
    for (const QFileInfo& day :
         QDir(root.Path("Data")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name))
        for (const QFileInfo& f :
             QDir(day.filePath()).entryInfoList({"*.dat"}, QDir::Files, QDir::Name))
            files << f.filePath();
    return files;
}

// A board at (lat, lon) whose clock reads `startUtc` now, gated at `limit`.
struct Board
{
    TestSupport::TempRoot root;
    TestSupport::SimProcess atp, gps;
    TestSupport::ChildProcess daemon;
    QByteArray err;

    void Start(double lat, double lon, const QDateTime& startUtc, double limit)
    {
        const QString clockFile = root.Path("faketime");
        const double offS =
            (startUtc.toMSecsSinceEpoch() - QDateTime::currentMSecsSinceEpoch()) / 1000.0;
        TestSupport::WriteFile(clockFile, QByteArray(offS < 0 ? "-" : "+") +
                                              QByteArray::number(qAbs(offS), 'f', 3) + "\n");
        QVERIFY(atp.Start(FSDAQ_ATP_SIM, {"--link", root.Path("atp"), "--seed", "3"},
                          root.Path("atp")));
        QVERIFY(gps.Start(FSDAQ_GPS_SIM,
                          {"--link", root.Path("gps"), "--rate", "4", "--offset-ms",
                           QString::number(qint64(offS * 1000)), "--position",
                           QString("%1,%2,100").arg(lat, 0, 'f', 4).arg(lon, 0, 'f', 4)},
                          root.Path("gps")));
        root.WriteSettings(
            QString("[FS]\nModel=WEMBA\nPort=%1\nUID=ATP00001\nAEMax=0.8\nAEMin=0.5\n"
                    "Depth=65535\nMinSI=%2\nSunMinElevation=%3\n[GPS]\nPort=%4\n"
                    "Baud=9600\n")
                .arg(root.Path("atp"))
                .arg(kMinSIMS)
                .arg(limit)
                .arg(root.Path("gps")));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TZ", "UTC");
        TestSupport::FakeWallClock(env, clockFile);
        daemon.setProcessEnvironment(env);
        daemon.setWorkingDirectory(root.Path());
        TestSupport::StartProgram(daemon, FSDAQ_BIN, QStringList());
        QVERIFY(daemon.waitForStarted(5000));
    }
    const QByteArray& Err()
    {
        err += daemon.readAllStandardError();
        daemon.readAllStandardOutput();
        return err;
    }
    QJsonObject Status() const { return ReadJson(root.Path("Data/status.json")); }
    void Stop()
    {
        daemon.terminate();
        QVERIFY(daemon.waitForFinished(10000));
        Err();
        QCOMPARE(daemon.exitCode(), 0);
    }
};
} // namespace

class TestSunDaemon : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        if (TestSupport::FaketimePreload().isEmpty())
            QSKIP("libfaketime is not installed (or the daemon is emulated: its clock is the "
                  "host's)");
    }

    void crossing_data()
    {
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lon");
        QTest::addColumn<QDateTime>("near"); // the crossing looked for from here
        QTest::addColumn<double>("limit");
        QTest::addColumn<bool>("sunset");
        QTest::newRow("sunset in the tropics")
            << -6.2 << 106.8 << Utc("2027-03-01T10:00:00") << 5.0 << true;
        QTest::newRow("sunset at 50 N") << 50.1 << 8.7 << Utc("2027-06-21T18:00:00") << 5.0 << true;
        QTest::newRow("dusk in the midnight sun at 70 S")
            << -70.0 << 0.0 << Utc("2027-12-21T20:00:00") << 5.0 << true;
        QTest::newRow("sunrise at 50 N")
            << 50.1 << 8.7 << Utc("2027-06-21T03:00:00") << 3.0 << false;
    }
    void crossing()
    {
        QFETCH(double, lat);
        QFETCH(double, lon);
        QFETCH(QDateTime, near);
        QFETCH(double, limit);
        QFETCH(bool, sunset);
        // The crossing, to the second (the schedule is held against PyEphem
        // in test_sun).
        const double crossMS = Capture::NextCrossingMS(
            limit, lat, lon, static_cast<double>(near.toMSecsSinceEpoch()), 12 * 3600 * 1000.0);
        QVERIFY(std::isfinite(crossMS));
        // Long enough before it for the clock to be set and records to flow.
        const qint64 leadMS = sunset ? 45000 : 30000;
        Board b;
        b.Start(lat, lon,
                QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(crossMS) - leadMS, Qt::UTC),
                limit);
        if (sunset)
        {
            QTRY_VERIFY2_WITH_TIMEOUT(b.Err().contains("capture paused until"),
                                      b.err.right(3000).constData(), 120000);
            QTRY_COMPARE_WITH_TIMEOUT(b.Status()["state"].toString(), QString("night"), 10000);
            QTest::qWait(2 * kMinSIMS); // nothing more comes
        }
        else
        {
            QTRY_COMPARE_WITH_TIMEOUT(b.Status()["state"].toString(), QString("night"), 60000);
            const QJsonObject night = b.Status();
            QCOMPARE(night["night"].toBool(), true);
            QCOMPARE(
                QDateTime::fromString(night["capture_resumes_utc"].toString(), Qt::ISODateWithMs)
                    .toMSecsSinceEpoch(),
                static_cast<qint64>(crossMS));
            QVERIFY(DataFiles(b.root).isEmpty());
            QTRY_VERIFY2_WITH_TIMEOUT(b.Status()["records_written"].toInt() >= 3,
                                      b.err.right(3000).constData(), leadMS + 60000);
        }
        const QStringList files = DataFiles(b.root);
        b.Stop();
        QCOMPARE(files.size(), 1);
        const auto records = TestSupport::ReadRecords(files[0]);
        QVERIFY(!records.empty());
        const QJsonObject sidecar = ReadJson(files[0].chopped(4) + ".json");
        const QJsonObject schedule = sidecar["sun_schedule"].toObject();
        QCOMPARE(schedule["min_elevation_deg"].toDouble(), limit);
        QVERIFY(qAbs(schedule["latitude_deg"].toDouble() - lat) < 1e-3);
        QCOMPARE(schedule["position_from"].toString(), QString("GPS fix"));
        if (sunset)
        {
            // The last shot began before the crossing, within one MinSI of it
            // (and its exposure); none after.
            const double last = records.back().dTimes;
            QVERIFY2(
                last <= crossMS + 500 && last >= crossMS - kMinSIMS - 1000,
                qPrintable(QString("last record %1 ms from the crossing").arg(last - crossMS)));
            QCOMPARE(sidecar["end"].toObject()["reason"].toString(),
                     QString("sun below %1\u00b0").arg(limit, 0, 'f', 1));
        }
        else
        {
            const double first = records.front().dTimes;
            QVERIFY2(
                first >= crossMS && first <= crossMS + kMinSIMS + 3000,
                qPrintable(QString("first record %1 ms after the crossing").arg(first - crossMS)));
            // Named at dawn.
            const QString named =
                QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(crossMS), Qt::UTC)
                    .toString("HH_mm");
            QVERIFY2(QFileInfo(files[0]).fileName().startsWith(named), qPrintable(files[0]));
        }
    }

    // Days and nights that last longer than one: said, and waited out.
    void polar()
    {
        {
            Board night;
            night.Start(78.22, 15.65, Utc("2027-01-10T12:00:00"), 5.0);
            QTRY_COMPARE_WITH_TIMEOUT(night.Status()["state"].toString(), QString("night"), 60000);
            const QString resumes = night.Status()["capture_resumes_utc"].toString();
            QVERIFY2(resumes.startsWith("2027-03"), qPrintable(resumes));
            QTRY_VERIFY_WITH_TIMEOUT(night.Err().contains("capture paused until 2027-03"), 10000);
            QCOMPARE(night.Status()["health"].toObject()["healthy"].toBool(), true);
            night.Stop();
            QVERIFY(DataFiles(night.root).isEmpty());
        }
        {
            Board day;
            day.Start(78.22, 15.65, Utc("2027-06-21T00:00:00"), 5.0);
            QTRY_VERIFY_WITH_TIMEOUT(day.Status()["records_written"].toInt() >= 2, 60000);
            const QString pauses = day.Status()["capture_pauses_utc"].toString();
            QVERIFY2(pauses.startsWith("2027-08"), qPrintable(pauses));
            day.Stop();
        }
    }
};

QTEST_GUILESS_MAIN(TestSunDaemon)
#include "test_sun_daemon.moc"
