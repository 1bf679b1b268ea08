// The field kit against a run the real daemon made: the live status and
// fsdaq-status, the sidecar, fsdaq-dump, the Python reader and fsdaq-plot.
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>

#include "Calibration/MakeDarkCurrentTable.h"
#include "FS/KELO_Types.h"
#include "Run/AtomicJson.h"
#include "TestSupport.h"

using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
// Outcome of one finished program. `code` is its exit code, or -1 when it ended by a crash or a
// signal; `out` is all its standard output followed by all its standard error, so the two are not
// in the order they were written.
struct Result
{
    int code = -1;
    QString out;
};

// Runs one of our programs (through the test's emulator in a cross build) or,
// with `bOurs` false, a program of the system.
Result Exec(const QString& program, const QStringList& args, const QString& root = QString(),
            bool bOurs = true)
{
    QProcess p;
    // The child gets a copy of this process's environment, so FSDAQ_ROOT is set for that one
    // program and the test's own environment stays as it was. With an empty `root` an inherited
    // value is passed on unchanged.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    if (!root.isEmpty())
        env.insert("FSDAQ_ROOT", root);
    p.setProcessEnvironment(env);
    if (bOurs)
        TestSupport::StartProgram(p, program, args);
    else
    {
        env.remove("LD_PRELOAD"); // an emulated test's preload is not for the host's programs
        // QProcess holds its own copy of the environment, so the removal above takes effect only
        // once the environment is set again.
        p.setProcessEnvironment(env);
        p.start(program, args);
    }
    if (!p.waitForFinished(120000))
        p.kill();
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError())};
}

// Reads the file anew at each call, which lets a polling loop follow a file the daemon keeps
// rewriting. A key that is absent reads as 0 or an empty string, so a comparison fails instead of
// throwing.
QJsonObject Json(const QString& path)
{
    return Run::ReadJsonObject(path, nullptr);
}

// Writes the records as they lie in memory, 16400 bytes each, then `tail`. This holds only while a
// DataFrame is exactly 16400 bytes: 20 records give 328000 bytes, and a tail of 100 makes 328100,
// a file whose last record is torn.
void WriteRecords(const QString& path, const std::vector<DataFrame>& recs,
                  const QByteArray& tail = {})
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(reinterpret_cast<const char*>(recs.data()), static_cast<qint64>(recs.size() * 16400));
    f.write(tail);
}

// Asks the system's Python itself by importing both modules; an exit code other than 0 makes the
// Python tests skip rather than fail.
bool HavePythonTools()
{
    return Exec("/usr/bin/python3", {"-c", "import numpy, matplotlib"}, {}, false).code == 0;
}
} // namespace

