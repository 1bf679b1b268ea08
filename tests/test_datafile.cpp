#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <map>

#include <cerrno>
#include <ctime>
#include <sys/stat.h>

#include "FS/DataFileProcessor.h"
#include "FS/RunName.h"
#include "TestSupport.h"

using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
int g_iSyncs = 0;
int CountingSync(int)
{
    ++g_iSyncs;
    return 0;
}
int FailingSync(int)
{
    errno = EIO; // a dying card
    return -1;
}

// The table of run names the Python readers are held to as well.
QJsonObject RunNameCases()
{
    QFile f(QStringLiteral(FSDAQ_CASES_DIR "/run_names.json"));
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                       : QJsonObject();
}

QByteArray Bytes(const QString& path)
{
    return TestSupport::ReadFile(path);
}

// A file's inode: a rename gives the name another, a write in place does not.
qint64 Inode(const QString& path)
{
    struct stat st;
    return ::stat(path.toLocal8Bit().constData(), &st) == 0 ? qint64(st.st_ino) : -1;
}
} // namespace

class TestDataFile : public QObject
{
    Q_OBJECT
private slots:
    void namesFromLocalTime()
    {
        const QDateTime t(QDate(2024, 3, 5), QTime(14, 7, 9));
        QCOMPARE(DataFileProcessor::DayDirectory("/home/data/Data", t),
                 QString("/home/data/Data/2024_03_05"));
        QCOMPARE(DataFileProcessor::DataFileName("/home/data/Data", t),
                 QString("/home/data/Data/2024_03_05/14_07_09.dat"));
    }

    // Every name of the shared table: the daemon parses it as the readers
    // do, and makes each run name from its time and sequence.
    void runNamesOfTheSharedTable()
    {
        const QJsonObject cases = RunNameCases();
        QVERIFY(!cases["names"].toArray().isEmpty());
        for (const QJsonValue& v : cases["names"].toArray())
        {
            const QJsonObject c = v.toObject();
            const QString stem = c["stem"].toString();
            const RunName::Parts p = RunName::Parse(stem);
            QVERIFY2(p.bValid == c["run"].toBool(), qPrintable(stem));
            if (!p.bValid)
                continue;
            const QTime time = QTime::fromString(c["time"].toString(), "hh:mm:ss");
            QCOMPARE(QTime(p.iHour, p.iMinute, p.iSecond), time);
            QCOMPARE(p.iSequence, c["sequence"].toInt());
            QCOMPARE(RunName::Stem(time, p.iSequence), stem);
        }
        for (const QJsonValue& v : cases["entries"].toArray())
        {
            const QString entry = v.toArray()[0].toString();
            const QString stem = RunName::StemOf(entry);
            const QString owner = RunName::Parse(stem).bValid ? stem : QString();
            QVERIFY2(owner == v.toArray()[1].toString(), qPrintable(entry));
        }
    }

