// The run record: the sidecar beside a data file, the status file and how
// a status is judged.
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QtTest>

#include <cmath>
#include <sys/stat.h>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#ifdef FSDAQ_HAVE_RAPIDCHECK
#include <rapidcheck.h>
#endif

#include "Run/AtomicJson.h"
#include "Run/ClockStepWatch.h"
#include "Run/Health.h"
#include "Run/RunBook.h"
#include "Run/ShipState.h"
#include "Run/Sidecar.h"
#include "Run/StatusReport.h"
#include "Run/StatusTicker.h"
#include "TestSupport.h"

using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
// The table tests pass this instant to JudgeStatus as the present, so the ages in their rows are
// exact. Tests that go through a RunBook judge at the written_utc read back from the file instead,
// since the book stamps its own time.
const qint64 kNow = 1797326583000; // 2026-12-15T09:23:03Z

// Returns an empty object when nothing could be read and puts the reason in the test log. The
// caller is not stopped: its next comparison fails on the absent keys, and the warning tells why.
// A file that holds just {} is reported the same way.
QJsonObject Read(const QString& path)
{
    QString why;
    const QJsonObject o = Run::ReadJsonObject(path, &why);
    if (o.isEmpty())
        qWarning() << path << why;
    return o;
}

// Qt::UTC gives the text its trailing Z, and the milliseconds are written even when they are zero:
// Iso(kNow - 2000) is "2026-12-15T09:23:01.000Z". Expected texts built here must match the book's
// output character for character.
QString Iso(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// A status as a healthy capturing daemon writes it at kNow.
QJsonObject Capturing()
{
    // The base that the judge tests lay their patches over. It must earn no warning by itself,
    // because those tests demand exactly one. It was written 2 s ago, its last record is 0.05 s
    // old and its capture began 3500 s ago, past any start-up grace. Keys left out, such as dark,
    // gpio and ship_result, must count as no fault.
    return {{"state", "capturing"},
            {"written_utc", Iso(kNow - 2000)},
            {"daemon_started_utc", Iso(kNow - 3600000)},
            {"capture_started_utc", Iso(kNow - 3500000)},
            {"min_sampling_ms", 100},
            {"integration_ms", 12},
            {"last_record_age_s", 0.05},
            {"records_written", 1000},
            {"records_lost", 0},
            {"writes_failing", false},
            {"days_left", 40.0},
            {"device_reopening", false},
            {"clock", QJsonObject{{"outcome", "set"}}}};
}

#ifdef FSDAQ_HAVE_RAPIDCHECK
// Texts as a person or a device may give them: quotes, backslashes, control
// characters, accents, signs outside the first plane, some past any buffer.
QString AnyText()
{
    // Code points, not UTF-16 units. The two control characters below 0x20 must be escaped in
    // JSON, and the last four of the list take one, two, three and four bytes in UTF-8, so a
    // writer that confuses characters with bytes is caught.
    static const std::vector<uint> kChars{'a',  'Z',  '0',  ' ',  '"',  '\\',   '/',    '\n',
                                          '\t', 0x01, 0x1f, 0x7f, 0xe9, 0x20ac, 0x1f600};
    // The length is in code points. 127, 128 and 129 lie on both sides of a power of two, and 300
    // is well beyond it. Zero returns a null QString, not just an empty one, which matters where a
    // test tells the two apart.
    const int n = *rc::gen::element(0, 1, 7, 40, 127, 128, 129, 300);
    QString s;
    for (int i = 0; i < n; ++i)
    {
        // 0x1f600 does not fit one QChar: fromUcs4 turns it into a surrogate pair, so the string
        // can have more than n units.
        const uint u = *rc::gen::elementOf(kChars);
        s += QString::fromUcs4(&u, 1);
    }
    return s;
}

double AnyNumber()
{
    // NaN has no form in JSON and has to come out as null. The others are finite and must survive
    // the trip through text: 0.1 and -41.1336 have no exact binary form, and 1e300 needs an
    // exponent.
    return *rc::gen::element(std::numeric_limits<double>::quiet_NaN(), 0.0, -0.0, 1.0, 0.1,
                             -41.1336, 1e-7, 9e15, 1e300, 2048.0);
}
#endif

DataFrame Frame(quint32 ms, double t, float temp)
{
    // Sets the three fields the tests check again in the status: the exposure as integration_ms,
    // the time as last_record_utc and the temperature as temperature_c. Temperatures such as 25.5
    // and 26.0 are exact in a float, so they can be compared with a double without a tolerance.
    DataFrame f;
    f.usExposureTimeInMS = ms;
    f.dTimes = t;
    f.fTemperature = temp;
    return f;
}
} // namespace