// QtTest calls the slots in the order they are declared, after initTestCase has made one run whose
// files the others share. The order matters: pythonReaderAndPlot leaves 77 stray bytes at the end
// of the data file, so the slots after it read a torn file, while those before it need the file
// just as the daemon left it.
class TestFieldKit : public QObject
{
    Q_OBJECT
    std::unique_ptr<TestSupport::TempRoot> m_root;
    // The run's data file, set at the very end of initTestCase, once the daemon has exited and
    // exactly one such file was found.
    QString m_dat;
    // The run's description beside the data file: the same path with .json in place of .dat.
    QString m_sidecar;

private slots:
    // One run of the real daemon against the simulators, stopped in order.
    void initTestCase()
    {
        m_root = std::make_unique<TestSupport::TempRoot>();
        // A whole dark table of the device's 2048 pixels: dark subtraction applied.
        QFile dark(m_root->Path("Data/DCTable.txt"));
        QVERIFY(dark.open(QIODevice::WriteOnly));
        for (int row = 0; row < MakeDCT::kRows; ++row)
            dark.write(QByteArray::number(MakeDCT::RowTime(row)) +
                       QByteArray(",100").repeated(2048) + "\n");
        // Closed here so that the buffered rows are on disk before the daemon starts and can read
        // them.
        dark.close();
        // The simulators and the daemon are local to this method, so the later slots work only
        // with the files left behind. The daemon is declared after the simulators and is therefore
        // destroyed before them, also when a failed check returns early.
        TestSupport::SimProcess atp, gps;
        QVERIFY(atp.Start(FSDAQ_ATP_SIM, {"--link", m_root->Path("atp"), "--seed", "5"},
                          m_root->Path("atp")));
        QVERIFY(gps.Start(FSDAQ_GPS_SIM, {"--link", m_root->Path("gps"), "--rate", "4"},
                          m_root->Path("gps")));
        // The ports are the links the two simulators were told to make. ATP00001 and MinSI=100
        // turn up again in sidecarDescribesTheRun, which expects them in the sidecar, so a change
        // here must be made there too.
        m_root->WriteSettings(
            QString("[FS]\nModel=WEMBA\nPort=%1\nUID=ATP00001\nAEMax=0.8\n"
                    "AEMin=0.5\nDepth=65535\nMinSI=100\n[GPS]\nPort=%2\nBaud=9600\n")
                .arg(m_root->Path("atp"), m_root->Path("gps")));
        TestSupport::ChildProcess daemon;
        daemon.setWorkingDirectory(m_root->Path());
        daemon.setProcessChannelMode(QProcess::MergedChannels);
        TestSupport::StartProgram(daemon, FSDAQ_BIN, {});
        QVERIFY(daemon.waitForStarted(5000));
        const QString status = m_root->Path("Data/status.json");
        // Twenty records are the floor that the later tests stand on: checkFindsFaults changes
        // records by index up to 7, names a clock step at record 9 and removes the first five. A
        // lower number here could put those indices past the end.
        QTRY_VERIFY_WITH_TIMEOUT(Json(status)["records_written"].toInt() >= 20, 60000);

        // Healthy while capturing: the monitoring check says so.
        const Result healthy = Exec(FSDAQ_STATUS, {}, m_root->Path());
        QVERIFY2(healthy.code == 0, qPrintable(healthy.out));
        QVERIFY2(healthy.out.contains("capturing") && healthy.out.contains("OK"),
                 qPrintable(healthy.out));

        // On Unix this sends SIGTERM. A process that did not handle it would be ended by the
        // signal and reported as a crash, so the normal exit with code 0 below shows that the
        // daemon shut itself down in order.
        daemon.terminate();
        QVERIFY(daemon.waitForFinished(5000));
        QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
        QCOMPARE(daemon.exitCode(), 0);
        const QFileInfoList days =
            QDir(m_root->Path("Data")).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
        // Exactly one day folder, and below exactly one data file, so that `days[0]` and `dats[0]`
        // exist and are without doubt this run's.
        QCOMPARE(days.size(), 1);
        const QFileInfoList dats = QDir(days[0].filePath()).entryInfoList({"*.dat"}, QDir::Files);
        QCOMPARE(dats.size(), 1);
        m_dat = dats[0].filePath();
        m_sidecar = m_dat.chopped(4) + ".json";
    }

    // Covers the two exit codes a healthy run does not give: 1 for a daemon that has stopped, with
    // or without --line, and 2 for a status file that is not there.
    void statusAfterTheStop()
    {
        QCOMPARE(Json(m_root->Path("Data/status.json"))["state"].toString(), QString("stopped"));
        const Result stopped = Exec(FSDAQ_STATUS, {}, m_root->Path());
        QCOMPARE(stopped.code, 1);
        QVERIFY2(stopped.out.contains("WARNING   fsdaq has stopped"), qPrintable(stopped.out));
        QCOMPARE(Exec(FSDAQ_STATUS, {"--file", m_root->Path("nothing.json")}).code, 2);
        QCOMPARE(Exec(FSDAQ_STATUS, {"--line"}, m_root->Path()).code, 1);
    }

