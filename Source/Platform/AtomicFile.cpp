#include "AtomicFile.h"

#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "MakeDir.h"
#include "RootOwner.h"

namespace Platform
{
namespace
{
bool Fail(const QString& qstrWhat, int iError, QString* pqstrWhy)
{
    if (pqstrWhy)
        *pqstrWhy = QStringLiteral("%1: %2").arg(qstrWhat, std::strerror(iError));
    return false;
}

bool WriteAll(int fd, const QByteArray& qb)
{
    const char* p = qb.constData();
    qint64 llLeft = qb.size();
    while (llLeft > 0)
    {
        const ssize_t n = write(fd, p, static_cast<size_t>(llLeft));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        llLeft -= n;
    }
    return true;
}
} // namespace

bool ReplaceFileAtomically(const QString& qstrPath, const QByteArray& qbContent,
                           Durability durability, QString* pqstrWhy)
{
    const QFileInfo info(qstrPath);
    const QString qstrDir = info.absolutePath();
    MakeDirectories(qstrDir); // a failure shows as the temp file's
    QByteArray tmpl = (qstrDir + "/." + info.fileName() + ".XXXXXX").toLocal8Bit();
    const int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0)
        return Fail(qstrDir, errno, pqstrWhy);
    const bool bSync = durability == Durability::Synced;
    bool bOk = fchmod(fd, 0644) == 0 && WriteAll(fd, qbContent) && (!bSync || fsync(fd) == 0);
    int iError = errno;
    // close() reports the last deferred write error (NFS, some FUSE filesystems).
    if (close(fd) != 0 && bOk)
    {
        bOk = false;
        iError = errno;
    }
    if (bOk && std::rename(tmpl.constData(), qstrPath.toLocal8Bit().constData()) != 0)
    {
        bOk = false;
        iError = errno;
    }
    if (!bOk)
    {
        unlink(tmpl.constData());
        return Fail(qstrPath, iError, pqstrWhy);
    }
    GiveToRootOwner(qstrPath);
    if (bSync)
    {
        // The rename itself lives in the directory.
        const int dirFd =
            open(qstrDir.toLocal8Bit().constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0)
        {
            fsync(dirFd);
            close(dirFd);
        }
    }
    return true;
}
} // namespace Platform