// Runs the run record from both ends. One group of tests feeds events to a RunBook and reads back
// the JSON files it writes; another gives hand-made status objects to JudgeStatus and checks the
// verdict. A slot named X_data fills the table whose rows the slot X then runs through, one at a
// time. Tests with a RunBook make their own TempRoot and book, so no state passes from one to
// another and their order does not matter.
class TestRunRecord : public QObject
{
    Q_OBJECT
private slots:
    // Takes one book from waiting to stopped. Facts told before CaptureStarted must be in the
    // sidecar as soon as it exists; a later fix, a clock step and the end must be written into
    // that same sidecar afterwards.
    void sidecarAndStatusFollowTheRun()
    {
        TestSupport::TempRoot root;
        root.WriteSettings("[FS]\nModel=WEMBA\nPort=/dev/ttyS1\nUID=ATP00001\nMinSI=100\n"
                           "Depth=65535\n[GPS]\nPort=/dev/ttyS2\nBaud=9600\n");
        QFile dark(root.Path("Data/DCTable.txt"));
        QVERIFY(dark.open(QIODevice::WriteOnly));
        // Each line has four numbers, yet the sidecar is expected to give three pixels per row:
        // the leading number is not a pixel. Closing the file flushes it, so the hash in the
        // sidecar and the one computed further down cover the same bytes.
        dark.write("1,10,11,12\n2,20,21,22\n");
        dark.close();
        const QString status = root.Path("Data/status.json");
        Run::RunBook book(status);
        // The two numbers are the MinSI and Depth of the file above. Depth is the full scale
        // behind signal_level_percent, so changing it here changes the 50 % expected below.
        book.SetSettings(root.Path("Setting/DeviceSettings.ini"), 100, 65535);

        // A change of phase reaches the status file at once: no WriteStatus call stands between
        // this and the read.
        book.PhaseChanged(Run::Phase::WaitingForGps);
        QCOMPARE(Read(status)["state"].toString(), QString("waiting for GPS"));

        // The braces zero the whole structure, so just the fields set here carry values. The three
        // wavelengths are exact in binary, which lets the float values equal the doubles in the
        // expected array. iPixels limits that array to three entries.
        KELO_MISCDEF::TESK::FS::DeviceAttribute attr{};
        attr.iPixels = 3;
        attr.iMinIntegrationTimeInMS = 1;
        attr.iMaxIntegrationTimeInMS = 10000;
        attr.fWaveLengthInNM[0] = 400.0f;
        attr.fWaveLengthInNM[1] = 400.5f;
        attr.fWaveLengthInNM[2] = 401.25f;
        book.DeviceOpened(Run::MakeDeviceFacts(attr, {"ATP5020P", "ATP00001"}));
        // Two rows with a reason give the state "partial". The reason is a text of its own
        // choosing that must appear unchanged as "why" in the sidecar and the status.
        book.DarkTableLoaded(dark.fileName(), 2, "DCTable.txt holds 2 of 28 rows");
        // The outcome is left at its default, which must be written as "not set". Only the reason
        // and the time it would have been set to are filled in.
        Run::ClockFacts clock;
        clock.qstrWhy = "FSDAQ_SET_CLOCK=0";
        clock.llSetToMS = kNow;
        book.ClockDecided(clock);
        QCOMPARE(Read(status)["position"], QJsonValue()); // no fix read yet
        // The fix that set the clock: south and west, as a board in Patagonia sees it.
        Run::PositionFacts fix;
        fix.dLatitudeDeg = -41.1335;
        fix.dLongitudeDeg = -71.3103;
        fix.dAltitudeM = 893.0;
        fix.iSatellites = 9;
        fix.dHdop = 0.8;
        fix.llReadMS = kNow - 5000;
        book.PositionRead(fix);
        const QString dat = root.Path("Data/2026_12_15/09_23_03.dat");
        // The book is given a name and does not create the data file. That is why the directory
        // listing at the end of this test holds the .json alone.
        book.CaptureStarted(dat);

        const QString sidecarPath = root.Path("Data/2026_12_15/09_23_03.json");
        QJsonObject sc = Read(sidecarPath);
        QCOMPARE(sc["data_file"].toString(), QString("09_23_03.dat"));
        QCOMPARE(sc["settings"].toObject()["FS"].toObject()["UID"].toString(), QString("ATP00001"));
        QCOMPARE(sc["settings"].toObject()["GPS"].toObject()["Baud"].toString(), QString("9600"));
        const QJsonObject dev = sc["device"].toObject();
        // The model is the one in the settings file, while the part number and serial number were
        // handed to MakeDeviceFacts: WEMBA here and ATP5020P there are different facts about one
        // device.
        QCOMPARE(dev["model"].toString(), QString("WEMBA"));
        QCOMPARE(dev["serial_number"].toString(), QString("ATP00001"));
        QCOMPARE(dev["wavelengths_nm"].toArray(), (QJsonArray{400.0, 400.5, 401.25}));
        QCOMPARE(dev["max_integration_ms"].toInt(), 10000);
        QVERIFY(dark.open(QIODevice::ReadOnly));
        const QJsonObject table = sc["dark_table"].toObject();
        QCOMPARE(
            table["sha256"].toString(),
            QString(QCryptographicHash::hash(dark.readAll(), QCryptographicHash::Sha256).toHex()));
        QCOMPARE(table["rows"].toInt(), 2);
        QCOMPARE(table["pixels_per_row"].toInt(), 3);
        // Whether subtraction is applied, in the sidecar and the status alike.
        const QJsonObject darkState{{"state", "partial"},
                                    {"why", "DCTable.txt holds 2 of 28 rows"}};
        QCOMPARE(sc["dark"].toObject(), darkState);
        QCOMPARE(Read(status)["dark"].toObject(), darkState);
        QCOMPARE(sc["clock"].toObject()["outcome"].toString(), QString("not set"));
        QCOMPARE(sc["clock"].toObject()["why"].toString(), QString("FSDAQ_SET_CLOCK=0"));
        // The whole object is compared, so an extra key fails the test as surely as a wrong value.
        // The same holds for darkState above.
        const QJsonObject where{{"latitude_deg", -41.1335},
                                {"longitude_deg", -71.3103},
                                {"altitude_m", 893.0},
                                {"satellites", 9},
                                {"hdop", 0.8},
                                {"read_utc", Iso(kNow - 5000)}};
        QCOMPARE(sc["position"].toObject(), where);
        QCOMPARE(Read(status)["position"].toObject(), where);
        const QJsonObject format = sc["record_format"].toObject();
        // A reader of the data file relies on these numbers. The fourth field starts at 16392 and
        // the record is 16400 bytes long, which leaves 8 bytes from there to the end. A changed
        // record layout has to change this description too.
        QCOMPARE(format["record_bytes"].toInt(), 16400);
        QCOMPARE(format["fields"].toArray()[3].toObject()["offset"].toInt(), 16392);
        // The "end" object comes with RunEnded or Finish. Until then its absence tells a reader
        // that the run was not closed.
        QVERIFY(!sc.contains("end"));
        QCOMPARE(Read(status)["state"].toString(), QString("capturing"));

        book.RecordTaken(Frame(12, kNow + 100, 25.5f), 39000, true);
        // The last argument says whether the record reached the file. This one did not: it adds to
        // records_lost, sets writes_failing and is left out of records_written.
        book.RecordTaken(Frame(12, kNow + 200, 25.5f), 39000, false);
        book.WriteStatus();
        QCOMPARE(Read(status)["writes_failing"].toBool(), true); // right after the failed one
        // System minus GPS: a clock 250 ms ahead of GPS shows +0.25 s.
        book.ClockChecked(250);
        book.WriteStatus();
        QCOMPARE(Read(status)["clock_offset_s"].toDouble(), 0.25);
        // 32767.5 of a full scale of 65535 is 50 %. With this record the book has seen three, of
        // which two were written and one was lost, and the exposure of 13 ms replaces the 12 ms of
        // the earlier ones.
        book.RecordTaken(Frame(13, kNow + 300, 26.0f), 32767.5, true);
        book.WriteStatus();
        const QJsonObject st = Read(status);
        QCOMPARE(st["records_written"].toInt(), 2);
        QCOMPARE(st["records_lost"].toInt(), 1);
        QCOMPARE(st["integration_ms"].toInt(), 13);
        QCOMPARE(st["signal_level_percent"].toDouble(), 50.0);
        QCOMPARE(st["last_record_utc"].toString(), Iso(kNow + 300));
        // The daemon's own verdict travels in the status: the same as the
        // rules give for the status it sits in.
        const QJsonObject health = st["health"].toObject();
        // The judgement is made at the time the status itself gives, not at the time of the test.
        // Ages are counted from that instant, so with any other the texts could differ from those
        // the book stored.
        const Run::Health judged = Run::JudgeStatus(
            st, QDateTime::fromString(st["written_utc"].toString(), Qt::ISODateWithMs)
                    .toMSecsSinceEpoch());
        QCOMPARE(health["healthy"].toBool(), judged.Healthy());
        QCOMPARE(health["warnings"].toVariant().toStringList(), judged.warnings);
        QCOMPARE(health["notes"].toVariant().toStringList(), judged.notes);
        // Lost records must show up among the notes. A lost record alone does not make the daemon
        // unhealthy, as a row of judgeStatus_data also requires.
        QVERIFY2(judged.notes.join("|").contains("1 records lost"),
                 qPrintable(judged.notes.join("|")));

        // A check reads the fix again: the run's sidecar and the status follow
        // it (a receiver that sends no GSA gives no dilution; one that leaves
        // GGA's altitude and satellite count empty, no altitude or count).
        fix.dLatitudeDeg = -41.1336;
        // NaN and -1 are the marks for values the receiver did not send. They must reach the files
        // as null: written as numbers, -1 satellites would look like a measurement.
        fix.dHdop = std::numeric_limits<double>::quiet_NaN();
        fix.dAltitudeM = std::numeric_limits<double>::quiet_NaN();
        fix.iSatellites = -1;
        fix.llReadMS = kNow + 600000;
        book.PositionRead(fix);
        book.WriteStatus();
        // Both objects are const here. On a const object an absent key gives an undefined value,
        // which is not equal to QJsonValue(), a null. So the comparisons below require the keys to
        // be present and null, not merely left out.
        for (const QJsonObject& o : {Read(sidecarPath), Read(status)})
        {
            const QJsonObject p = o["position"].toObject();
            QCOMPARE(p["latitude_deg"].toDouble(), -41.1336);
            QCOMPARE(p["hdop"], QJsonValue());
            QCOMPARE(p["altitude_m"], QJsonValue());
            QCOMPARE(p["satellites"], QJsonValue());
            QCOMPARE(p["read_utc"].toString(), Iso(kNow + 600000));
        }

        // A confirmed large offset stepped mid-run is in the sidecar at once,
        // with the record it came before.
        book.ClockStepped(-5000, Run::StepBy::Daemon);
        // The sidecar is read with no WriteStatus in between, which is what proves that the step
        // was written at once. The -5000 ms given to the book appear as -5.0 s.
        const QJsonArray steps = Read(sidecarPath)["clock"].toObject()["steps"].toArray();
        QCOMPARE(steps.size(), 1);
        QCOMPARE(steps[0].toObject()["by_s"].toDouble(), -5.0);
        // The place of a step counts records in the data file. Three were taken but one was lost,
        // so the step comes before record 2, counting from zero, and not before 3.
        QCOMPARE(steps[0].toObject()["before_record"].toInt(), 2);
        QCOMPARE(steps[0].toObject()["by"].toString(), QString("fsdaq"));

        book.PhaseChanged(Run::Phase::Stopping);
        book.PhaseChanged(Run::Phase::Capturing); // a late report cannot undo a stop
        QCOMPARE(Read(status)["state"].toString(), QString("stopping"));
        // Finish does two things that are read back below: it sets the state to "stopped" and it
        // adds the "end" object to the sidecar. The stopped state is a warning in itself, so even
        // an orderly end gives a status that is not healthy.
        book.Finish();
        QCOMPARE(Read(status)["state"].toString(), QString("stopped"));
        QCOMPARE(Read(status)["health"].toObject()["healthy"].toBool(), false);
        QVERIFY(
            Read(status)["health"].toObject()["warnings"].toArray().contains("fsdaq has stopped"));
        const QJsonObject end = Read(sidecarPath)["end"].toObject();
        QCOMPARE(end["records_written"].toInt(), 2);
        QCOMPARE(end["records_lost"].toInt(), 1);
        QCOMPARE(end["first_record_utc"].toString(), Iso(kNow + 100));
        QCOMPARE(end["last_record_utc"].toString(), Iso(kNow + 300));
        // Replaced by rename: nothing but the files themselves is left behind.
        QCOMPARE(QDir(root.Path("Data/2026_12_15")).entryList(QDir::Files),
                 QStringList{"09_23_03.json"});
    }

