/*
 * Checks the logger by installing it, sending Qt messages through it and reading back the file it
 * wrote. The log's path lives in the global QT_LOG::m_LogFile, which initialisation changes, so
 * the start name is saved once and put back before each test. The process works inside a temporary
 * directory, where relative log paths land. The fatal case runs in a helper process.
 */
#include <QtTest>

#include "Logger/Logger.h"
#include "TestSupport.h"

class TestLogger : public QObject
{
    Q_OBJECT
    QTemporaryDir m_dir;
    QString m_startName;

    // A file that cannot be opened gives an empty list, the same as an empty file, so callers
    // check the count or emptiness first.
    QStringList LinesOf(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly | QIODevice::Text))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

private slots:
    void initTestCase()
    {
        m_startName = QT_LOG::m_LogFile;
        QVERIFY(QRegularExpression("^\\d{14}\\.log$").match(m_startName).hasMatch());
        QDir::setCurrent(m_dir.path());
    }
    void init() { QT_LOG::m_LogFile = m_startName; }
    // Puts Qt's default handler back, so messages between tests don't reach the log.
    void cleanup() { qInstallMessageHandler(nullptr); }

    void initLoggerWritesDebugLinesIntoTheDirectory()
    {
        QT_LOG::KELO_InitLogger("logs");
        qDebug("abc");
        const QStringList lines = LinesOf(m_dir.path() + "/logs/" + m_startName);
        QVERIFY(!lines.isEmpty());
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:abc$")
                     .match(lines.last())
                     .hasMatch(),
                 qPrintable(lines.last()));
    }

    void levels_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("level 2 keeps critical") << 2 << QStringList{"[Critical]:c"};
        QTest::newRow("level 7 acts as 1") << 7 << QStringList{"[Warning]:w", "[Critical]:c"};
        QTest::newRow("level -1 acts as 1") << -1 << QStringList{"[Warning]:w", "[Critical]:c"};
        QTest::newRow("level 0 keeps all") << 0 << QStringList{":d", "[Warning]:w", "[Critical]:c"};
    }
    void levels()
    {
        QFETCH(int, level);
        QFETCH(QStringList, expected);
        // The rows share one file name; without this, lines of an earlier row could be counted.
        QFile::remove(m_startName);
        QT_LOG::logInit(QString(), level);
        qDebug("d");
        qWarning("w");
        qCritical("c");
        const QStringList lines = LinesOf(m_startName);
        QCOMPARE(lines.size(), expected.size());
        // The timestamp fills indexes 0 to 18, so index 19 must be ':' for debug or '[' for a
        // tagged level; endsWith alone would let extra text in between pass.
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(lines[i].endsWith(expected[i]) && lines[i].at(19) == expected[i].at(0),
                     qPrintable(lines[i]));
    }

    // The name grows with each call: x.log, a/x.log, then a/a/x.log.
    void directoryIsPrefixedOnEveryInit()
    {
        QT_LOG::logInit("a", 1);
        QT_LOG::logInit("a", 1);
        QCOMPARE(QT_LOG::m_LogFile, "a/a/" + m_startName);
    }

    void concurrentWritersGiveWholeLines()
    {
        QFile::remove(m_startName);
        QT_LOG::logInit(QString(), 0);
        const QString payload(300, QChar('x'));
        auto writer = [&](char tag) {
            for (int i = 0; i < 200; ++i)
                qDebug("%c%s", tag, qPrintable(payload));
        };
        std::thread a(writer, 'A'), b(writer, 'B');
        a.join();
        b.join();
        const QStringList lines = LinesOf(m_startName);
        // Two writers of 200 lines each; a split or merged line breaks this count or the ending
        // checked below.
        QCOMPARE(lines.size(), 400);
        for (const QString& l : lines)
            QVERIFY(l.endsWith(":A" + payload) || l.endsWith(":B" + payload));
    }

    // A fatal message ends its process, so a child logs it and must exit by a crash, leaving one
    // file with one line.
    void fatalWritesThenAborts()
    {
        QDir().mkpath(m_dir.path() + "/fatal");
        QProcess p;
        TestSupport::StartProgram(p, LOGGER_FATAL_HELPER, {m_dir.path() + "/fatal"});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        const QStringList files = QDir(m_dir.path() + "/fatal").entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        const QStringList lines = LinesOf(m_dir.path() + "/fatal/" + files.first());
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().endsWith("[Fatal]:fatal line"));
    }
};

QTEST_GUILESS_MAIN(TestLogger)
#include "test_logger.moc"
