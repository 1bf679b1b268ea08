// Optional file log: routes every Qt message into "<start time>.log".
// Header-only; nothing happens until logInit or KELO_InitLogger is called.
#pragma once

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QTextStream>

#include <cstdlib>

namespace QT_LOG
{
// Compared with the numeric QtMsgType, where debug is 0, warning 1, critical 2, fatal 3 and info
// 4. Level 1 therefore drops only debug lines, and info passes at every level logInit accepts.
inline int m_LogLevel = 1;
// Named once, at static initialisation; relative to the working directory until logInit puts a
// directory in front.
inline QString m_LogFile =
    QString("%1.log").arg(QDateTime::currentDateTime().toString("yyyyMMddhhmmss"));
inline QMutex m_LogMutex;

// The two-argument arg() fills both places in one pass, so a "%1" inside the message stays as it
// is.
inline QString FormatLine(QtMsgType type, const QString& msg)
{
    const QString now = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss");
    switch (type)
    {
    case QtDebugMsg:
        return QString("%1:%2").arg(now, msg);
    case QtWarningMsg:
        return QString("%1[Warning]:%2").arg(now, msg);
    case QtCriticalMsg:
        return QString("%1[Critical]:%2").arg(now, msg);
    case QtFatalMsg:
        return QString("%1[Fatal]:%2").arg(now, msg);
    case QtInfoMsg:
        break;
    }
    return QString("%1[Info]:%2").arg(now, msg);
}

inline void customMessageHandler(QtMsgType type, const QMessageLogContext& context,
                                 const QString& msg)
{
    Q_UNUSED(context);
    if (static_cast<int>(type) < m_LogLevel)
        return;
    const QString line = FormatLine(type, msg); // formatted outside the lock
    {
        // Held from open to close, so lines from different threads cannot mix.
        QMutexLocker lock(&m_LogMutex);
        QFile file(m_LogFile);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text))
        {
            QTextStream out(&file);
            out << line << "\n";
            out.flush();
            file.close();
        }
    }
    // The level is at most 3, so a fatal message is never filtered out before this point.
    if (type == QtFatalMsg)
        std::abort();
}

inline void logInit(QString logFile, int logLevel)
{
    m_LogLevel = (logLevel >= 0 && logLevel <= 3) ? logLevel : 1;
    if (!logFile.isEmpty())
        m_LogFile = logFile + "/" + m_LogFile;
    qInstallMessageHandler(customMessageHandler);
}

inline void KELO_InitLogger(QString qstrDir)
{
    QDir().mkdir(qstrDir);
    // Still goes to the previous handler, and shows the name without its directory.
    qDebug() << m_LogFile;
    logInit(qstrDir, 0);
}
} // namespace QT_LOG
