#include "ProcessCheck.h"

#include <QFile>
#include <QFileInfo>
#include <QSysInfo>

namespace Platform
{
namespace
{
QByteArray ReadProcFile(long lPid, const char* pszName)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(lPid).arg(QLatin1String(pszName)));
    return f.open(QIODevice::ReadOnly) ? f.read(64 * 1024) : QByteArray();
}
} // namespace

bool IsFsdaqProcess(long lPid)
{
    if (lPid <= 0)
        return false;
    // A zombie has its /proc entries but runs nothing.
    const QByteArray stat = ReadProcFile(lPid, "stat");
    const int iParen = stat.lastIndexOf(')');
    if (iParen < 0 || iParen + 2 >= stat.size() || stat[iParen + 2] == 'Z' ||
        stat[iParen + 2] == 'X')
        return false;
    if (ReadProcFile(lPid, "comm").trimmed() == "fsdaq")
        return true;
    // Under an emulator the process is the emulator; fsdaq is one of its arguments.
    for (const QByteArray& arg : ReadProcFile(lPid, "cmdline").split('\0'))
        if (!arg.isEmpty() && QFileInfo(QString::fromLocal8Bit(arg)).fileName() == "fsdaq")
            return true;
    return false;
}

QString HostName()
{
    return QSysInfo::machineHostName();
}
} // namespace Platform
