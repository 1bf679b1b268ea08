#include <QtTest>

#include "Calibration/MakeDarkCurrentTable.h"
#include "AtpTestDevice.h"
#include "TestSupport.h"

using namespace KELO_MISCDEF;
using KELO_MISCDEF::TESK::FS::DataFrame;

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