    // A name another run's files use is passed over, whatever of that run is
    // left in the folder; what is there stays byte for byte, and the new
    // run's name sorts after every run of that second.
    void aNameInUseIsAnotherRuns_data()
    {
        QTest::addColumn<QStringList>("there");
        QTest::addColumn<QString>("taken");
        QTest::newRow("nothing") << QStringList{} << "09_23_03";
        QTest::newRow("a data file with a torn tail")
            << QStringList{"09_23_03.dat"} << "09_23_03_2";
        QTest::newRow("a sidecar alone (its data file shipped and removed)")
            << QStringList{"09_23_03.json"} << "09_23_03_2";
        QTest::newRow("a sidecar's temp file (a power cut mid-write)")
            << QStringList{".09_23_03.json.Xa3f9Q"} << "09_23_03_2";
        QTest::newRow("containers alone")
            << QStringList{"09_23_03.000000000-000000010.fsz"} << "09_23_03_2";
        QTest::newRow("a second run's too")
            << QStringList{"09_23_03.dat", "09_23_03.json", "09_23_03_2.dat"} << "09_23_03_3";
        QTest::newRow("a later run's only") << QStringList{"09_23_03_2.json"} << "09_23_03_3";
        QTest::newRow("nine before") << QStringList{"09_23_03_9.dat"} << "09_23_03_10";
        QTest::newRow("other seconds and other names")
            << QStringList{"09_23_02.dat", "09_23_04.json", "09_23_03_copy.dat", "09_23_03_1.dat"}
            << "09_23_03";
    }
    void aNameInUseIsAnotherRuns()
    {
        QFETCH(QStringList, there);
        QFETCH(QString, taken);
        TestSupport::TempRoot root;
        const QString day = root.Path("Data/2026_12_15");
        QVERIFY(QDir().mkpath(day));
        std::map<QString, QByteArray> before;
        for (const QString& name : there)
        {
            before[name] = QByteArray(2 * 16400 + 100, char('a' + before.size()));
            TestSupport::WriteFile(day + "/" + name, before[name]);
        }
        TestSupport::LogCapture log;
        DataFileProcessor dfp;
        dfp.SetFlushIntervalMS(0);
        dfp.GenerateFilePathAt(QDateTime(QDate(2026, 12, 15), QTime(9, 23, 3)));
        QCOMPARE(dfp.FullFileName(), day + "/" + taken + ".dat");
        QCOMPARE(QFileInfo(dfp.FullFileName()).size(), qint64(0)); // made, empty
        QCOMPARE(log.Count("are already in"), taken == "09_23_03" ? 0 : 1);
        for (int i = 0; i < 3; ++i)
            dfp.WriteData(DataFrame());
        dfp.Flush();
        QCOMPARE(QFileInfo(dfp.FullFileName()).size(), qint64(3 * 16400));
        for (const auto& b : before)
            QVERIFY2(Bytes(day + "/" + b.first) == b.second, qPrintable(b.first));
        QVERIFY(!log.Contains("torn record"));
    }

    // Two runs begun in one second each write a file of their own.
    void twoRunsInOneSecond()
    {
        TestSupport::TempRoot root;
        const QDateTime t(QDate(2026, 12, 15), QTime(23, 59, 59));
        DataFileProcessor dfp;
        QStringList names;
        for (int run = 0; run < 3; ++run)
        {
            dfp.GenerateFilePathAt(t);
            names << QFileInfo(dfp.FullFileName()).fileName();
            DataFrame df;
            df.usExposureTimeInMS = static_cast<quint32>(run + 1);
            dfp.WriteData(df);
        }
        QCOMPARE(names, (QStringList{"23_59_59.dat", "23_59_59_2.dat", "23_59_59_3.dat"}));
        for (int run = 0; run < 3; ++run)
        {
            const auto recs = TestSupport::ReadRecords(root.Path("Data/2026_12_15/" + names[run]));
            QCOMPARE(recs.size(), size_t(1));
            QCOMPARE(recs[0].usExposureTimeInMS, quint32(run + 1));
        }
    }

    void wavelengthText_data()
    {
        QTest::addColumn<QList<float>>("values");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("three") << QList<float>{400.0f, 400.5f, 401.0f}
                               << QByteArray("wavelength = { 400.00, 400.50, 401.00}");
        QTest::newRow("one") << QList<float>{500.0f} << QByteArray("wavelength = { 500.00}");
        QTest::newRow("none") << QList<float>{} << QByteArray("wavelength = { }");
        QTest::newRow("negative, rounding")
            << QList<float>{-1.0f, 2.345678f} << QByteArray("wavelength = { -1.00, 2.35}");
    }
    void wavelengthText()
    {
        QFETCH(QList<float>, values);
        QFETCH(QByteArray, text);
        TestSupport::TempRoot root;
        DataFileProcessor dfp;
        std::vector<float> v(values.begin(), values.end());
        QCOMPARE(dfp.WriteWavelengthInfo(v.data(), int(v.size())), 0);
        QFile f(root.Path("Data/WavelengthInfo.txt"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), text);
    }

