#include "InstanceLock.h"

#include <QByteArray>
#include <QList>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "RootOwner.h"

namespace Platform
{
namespace
{
QByteArray PidLine()
{
    return QByteArray::number(static_cast<qlonglong>(getpid())) + '\n';
}

// The pid on the first line (a running file may follow on the second).
long ReadPid(int fd)
{
    char buf[32] = {};
    const ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return 0;
    bool bOk = false;
    const long lPid =
        QByteArray(buf, static_cast<int>(n)).split('\n').first().trimmed().toLong(&bOk);
    return bOk && lPid > 0 ? lPid : 0;
}

// A new holder empties the file first: nothing of the last holder's (its
// running file) may be read as ours.
bool WritePid(int fd)
{
    const QByteArray pid = PidLine();
    return ftruncate(fd, 0) == 0 && pwrite(fd, pid.constData(), pid.size(), 0) == pid.size();
}
} // namespace

QString InstanceLockPath(const QString& qstrRoot)
{
    return qstrRoot + QStringLiteral("/fsdaq.lock");
}

InstanceLock TakeInstanceLock(const QString& qstrRoot)
{
    InstanceLock lock;
    const QByteArray path = InstanceLockPath(qstrRoot).toLocal8Bit();
    const bool bExisted = access(path.constData(), F_OK) == 0;
    int fd = open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && (errno == EACCES || errno == EROFS))
        fd = open(path.constData(), O_RDONLY | O_CLOEXEC); // a lock needs no write access
    if (fd < 0)
    {
        lock.qstrWhy = QString("%1: %2").arg(QString::fromLocal8Bit(path), std::strerror(errno));
        return lock;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
    {
        const int iError = errno;
        lock.bHeldByAnother = iError == EWOULDBLOCK;
        lock.lHolderPid = ReadPid(fd);
        lock.qstrWhy = iError == EWOULDBLOCK ? QStringLiteral("held by another process")
                                             : QString::fromLocal8Bit(std::strerror(iError));
        close(fd);
        return lock;
    }
    // The descriptor stays open (and locked) until the process ends. Without
    // the pid written the lock still holds; only a second daemon's line loses it.
    WritePid(fd);
    if (!bExisted)
        GiveToRootOwner(QString::fromLocal8Bit(path));
    lock.bHeld = true;
    lock.iFd = fd;
    return lock;
}

bool NameRunningFile(const InstanceLock& lock, const QString& qstrDataFile)
{
    if (!lock.bHeld || lock.iFd < 0 || qstrDataFile.contains('\n'))
        return false;
    // Written over the pid line (the same again), then cut to length: the pid
    // is never missing, and a shorter name than the last leaves no tail in
    // the first two lines.
    const QByteArray text = PidLine() + qstrDataFile.toLocal8Bit() + '\n';
    return pwrite(lock.iFd, text.constData(), text.size(), 0) == text.size() &&
           ftruncate(lock.iFd, text.size()) == 0;
}
} // namespace Platform