    // The device changed: the run ends in order with its counts, the next
    // run has its own device, dark state and counts from nothing; the status
    // shows the device in use.
    void aNewDeviceBeginsANewRun()
    {
        TestSupport::TempRoot root;
        root.WriteSettings("[FS]\nModel=WEMBA\nPort=/dev/ttyS1\nMinSI=100\nDepth=65535\n");
        const QString status = root.Path("Data/status.json");
        Run::RunBook book(status);
        book.SetSettings(root.Path("Setting/DeviceSettings.ini"), 100, 65535);
        // make_unique value-initialises the structure, as the braces do in the test above. Only
        // the pixel count is set, because the checks below look at no other attribute.
        auto attr = std::make_unique<KELO_MISCDEF::TESK::FS::DeviceAttribute>();
        attr->iPixels = 3;
        book.DeviceOpened(Run::MakeDeviceFacts(*attr, {"ATP5020P", "ATP00001"}));
        book.DarkTableLoaded(root.Path("Data/DCTable.txt"), 28, QString());
        book.CaptureStarted(root.Path("Data/2026_12_15/09_23_03.dat"));
        book.RecordTaken(Frame(12, kNow + 100, 25.5f), 39000, true);
        book.RecordTaken(Frame(12, kNow + 200, 25.5f), 39000, true);
        book.ClockStepped(-5000, Run::StepBy::Daemon);
        book.WriteStatus();
        // The status carries just these three facts of the device, and the comparison of whole
        // objects keeps it so. The wavelengths and integration limits belong in the sidecar.
        QCOMPARE(Read(status)["device"].toObject(),
                 (QJsonObject{
                     {"part_number", "ATP5020P"}, {"serial_number", "ATP00001"}, {"pixels", 3}}));

        // The run has to end before the new device is reported, so that the first sidecar closes
        // with the old device and its own counts. Its content is kept in "first" and compared
        // again at the very end.
        book.RunEnded();
        const QJsonObject first = Read(root.Path("Data/2026_12_15/09_23_03.json"));
        QCOMPARE(first["end"].toObject()["records_written"].toInt(), 2);
        QCOMPARE(first["end"].toObject()["last_record_utc"].toString(), Iso(kNow + 200));
        QCOMPARE(first["device"].toObject()["serial_number"].toString(), QString("ATP00001"));
        attr->iPixels = 2;
        book.DeviceOpened(Run::MakeDeviceFacts(*attr, {"ZZZ", "ZZZ99999"}));
        // No rows and a reason: the table on disk belongs to the old device, so the new run must
        // say "missing", although the first run had all 28 rows from the same path.
        book.DarkTableLoaded(root.Path("Data/DCTable.txt"), 0,
                             "dark table is for ATP00001: measure a table");
        book.CaptureStarted(root.Path("Data/2026_12_15/09_30_00.dat"));
        book.RecordTaken(Frame(12, kNow + 300, 25.5f), 39000, true);
        book.WriteStatus();
        const QJsonObject second = Read(root.Path("Data/2026_12_15/09_30_00.json"));
        QCOMPARE(second["device"].toObject()["serial_number"].toString(), QString("ZZZ99999"));
        QCOMPARE(second["device"].toObject()["pixels"].toInt(), 2);
        QCOMPARE(second["dark"].toObject()["state"].toString(), QString("missing"));
        QCOMPARE(second["dark"].toObject()["why"].toString(),
                 QString("dark table is for ATP00001: measure a table"));
        QVERIFY(!second["clock"].toObject().contains("steps")); // the first run's
        QVERIFY(!second.contains("end"));
        const QJsonObject st = Read(status);
        QCOMPARE(st["device"].toObject()["serial_number"].toString(), QString("ZZZ99999"));
        // One record, not three: the counts start from nothing with each run, though the book is
        // the same object throughout.
        QCOMPARE(st["records_written"].toInt(), 1);
        QCOMPARE(st["data_file"].toString(), root.Path("Data/2026_12_15/09_30_00.dat"));
        book.Finish();
        const QJsonObject end = Read(root.Path("Data/2026_12_15/09_30_00.json"))["end"].toObject();
        QCOMPARE(end["records_written"].toInt(), 1);
        QCOMPARE(end["first_record_utc"].toString(), Iso(kNow + 300));
        // The first run's sidecar is left as it ended.
        QCOMPARE(Read(root.Path("Data/2026_12_15/09_23_03.json")), first);
    }

    // A file that cannot be found is described by the plain string "missing" where a table that
    // exists gives an object with its hash and sizes, so a reader must check the type before
    // looking for keys.
    void darkTableMissing()
    {
        QCOMPARE(Run::DescribeDarkTable("/nonexistent/DCTable.txt", 0), QJsonValue("missing"));
    }

    // Whether dark subtraction is applied, as the sidecar and the status say
    // it: no row at all is "missing" (nothing subtracted), whatever the reason.
    void darkState_data()
    {
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("problem");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("why"); // null: none
        // The last column is a null QString, not an empty one. The test leaves "why" out of the
        // expected object when it is null, so an applied table must have no such key.
        QTest::newRow("a whole table") << 28 << QString() << "applied" << QString();
        // With no rows and no reason given, DarkState has to supply a reason of its own, so that
        // "missing" never stands without one.
        QTest::newRow("no rows, nothing said") << 0 << QString() << "missing"
                                               << "the table has no rows";
        QTest::newRow("an empty file") << 0 << "DCTable.txt holds 0 of 28 rows"
                                       << "missing"
                                       << "DCTable.txt holds 0 of 28 rows";
        QTest::newRow("no file") << 0 << "DCTable.txt: No such file or directory"
                                 << "missing"
                                 << "DCTable.txt: No such file or directory";
        QTest::newRow("another spectrometer's table")
            << 0 << "DCTable.txt was made for serial number A1, this spectrometer is B2"
            << "missing"
            << "DCTable.txt was made for serial number A1, this spectrometer is B2";
        // A single row is enough to change the state from "missing" to "partial". With a reason
        // given, the state depends on whether there are any rows; the reason is passed on as it
        // is.
        QTest::newRow("one row") << 1 << "DCTable.txt holds 1 of 28 rows"
                                 << "partial"
                                 << "DCTable.txt holds 1 of 28 rows";
        QTest::newRow("a bad row 6")
            << 5 << "DCTable.txt line 6 (row 6): column 2: 'x' is not an integer"
            << "partial"
            << "DCTable.txt line 6 (row 6): column 2: 'x' is not an integer";
    }
    // Checks the same pair twice: first the function alone, then through a book and the status
    // file. The second part would fail if the book dropped or reworded the reason on the way.
    void darkState()
    {
        QFETCH(int, rows);
        QFETCH(QString, problem);
        QFETCH(QString, state);
        QFETCH(QString, why);
        QJsonObject want{{"state", state}};
        if (!why.isNull())
            want["why"] = why;
        QCOMPARE(Run::DarkState(rows, problem), want);
        // The status file says the same.
        TestSupport::TempRoot root;
        Run::RunBook book(root.Path("Data/status.json"));
        book.DarkTableLoaded(root.Path("Data/DCTable.txt"), rows, problem);
        book.WriteStatus();
        QCOMPARE(Read(root.Path("Data/status.json"))["dark"].toObject(), want);
    }

    // status.json's clock_check_failing: why the latest periodic check failed,
    // null before any failure and again once a check succeeds.
    void clockCheckFailingInTheStatus_data()
    {
        QTest::addColumn<QStringList>("checks"); // "ok", or the why of a failed check
        QTest::addColumn<QJsonValue>("failing");
        // Null stands for two cases that the status does not tell apart here: no check made yet,
        // and the latest check good. A reason appears only while the latest check is a failed one.
        QTest::newRow("no check yet") << QStringList() << QJsonValue();
        QTest::newRow("one good check") << QStringList{"ok"} << QJsonValue();
        QTest::newRow("a failed check") << QStringList{"GPS receiver not available"}
                                        << QJsonValue("GPS receiver not available");
        QTest::newRow("failed, then a good check")
            << QStringList{"GPS receiver not available", "ok"} << QJsonValue();
        QTest::newRow("good, then failed")
            << QStringList{"ok", "no fix (status V)"} << QJsonValue("no fix (status V)");
        QTest::newRow("two failures: the latest")
            << QStringList{"no fix (status V)", "no data for 60 s"}
            << QJsonValue("no data for 60 s");
    }
    void clockCheckFailingInTheStatus()
    {
        QFETCH(QStringList, checks);
        QFETCH(QJsonValue, failing);
        TestSupport::TempRoot root;
        const QString status = root.Path("Data/status.json");
        Run::RunBook book(status);
        book.SetClockCheckInterval(600000);
        for (const QString& check : checks)
        {
            // "ok" is a word of this test, not a reason from the clock code. 12.5 is an arbitrary
            // offset: this test looks at whether the check succeeded, not at its result.
            if (check == "ok")
                book.ClockChecked(12.5);
            else
                book.ClockCheckFailed(check);
            book.WriteStatus();
        }
        // Needed for the row without checks: there the loop body does not run, and without this
        // call there would be no status to read.
        book.WriteStatus();
        const QJsonObject st = Read(status);
        // The key must always be present, so that a reader can tell "no failure" from a status
        // that does not know the field.
        QVERIFY(st.contains("clock_check_failing"));
        QCOMPARE(st["clock_check_failing"], failing);
    }

