#include <QtTest>

#include "FS/DataFileProcessor.h"
#include "TestSupport.h"

using KELO_MISCDEF::TESK::FS::DataFrame;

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

    void existingWavelengthFileIsKept()
    {
        TestSupport::TempRoot root;
        QFile f(root.Path("Data/WavelengthInfo.txt"));
        f.open(QIODevice::WriteOnly);
        f.write("other content");
        f.close();
        DataFileProcessor dfp;
        float w[] = {1.0f};
        QCOMPARE(dfp.WriteWavelengthInfo(w, 1), 0);
        f.open(QIODevice::ReadOnly);
        QCOMPARE(f.readAll(), QByteArray("other content"));
    }

    void recordsAppendWholeImages()
    {
        TestSupport::TempRoot root;
        QDir(root.Path("Data")).removeRecursively(); // base directory made on demand
        DataFileProcessor dfp;
        dfp.GenerateFilePath();
        const QString name = dfp.FullFileName();
        QVERIFY(name.startsWith(root.Path("Data/") + QDate::currentDate().toString("yyyy_MM_dd")));
        DataFrame df;
        for (int n = 0; n < 10; ++n)
        {
            df.usExposureTimeInMS = n;
            df.lData[0] = -n;
            QCOMPARE(dfp.WriteData(df), 0);
        }
        DataFileProcessor again; // same second: same file
        again.GenerateFilePath();
        if (again.FullFileName() == name)
            again.WriteData(df);
        QFile f(name);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray bytes = f.readAll();
        QVERIFY(bytes.size() == 164000 || bytes.size() == 164000 + 16400);
        DataFrame back;
        memcpy(&back, bytes.constData() + 16400 * 7, sizeof back);
        QCOMPARE(back.usExposureTimeInMS, 7u);
        QCOMPARE(back.lData[0], -7);
        QCOMPARE(back.lData[4095], 0);
    }

    void unwritablePlacesAreReported()
    {
        TestSupport::TempRoot root;
        qputenv("FSDAQ_ROOT", root.Path("missing/deeper").toUtf8()); // parents do not exist
        DataFileProcessor dfp;
        TestSupport::LogCapture log;
        dfp.GenerateFilePath();
        QCOMPARE(log.Count("DataFileProcessor mkdir Failed."), 2);
        QCOMPARE(dfp.WriteData(DataFrame()), 0);
        QVERIFY(log.Contains("WriteData open Failed."));
        float w[] = {1.0f};
        QCOMPARE(dfp.WriteWavelengthInfo(w, 1), 1);
        QVERIFY(log.Contains("WriteEnvironmentInfo open Failed."));
        DataFileProcessor unnamed; // no GenerateFilePath: no file name
        log.Clear();
        QCOMPARE(unnamed.WriteData(DataFrame()), 0);
        QVERIFY(log.Contains("WriteData open Failed."));
    }
};

QTEST_GUILESS_MAIN(TestDataFile)
#include "test_datafile.moc"