    // The wavelength file says the device in use: another device's (or one a
    // power cut left empty) is replaced whole; the same one is left alone.
    void wavelengthFileFollowsTheDevice_data()
    {
        QTest::addColumn<QByteArray>("before"); // null: no file
        QTest::addColumn<bool>("rewritten");
        QTest::newRow("no file") << QByteArray() << true;
        QTest::newRow("empty after a power cut") << QByteArray("") << true;
        QTest::newRow("another device's") << QByteArray("wavelength = { 400.00, 400.50}") << true;
        QTest::newRow("these wavelengths and more")
            << QByteArray("wavelength = { 1.00}, 2.00}") << true;
        QTest::newRow("these wavelengths") << QByteArray("wavelength = { 1.00}") << false;
    }
    void wavelengthFileFollowsTheDevice()
    {
        QFETCH(QByteArray, before);
        QFETCH(bool, rewritten);
        TestSupport::TempRoot root;
        const QString path = root.Path("Data/WavelengthInfo.txt");
        QFile f(path);
        if (!before.isNull())
        {
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(before);
            f.close();
        }
        const qint64 inode = Inode(path);
        DataFileProcessor dfp;
        float w[] = {1.0f};
        QCOMPARE(dfp.WriteWavelengthInfo(w, 1), 0);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("wavelength = { 1.00}"));
        // Replaced by a rename, never rewritten in place; nothing left beside it.
        QCOMPARE(Inode(path) != inode, rewritten);
        QCOMPARE(QDir(root.Path("Data")).entryList(QDir::Files | QDir::Hidden),
                 QStringList{"WavelengthInfo.txt"});
    }

    // A run's file holds its device's spectra only: a frame with values past
    // the device's pixels is refused (and counted lost), said once per episode.
    void framesOfAnotherDeviceAreRefused()
    {
        TestSupport::TempRoot root;
        DataFileProcessor dfp;
        dfp.GenerateFilePathAt(QDateTime(QDate(2026, 12, 15), QTime(9, 23, 3)));
        dfp.SetRunDevicePixels(1024);
        TestSupport::LogCapture log;
        DataFrame good, stray;
        good.lData[1023] = 5;
        stray.lData[1024] = 17;
        QCOMPARE(dfp.WriteData(good), 0);
        QCOMPARE(dfp.WriteData(stray), 0);
        QCOMPARE(dfp.WriteData(stray), 0);
        QCOMPARE(dfp.WriteData(good), 0);
        QCOMPARE(dfp.RecordsWritten(), qint64(2));
        QCOMPARE(dfp.RecordsLost(), qint64(2));
        const std::vector<DataFrame> recs = TestSupport::ReadRecords(dfp.FullFileName());
        QCOMPARE(recs.size(), size_t(2));
        for (const DataFrame& r : recs)
            QCOMPARE(r.lData[1023], 5);
        QCOMPARE(log.Count("WriteData refused a frame: pixel 1024 holds 17, past the 1024 pixels "
                           "of the run's device"),
                 1);
        QVERIFY(log.Contains("spectra of the run's device again after 2 refused"));
    }

    // Records written together (one write for all): each refused frame is
    // left out, the others go in whole and in order.
    void recordsWrittenTogetherKeepOrderAndRefusals()
    {
        TestSupport::TempRoot root;
        DataFileProcessor dfp;
        dfp.GenerateFilePathAt(QDateTime(QDate(2026, 12, 15), QTime(9, 23, 3)));
        dfp.SetRunDevicePixels(1024);
        std::vector<DataFrame> frames(6);
        for (int i = 0; i < 6; ++i)
            frames[i].lData[0] = i + 1;
        frames[2].lData[1024] = 17; // not the run's device's
        frames[5].lData[2000] = 3;
        bool written[6];
        dfp.WriteRecords(frames.data(), 6, written);
        QCOMPARE(std::vector<bool>(written, written + 6),
                 (std::vector<bool>{true, true, false, true, true, false}));
        QCOMPARE(dfp.RecordsWritten(), qint64(4));
        QCOMPARE(dfp.RecordsLost(), qint64(2));
        const std::vector<DataFrame> recs = TestSupport::ReadRecords(dfp.FullFileName());
        QCOMPARE(recs.size(), size_t(4));
        const int expected[] = {1, 2, 4, 5};
        for (int i = 0; i < 4; ++i)
            QCOMPARE(recs[i].lData[0], expected[i]);
    }

    void recordsAppendWholeImages()
    {
        TestSupport::TempRoot root;
        QDir(root.Path("Data")).removeRecursively(); // base directory made on demand
        const QDateTime t(QDate(2026, 12, 15), QTime(9, 23, 3));
        DataFileProcessor dfp;
        dfp.GenerateFilePathAt(t);
        const QString name = dfp.FullFileName();
        QCOMPARE(name, root.Path("Data/2026_12_15/09_23_03.dat"));
        DataFrame df;
        for (int n = 0; n < 10; ++n)
        {
            df.usExposureTimeInMS = n;
            df.lData[0] = -n;
            QCOMPARE(dfp.WriteData(df), 0);
        }
        const QByteArray first = Bytes(name);
        DataFileProcessor again; // same second: a file of its own
        again.GenerateFilePathAt(t);
        QCOMPARE(again.FullFileName(), root.Path("Data/2026_12_15/09_23_03_2.dat"));
        again.WriteData(df);
        QCOMPARE(Bytes(name), first);
        QCOMPARE(QFileInfo(again.FullFileName()).size(), qint64(16400));
        QCOMPARE(QFileInfo(name).size(), qint64(10 * 16400));
        QFile f(name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        DataFrame back;
        memcpy(&back, bytes.constData() + 16400 * 7, sizeof back);
        QCOMPARE(back.usExposureTimeInMS, 7u);
        QCOMPARE(back.lData[0], -7);
        QCOMPARE(back.lData[4095], 0);
        QCOMPARE(dfp.RecordsWritten(), qint64(10));
    }

    void unwritablePlacesAreReported()
    {
        TestSupport::TempRoot root;
        QFile blocker(root.Path("file"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        qputenv("FSDAQ_ROOT", root.Path("file/deeper").toUtf8()); // below a regular file
        DataFileProcessor dfp;
        TestSupport::LogCapture log;
        dfp.GenerateFilePath();
        // One line that names the directory and why it cannot be made.
        QCOMPARE(log.Count("DataFileProcessor mkdir Failed."), 1);
        QVERIFY(log.Contains("/deeper/Data/"));
        QVERIFY(log.Contains(": Not a directory"));
        QCOMPARE(dfp.WriteData(DataFrame()), 0);
        QCOMPARE(dfp.WriteData(DataFrame()), 0);
        QCOMPARE(log.Count("WriteData open Failed."), 1); // once per episode
        QCOMPARE(log.Count("records are being lost"), 1);
        QCOMPARE(dfp.RecordsLost(), qint64(2));
        float w[] = {1.0f};
        QCOMPARE(dfp.WriteWavelengthInfo(w, 1), 1);
        QVERIFY(log.Contains("WriteEnvironmentInfo open Failed."));
        DataFileProcessor unnamed; // no GenerateFilePath: no file name
        log.Clear();
        QCOMPARE(unnamed.WriteData(DataFrame()), 0);
        QVERIFY(log.Contains("WriteData open Failed."));
    }

    // A read-only data root says so, not "No such file or directory".
    void readOnlyRootIsReportedAsSuch()
    {
        TestSupport::TempRoot root;
        QDir().mkpath(root.Path("ro"));
        if (QProcess::execute("mount",
                              {"-t", "tmpfs", "-o", "ro,size=64k", "tmpfs", root.Path("ro")}) != 0)
            QSKIP("mounting a tmpfs needs root");
        qputenv("FSDAQ_ROOT", root.Path("ro").toUtf8());
        TestSupport::LogCapture log;
        DataFileProcessor dfp;
        dfp.GenerateFilePath();
        QCOMPARE(dfp.WriteData(DataFrame()), 0);
        QProcess::execute("umount", {root.Path("ro")});
        QVERIFY2(log.Contains("DataFileProcessor mkdir Failed.") &&
                     log.Contains(": Read-only file system"),
                 qPrintable(log.Lines().join('\n')));
        QVERIFY(!log.Contains("No such file or directory"));
        QVERIFY2(log.Contains("WriteData failed: making " + root.Path("ro/Data")),
                 qPrintable(log.Lines().join('\n')));
    }

    // The run's own file ended in a torn record (a write cut short whose
    // cut-back failed): appends start at a record boundary.
    void tornTailIsTrimmedBeforeAppending()
    {
        TestSupport::TempRoot root;
        const QDateTime t(QDate(2026, 12, 15), QTime(1, 2, 3));
        DataFileProcessor dfp;
        dfp.GenerateFilePathAt(t);
        {
            QFile f(dfp.FullFileName());
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(2 * 16400 + 100, '\x7f'));
        }
        TestSupport::LogCapture log;
        DataFrame df;
        df.usExposureTimeInMS = 42;
        dfp.WriteData(df);
        dfp.WriteData(df);
        QCOMPARE(QFileInfo(dfp.FullFileName()).size(), qint64(4 * 16400));
        QCOMPARE(log.Count("ended in a torn record: 100 bytes trimmed"), 1);
        QFile f(dfp.FullFileName());
        QVERIFY(f.open(QIODevice::ReadOnly));
        f.seek(2 * 16400);
        DataFrame back;
        f.read(reinterpret_cast<char*>(&back), sizeof back);
        QCOMPARE(back.usExposureTimeInMS, 42u);
    }

    // The run's file is held open between records. A day directory removed
    // or moved mid-run (a clean-up) is seen within a second, said, and the
    // run goes on in a new file at the name, its directory made again.
    void vanishedDirectoryIsMadeAgain_data()
    {
        QTest::addColumn<bool>("moved");
        QTest::newRow("removed") << false;
        QTest::newRow("moved away") << true;
    }
    void vanishedDirectoryIsMadeAgain()
    {
        QFETCH(bool, moved);
        TestSupport::TempRoot root;
        DataFileProcessor dfp;
        qint64 nowMS = 0;
        dfp.SetClock([&nowMS] { return nowMS; });
        dfp.GenerateFilePathAt(QDateTime(QDate(2026, 12, 15), QTime(1, 2, 3)));
        DataFrame df;
        df.usExposureTimeInMS = 1;
        dfp.WriteData(df);
        if (moved)
            QVERIFY(QDir().rename(root.Path("Data"), root.Path("Moved")));
        else
            QVERIFY(QDir(root.Path("Data")).removeRecursively());
        TestSupport::LogCapture log;
        nowMS = RecordFile::Appender::kLookAtNameMS;
        df.usExposureTimeInMS = 2;
        dfp.WriteData(df);
        QFile f(dfp.FullFileName());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.size(), qint64(16400));
        DataFrame back;
        f.read(reinterpret_cast<char*>(&back), sizeof back);
        QCOMPARE(back.usExposureTimeInMS, 2u);
        QCOMPARE(log.Count("is no longer at its name (its folder moved or removed)"), 1);
        QVERIFY(!log.Contains("WriteData"));
        if (moved) // the moved file keeps what it held, nothing more
            QCOMPARE(QFileInfo(
                         QString(dfp.FullFileName()).replace(root.Path("Data"), root.Path("Moved")))
                         .size(),
                     qint64(16400));
        QCOMPARE(dfp.RecordsWritten(), qint64(2));
    }

    // A full disk: the record that does not fit is cut back whole, the
    // episode is said once, and writing resumes by itself when space returns.
    // The board's zone names the files; naming them from UTC would pass in UTC only.
    void namesTheFileInTheBoardsZone()
    {
        const QByteArray tz = qgetenv("TZ");
        qputenv("TZ", "Asia/Tokyo");
        tzset();
        TestSupport::TempRoot root;
        DataFileProcessor dfp;
        const QDateTime before = QDateTime::currentDateTimeUtc();
        dfp.GenerateFilePath();
        const QString name = QFileInfo(dfp.FullFileName()).completeBaseName();
        const QString day = QFileInfo(dfp.FullFileName()).dir().dirName();
        qputenv("TZ", tz);
        tzset();
        const QDateTime named(QDate::fromString(day, "yyyy_MM_dd"),
                              QTime::fromString(name, "hh_mm_ss"), Qt::UTC);
        // The name is Tokyo's wall clock: nine hours ahead of UTC.
        QVERIFY2(qAbs(named.toSecsSinceEpoch() - 9 * 3600 - before.toSecsSinceEpoch()) <= 2,
                 qPrintable(day + "/" + name));
    }

    // Records are forced to the medium once 10 s have passed since the last time.
    void flushCadence()
    {
        TestSupport::TempRoot root;
        DataFileProcessor dfp;
        qint64 nowMS = 0;
        dfp.SetClock([&nowMS] { return nowMS; });
        dfp.GenerateFilePath();
        g_iSyncs = 0;
        RecordFile::SetSyncFunction(CountingSync);
        QList<int> flushedAt;
        for (int t : {0, 5, 10, 11, 21})
        {
            nowMS = t * 1000;
            const int before = g_iSyncs;
            dfp.WriteData(DataFrame());
            if (g_iSyncs > before)
                flushedAt << t;
        }
        RecordFile::SetSyncFunction(nullptr);
        QCOMPARE(flushedAt, (QList<int>{10, 21}));
        QCOMPARE(dfp.RecordsWritten(), qint64(5));
    }

    // A flush the card refuses is a lost record, said once per episode; each
    // episode and each new file gets its own lines.
    void failedFlushIsALostRecord()
    {
        TestSupport::TempRoot root;
        DataFileProcessor dfp;
        dfp.SetFlushIntervalMS(0); // every record is flushed
        dfp.GenerateFilePath();
        TestSupport::LogCapture log;
        dfp.WriteData(DataFrame());
        RecordFile::SetSyncFunction(FailingSync);
        dfp.WriteData(DataFrame());
        dfp.WriteData(DataFrame());
        RecordFile::SetSyncFunction(nullptr);
        QCOMPARE(QFileInfo(dfp.FullFileName()).size(), qint64(16400)); // cut back: one record
        dfp.WriteData(DataFrame());
        RecordFile::SetSyncFunction(FailingSync);
        dfp.WriteData(DataFrame());
        RecordFile::SetSyncFunction(nullptr);
        QCOMPARE(dfp.RecordsWritten(), qint64(2));
        QCOMPARE(dfp.RecordsLost(), qint64(3));
        QCOMPARE(
            log.Count("WriteData failed: fdatasync: Input/output error: records are being lost"),
            2);
        QCOMPARE(log.Count("WriteData recovered: 2 records lost"), 1);
        // A new file starts a new episode: its first failure is said again.
        dfp.GenerateFilePathAt(QDateTime::currentDateTime().addSecs(5));
        RecordFile::SetSyncFunction(FailingSync);
        dfp.WriteData(DataFrame());
        RecordFile::SetSyncFunction(nullptr);
        QCOMPARE(log.Count("records are being lost"), 3);
    }

    // The run's own file found torn when it is opened again (a write cut
    // short whose cut-back failed), then a flush the card refuses at the
    // first append: the record is cut back to the trimmed length, never to
    // the torn one.
    void tornTailThenAFailedFlush()
    {
        TestSupport::TempRoot root;
        DataFileProcessor dfp;
        dfp.SetFlushIntervalMS(0);
        dfp.GenerateFilePathAt(QDateTime(QDate(2026, 12, 15), QTime(1, 2, 3)));
        QByteArray whole(2 * 16400, '\x11');
        TestSupport::WriteFile(dfp.FullFileName(), whole + QByteArray(100, '\x7f'));
        TestSupport::LogCapture log;
        RecordFile::SetSyncFunction(FailingSync);
        dfp.WriteData(DataFrame());
        RecordFile::SetSyncFunction(nullptr);
        QCOMPARE(Bytes(dfp.FullFileName()), whole);
        QCOMPARE(dfp.RecordsLost(), qint64(1));
        QCOMPARE(log.Count("ended in a torn record: 100 bytes trimmed"), 1);
        DataFrame df;
        df.usExposureTimeInMS = 7;
        dfp.WriteData(df);
        QCOMPARE(QFileInfo(dfp.FullFileName()).size(), qint64(3 * 16400));
        QCOMPARE(TestSupport::ReadRecords(dfp.FullFileName())[2].usExposureTimeInMS, 7u);
    }

    // The stop's flush says when the card refused it, held file or not.
    void aFailedFlushAtTheStopIsReported_data()
    {
        QTest::addColumn<bool>("held"); // the file is held open (else it was let go)
        QTest::newRow("held") << true;
        QTest::newRow("let go after a failed write") << false;
    }
    void aFailedFlushAtTheStopIsReported()
    {
        QFETCH(bool, held);
        TestSupport::TempRoot root;
        DataFileProcessor dfp;
        dfp.SetFlushIntervalMS(0);
        dfp.GenerateFilePathAt(QDateTime(QDate(2026, 12, 15), QTime(1, 2, 3)));
        dfp.WriteData(DataFrame());
        if (!held)
        {
            RecordFile::SetSyncFunction(FailingSync);
            dfp.WriteData(DataFrame()); // lost, and the file let go
            RecordFile::SetSyncFunction(nullptr);
        }
        QVERIFY(dfp.Flush());
        TestSupport::LogCapture log;
        RecordFile::SetSyncFunction(FailingSync);
        const bool flushed = dfp.Flush();
        RecordFile::SetSyncFunction(nullptr);
        QVERIFY(!flushed);
        QVERIFY2(log.Contains("not flushed: fdatasync: Input/output error"),
                 qPrintable(log.Lines().join('\n')));
        QString why;
        RecordFile::Appender appender;
        RecordFile::SetSyncFunction(FailingSync);
        const bool bAppenderFlushed = appender.Flush(dfp.FullFileName(), &why);
        RecordFile::SetSyncFunction(nullptr);
        QVERIFY(!bAppenderFlushed);
        QCOMPARE(why, QString("fdatasync: Input/output error"));
    }

    void fullDiskLosesWholeRecordsOnly()
    {
        TestSupport::TempRoot root;
        TestSupport::SmallDisk disk(root.Path("Data"), 512);
        if (!disk.Mounted())
            QSKIP("mounting a tmpfs needs root");
        DataFileProcessor dfp;
        dfp.GenerateFilePath();
        TestSupport::LogCapture log;
        DataFrame df;
        for (int n = 0; n < 40; ++n)
        {
            df.usExposureTimeInMS = static_cast<quint32>(n);
            dfp.WriteData(df);
            QCOMPARE(QFileInfo(dfp.FullFileName()).size() % 16400, qint64(0));
        }
        const qint64 lost = dfp.RecordsLost();
        QVERIFY(lost > 0 && dfp.RecordsWritten() + lost == 40);
        QCOMPARE(log.Count("records are being lost"), 1);
        QVERIFY(disk.Resize(2048));
        dfp.WriteData(df);
        QCOMPARE(log.Count(QString("WriteData recovered: %1 records lost").arg(lost)), 1);
        QCOMPARE(QFileInfo(dfp.FullFileName()).size(), (dfp.RecordsWritten()) * 16400);
        QFile f(dfp.FullFileName());
        QVERIFY(f.open(QIODevice::ReadOnly));
        f.seek((dfp.RecordsWritten() - 1) * 16400);
        DataFrame back;
        f.read(reinterpret_cast<char*>(&back), sizeof back);
        QCOMPARE(back.usExposureTimeInMS, 39u); // the last one, at its boundary
    }
};

QTEST_GUILESS_MAIN(TestDataFile)
#include "test_datafile.moc"