    // Whatever a run goes through, its status shows the state it is in now:
    // no part kept from before a change, every text as it was given, and the
    // health it carries the one a reader of the file judges from it.
    void statusFollowsEveryChange()
    {
#ifndef FSDAQ_HAVE_RAPIDCHECK
        QSKIP("RapidCheck is not installed for this target");
#else
        // Compares the book with a small model of it. The local variables below remember what the
        // book was told. Each round makes one random event, changes the book and the model alike,
        // writes the status and checks the file against the model. A part of the status that is
        // kept too long after a change shows up in the round where it went stale. RC_ASSERT is
        // used inside because it reports to RapidCheck, which can then look for a shorter failing
        // sequence.
        const bool ok = rc::check("status after random run events", [] {
            TestSupport::TempRoot root;
            const QString status = root.Path("Data/status.json");
            Run::RunBook book(status);
            // What the book was told, kept by the test.
            qint64 written = 0, lost = 0;
            bool failing = false;
            QString serial, part, refused, gpio, checkFailing;
            int pixels = 0;
            bool haveGpio = false, haveDevice = false;
            const QString shipPath = root.Path("Data/ship.json");
            // Null until the first ship event creates ship.json, which is what the status must say
            // while there is no file.
            QJsonValue shipResult;
            // NaN stands for "no check yet" and for a check that gave NaN. Both must be null in
            // the status.
            double offsetMS = std::numeric_limits<double>::quiet_NaN();
            int rows = -1;
            QString problem;
            const int events = *rc::gen::inRange(1, 30);
            for (int i = 0; i < events; ++i)
            {
                // The upper bound of inRange is excluded, so this gives 0 to 14, one value for
                // each case label. A new event needs a new case and a higher bound; without the
                // bound it is never drawn.
                switch (*rc::gen::inRange(0, 15))
                {
                case 0:
                {
                    Run::DeviceFacts d;
                    // A swap to another device of the same part number
                    // changes only the serial number or the pixel count.
                    if (!haveDevice || *rc::gen::element(0, 1))
                        part = AnyText();
                    if (!haveDevice || *rc::gen::element(0, 1))
                        serial = AnyText();
                    d.qstrPartNumber = part;
                    d.qstrSerialNumber = serial;
                    d.iPixels = pixels = *rc::gen::element(2048, 4096);
                    book.DeviceOpened(d);
                    haveDevice = true;
                    break;
                }
                case 1:
                    // From -1 to 29, so below zero, short of a whole table of 28 rows, and above
                    // it.
                    rows = *rc::gen::inRange(-1, 30);
                    problem = *rc::gen::element(0, 1) ? AnyText() : QString();
                    book.DarkTableLoaded(root.Path("DCTable.txt"), rows, problem);
                    break;
                case 2:
                {
                    // No copy is kept for the model here. The clock part is compared further down
                    // with ClockJson of the book's snapshot, as the position and the phase are.
                    Run::ClockFacts f;
                    f.outcome = *rc::gen::element(Run::ClockFacts::Outcome::Set,
                                                  Run::ClockFacts::Outcome::Refused,
                                                  Run::ClockFacts::Outcome::NotSet);
                    f.qstrWhy = AnyText();
                    if (*rc::gen::element(0, 1))
                        f.qdtReceiverUTC = QDateTime::fromMSecsSinceEpoch(
                            kNow + *rc::gen::inRange(-100000, 100000), Qt::UTC);
                    f.llSetToMS = kNow + *rc::gen::inRange(0, 1000);
                    f.dOffsetMS = AnyNumber();
                    book.ClockDecided(f);
                    break;
                }
                case 3:
                    offsetMS = AnyNumber();
                    book.ClockChecked(offsetMS);
                    // A successful check removes the reason of an earlier failure, whatever the
                    // offset was, even NaN.
                    checkFailing = QString();
                    break;
                case 4:
                    checkFailing = AnyText();
                    // An empty reason must appear as null in the status, not as "". The model
                    // marks "no reason" with a null string, which is what the check below asks
                    // for.
                    if (checkFailing.isEmpty())
                        checkFailing = QString();
                    book.ClockCheckFailed(checkFailing);
                    break;
                case 5:
                    book.ClockStepped(
                        *rc::gen::element(250.0, -3000.0, 86400000.0),
                        *rc::gen::element(Run::StepBy::Daemon, Run::StepBy::AnotherProcess));
                    break;
                case 6:
                {
                    Run::PositionFacts p;
                    p.dLatitudeDeg = AnyNumber();
                    p.dLongitudeDeg = AnyNumber();
                    p.dAltitudeM = AnyNumber();
                    p.iSatellites = *rc::gen::inRange(-1, 24); // -1: not sent
                    p.dHdop = AnyNumber();
                    p.llReadMS = kNow + *rc::gen::inRange(0, 3) * 600000;
                    book.PositionRead(p);
                    break;
                }
                case 7:
                case 8:
                {
                    // Two of the three values are true, so about two records in three are written.
                    // The two case labels make records twice as frequent as any other event, which
                    // lets the counts grow between the ends of runs.
                    const bool ok = *rc::gen::element(true, true, false);
                    book.RecordTaken(Frame(*rc::gen::inRange(1, 60000), kNow + i * 100.0,
                                           static_cast<float>(AnyNumber())),
                                     AnyNumber(), ok);
                    ok ? ++written : ++lost;
                    // Only the latest record counts: one good write after a series of lost ones
                    // clears the flag, while the number lost stays.
                    failing = !ok;
                    break;
                }
                case 9:
                    book.DeviceReopening(*rc::gen::element(true, false));
                    break;
                case 10:
                    // An empty text withdraws a refusal, so a null must replace the old reason in
                    // the status.
                    refused = *rc::gen::element(0, 1) ? AnyText() : QString();
                    book.DeviceRefused(refused);
                    break;
                case 11:
                    gpio = AnyText();
                    haveGpio = !gpio.isEmpty();
                    book.GpioFailed(gpio);
                    break;
                case 12:
                    // The event number in the name gives each capture a file of its own. The model
                    // leaves its counters alone here: a new capture without RunEnded must not
                    // reset them.
                    book.CaptureStarted(root.Path(QStringLiteral("Data/d/%1.dat").arg(i)));
                    break;
                case 13:
                    book.RunEnded();
                    // The end of a run clears the counts and the failing flag, and nothing else in
                    // the model. Device, refusal, GPIO error and clock check describe the board,
                    // not the run, and must still be in the next status.
                    written = lost = 0;
                    failing = false;
                    break;
                case 14:
                {
                    // fsdaq-ship replaces its file whole, by a rename.
                    const QString result =
                        *rc::gen::element(QString("ok"), QString("setup"), QString("unreachable"),
                                          QString("failed: rsync exit 12"), AnyText());
                    shipResult = result; // as fsdaq-ship wrote it, even empty
                    const QJsonObject ship{
                        {"last_result", result},
                        {"last_shipped_utc", Iso(kNow - *rc::gen::element(1, 30) * 3600000LL)},
                        {"failing_since_utc", Iso(kNow - 40 * 3600000LL)},
                        {"last_error", AnyText()}};
                    QString why;
                    RC_ASSERT(Run::WriteJsonAtomically(shipPath, ship, &why));
                    break;
                }
                }
                // Every event is followed by a write, even those that also write the status
                // themselves, so the file read next cannot be older than the event.
                book.WriteStatus();
                const QJsonObject st = Read(status);
                RC_ASSERT(!st.isEmpty());
                const Run::RunState s = book.Snapshot();
                RC_ASSERT(st["records_written"].toDouble() == static_cast<double>(written));
                RC_ASSERT(st["records_lost"].toDouble() == static_cast<double>(lost));
                RC_ASSERT(st["writes_failing"].toBool() == failing);
                RC_ASSERT(st["device"].isObject() == haveDevice);
                if (haveDevice)
                {
                    const QJsonObject device = st["device"].toObject();
                    RC_ASSERT(device["part_number"].toString() == part);
                    RC_ASSERT(device["serial_number"].toString() == serial);
                    RC_ASSERT(device["pixels"].toInt() == pixels);
                }
                RC_ASSERT(st["device_refused"] ==
                          (refused.isEmpty() ? QJsonValue() : QJsonValue(refused)));
                RC_ASSERT(st["gpio"] == (haveGpio ? QJsonValue(gpio) : QJsonValue()));
                RC_ASSERT(st["clock_check_failing"] ==
                          (checkFailing.isNull() ? QJsonValue() : QJsonValue(checkFailing)));
                // The comparison is exact, with no tolerance. It holds only if the file keeps
                // enough digits to give back the same double, for example for 0.1 / 1000. The
                // model divides by 1000 just as the status must, so both round alike.
                RC_ASSERT(
                    st["clock_offset_s"] ==
                    (std::isfinite(offsetMS / 1000) ? QJsonValue(offsetMS / 1000) : QJsonValue()));
                // -1 is the value before any table was reported and can also be drawn as a
                // reported one, so in neither case is the dark state compared.
                if (rows > -1)
                    RC_ASSERT(st["dark"].toObject() == Run::DarkState(rows, problem));
                // The clock, the position and the phase are rendered afresh from the snapshot and
                // compared with the file. This shows that the file agrees with what the book holds
                // at this moment; fixed values are checked by the other tests.
                RC_ASSERT(st["clock"].toObject() == Run::ClockJson(s));
                RC_ASSERT(st["position"] == Run::PositionJson(s));
                RC_ASSERT(st["state"].toString() == Run::PhaseName(s.phase));
                // The time comes from the file, so the verdict is worked out for the same instant
                // as the stored one, as in the first test.
                const qint64 at =
                    QDateTime::fromString(st["written_utc"].toString(), Qt::ISODateWithMs)
                        .toMSecsSinceEpoch();
                const Run::Health judged = Run::JudgeStatus(st, at);
                const QJsonObject health = st["health"].toObject();
                RC_ASSERT(health["healthy"].toBool() == judged.Healthy());
                RC_ASSERT(health["warnings"].toVariant().toStringList() == judged.warnings);
                RC_ASSERT(health["notes"].toVariant().toStringList() == judged.notes);
                // A null string means the archive is not reported as out of reach, and it must be
                // null in the file as well, not an empty text.
                RC_ASSERT(health["unreachable"] == (judged.qstrUnreachable.isNull()
                                                        ? QJsonValue()
                                                        : QJsonValue(judged.qstrUnreachable)));
                RC_ASSERT(st["ship_result"] == shipResult);
                // fsdaq-status judges the file with ship.json's own facts:
                // the same verdict.
                Run::StatusView view = Run::ViewOfStatus(st);
                if (QFile::exists(shipPath))
                    Run::TakeShipFacts(&view, Run::ShipFactsOf(Run::ReadShipJson(shipPath)));
                const Run::Health onBoard = Run::JudgeStatus(view, at);
                RC_ASSERT(onBoard.warnings == judged.warnings);
                RC_ASSERT(onBoard.notes == judged.notes);
            }
        });
        // QVERIFY returns from the function it stands in, so it is used here, outside the lambda,
        // on the overall result.
        QVERIFY(ok);
#endif
    }