    void sidecarDescribesTheRun()
    {
        const QJsonObject sc = Json(m_sidecar);
        const auto recs = TestSupport::ReadRecords(m_dat);
        const QJsonObject end = sc["end"].toObject();
        // The count the daemon wrote at its end is held against the records really in the file, so
        // a record written but not counted, or counted but not written, fails here.
        QCOMPARE(end["records_written"].toInt(), static_cast<int>(recs.size()));
        QCOMPARE(end["records_lost"].toInt(), 0);
        // `dTimes` is milliseconds since 1970 held as a double; the cast drops any fraction. A
        // stamp of 1000.7 becomes 1000 and reads 1970-01-01T00:00:01.000Z.
        QCOMPARE(end["last_record_utc"].toString(),
                 QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(recs.back().dTimes), Qt::UTC)
                     .toString(Qt::ISODateWithMs));
        // The setting is compared as text because the sidecar keeps it as a string; toString() on
        // a JSON number would give an empty string.
        QCOMPARE(sc["settings"].toObject()["FS"].toObject()["MinSI"].toString(), QString("100"));
        const QJsonObject dev = sc["device"].toObject();
        QCOMPARE(dev["serial_number"].toString(), QString("ATP00001"));
        QCOMPARE(dev["pixels"].toInt(), 2048);
        // The wavelength file says the same, to its two decimals.
        QFile wl(m_root->Path("Data/WavelengthInfo.txt"));
        QVERIFY(wl.open(QIODevice::ReadOnly));
        // Takes what stands between the first opening brace and the next closing one. From
        // `x{400.12, 400.34}` the first section leaves `400.12, 400.34}`, the second cuts the
        // brace, and the split gives `400.12` and ` 400.34`; that leading blank is why the last
        // entry is trimmed before it is compared.
        const QStringList listed =
            QString(wl.readAll()).section('{', 1).section('}', 0, 0).split(',');
        const QJsonArray wavelengths = dev["wavelengths_nm"].toArray();
        QCOMPARE(wavelengths.size(), listed.size());
        QCOMPARE(QString::number(wavelengths.last().toDouble(), 'f', 2), listed.last().trimmed());
        const QJsonObject clock = sc["clock"].toObject();
        QCOMPARE(clock["outcome"].toString(), QString("not set"));
        QCOMPARE(clock["why"].toString(), QString("FSDAQ_SET_CLOCK=0"));
        // An empty or missing text parses to an invalid date, so this also requires that a
        // receiver time was recorded, although the clock was not set.
        QVERIFY(
            QDateTime::fromString(clock["receiver_utc"].toString(), Qt::ISODateWithMs).isValid());
        QCOMPARE(sc["dark_table"].toObject()["rows"].toInt(), MakeDCT::kRows);
        QCOMPARE(sc["dark_table"].toObject()["pixels_per_row"].toInt(), 2048);
        QCOMPARE(sc["dark"].toObject()["state"].toString(), QString("applied"));
    }

    void dumpSummaryAndCsv()
    {
        const int n = static_cast<int>(TestSupport::ReadRecords(m_dat).size());
        const Result summary = Exec(FSDAQ_DUMP, {m_dat});
        QCOMPARE(summary.code, 0);
        QVERIFY2(summary.out.contains(QString("records      %1 of 16400 bytes").arg(n)),
                 qPrintable(summary.out));
        QVERIFY2(summary.out.contains("described    by the run's sidecar"),
                 qPrintable(summary.out));
        // The pattern accepts a median from 0.100 to 0.199 s, which leaves room for a slow
        // machine.
        QVERIFY2(summary.out.contains(QRegularExpression("cadence      median 0\\.1\\d\\d s")),
                 qPrintable(summary.out));
        const Result check = Exec(FSDAQ_DUMP, {m_dat, "--check"});
        QVERIFY2(check.code == 0 && check.out.contains(QString("sound: %1 whole records").arg(n)),
                 qPrintable(check.out));
        // The empty piece after the last newline is dropped, so n records give n + 1 rows with the
        // header. Exec appends standard error to the output, so a message printed there would also
        // upset this count.
        const QStringList rows =
            Exec(FSDAQ_DUMP, {m_dat, "--csv"}).out.split('\n', Qt::SkipEmptyParts);
        QCOMPARE(rows.size(), n + 1);
        const QStringList header = rows[0].split(',');
        // Three leading columns and one for each pixel make 2051. Column 3 is therefore the first
        // pixel, and its heading is that pixel's wavelength to two decimals.
        QCOMPARE(header.size(), 3 + 2048);
        QCOMPARE(header[3],
                 QString::number(
                     Json(m_sidecar)["device"].toObject()["wavelengths_nm"].toArray()[0].toDouble(),
                     'f', 2));
        QCOMPARE(rows[1].split(',').size(), 3 + 2048);
    }

    // `fault` is the key by which checkFindsFaults picks the damage, `code` the exit code of
    // fsdaq-dump --check, and `says` a piece of text its output must hold. Record numbers in the
    // texts count from 0. A key that checkFindsFaults does not know leaves the copy undamaged, so
    // a new row needs its branch there.
    void checkFindsFaults_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("says");
        QTest::newRow("torn tail is skipped") << "torn" << 0 << "torn last record (100 bytes)";
        // Records 1 and 2 exchange their stamps: 0, 100, 200, 300 becomes 0, 200, 100, 300. Record
        // 1 still follows record 0, so the first one to go back is record 2.
        QTest::newRow("time going back")
            << "swap" << 1 << "earlier than the record before (first: record 2)";
        QTest::newRow("equal millisecond stamps are fine") << "equal" << 0 << "sound:";
        QTest::newRow("integration beyond the device")
            << "integration" << 1 << "outside the device's 1..10000 ms";
        QTest::newRow("time not a number") << "nan" << 1 << "without a valid time";
        QTest::newRow("time in the future")
            << "future" << 1 << "or in the future (first: record 5)";
        QTest::newRow("time before the software was built")
            << "past" << 1 << "or in the future (first: record 5)";
        QTest::newRow("temperature neither read nor plausible")
            << "hot" << 1
            << "temperature neither plausible (-80..100 C) nor 'not read' (1000.0) (first: record "
               "6)";
        QTest::newRow("temperature not read is fine") << "unread" << 0 << "sound:";
        QTest::newRow("values past the device's pixels")
            << "pastpixels" << 1 << "values past the device's 2048 pixels (first: record 7)";
        // Without a sidecar the device's own limits are not known, so the check falls back to the
        // wide range of 1 to 3600000 ms. The two rows below step over it at either end, with 0 and
        // with 7200000 ms.
        QTest::newRow("no sidecar")
            << "bare" << 0 << "integration times checked against 1 ms .. 1 h only";
        QTest::newRow("no sidecar, an integration time of 0 ms")
            << "bare0ms" << 1
            << "FAULT: 1 records with an integration time outside 1..3600000 ms (first: record 3)";
        QTest::newRow("no sidecar, an integration time over an hour")
            << "bare2h" << 1
            << "FAULT: 1 records with an integration time outside 1..3600000 ms (first: record 3)";
        // The file gets 20000 bytes of a program, which is one whole record of 16400 bytes and
        // 3600 left over. The size alone would pass as a record with a torn tail; what the bytes
        // hold must give it away.
        QTest::newRow("a chunk of a program is no record")
            << "program" << 1 << "UNSOUND: 1 whole records";
        // The sidecar is all that says whose spectra the records are.
        QTest::newRow("the sidecar of another data file")
            << "otherfile" << 1 << "FAULT: the sidecar describes ";
        // The record put in front is a copy of the first with a stamp 1000 ms earlier. The times
        // still ascend, so only the comparison with the sidecar can find it.
        QTest::newRow("records before the sidecar's first")
            << "before" << 1 << "FAULT: the sidecar's run began with a record of ";
        // The run's first file (or its day folder) was removed mid-run: the
        // run went on in a new file at its name, and the sidecar counts both.
        QTest::newRow("the run's later part, its first file removed")
            << "laterpart" << 0 << "note: this file holds the run's last ";
        // The first five records and the last one are gone, so neither end of the file agrees with
        // the sidecar. The row above loses only the first five and still ends as the run did.
        QTest::newRow("a later part that does not end with the run's last record")
            << "laterforeign" << 1 << "and it is not the run's later part";
        QTest::newRow("a dark table of another spectrometer applied")
            << "darkother" << 1
            << "FAULT: the records were corrected with a dark table made for ZZZ99999 (2048 px), "
               "not for the run's ATP00001 (2048 px)";
        QTest::newRow("a sidecar whose device has fewer pixels than its records")
            << "fewer" << 1 << "values past the device's 1024 pixels (first: record 0)";
        // Records of a 1024-pixel device under the sidecar of a 2048-pixel one
        // (zero past 1024, as the writer stores a smaller device's frame).
        QTest::newRow("a sidecar whose device has more pixels than its records")
            << "more" << 1
            << "records with their top 32 or more of the device's 2048 pixels exactly 0: a "
               "smaller device's (first: record 0, zero from pixel 1024)";
        // Pixels 2000 to 2047 of record 5 are set to 0. Those 48 zeros at the top are past the
        // limit of 32, and the report names 2000 as the place where they start.
        QTest::newRow("one record of a smaller device among them")
            << "onesmaller" << 1
            << "FAULT: 1 records with their top 32 or more of the device's 2048 pixels exactly 0: "
               "a smaller device's (first: record 5, zero from pixel 2000)";
        // A dark end of the detector is noise around 0, not zeros: still sound.
        QTest::newRow("records dark in their upper half") << "darkhalf" << 0 << "sound:";
        // Another process stepped the clock back 3 s before record 4.
        QTest::newRow("a step back the sidecar names")
            << "stepnamed" << 0
            << "note: 1 records earlier than the record before at a clock step the sidecar names "
               "(first: record 4)";
        // The records are the same as in the row above: each stamp from record 4 on is 3000 ms
        // lower. With stamps 300, 400, 500 for records 3 to 5 the result is 300, -2600, -2500, so
        // only record 4 is earlier than the one before it. Here the sidecar has no step to account
        // for it.
        QTest::newRow("a step back the sidecar does not name")
            << "stepunnamed" << 1 << "earlier than the record before (first: record 4)";
        // The sidecar names a step at the right record but of only -0.5 s, too little to explain
        // records that go back by nearly 3 s.
        QTest::newRow("a step back further than the sidecar names")
            << "stepsmall" << 1 << "earlier than the record before (first: record 4)";
        // The size is right, but the sidecar puts the step before record 9 while the stamps go
        // back at record 4.
        QTest::newRow("a step back the sidecar names elsewhere")
            << "stepelsewhere" << 1 << "earlier than the record before (first: record 4)";
    }
    void checkFindsFaults()
    {
        QFETCH(QString, fault);
        QFETCH(int, code);
        QFETCH(QString, says);
        // The damage is done to records in memory, and the run's own file stays untouched for the
        // other rows and slots.
        auto recs = TestSupport::ReadRecords(m_dat);
        QByteArray tail;
        // Keys with no branch here, such as `otherfile` or `fewer`, change only the sidecar
        // further down. `darkhalf` fills the upper half with small values from -2 to 2: pixel 1024
        // of record 0 gets 7168 % 5 - 2 = 1. `more` puts exact zeros in the same place, and the
        // check must tell the two apart.
        if (fault == "torn")
            tail = QByteArray(100, 'x');
        else if (fault == "swap")
            std::swap(recs[1].dTimes, recs[2].dTimes);
        else if (fault == "integration")
            recs[3].usExposureTimeInMS = 20000;
        else if (fault == "nan")
            recs[4].dTimes = std::nan("");
        else if (fault == "equal")
            recs[2].dTimes = recs[1].dTimes;
        else if (fault == "future")
            recs[5].dTimes = QDateTime::currentMSecsSinceEpoch() + 86400000.0;
        else if (fault == "past")
            recs[5].dTimes = 1e12; // 2001
        else if (fault == "hot")
            recs[6].fTemperature = 5000.0f;
        else if (fault == "unread")
            for (auto& rec : recs)
                rec.fTemperature = 1000.0f;
        else if (fault == "pastpixels")
            recs[7].lData[3000] = 5;
        else if (fault == "onesmaller")
            std::fill(recs[5].lData + 2000, recs[5].lData + 2048, 0);
        else if (fault == "more" || fault == "darkhalf")
            for (size_t r = 0; r < recs.size(); ++r)
                for (int p = 1024; p < 2048; ++p)
                    recs[r].lData[p] = fault == "more" ? 0 : int((p * 7 + r * 13) % 5) - 2;
        else if (fault == "bare0ms")
            recs[3].usExposureTimeInMS = 0;
        else if (fault == "bare2h")
            recs[3].usExposureTimeInMS = 7200000;
        else if (fault == "before")
        {
            DataFrame earlier = recs.front(); // another run's, a second before this one
            earlier.dTimes -= 1000.0;
            recs.insert(recs.begin(), earlier);
        }
        else if (fault == "laterpart" || fault == "laterforeign")
        {
            recs.erase(recs.begin(), recs.begin() + 5);
            if (fault == "laterforeign")
                recs.pop_back();
        }
        else if (fault.startsWith("step"))
            for (size_t i = 4; i < recs.size(); ++i)
                recs[i].dTimes -= 3000;
        // The copy lies in the run's day folder under a name of its own, so that a sidecar of the
        // same base name can be put beside it or left out.
        const QString copy = m_dat.chopped(4) + "_copy.dat";
        WriteRecords(copy, recs, tail);
        if (fault == "program")
        {
            // Opening for writing empties the copy made above. Both files are local to this block,
            // so what was written is flushed and closed before fsdaq-dump reads it.
            QFile program("/bin/ls"), out(copy);
            QVERIFY(program.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
            out.write(program.read(20000));
        }
        // The `bare` rows and the program chunk get no sidecar at all; each other row gets one,
        // even when only its records are damaged.
        if (!fault.startsWith("bare") && fault != "program")
        {
            // The run's sidecar, as the copy's own unless the row says otherwise.
            QJsonObject sc = Json(m_sidecar);
            // Without this the sidecar would name the original data file and the check would fault
            // every copy. The `otherfile` row leaves the old name in place for just that reason.
            if (fault != "otherfile")
                sc["data_file"] = QFileInfo(copy).fileName();
            if (fault == "darkother")
            {
                // A QJsonObject taken out of another is a copy, so the changed table has to be put
                // back into `sc`. The device and clock objects below are handled the same way.
                QJsonObject table = sc["dark_table"].toObject();
                table["made_for"] = QJsonObject{{"serial_number", "ZZZ99999"}, {"pixels", 2048}};
                sc["dark_table"] = table;
            }
            // The wavelength list is cut along with the pixel count, so the sidecar agrees with
            // itself and only the records contradict it.
            if (fault == "fewer")
            {
                QJsonObject device = sc["device"].toObject();
                device["pixels"] = 1024;
                QJsonArray wavelengths = device["wavelengths_nm"].toArray();
                while (wavelengths.size() > 1024)
                    wavelengths.removeLast();
                device["wavelengths_nm"] = wavelengths;
                sc["device"] = device;
            }
            // For each key, the record the step is said to come before and its size in seconds.
            // `stepunnamed` is left out on purpose: its sidecar then gets no steps added.
            const std::map<QString, std::pair<int, double>> named{
                {"stepnamed", {4, -3.0}}, {"stepsmall", {4, -0.5}}, {"stepelsewhere", {9, -3.0}}};
            if (named.count(fault))
            {
                QJsonObject clock = sc["clock"].toObject();
                clock["steps"] = QJsonArray{QJsonObject{{"at_utc", "2026-12-16T06:00:00.000Z"},
                                                        {"by_s", named.at(fault).second},
                                                        {"before_record", named.at(fault).first},
                                                        {"by", "another process"}}};
                sc["clock"] = clock;
            }
            TestSupport::WriteFile(copy.chopped(4) + ".json", QJsonDocument(sc).toJson());
        }
        const Result r = Exec(FSDAQ_DUMP, {copy, "--check"});
        // Both files go before the comparisons, because a failed QCOMPARE returns at once and
        // would leave them in the day folder for the next row.
        QFile::remove(copy);
        QFile::remove(copy.chopped(4) + ".json");
        QCOMPARE(r.code, code);
        QVERIFY2(r.out.contains(says), qPrintable(r.out));
    }

    void pythonReaderAndPlot()
    {
        if (!HavePythonTools())
            QSKIP("Debian's python3-numpy and python3-matplotlib are not installed");
        const auto recs = TestSupport::ReadRecords(m_dat);
        // A torn tail must not change what is read.
        QFile f(m_dat);
        // These bytes stay in the run's file for the slots that follow. They are fewer than the
        // 16400 of a record, so the number of whole records does not change.
        QVERIFY(f.open(QIODevice::Append));
        f.write(QByteArray(77, '\0'));
        f.close();
        // The script prints one line of values from both ends of the run: the last record's time
        // and pixel 7, and the first record's integration time. That catches a reader whose field
        // offsets or record size are wrong, since such an error would shift the last record most.
        const QString script =
            QString("import sys; sys.path.insert(0, '%1'); import fsdaq\n"
                    "r, m = fsdaq.read_run('%2')\n"
                    "print(len(r), m['torn_bytes'], fsdaq.pixels(m), int(r['dTimes'][-1]),"
                    " int(r['lData'][-1][7]), r['usExposureTimeInMS'][0],"
                    " m['device']['serial_number'])\n")
                .arg(FSDAQ_PYTHON_DIR, m_dat);
        const Result read = Exec("/usr/bin/python3", {"-c", script}, {}, false);
        QCOMPARE(read.code, 0);
        QCOMPARE(read.out.trimmed(), QString("%1 77 2048 %2 %3 %4 ATP00001")
                                         .arg(recs.size())
                                         .arg(static_cast<qint64>(recs.back().dTimes))
                                         .arg(recs.back().lData[7])
                                         .arg(recs.front().usExposureTimeInMS));
        const QString png = m_root->Path("run.png");
        const Result plot = Exec(
            "/usr/bin/python3", {QString(FSDAQ_PYTHON_DIR) + "/fsdaq-plot", m_dat, png}, {}, false);
        QVERIFY2(plot.code == 0, qPrintable(plot.out));
        QFile image(png);
        QVERIFY(image.open(QIODevice::ReadOnly));
        // The eight bytes that open a PNG file. The length is given so that the array is taken as
        // exactly these bytes.
        QCOMPARE(image.read(8), QByteArray("\x89PNG\r\n\x1a\n", 8));
        QVERIFY(image.size() > 10000);
    }

    // What a person types, and what happens when it is wrong: never a traceback.
    void pythonToolsAtTheDoor()
    {
        if (!HavePythonTools())
            QSKIP("Debian's python3-numpy and python3-matplotlib are not installed");
        const QString plot = QString(FSDAQ_PYTHON_DIR) + "/fsdaq-plot";
        const Result help = Exec("/usr/bin/python3", {plot, "--help"}, {}, false);
        QCOMPARE(help.code, 0);
        QVERIFY(help.out.startsWith("usage: fsdaq-plot RUN.dat [OUT.png]"));
        const QString day = QFileInfo(m_dat).path();
        // A folder and a file that does not exist, the two likely slips. Each must end with code 1
        // and a single line: after trimming, no newline may be left in the output.
        for (const QString& wrong : {day, m_root->Path("nothing.dat")})
        {
            const Result r = Exec("/usr/bin/python3", {plot, wrong}, {}, false);
            QCOMPARE(r.code, 1);
            QVERIFY2(!r.out.contains("Traceback") && r.out.trimmed().count('\n') == 0,
                     qPrintable(r.out));
            QVERIFY2(r.out.startsWith("fsdaq-plot: "), qPrintable(r.out));
        }
        // A device that reads no temperature still gives a whole plot.
        auto recs = TestSupport::ReadRecords(m_dat);
        for (auto& rec : recs)
            rec.fTemperature = 1000.0f;
        // Written to the root with no sidecar beside it, on which the dark-subtraction check below
        // relies.
        const QString unread = m_root->Path("unread.dat");
        WriteRecords(unread, recs);
        // No name is given for the picture, so the plot is looked for under the data file's name
        // with .png in place of .dat.
        const Result r = Exec("/usr/bin/python3", {plot, unread}, {}, false);
        QVERIFY2(r.code == 0 && QFileInfo(m_root->Path("unread.png")).size() > 10000,
                 qPrintable(r.out));
        // Whether the counts are dark-subtracted follows the run's sidecar.
        const QString darkOf = QString("import sys; sys.path.insert(0, '%1'); import fsdaq; "
                                       "print(fsdaq.dark_applied(fsdaq.read_run('%2')[1]))")
                                   .arg(FSDAQ_PYTHON_DIR);
        // `darkOf` still holds %2, since its first arg() filled only %1; the path goes in here,
        // once for each data file.
        QCOMPARE(Exec("/usr/bin/python3", {"-c", darkOf.arg(m_dat)}, {}, false).out.trimmed(),
                 QString("True"));
        // The counts are the same dark-subtracted ones as in the run, but with no sidecar to say
        // so the reader must answer False.
        QCOMPARE(Exec("/usr/bin/python3", {"-c", darkOf.arg(unread)}, {}, false).out.trimmed(),
                 QString("False"));
        // In CSV an unread temperature is an empty field, which readers take as missing.
        const QStringList rows = Exec(FSDAQ_DUMP, {unread, "--csv"}).out.split('\n');
        // Row 0 is the header, so this is the first record's third field, the temperature.
        QCOMPARE(rows[1].split(',')[2], QString());
    }

    // The reading guide's example runs as written, against this run's data root.
    void readmeExampleRuns()
    {
        if (!HavePythonTools())
            QSKIP("Debian's python3-numpy and python3-matplotlib are not installed");
        QFile readme(QString(FSDAQ_PYTHON_DIR) + "/../../docs/reading.md");
        QVERIFY(readme.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(readme.readAll());
        // The search for the code block begins at the section's heading, so an earlier Python
        // block in the guide is not taken. The opening fence with its newline is 10 characters
        // long, which is the offset used to step past it. If the heading or the fence is missing,
        // `start` is -1 and the check below stops the test.
        const int start = text.indexOf("```python\n", text.indexOf("## A run in Python"));
        const int end = text.indexOf("```\n", start + 10);
        QVERIFY(start > 0 && end > start);
        const QString example = text.mid(start + 10, end - start - 10);
        // The example is appended after arg() has run, so a percent sign followed by a digit in
        // its text is not taken for a placeholder.
        const QString script =
            QString("import sys; sys.path.insert(0, '%1')\n").arg(FSDAQ_PYTHON_DIR) + example;
        // The data root goes in through FSDAQ_ROOT, so the example can stay free of any path of
        // this test.
        const Result r = Exec("/usr/bin/python3", {"-c", script}, m_root->Path(), false);
        QVERIFY2(r.code == 0, qPrintable(r.out));
        const auto recs = TestSupport::ReadRecords(m_dat);
        // The expected count is that of whole records, so the example must also cope with the
        // stray bytes when pythonReaderAndPlot has added them.
        QVERIFY2(r.out.startsWith(QString("%1 %2 records,").arg(m_dat).arg(recs.size())),
                 qPrintable(r.out));
        QVERIFY2(r.out.contains("(" + QString::number(recs.size()) + ", 2048)"), qPrintable(r.out));
        // A folder given to read_run says what to use instead.
        const Result folder = Exec(
            "/usr/bin/python3",
            {"-c",
             QString("import sys; sys.path.insert(0, '%1'); import fsdaq; fsdaq.read_run('%2')")
                 .arg(FSDAQ_PYTHON_DIR, QFileInfo(m_dat).path())},
            {}, false);
        QVERIFY2(folder.out.contains("is a folder, not a run's .dat file: read_day("),
                 qPrintable(folder.out));
    }
};

// Makes a main() with a QCoreApplication and no GUI, so the test needs no display.
QTEST_GUILESS_MAIN(TestFieldKit)
#include "test_field_kit.moc"
