#include "RunName.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "../Platform/RootOwner.h"

namespace RunName
{
namespace
{
// More runs than a folder holds in one second: a loop that never ends is
// worse than a name that is not claimed.
constexpr int kMostSequences = 100000;

// The highest sequence of the second `local` that an entry of the folder
// belongs to; 0 when none does.
int HighestInUse(const QString& qstrDay, const QTime& local)
{
    const QStringList entries = QDir(qstrDay).entryList(QDir::AllEntries | QDir::Hidden |
                                                        QDir::System | QDir::NoDotAndDotDot);
    int iHighest = 0;
    for (const QString& e : entries)
    {
        const Parts p = Parse(StemOf(e));
        if (p.bValid && p.iHour == local.hour() && p.iMinute == local.minute() &&
            p.iSecond == local.second())
            iHighest = std::max(iHighest, p.iSequence);
    }
    return iHighest;
}
} // namespace

QString Stem(const QTime& local, int iSequence)
{
    const QString qstrTime = local.toString(QStringLiteral("hh_mm_ss"));
    return iSequence <= 1 ? qstrTime : qstrTime + QLatin1Char('_') + QString::number(iSequence);
}

Parts Parse(const QString& qstrStem)
{
    static const QRegularExpression re(
        QStringLiteral("^([0-9]{2})_([0-9]{2})_([0-9]{2})(?:_([1-9][0-9]{0,8}))?$"));
    const QRegularExpressionMatch m = re.match(qstrStem);
    Parts p;
    if (!m.hasMatch())
        return p;
    p.iHour = m.captured(1).toInt();
    p.iMinute = m.captured(2).toInt();
    p.iSecond = m.captured(3).toInt();
    p.iSequence = m.captured(4).isEmpty() ? 1 : m.captured(4).toInt();
    // "_1" is never written: the first run of a second has no suffix.
    p.bValid = p.iHour < 24 && p.iMinute < 60 && p.iSecond < 60 &&
               (m.captured(4).isEmpty() || p.iSequence >= 2);
    return p;
}

QString StemOf(const QString& qstrEntry)
{
    const QString qstrName = qstrEntry.startsWith(QLatin1Char('.')) ? qstrEntry.mid(1) : qstrEntry;
    return qstrName.section(QLatin1Char('.'), 0, 0);
}

Claim ClaimFor(const QString& qstrDay, const QTime& local)
{
    Claim c;
    for (int n = HighestInUse(qstrDay, local) + 1; n <= kMostSequences; ++n)
    {
        c.iSequence = n;
        c.qstrDataFile = qstrDay + QLatin1Char('/') + Stem(local, n) + QStringLiteral(".dat");
        const QByteArray name = QFile::encodeName(c.qstrDataFile);
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0)
        {
            ::close(fd);
            Platform::GiveToRootOwner(c.qstrDataFile);
            c.bMade = true;
            return c;
        }
        if (errno != EEXIST)
        {
            c.qstrWhy = QString::fromLocal8Bit(std::strerror(errno));
            return c;
        }
        // Made since the folder was listed: not ours either.
    }
    // No name of its own: none rather than another run's.
    c.qstrDataFile.clear();
    c.qstrWhy = QStringLiteral("every name of this second is in use");
    return c;
}
} // namespace RunName