    // 3600 records in 3600 s are one a second, or 16400 bytes a second. Ten days of that are 10 x
    // 86400 x 16400 = 14,169,600,000 bytes, hence exactly 10.0.
    void daysLeftAtTheRunsRate()
    {
        Run::RunState s;
        s.phase = Run::Phase::Capturing;
        s.llCaptureStartMono = 0;
        s.llWritten = 3600; // one record a second for an hour
        Run::StatusClock now;
        now.llNowMono = 3600 * 1000;
        // The LL makes the product 64 bits wide; it is larger than a 32-bit int can hold.
        now.llFreeBytes = 10LL * 86400 * 16400;
        QCOMPARE(Run::DaysLeft(s, now), 10.0);
        // -1 means that the free space is not known. The answer must then be NaN, not a negative
        // number of days that would read as a full disk.
        now.llFreeBytes = -1;
        QVERIFY(std::isnan(Run::DaysLeft(s, now)));
        s.llWritten = 1;
        now.llFreeBytes = 1;
        QVERIFY(std::isnan(Run::DaysLeft(s, now))); // no rate from one record
    }

    // Each patch replaces or adds keys in Capturing(), and the text must be part of the one
    // warning that results. A row therefore also checks that its change raises no second warning.
    void judgeStatus_data()
    {
        QTest::addColumn<QJsonObject>("patch");
        QTest::addColumn<QString>("warning"); // empty: healthy
        QTest::newRow("healthy") << QJsonObject{} << QString();
        // The base status has MinSI 100 and an integration of 12 ms, and the limit is 2.0 s. In
        // the next row an integration of 5000 ms lifts it to 50 s, ten times the exposure.
        QTest::newRow("no record for 10 x MinSI")
            << QJsonObject{{"last_record_age_s", 2.5}} << "no record for 2.5 s (limit 2.0 s)";
        QTest::newRow("long integration raises the limit")
            << QJsonObject{{"last_record_age_s", 60.0}, {"integration_ms", 5000}}
            << "no record for 60 s (limit 50 s)";
        // The same 10 s without a record would be a warning with the base status, whose limit is 2
        // s.
        QTest::newRow("long integration, in time")
            << QJsonObject{{"last_record_age_s", 10.0}, {"integration_ms", 5000}} << QString();
        // No record yet, but the capture began only 30 s ago, so this is still in order. The next
        // row has the same null age with the base status's start, 3500 s ago, and that is a
        // warning.
        QTest::newRow("auto exposure still running")
            << QJsonObject{{"last_record_age_s", QJsonValue()},
                           {"capture_started_utc", Iso(kNow - 30000)}}
            << QString();
        QTest::newRow("no record ever")
            << QJsonObject{{"last_record_age_s", QJsonValue()}} << "capturing, but no record yet";
        // Half a day is given in hours, 0.5 x 24 = 12.0.
        QTest::newRow("disk under a day")
            << QJsonObject{{"days_left", 0.5}} << "disk full in 12.0 h";
        QTest::newRow("writes failing")
            << QJsonObject{{"writes_failing", true}} << "not reaching the disk";
        QTest::newRow("re-opening") << QJsonObject{{"device_reopening", true}} << "re-opening";
        // Both keys are set, yet one warning is allowed: the refusal, which says what to do, has
        // to take the place of the plain "re-opening".
        QTest::newRow("another spectrometer refused")
            << QJsonObject{{"device_reopening", true},
                           {"device_refused", "spectrometer on /dev/ttyS1 is ZZZ99999 (1024 px), "
                                              "not FS/UID ATP00001: waiting for ATP00001"}}
            << "is ZZZ99999 (1024 px), not FS/UID ATP00001: waiting for ATP00001";
        // The patch changes only the state. The daemon's start is the one in the base status, an
        // hour ago, and so beyond the grace.
        QTest::newRow("GPS never synced")
            << QJsonObject{{"state", "waiting for GPS"}} << "GPS never synced";
        // Two minutes' grace, not twenty: five minutes without a fix is a fault.
        QTest::newRow("GPS never synced 5 min after start")
            << QJsonObject{{"state", "waiting for GPS"}, {"daemon_started_utc", Iso(kNow - 300000)}}
            << "GPS never synced (300 s since start)";
        QTest::newRow("GPS at start-up")
            << QJsonObject{{"state", "waiting for GPS"}, {"daemon_started_utc", Iso(kNow - 20000)}}
            << QString();
        QTest::newRow("spectrometer silent")
            << QJsonObject{{"state", "waiting for spectrometer"}} << "spectrometer not answering";
        // The base status is 2 s old and passes; 60 s is too old. This is how a daemon that hangs
        // or has died without a word is noticed.
        QTest::newRow("stale status")
            << QJsonObject{{"written_utc", Iso(kNow - 60000)}} << "not updated for 60 s";
        QTest::newRow("no time in status")
            << QJsonObject{{"written_utc", "garbage"}} << "status without a valid time";
        // This status is about 100 s old, longer than the one just called stale. Still only the
        // stop may be reported, since a stopped daemon does not update its file.
        QTest::newRow("stopped") << QJsonObject{{"state", "stopped"},
                                                {"written_utc", Iso(kNow - 99999)}}
                                 << "fsdaq has stopped";
        // The offset is system minus GPS, so a negative one means that the board's clock is
        // behind.
        QTest::newRow("clock off GPS")
            << QJsonObject{{"clock_offset_s", -1.5}} << "clock -1.500 s off GPS";
        QTest::newRow("lost records are a note") << QJsonObject{{"records_lost", 3}} << QString();
        // Checks every 10 min; the last one succeeded 35 min ago, then the receiver went.
        QTest::newRow("clock unchecked for three intervals")
            << QJsonObject{{"clock_check_interval_s", 600},
                           {"clock_checked_utc", Iso(kNow - 35 * 60000)},
                           {"clock_check_failing", "GPS receiver not available"}}
            << QString("clock unchecked since %1 UTC: GPS receiver not available")
                   .arg(QDateTime::fromMSecsSinceEpoch(kNow - 35 * 60000, Qt::UTC)
                            .toString("HH:mm"));
        // A failing check is tolerated at first. Three intervals of 600 s are 30 min: 25 min since
        // the last good check is within them, and the 35 min of the row above is not.
        QTest::newRow("clock checked 25 min ago")
            << QJsonObject{{"clock_check_interval_s", 600},
                           {"clock_checked_utc", Iso(kNow - 25 * 60000)},
                           {"clock_check_failing", "GPS receiver not available"}}
            << QString();
        // There is no clock_checked_utc to count from. The base status has been capturing for 3500
        // s, almost six intervals, so the silence itself must be reported.
        QTest::newRow("no check ever succeeded since capture began")
            << QJsonObject{{"clock_check_interval_s", 600}} << "clock unchecked since";
        // An interval of 0 means that no checks are made, so their absence is no fault.
        QTest::newRow("checks switched off")
            << QJsonObject{{"clock_check_interval_s", 0}} << QString();
        QTest::newRow("dark table missing")
            << QJsonObject{{"dark", QJsonObject{{"state", "missing"},
                                                {"why", "DCTable.txt: No such file or directory"}}}}
            << "dark subtraction not applied: DCTable.txt: No such file or directory";
        QTest::newRow("dark table partial")
            << QJsonObject{{"dark", QJsonObject{{"state", "partial"},
                                                {"why", "DCTable.txt holds 5 of 28 rows"}}}}
            << "dark subtraction partial: DCTable.txt holds 5 of 28 rows";
        QTest::newRow("dark table applied")
            << QJsonObject{{"dark", QJsonObject{{"state", "applied"}}}} << QString();
        QTest::newRow("gpio failed") << QJsonObject{{"gpio", "'gpio' not found on PATH"}}
                                     << "GPIO 4 not raised: 'gpio' not found on PATH";
        QTest::newRow("settings refused")
            << QJsonObject{{"state", "settings refused"},
                           {"why", "settings refused: FS/MinSI: 'abc' is not a number"}}
            << "settings refused: FS/MinSI: 'abc' is not a number";
        QTest::newRow("shipped") << QJsonObject{{"ship_result", "ok"}} << QString();
        QTest::newRow("archive refuses the board")
            << QJsonObject{{"ship_result", "setup"},
                           {"ship_failing_since_utc", "2026-12-14T10:00:00Z"},
                           {"ship_error", "rrsync refused"}}
            << "the archive refuses this board's shipping setup since 2026-12-14T10:00:00Z: "
               "rrsync refused";
        QTest::newRow("a transfer failing")
            << QJsonObject{{"ship_result", "failed: rsync exit 23"}} << "shipping failing";
        // 2 h without the archive must leave the status healthy. The note it gives instead is
        // checked in judgeUnreachable.
        QTest::newRow("archive out of reach for 2 h: a note")
            << QJsonObject{{"ship_result", "unreachable"},
                           {"last_shipped_utc", Iso(kNow - 2 * 3600000)}}
            << QString();
        QTest::newRow("archive out of reach for 30 h")
            << QJsonObject{{"ship_result", "unreachable"},
                           {"last_shipped_utc", Iso(kNow - 30 * 3600000LL)}}
            << "archive unreachable";
    }
    // An archive out of reach: a note while a link's usual outage lasts, a
    // warning once nothing has been shipped for a day, whether or not the
    // board ever shipped (then the day counts from the first failure).
    void judgeUnreachable_data()
    {
        // A patch gives either a warning or a note, never both, and the empty column is checked as
        // well: the other list must be empty.
        QTest::addColumn<QJsonObject>("patch");
        QTest::addColumn<QString>("warning"); // empty: none
        QTest::addColumn<QString>("note");    // empty: none
        const QString since = Iso(kNow - 30 * 3600000LL);
        QTest::newRow("3 h since the last ship")
            << QJsonObject{{"ship_result", "unreachable"},
                           {"last_shipped_utc", Iso(kNow - 3 * 3600000LL)}}
            << QString() << "archive unreachable (the next run resumes)";
        QTest::newRow("never shipped, failing for 3 h")
            << QJsonObject{{"ship_result", "unreachable"},
                           {"ship_failing_since_utc", Iso(kNow - 3 * 3600000LL)}}
            << QString() << "(the next run resumes)";
        // Without last_shipped_utc the 30 h are counted from ship_failing_since_utc, and the text
        // names that time. A board that never managed to ship would otherwise have nothing to
        // count from and stay a note for good.
        QTest::newRow("never shipped, failing for 30 h")
            << QJsonObject{{"ship_result", "unreachable"}, {"ship_failing_since_utc", since}}
            << QString("archive unreachable since %1 (nothing shipped for 30 h)").arg(since)
            << QString();
        // 23 h here and 25 h in the next row stand on either side of the day at which the note
        // becomes a warning.
        QTest::newRow("shipped 23 h ago")
            << QJsonObject{{"ship_result", "unreachable"},
                           {"last_shipped_utc", Iso(kNow - 23 * 3600000LL)}}
            << QString() << "archive unreachable";
        QTest::newRow("shipped 25 h ago")
            << QJsonObject{{"ship_result", "unreachable"},
                           {"last_shipped_utc", Iso(kNow - 25 * 3600000LL)}}
            << "nothing shipped for 25 h" << QString();
    }
    // Lays the patch over the healthy status and asks for exactly one message, in the right list.
    // Since the base gives no message at all, whatever appears comes from the ship keys.
    void judgeUnreachable()
    {
        QFETCH(QJsonObject, patch);
        QFETCH(QString, warning);
        QFETCH(QString, note);
        QJsonObject st = Capturing();
        for (auto it = patch.begin(); it != patch.end(); ++it)
            st[it.key()] = it.value();
        const Run::Health h = Run::JudgeStatus(st, kNow);
        if (warning.isEmpty())
            QVERIFY2(h.Healthy(), qPrintable(h.warnings.join("; ")));
        else
            QVERIFY2(h.warnings.size() == 1 && h.warnings[0].contains(warning),
                     qPrintable(h.warnings.join("; ")));
        if (note.isEmpty())
            QVERIFY2(h.notes.isEmpty(), qPrintable(h.notes.join("; ")));
        else
            QVERIFY2(h.notes.size() == 1 && h.notes[0].contains(note),
                     qPrintable(h.notes.join("; ")));
        // The one that says so is named, for the archive that sees later ships.
        QCOMPARE(h.qstrUnreachable, warning.isEmpty() ? h.notes.value(0) : h.warnings.value(0));
    }

