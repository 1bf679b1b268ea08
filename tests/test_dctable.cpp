#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <functional>
#include <map>

#include "Calibration/MakeDarkCurrentTable.h"
#include "AtpTestDevice.h"
#include "Run/Sidecar.h"
#include "TestSupport.h"

using TestSupport::ReadFile;
using TestSupport::WriteFile;
using namespace KELO_MISCDEF;
using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
const int kPixels = 8;

// What a dark pixel reads at an integration time in the scripted device:
// every row and every pixel its own value.
int DarkValue(int iTimeMS, int iPixel)
{
    return 10 * iTimeMS + iPixel;
}

QString Sha256(const QByteArray& bytes)
{
    return QString(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// An identity file as a person or an older tool might have left it.
QByteArray IdentityFile(const QString& serial, int pixels, const QByteArray& table)
{
    return QJsonDocument(QJsonObject{{"serial_number", serial},
                                     {"pixels", pixels},
                                     {"rows", 28},
                                     {"table_sha256", Sha256(table)}})
        .toJson();
}

// When a scripted shot or integration time fails: by the shot's number since
// the table began (n), its number since the time was last set (k), and the
// integration time the device holds; the time setting by its attempt count.
struct FailureRule
{
    std::function<bool(int n, int k, int iTimeMS)> shot = [](int, int, int) { return false; };
    std::function<bool(int iTimeMS, int iAttempt)> setTime = [](int, int) { return false; };
};

// A scripted spectrometer that keeps its own integration time (changed only
// by a time setting it accepts) and answers each shot with the dark of that
// time; a failed shot is a reply damaged on the line (its checksum).
class DarkDevice
{
public:
    explicit DarkDevice(FailureRule rule)
        : m_rule(std::move(rule)),
          m_dev([this](int cmd, const QByteArray& params) { return Answer(cmd, params); })
    {
    }
    QString PortPath() const { return m_dev.PortPath(); }
    // From now on the shots are the table's (the attribute probe's is not).
    void Arm() { m_armed = true; }

private:
    QByteArray Answer(int cmd, const QByteArray& params)
    {
        using TestSupport::ScriptedAtpDevice;
        if (!m_armed)
            return ScriptedAtpDevice::Reply(cmd, AtpTest::StandardAnswer(cmd, kPixels));
        if (cmd == ATP::SET_INTEGRATION_TIME)
        {
            const int t = (quint8(params[0]) << 8) | quint8(params[1]);
            const int attempt = m_setAttempts[t]++;
            if (m_rule.setTime(t, attempt))
                return ScriptedAtpDevice::Reply(cmd, QByteArray(1, '\x01'));
            m_timeMS = t;
            m_sinceSet = 0;
            return ScriptedAtpDevice::Reply(cmd, QByteArray(1, '\0'));
        }
        if (cmd != ATP::SYNC_GET_DATA)
            return ScriptedAtpDevice::Reply(cmd, AtpTest::StandardAnswer(cmd, kPixels));
        QByteArray data(1, '\0');
        for (int i = 0; i < kPixels; ++i)
            data += AtpTest::Word(DarkValue(m_timeMS, i));
        QByteArray reply = ScriptedAtpDevice::Reply(cmd, data);
        if (m_rule.shot(m_shots++, m_sinceSet++, m_timeMS))
            reply[reply.size() - 1] = char(reply[reply.size() - 1] ^ 0x5A);
        return reply;
    }

    FailureRule m_rule;
    std::atomic<bool> m_armed{false};
    int m_timeMS = 100;
    int m_shots = 0;
    int m_sinceSet = 0;
    std::map<int, int> m_setAttempts;
    TestSupport::ScriptedAtpDevice m_dev; // last: its thread uses the members above
};

FailureRule Rule(const QString& name)
{
    FailureRule r;
    if (name == "every third shot")
        r.shot = [](int n, int, int) { return n % 3 == 2; };
    else if (name == "the first shot after each time setting")
        r.shot = [](int, int k, int) { return k == 0; };
    else if (name == "ten in a row at 2 ms")
        r.shot = [](int n, int, int t) { return t == 2 && n < 20; };
    else if (name == "eleven in a row at 2 ms")
        r.shot = [](int n, int, int t) { return t == 2 && n < 21; };
    else if (name == "every shot at 300 ms")
        r.shot = [](int, int, int t) { return t == 300; };
    else if (name == "each time refused once")
        r.setTime = [](int, int attempt) { return attempt == 0; };
    else if (name == "2 ms always refused")
        r.setTime = [](int t, int) { return t == 2; };
    return r;
}

// 28 rows of 3 pixels: a whole table of a 3-pixel device.
QByteArray WholeTable()
{
    QByteArray t;
    for (int r = 0; r < 28; ++r)
        t += QByteArray::number(MakeDCT::RowTime(r)) + ",10,11,12\n";
    return t;
}

KELO_RUNPARAMS::OneFSContext Wemba(const QString& port)
{
    KELO_RUNPARAMS::OneFSContext p;
    p.ucDeviceModel = TESK::WEMBA;
    p.strInterface = port.toStdString();
    return p;
}
} // namespace

class TestDcTable : public QObject
{
    Q_OBJECT

    static void WriteTable(const TestSupport::TempRoot& root, const QByteArray& text)
    {
        QFile f(root.Path("Data/DCTable.txt"));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }
    static std::vector<DataFrame> Load(int* result = nullptr)
    {
        MakeDCT table;
        const int r = table.LoadTable();
        if (result)
            *result = r;
        std::vector<DataFrame> rows;
        table.GetDCTable(rows);
        return rows;
    }

private slots:
    // A dark table's 28 rows are 71 s of exposure: its devices answer at
    // once (the simulator's --no-integrate, a scripted device), and the ATP
    // link, here and in the tools started, is told so.
    void initTestCase() { qputenv("FSDAQ_ATP_ANSWERS_AT_ONCE", "1"); }

    void oddLines()
    {
        TestSupport::TempRoot root;
        WriteTable(root, "5,1,2,3\n5,,7\r\n6,-4, 9 ,\n\n  \r\n1000,8\n\n");
        int result = -1;
        const std::vector<DataFrame> rows = Load(&result);
        QCOMPARE(result, 0);
        QCOMPARE(int(rows.size()), 4); // blank lines are no rows
        QCOMPARE(rows[0].usExposureTimeInMS, 5u);
        QCOMPARE(QList<int>({rows[0].lData[0], rows[0].lData[1], rows[0].lData[2]}),
                 QList<int>({1, 2, 3}));
        QCOMPARE(rows[1].lData[0], 0); // empty field
        QCOMPARE(rows[1].lData[1], 7); // CR LF reads like LF
        QCOMPARE(rows[1].lData[2], 0); // not the previous line's value
        QCOMPARE(QList<int>({rows[2].lData[0], rows[2].lData[1], rows[2].lData[2]}),
                 QList<int>({-4, 9, 0}));
        QCOMPARE(rows[3].usExposureTimeInMS, 1000u);
        QCOMPARE(rows[3].lData[0], 8);
    }

    // Values that are not integers would read as 0 and silently turn dark
    // subtraction off: the table ends before the first such row.
    void unreadableValueEndsTheTable_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("float") << QByteArray("1.5");
        QTest::newRow("nan") << QByteArray("nan");
        QTest::newRow("inf") << QByteArray("inf");
        QTest::newRow("word") << QByteArray("dark");
        QTest::newRow("random bytes") << QByteArray("\x93\x01\xff");
        QTest::newRow("overflow") << QByteArray("99999999999");
    }
    void unreadableValueEndsTheTable()
    {
        QFETCH(QByteArray, value);
        TestSupport::TempRoot root;
        WriteTable(root, "1,10,11\n2,20," + value + "\n3,30,31\n");
        TestSupport::LogCapture log;
        const std::vector<DataFrame> rows = Load();
        QCOMPARE(int(rows.size()), 1);
        QCOMPARE(rows[0].lData[1], 11);
        QCOMPARE(log.Count("Dark current table row 2 column 3:"), 1);
    }

    // One line per value at start is for a person at a terminal; the service
    // silences its category and still hears about a table it cannot use.
    void valueLinesHaveACategoryOfTheirOwn()
    {
        TestSupport::TempRoot root;
        WriteTable(root, "1,10,11\n2,20,21\n3,30,abc\n");
        QLoggingCategory::setFilterRules("fsdaq.darktable.debug=false");
        TestSupport::LogCapture log;
        const std::vector<DataFrame> rows = Load();
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(int(rows.size()), 2);
        QCOMPARE(log.Lines().size(), 1);
        QVERIFY(log.Lines()[0].startsWith("Dark current table row 3 column 3: 'abc' is not an "
                                          "integer: the table ends before this row"));
    }

    // A table that does not fit the device ends before the first row it cannot
    // trust, with a line that names the file, the row and both counts.
    void rowsThatDoNotFitTheDevice_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("line");
        QTest::newRow("a short row") << QByteArray("1,10,11,12,13\n2,20,21\n3,30,31,32,33\n") << 1
                                     << "row 2 has 2 values, the device has 4 pixels";
        QTest::newRow("a long row") << QByteArray("1,10,11,12,13\n2,20,21,22,23,24\n") << 1
                                    << "row 2 has 5 values, the device has 4 pixels";
        QTest::newRow("a negative integration time")
            << QByteArray("1,10,11,12,13\n-5,20,21,22,23\n") << 1
            << "row 2 has a negative integration time (-5 ms)";
        QTest::newRow("blank lines between rows are skipped")
            << QByteArray("1,10,11,12,13\n\n2,20,21,22,23\n\n") << 2 << QString();
    }
    void rowsThatDoNotFitTheDevice()
    {
        QFETCH(QByteArray, table);
        QFETCH(int, rows);
        QFETCH(QString, line);
        TestSupport::TempRoot root;
        WriteTable(root, table);
        TestSupport::LogCapture log;
        MakeDCT t;
        t.LoadTable(4);
        std::vector<DataFrame> got;
        t.GetDCTable(got);
        QCOMPARE(int(got.size()), rows);
        if (line.isEmpty())
            return;
        QVERIFY2(log.Contains("Dark current table " + line), qPrintable(log.Lines().join('\n')));
        QVERIFY(log.Contains(root.Path("Data/DCTable.txt")));
        QVERIFY2(t.Problem().contains(line.section(' ', 2)), qPrintable(t.Problem()));
    }

    void emptyAndMissingFiles()
    {
        TestSupport::TempRoot root;
        int result = -1;
        TestSupport::LogCapture log;
        QCOMPARE(int(Load(&result).size()), 0);
        QCOMPARE(result, 1);
        QVERIFY(log.Contains("LoadTable open Failed."));
        WriteTable(root, "");
        QCOMPARE(int(Load(&result).size()), 0);
        QCOMPARE(result, 0);
    }

    void longLinesStopAtTheArray()
    {
        TestSupport::TempRoot root;
        QByteArray line = "7";
        for (int i = 0; i < 5000; ++i)
            line += "," + QByteArray::number(i);
        WriteTable(root, line + "\n");
        const std::vector<DataFrame> rows = Load();
        QCOMPARE(int(rows.size()), 1);
        QCOMPARE(rows[0].lData[4095], 4095);
    }

    void pixelCountsPerModel_data()
    {
        QTest::addColumn<int>("model");
        QTest::addColumn<int>("pixels");
        QTest::newRow("NORU1") << int(TESK::NORU1) << 512;
        QTest::newRow("FLAME") << int(TESK::FLAME) << 2048;
        QTest::newRow("WEMBA keeps") << int(TESK::WEMBA) << 77;
    }
    void pixelCountsPerModel()
    {
        QFETCH(int, model);
        QFETCH(int, pixels);
        MakeDCT table;
        KELO_RUNPARAMS::OneFSContext p;
        p.ucDeviceModel = static_cast<KELO_U8>(model);
        p.usPixels = 77;
        table.SetRunParams(p);
        QCOMPARE(table.Initialize_Part(), 0);
        QCOMPARE(int(table.Pixels()), pixels);
    }

    // Measure a table on the simulator, write it, read it back.
    void roundTrip()
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        QVERIFY(sim.Start(FSDAQ_ATP_SIM,
                          {"--link", root.Path("atp"), "--no-integrate", "--noise", "0", "--scene",
                           "dark", "--pixels", "64", "--dark-rate", "3"},
                          root.Path("atp")));
        KELO_RUNPARAMS::OneFSContext p;
        p.ucDeviceModel = TESK::WEMBA;
        p.strInterface = root.Path("atp").toStdString();
        MakeDCT maker;
        maker.SetRunParams(p);
        QCOMPARE(maker.Initialize(5000), 0);
        QCOMPARE(int(maker.Pixels()), 64);
        QCOMPARE(maker.MakeTable(), 0);
        std::vector<DataFrame> made;
        maker.GetDCTable(made);

        QFile f(root.Path("Data/DCTable.txt"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = f.readAll().split('\n');
        QCOMPARE(lines.size(), 29); // 28 lines, each ended by a line feed
        QVERIFY(lines[0].startsWith("1,503,503,"));
        QVERIFY(lines[27].startsWith("1000,3500,"));
        QCOMPARE(lines[10].count(','), 64);

        const std::vector<DataFrame> loaded = Load();
        QCOMPARE(int(loaded.size()), 28);
        for (int r = 0; r < 28; ++r)
        {
            QCOMPARE(int(loaded[r].usExposureTimeInMS), MakeDCT::RowTime(r));
            for (int i = 0; i < 64; ++i)
                QCOMPARE(loaded[r].lData[i], made[r].lData[i]);
        }
    }

    // Each row is the mean of 10 shots, truncated: shots of 100 with one of 107
    // in every ten give 100.7, stored as 100 (a rounded mean would give 101).
    void rowMeansAreTruncated()
    {
        TestSupport::TempRoot root;
        std::atomic<int> shots{0};
        TestSupport::ScriptedAtpDevice dev([&](int cmd, const QByteArray&) {
            QByteArray data = AtpTest::StandardAnswer(cmd, 8);
            if (cmd == ATP::SYNC_GET_DATA)
                data = AtpTest::Spectrum(8, shots++ % 10 == 3 ? 107 : 100);
            return TestSupport::ScriptedAtpDevice::Reply(cmd, data);
        });
        KELO_RUNPARAMS::OneFSContext p;
        p.ucDeviceModel = TESK::WEMBA;
        p.strInterface = dev.PortPath().toStdString();
        MakeDCT maker;
        maker.SetRunParams(p);
        QCOMPARE(maker.Initialize(5000), 0);
        shots = 0; // the attribute probe's shot is not part of any row
        QCOMPARE(maker.MakeTable(), 0);
        std::vector<DataFrame> made;
        maker.GetDCTable(made);
        QCOMPARE(int(made.size()), 28);
        for (const DataFrame& row : made)
            QCOMPARE(row.lData[5], 100);
    }

    // Each row is the mean of ten shots that succeeded: a failed shot (a
    // reply damaged on the line, a refused integration time) is retried, and
    // adds nothing of the frame it failed to replace. A row that runs out of
    // retries ends the measurement, and the previous table stays as it was.
    void onlyShotsThatSucceedCount_data()
    {
        QTest::addColumn<QString>("rule");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("retried");
        QTest::addColumn<QString>("problem");
        QTest::newRow("no failure") << "none" << 0 << 0 << QString();
        QTest::newRow("every third shot") << "every third shot" << 0 << 139 << QString();
        // Without a retry the previous row's last frame would count in each row.
        QTest::newRow("the first shot of every row")
            << "the first shot after each time setting" << 0 << 28 << QString();
        QTest::newRow("ten failures in a row: the most a row retries")
            << "ten in a row at 2 ms" << 0 << 10 << QString();
        QTest::newRow("each integration time refused once")
            << "each time refused once" << 0 << 28 << QString();
        QTest::newRow("eleven failures in a row")
            << "eleven in a row at 2 ms" << int(MakeDCT::kShotsFailed) << 0
            << "row 2 (2 ms): 0 of 10 shots succeeded before 11 failures (the last: shots failed)";
        QTest::newRow("every shot of a late row")
            << "every shot at 300 ms" << int(MakeDCT::kShotsFailed) << 0
            << "row 21 (300 ms): 0 of 10 shots succeeded before 11 failures (the last: shots "
               "failed)";
        QTest::newRow("an integration time always refused")
            << "2 ms always refused" << int(MakeDCT::kShotsFailed) << 0
            << "row 2 (2 ms): 0 of 10 shots succeeded before 11 failures (the last: the "
               "integration time was refused)";
    }
    void onlyShotsThatSucceedCount()
    {
        QFETCH(QString, rule);
        QFETCH(int, result);
        QFETCH(int, retried);
        QFETCH(QString, problem);
        TestSupport::TempRoot root;
        const QString table = root.Path("Data/DCTable.txt");
        const QByteArray previous = "1,7,7,7,7,7,7,7,7\n";
        WriteFile(table, previous);
        DarkDevice dev(Rule(rule));
        MakeDCT maker;
        maker.SetRunParams(Wemba(dev.PortPath()));
        QCOMPARE(maker.Initialize(5000), 0);
        dev.Arm();
        QCOMPARE(maker.MakeTable(), result);
        std::vector<DataFrame> made;
        maker.GetDCTable(made);
        if (result != 0)
        {
            QCOMPARE(maker.MakeProblem(), problem);
            QCOMPARE(int(made.size()), 0); // nothing half-measured to write
            QCOMPARE(ReadFile(table), previous);
            QVERIFY(!QFileInfo::exists(table + ".prev"));
            QVERIFY(!QFileInfo::exists(root.Path("Data/DCTable.json")));
            return;
        }
        QCOMPARE(int(made.size()), 28);
        const std::vector<DataFrame> loaded = Load();
        QCOMPARE(int(loaded.size()), 28);
        // Every row is the dark of its own time at every pixel, in memory and on disk.
        for (int r = 0; r < 28; ++r)
            for (int i = 0; i < kPixels; ++i)
            {
                const int want = DarkValue(MakeDCT::RowTime(r), i);
                QVERIFY2(made[r].lData[i] == want && loaded[r].lData[i] == want,
                         qPrintable(QString("row %1 pixel %2: %3 in memory, %4 in the file, not %5")
                                        .arg(r + 1)
                                        .arg(i)
                                        .arg(made[r].lData[i])
                                        .arg(loaded[r].lData[i])
                                        .arg(want)));
            }
        QCOMPARE(maker.RetriedShots(), retried);
        QCOMPARE(ReadFile(table + ".prev"), previous);
    }

    // The table's identity file says which device it was made for and which
    // table it describes; the table it replaces is kept with its own.
    void identityFileAndPreviousTable()
    {
        TestSupport::TempRoot root;
        const QString table = root.Path("Data/DCTable.txt");
        const QString identity = root.Path("Data/DCTable.json");
        const QByteArray oldTable = "1,5,5,5,5,5,5,5,5\n";
        const QByteArray oldIdentity = IdentityFile("SN0", kPixels, oldTable);
        WriteFile(table, oldTable);
        WriteFile(identity, oldIdentity);
        DarkDevice dev({});
        MakeDCT maker;
        maker.SetRunParams(Wemba(dev.PortPath()));
        QCOMPARE(maker.Initialize(5000), 0);
        dev.Arm();
        QCOMPARE(maker.MakeTable(), 0);
        QCOMPARE(ReadFile(table + ".prev"), oldTable);
        QCOMPARE(ReadFile(identity + ".prev"), oldIdentity);
        const QByteArray newTable = ReadFile(table);
        const QJsonObject id = QJsonDocument::fromJson(ReadFile(identity)).object();
        QCOMPARE(id["serial_number"].toString(), QString("SN1"));
        QCOMPARE(id["part_number"].toString(), QString("PN1"));
        QCOMPARE(id["pixels"].toInt(), kPixels);
        QCOMPARE(id["rows"].toInt(), 28);
        QCOMPARE(id["shots_per_row"].toInt(), 10);
        QCOMPARE(id["table_sha256"].toString(), Sha256(newTable));
        const QDateTime made = QDateTime::fromString(id["made_utc"].toString(), Qt::ISODateWithMs);
        QVERIFY(std::abs(made.msecsTo(QDateTime::currentDateTimeUtc())) < 600000);
        // Nothing but the files and their kept copies is left behind.
        QCOMPARE(
            QDir(root.Path("Data")).entryList(QDir::Files | QDir::Hidden),
            QStringList({"DCTable.json", "DCTable.json.prev", "DCTable.txt", "DCTable.txt.prev"}));

        // A table from before identity files replaced: no stale identity is
        // left to pair with it.
        QVERIFY(QFile::remove(identity));
        WriteFile(table, oldTable);
        dev.Arm();
        QCOMPARE(maker.MakeTable(), 0);
        QCOMPARE(ReadFile(table + ".prev"), oldTable);
        QVERIFY(!QFileInfo::exists(identity + ".prev"));
    }

    // A table is applied only to the device it was made for; an older table
    // without an identity file loads as it always did.
    void identityDecidesWhetherTheTableApplies_data()
    {
        QTest::addColumn<QString>("madeFor"); // null: no identity file
        QTest::addColumn<int>("madePixels");
        QTest::addColumn<QByteArray>("describes"); // the table the identity's checksum is of
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("line"); // empty: none
        // The spectrometer the table was applied to before this one took its place.
        QTest::addColumn<QString>("appliedBefore");
        const QByteArray table = WholeTable();
        QTest::newRow("an older table without identity")
            << QString() << 0 << QByteArray() << "SN-B" << 28 << QString() << QString();
        QTest::newRow("made for this spectrometer")
            << "SN-A" << 3 << table << "SN-A" << 28 << QString() << QString();
        QTest::newRow("made for another spectrometer")
            << "SN-A" << 3 << table << "SN-B" << 0
            << "Dark current table not applied: DCTable.txt was made for serial number SN-A, "
               "this spectrometer is SN-B"
            << QString();
        QTest::newRow("made for another pixel count")
            << "SN-A" << 4 << table << "SN-A" << 0
            << "Dark current table not applied: DCTable.txt was made for 4 pixels, this "
               "spectrometer has 3"
            << QString();
        QTest::newRow("the device's serial number not known")
            << "SN-A" << 3 << table << "" << 28 << QString() << QString();
        QTest::newRow("a serial number with blanks around it")
            << "SN-A" << 3 << table << " SN-A  " << 28 << QString() << QString();
        // A table put back by hand (DCTable.txt.prev) without its identity:
        // which spectrometer it was made for is unknown, so it is not applied.
        QTest::newRow("the identity of another table")
            << "SN-A" << 3 << QByteArray("1,0,0,0\n") << "SN-B" << 0
            << "Dark current table not applied: DCTable.txt is not the table %1 describes"
            << QString();
        // Put back with the identity kept beside it: that one decides.
        QTest::newRow("put back from .prev, made for another spectrometer")
            << "prev:SN-A" << 3 << table << "SN-B" << 0
            << "Dark current table not applied: DCTable.txt was made for serial number SN-A, "
               "this spectrometer is SN-B"
            << QString();
        QTest::newRow("put back from .prev, made for this spectrometer")
            << "prev:SN-B" << 3 << table << "SN-B" << 28 << QString() << QString();
        QTest::newRow("an identity that is not JSON")
            << "not JSON" << 3 << table << "SN-B" << 28 << "identity %1 ignored: " << QString();
        // After a change of spectrometer, the table applied to the old one goes
        // on only if its identity names the new one.
        QTest::newRow("after a change: made for the new spectrometer")
            << "SN-B" << 3 << table << "SN-B" << 28 << QString() << "SN-A";
        QTest::newRow("after a change: a table without identity")
            << QString() << 0 << QByteArray() << "SN-B" << 0
            << "Dark current table not applied: dark table is for SN-A: DCTable.txt is not "
               "known to be made for SN-B"
            << "SN-A";
        QTest::newRow("after a change: made for the one replaced")
            << "SN-A" << 3 << table << "SN-B" << 0
            << "Dark current table not applied: DCTable.txt was made for serial number SN-A, "
               "this spectrometer is SN-B"
            << "SN-A";
    }

    void identityDecidesWhetherTheTableApplies()
    {
        QFETCH(QString, madeFor);
        QFETCH(int, madePixels);
        QFETCH(QByteArray, describes);
        QFETCH(QString, device);
        QFETCH(int, rows);
        QFETCH(QString, line);
        QFETCH(QString, appliedBefore);
        TestSupport::TempRoot root;
        const QByteArray table = WholeTable();
        const QString identity = root.Path("Data/DCTable.json");
        WriteFile(root.Path("Data/DCTable.txt"), table);
        if (madeFor == "not JSON")
            WriteFile(identity, "serial_number = SN-A\n");
        else if (madeFor.startsWith("prev:"))
        {
            // DCTable.json is the newer table's; DCTable.json.prev this one's.
            WriteFile(identity, IdentityFile("SN-NEW", madePixels, QByteArray("1,0,0,0\n")));
            WriteFile(identity + ".prev", IdentityFile(madeFor.mid(5), madePixels, describes));
        }
        else if (!madeFor.isNull())
            WriteFile(identity, IdentityFile(madeFor, madePixels, describes));
        TestSupport::LogCapture log;
        MakeDCT t;
        const int result = t.LoadTable(3, device, appliedBefore);
        std::vector<DataFrame> got;
        t.GetDCTable(got);
        QCOMPARE(int(got.size()), rows);
        QCOMPARE(result, rows == 0 ? int(MakeDCT::kOtherDevice) : 0);
        QStringList said = log.Lines().filter("Dark current table");
        if (line.isEmpty())
        {
            QVERIFY2(said.isEmpty(), qPrintable(said.join('\n')));
            QCOMPARE(t.Problem(), QString());
            return;
        }
        QCOMPARE(said.size(), 1); // said in one line
        QVERIFY2(said[0].contains(line.arg(identity)), qPrintable(said[0]));
        if (rows > 0)
            return;
        // Not applied at all: the run says "missing", and why names both devices.
        const QJsonObject dark = Run::DarkState(int(got.size()), t.Problem());
        QCOMPARE(dark["state"].toString(), QString("missing"));
        QVERIFY2(dark["why"].toString().contains(line.section(": ", 1).arg(identity)),
                 qPrintable(dark["why"].toString()));
        QVERIFY(dark["why"].toString().contains("fsdaq-dctable"));
        if (!appliedBefore.isEmpty())
            QVERIFY2(dark["why"].toString().startsWith("dark table is for " + appliedBefore + ": "),
                     qPrintable(dark["why"].toString()));
    }

    // An uncovered input shows as a row whose brightest pixel reaches a level
    // (half of the depth): the first such row, among the device's pixels only.
    void firstRowReachingALevel_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<int>("row"); // -1: none
        QTest::addColumn<int>("counts");
        QTest::newRow("dark throughout") << QByteArray("1,10,11,12\n2,400,499,12\n") << -1 << 0;
        QTest::newRow("a pixel at the level reaches it")
            << QByteArray("1,10,11,12\n2,20,21,22\n3,30,500,32\n") << 2 << 500;
        QTest::newRow("the first of two rows")
            << QByteArray("1,10,11,12\n2,20,21,900\n3,30,600,32\n") << 1 << 900;
        QTest::newRow("past the device's pixels is not light")
            << QByteArray("1,10,11,12,9999\n") << -1 << 0;
    }
    void firstRowReachingALevel()
    {
        QFETCH(QByteArray, table);
        QFETCH(int, row);
        QFETCH(int, counts);
        TestSupport::TempRoot root;
        WriteTable(root, table);
        KELO_RUNPARAMS::OneFSContext p;
        p.usPixels = 3;
        MakeDCT t;
        t.SetRunParams(p);
        t.LoadTable();
        const MakeDCT::RowPeak peak = t.FirstRowReaching(500);
        QCOMPARE(peak.iRow, row);
        QCOMPARE(peak.iCounts, counts);
    }

    void deviceThatNeverOpensTimesOut()
    {
        TestSupport::TempRoot root;
        KELO_RUNPARAMS::OneFSContext p;
        p.ucDeviceModel = TESK::WEMBA;
        p.strInterface = root.Path("absent").toStdString();
        MakeDCT maker;
        maker.SetRunParams(p);
        QCOMPARE(maker.Initialize(1500), 1);
    }
};

QTEST_GUILESS_MAIN(TestDcTable)
#include "test_dctable.moc"