    // The status before the first record says its age is unknown (not 0,
    // which a reader would take for "just now"), and a temperature the
    // device did not read (1000.0 in the record) is unknown, not 1000 C.
    void unknownsInTheStatusStayUnknown()
    {
        TestSupport::TempRoot root;
        const QString status = root.Path("Data/status.json");
        Run::RunBook book(status);
        // The settings path is only named here: this test writes no settings file, and the status
        // must still be complete.
        book.SetSettings(root.Path("Setting/DeviceSettings.ini"), 100, 65535);
        book.CaptureStarted(root.Path("Data/2026_12_15/09_23_03.dat"));
        book.WriteStatus();
        QJsonObject st = Read(status);
        QCOMPARE(st["state"].toString(), QString("capturing"));
        QCOMPARE(st["last_record_age_s"], QJsonValue());
        QCOMPARE(st["last_record_utc"], QJsonValue());
        QCOMPARE(st["temperature_c"], QJsonValue());
        book.RecordTaken(Frame(12, kNow + 100, 25.5f), 39000, true);
        book.WriteStatus();
        st = Read(status);
        // The age is counted to the moment of writing and cannot be known in advance, so only its
        // type is checked: a number has taken the place of the null.
        QVERIFY(st["last_record_age_s"].isDouble());
        QCOMPARE(st["temperature_c"].toDouble(), 25.5);
        // The good 25.5 from the record before must not be kept. The record itself is counted as
        // usual; only its temperature is unknown.
        book.RecordTaken(Frame(12, kNow + 200, 1000.0f), 39000, true);
        book.WriteStatus();
        st = Read(status);
        QCOMPARE(st["temperature_c"], QJsonValue());
        QCOMPARE(st["records_written"].toInt(), 2);
    }

    // Runs the rows of judgeStatus_data. For a healthy row it prints the unexpected warnings on
    // failure, and for the others it prints the whole list, so that a surplus warning can be seen
    // beside the expected one.
    void judgeStatus()
    {
        QFETCH(QJsonObject, patch);
        QFETCH(QString, warning);
        QJsonObject st = Capturing();
        for (auto it = patch.begin(); it != patch.end(); ++it)
            st[it.key()] = it.value();
        const Run::Health h = Run::JudgeStatus(st, kNow);
        if (warning.isEmpty())
            QVERIFY2(h.Healthy(), qPrintable(h.warnings.join("; ")));
        else
            QVERIFY2(h.warnings.size() == 1 && h.warnings[0].contains(warning),
                     qPrintable(h.warnings.join("; ")));
    }

    // What fsdaq-ship left in ship.json goes into the status as it stands;
    // a missing, hand-edited or foreign file gives nulls, never a guess.
    void shipStateInTheStatus_data()
    {
        QTest::addColumn<QByteArray>("file"); // empty: no file
        QTest::addColumn<QJsonValue>("shipped");
        QTest::addColumn<QJsonValue>("backlog");
        QTest::addColumn<QJsonValue>("result");
        QTest::newRow("never shipped")
            << QByteArray() << QJsonValue() << QJsonValue() << QJsonValue();
        QTest::newRow("shipped")
            << QByteArray(R"({"last_shipped_utc": "2026-12-15T10:00:00Z", "backlog_bytes": 16400,
                             "last_result": "ok"})")
            << QJsonValue("2026-12-15T10:00:00Z") << QJsonValue(16400) << QJsonValue("ok");
        // 9e9 bytes do not fit in 32 bits, so a backlog held in an int would fail this row.
        QTest::newRow("failed, shipped before")
            << QByteArray(R"({"last_shipped_utc": "2026-12-14T10:00:00Z", "backlog_bytes": 9e9,
                             "last_result": "failed"})")
            << QJsonValue("2026-12-14T10:00:00Z") << QJsonValue(9e9) << QJsonValue("failed");
        QTest::newRow("not JSON") << QByteArray("backlog_bytes=5\n") << QJsonValue() << QJsonValue()
                                  << QJsonValue();
        // Every value is of a kind that cannot be right: a number for a time, a negative size and
        // an array for a result. Each one becomes null by itself instead of being converted.
        QTest::newRow("wrong types")
            << QByteArray(R"({"last_shipped_utc": 5, "backlog_bytes": -3, "last_result": []})")
            << QJsonValue() << QJsonValue() << QJsonValue();
    }
    void shipStateInTheStatus()
    {
        QFETCH(QByteArray, file);
        QFETCH(QJsonValue, shipped);
        QFETCH(QJsonValue, backlog);
        QFETCH(QJsonValue, result);
        QTemporaryDir dir;
        const QString path = dir.filePath("ship.json");
        // The reader is made before the first ship and kept, as the daemon's
        // is: a file that appears, is replaced or goes is read again.
        Run::ShipStateReader reader(path);
        QVERIFY(reader.Current().qstrResult.isNull());
        // Two rounds with one reader: first a known file, then that of the row. A reader that kept
        // its first answer would still say "earlier" after the second round.
        for (const QByteArray& content : {QByteArray(R"({"last_result": "earlier"})"), file})
        {
            // QFile::rename does not replace an existing file, so the old one has to go first. For
            // a row with an empty file this removal is the whole change, and the reader must go
            // back to unknown.
            QFile::remove(path);
            if (content.isEmpty())
                continue;
            // fsdaq-ship replaces the file whole, by a rename.
            TestSupport::WriteFile(path + ".tmp", content);
            QVERIFY(QFile::rename(path + ".tmp", path));
            // Only the first round is checked here; the row's own values are checked after the
            // loop.
            if (content != file)
                QCOMPARE(reader.Current().qstrResult, QString("earlier"));
        }
        const Run::ShipFacts& ship = reader.Current();
        const auto text = [](const QString& s) {
            return s.isNull() ? QJsonValue() : QJsonValue(s);
        };
        QCOMPARE(text(ship.qstrLastShippedUtc), shipped);
        // NaN is the reader's mark for an unknown backlog, as a null string is for the two texts.
        // Both are turned into JSON nulls to match the table.
        QCOMPARE(std::isnan(ship.dBacklogBytes) ? QJsonValue() : QJsonValue(ship.dBacklogBytes),
                 backlog);
        QCOMPARE(text(ship.qstrResult), result);
    }

    // fsdaq-ship replacing its file twice within a moment, at the same size:
    // the freed inode comes back with the same size and change time, and
    // still the second is what the status says.
    void shipStateReplacedTwiceAtOnce()
    {
        TestSupport::TempRoot root;
        const QString path = root.Path("Data/ship.json");
        Run::ShipStateReader reader(path);
        for (int i = 0; i < 20; ++i)
        {
            // "AA" and "BB" have the same length, so the file's size never changes while its
            // content does each time. A reader that decides by size and time alone whether to read
            // again would return the text of the round before.
            const QString result = QStringLiteral("failed: exit %1").arg(i % 2 ? "AA" : "BB");
            QString why;
            QVERIFY(Run::WriteJsonAtomically(path, QJsonObject{{"last_result", result}}, &why,
                                             Platform::Durability::Unsynced));
            QCOMPARE(reader.Current().qstrResult, result);
        }
    }

    // A FIFO left at a file's name (by mistake, or by a prank) is not waited
    // for: ship.json and the status read as absent, at once.
    void fifoAtAFilesNameIsNotWaitedFor()
    {
        TestSupport::TempRoot root;
        const QString ship = root.Path("Data/ship.json");
        const QString status = root.Path("Data/status.json");
        // Opening a FIFO for reading normally blocks until someone opens it for writing. Nobody
        // does here, so a reader that simply opened these paths would hang the test instead of
        // failing it.
        for (const QString& path : {ship, status})
            QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0644), 0);
        Run::ShipStateReader reader(ship);
        QVERIFY(reader.Current().qstrResult.isNull());
        QString why;
        QVERIFY(Run::ReadJsonObject(status, &why).isEmpty());
        QCOMPARE(why, QString("not a regular file"));
    }

    // The times in the status and the sidecar: the millisecond each falls in,
    // as Qt writes an ISO date, from the epoch to the last day of year 9999
    // and outside it.
    void isoTimesAsQtWritesThem()
    {
        // The seed is fixed, so the same 2000 times are drawn in every run and a failure can be
        // repeated.
        std::mt19937_64 rng(3);
        // Chosen for the edges. 1798761599999.5 must stay in 2026 and not be rounded into the next
        // year. The two near 253402300800000 are the last millisecond of year 9999 and the first
        // after it. The negative ones lie before 1970.
        std::vector<double> times{0,
                                  0.999,
                                  1,
                                  951782400000.0 /* 2000-02-29 */,
                                  1798761599999.5 /* 2026-12-31 23:59:59.999 */,
                                  253402300799999.0,
                                  253402300800000.0,
                                  -1,
                                  -86400000.5};
        for (int i = 0; i < 2000; ++i)
            times.push_back(static_cast<double>(rng() % 253402300800000ULL) +
                            static_cast<double>(rng() % 1000) / 1000.0);
        for (double ms : times)
        {
            // floor and not a plain cast, which would cut towards zero: -86400000.5 belongs to
            // millisecond -86400001, while a cast gives -86400000. The expected text is worked out
            // from the stored double, so any rounding in the sums above affects both sides alike.
            const QString expected =
                QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(ms)), Qt::UTC)
                    .toString(Qt::ISODateWithMs);
            QCOMPARE(Run::IsoUtc(ms).toString(), expected);
        }
        // A time that is not a number becomes null, as other unknown values in these files do.
        QVERIFY(Run::IsoUtc(std::nan("")).isNull());
    }

    // Steps of the wall clock between records, whoever made them, against
    // the slewing and read jitter that are not steps.
    void clockStepsAreSeen_data()
    {
        QTest::addColumn<QList<double>>("offsets"); // wall minus monotonic, ms, per record
        QTest::addColumn<double>("everyMS");        // monotonic time between records
        QTest::addColumn<QList<double>>("steps");   // the steps that must be reported
        // What is fed is wall time minus monotonic time. While both clocks run evenly it stays the
        // same; its size, here 5e11, carries no meaning, and only its changes do.
        QTest::newRow("steady") << QList<double>{5e11, 5e11, 5e11} << 100.0 << QList<double>{};
        QTest::newRow("stepped back 3 s")
            << QList<double>{5e11, 5e11, 5e11 - 3000, 5e11 - 3000} << 100.0 << QList<double>{-3000};
        // Each step is measured from the offset just before it, so the return is a step of -200
        // and not silence because the clock is back where it began.
        QTest::newRow("stepped forward 200 ms, then back")
            << QList<double>{5e11, 5e11 + 200, 5e11} << 1000.0 << QList<double>{200, -200};
        // 0.5 ms/s over the 3600 s between records is 1800 ms, just what is fed. The allowance
        // must grow with the time between records, or a long pause would look like a step.
        QTest::newRow("slewed 0.5 ms/s, records an hour apart")
            << QList<double>{5e11, 5e11 + 1800, 5e11 + 3600} << 3600e3 << QList<double>{};
        QTest::newRow("read jitter of 20 ms")
            << QList<double>{5e11, 5e11 + 20, 5e11 - 20} << 50.0 << QList<double>{};
        // Under the threshold, but records 10 ms apart: the second is stamped
        // before the first, and a reader of the file must be told why.
        QTest::newRow("stepped back 90 ms between records 10 ms apart")
            << QList<double>{5e11, 5e11, 5e11 - 90, 5e11 - 90} << 10.0 << QList<double>{-90};
        // The offset falls by 80 ms, but the records are 100 ms apart, so their stamps still rise
        // by 20 ms. With the 90 ms in 10 ms of the row above, the next stamp lies 80 ms before the
        // last.
        QTest::newRow("a reading preempted 80 ms between the two clocks")
            << QList<double>{5e11, 5e11 - 80, 5e11} << 100.0 << QList<double>{};
        QTest::newRow("stepped back 120 ms")
            << QList<double>{5e11, 5e11, 5e11 - 120} << 100.0 << QList<double>{-120};
        // Slewing moves it by 5 ms at most in 10 s: 300 ms is a step.
        QTest::newRow("stepped forward 300 ms between records 10 s apart")
            << QList<double>{5e11, 5e11 + 300} << 10000.0 << QList<double>{300};
    }
    void clockStepsAreSeen()
    {
        QFETCH(QList<double>, offsets);
        QFETCH(double, everyMS);
        QFETCH(QList<double>, steps);
        Run::ClockStepWatch watch;
        QList<double> seen;
        for (int i = 0; i < offsets.size(); ++i)
        {
            double step = 0;
            // Feed returns true when it sees a step and only then is the value in step used. The
            // monotonic time starts at an arbitrary 1e6 ms and grows by everyMS with each record.
            if (watch.Feed(offsets[i], 1e6 + i * everyMS, &step))
                seen << step;
        }
        // The counts are compared first: a mismatch ends the test here, before the loop below uses
        // an index that one of the lists does not have.
        QCOMPARE(seen.size(), steps.size());
        for (int i = 0; i < steps.size(); ++i)
            QVERIFY(qAbs(seen[i] - steps[i]) < 1e-3);
    }

    // A step the daemon made and reported is seen again at the next record:
    // the sidecar names it once, as the daemon's, whichever came first;
    // another step at the same place is its own, by another process.
    void ownStepIsNotedOnce_data()
    {
        // The cases differ in who speaks first and in how many records lie between the two
        // reports. The book has to join both reports into one step in each of them.
        QTest::addColumn<bool>(
            "recordFirst"); // the engine saw the step before the GPS side said it
        // Records taken before the step that still waited for the data file
        // when it was said: the step's place is the record that saw it.
        QTest::addColumn<int>("waited");
        QTest::newRow("said, then seen") << false << 0;
        QTest::newRow("seen, then said") << true << 0;
        QTest::newRow("said while 3 records waited, then seen") << false << 3;
    }
    void ownStepIsNotedOnce()
    {
        QFETCH(bool, recordFirst);
        QFETCH(int, waited);
        TestSupport::TempRoot root;
        QVERIFY(QDir().mkpath(root.Path("Data/2026_12_16")));
        Run::RunBook book(root.Path("Data/status.json"));
        Run::ClockFacts clock;
        clock.llSetToMS = kNow;
        book.ClockDecided(clock);
        book.CaptureStarted(root.Path("Data/2026_12_16/06_00_00.dat"));
        book.RecordTaken(Frame(12, kNow, 25.5f), 39000, true);
        // When the engine sees the step first, nothing yet tells it that the daemon made it, so it
        // reports another process. The daemon's own report must then correct the author.
        const Run::StepBy seenAs = recordFirst ? Run::StepBy::AnotherProcess : Run::StepBy::Daemon;
        if (recordFirst)
            book.ClockSteppedAtRecord(-5002, seenAs);  // the engine sees it first
        book.ClockStepped(-5000, Run::StepBy::Daemon); // the GPS check stepped it
        // These records were taken before the step but are counted after it was said. The step is
        // first placed before record 1 and must move to record 4 when three have waited.
        for (int i = 0; i < waited; ++i)
            book.RecordTaken(Frame(12, kNow + 100 * (i + 1), 25.5f), 39000, true);
        if (!recordFirst)
            book.ClockSteppedAtRecord(-5002, seenAs); // the engine sees it before the next record
        // Nothing the daemon said matches +700 ms, so this must stay a second step and keep its
        // author, even though it has the same place as the first.
        book.ClockSteppedAtRecord(+700,
                                  Run::StepBy::AnotherProcess); // and something else stepped it too
        book.RecordTaken(Frame(12, kNow - 4900, 25.5f), 39000, true);
        const QJsonArray steps =
            Read(root.Path("Data/2026_12_16/06_00_00.json"))["clock"].toObject()["steps"].toArray();
        QCOMPARE(steps.size(), 2);
        // The size reported first is the one kept: -5.002 s when the engine measured it, -5.0 s
        // when the daemon said it. The author is fsdaq in both cases.
        QCOMPARE(steps[0].toObject()["by_s"].toDouble(), recordFirst ? -5.002 : -5.0);
        QCOMPARE(steps[0].toObject()["by"].toString(), QString("fsdaq"));
        QCOMPARE(steps[0].toObject()["before_record"].toInt(), 1 + waited);
        QCOMPARE(steps[1].toObject()["by_s"].toDouble(), 0.7);
        QCOMPARE(steps[1].toObject()["before_record"].toInt(), 1 + waited);
        QCOMPARE(steps[1].toObject()["by"].toString(), QString("another process"));
    }

    void tickerKeepsTheStatusFresh()
    {
        TestSupport::TempRoot root;
        const QString status = root.Path("Data/status.json");
        Run::RunBook book(status);
        // The ticker writes through the book from its own thread every 50 ms. It is declared after
        // the book and so destroyed before it; the other order would leave the thread with a book
        // that is gone.
        Run::StatusTicker ticker(book, 50);
        ticker.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(status), 2000);
        const QString first = Read(status)["written_utc"].toString();
        // The time in the file has milliseconds, so two writes 50 ms apart differ. The 2 s are a
        // limit for a slow machine, not a wait: the macro returns as soon as the condition holds.
        QTRY_VERIFY_WITH_TIMEOUT(Read(status)["written_utc"].toString() != first, 2000);
        QElapsedTimer t;
        t.start();
        // Stop must do more than ask: the thread has to be finished when it returns, as the check
        // without any wait below demands, and it may not take long even if called in the middle of
        // a pause.
        ticker.Stop();
        QVERIFY(t.elapsed() < 500);
        QVERIFY(ticker.isFinished());
    }

    // A person clearing the data folder: the next status makes it again.
    void statusFolderRemovedIsMadeAgain()
    {
        TestSupport::TempRoot root;
        const QString status = root.Path("Data/status.json");
        Run::RunBook book(status);
        book.WriteStatus();
        QVERIFY(QFile::exists(status));
        // The book has already written once here, so it cannot rely on having made the folder
        // earlier. It has to look again on each write.
        QVERIFY(QDir(root.Path("Data")).removeRecursively());
        book.WriteStatus();
        // Nothing has been reported to this book, so this is also the phase a new one starts in.
        QCOMPARE(Read(status)["state"].toString(), QString("waiting for spectrometer"));
    }

    void unwritableStatusIsSaidOnce()
    {
        TestSupport::TempRoot root;
        // A plain file used as a directory makes every write fail, even for root, whom missing
        // permissions would not stop.
        QFile blocker(root.Path("Data/blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where a directory should be
        blocker.close();
        TestSupport::LogCapture log;
        Run::RunBook book(root.Path("Data/blocker/status.json"));
        book.WriteStatus();
        book.WriteStatus();
        // Two failed writes, one message. The status is written again and again while the daemon
        // runs, so a message for each failure would fill the log.
        QCOMPARE(log.Count("not written"), 1);
    }
};

// Makes a main with a QCoreApplication, so the tests run without a display. The .moc include after
// it is needed because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestRunRecord)
#include "test_run_record.moc"
