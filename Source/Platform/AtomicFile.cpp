/*
 * Writes the content to a temp file in the target's own directory and renames it over the target.
 * The constructor prepares the names and their encoded forms, so Replace changes no member and can
 * be called again and again; ReplaceFileAtomically builds a replacer for a single use. Once the
 * temp file exists, every failing step leads to one exit that unlinks it and reports the first
 * error.
 */
#include "AtomicFile.h"

#include <QFile>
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

// write() may take only part of the data, so the pointer and the count advance by what it
// accepted.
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
            // A write of zero bytes sets no errno, so one is supplied for the caller's message.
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
    return AtomicReplacer(qstrPath).Replace(qbContent, durability, pqstrWhy);
}

AtomicReplacer::AtomicReplacer(const QString& qstrPath) : m_qstrPath(qstrPath)
{
    const QFileInfo info(qstrPath);
    m_qstrDir = info.absolutePath();
    m_qbPath = QFile::encodeName(qstrPath);
    m_qbDir = QFile::encodeName(m_qstrDir);
    // A rename works only within one filesystem, hence the same directory: "/a/status" gives
    // "/a/.status.XXXXXX".
    m_qbTemplate = QFile::encodeName(m_qstrDir + "/." + info.fileName() + ".XXXXXX");
}

bool AtomicReplacer::Replace(const QByteArray& qbContent, Durability durability,
                             QString* pqstrWhy) const
{
    // mkostemp overwrites the X's in place, so each attempt needs a fresh copy of the template.
    QByteArray tmpl = m_qbTemplate;
    int fd = mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0 && errno == ENOENT)
    {
        // The folder went (a person cleaning up): made again, as at the start.
        MakeDirectories(m_qstrDir); // a failure shows as the temp file's
        tmpl = m_qbTemplate;
        fd = mkostemp(tmpl.data(), O_CLOEXEC);
    }
    if (fd < 0)
        return Fail(m_qstrDir, errno, pqstrWhy);
    const bool bSync = durability == Durability::Synced;
    // mkostemp creates the file with mode 0600; fchmod widens it regardless of the umask. The sync
    // comes last so that it covers all the bytes.
    bool bOk = fchmod(fd, 0644) == 0 && WriteAll(fd, qbContent) && (!bSync || fsync(fd) == 0);
    // Saved now because close() and unlink() may change errno.
    int iError = errno;
    // close() reports the last deferred write error (NFS, some FUSE filesystems).
    if (close(fd) != 0 && bOk)
    {
        bOk = false;
        iError = errno;
    }
    if (bOk && std::rename(tmpl.constData(), m_qbPath.constData()) != 0)
    {
        bOk = false;
        iError = errno;
    }
    if (!bOk)
    {
        unlink(tmpl.constData());
        return Fail(m_qstrPath, iError, pqstrWhy);
    }
    GiveToRootOwner(m_qstrPath);
    // The new content is already in place, so a failure from here on does not change the result.
    if (bSync)
    {
        // The rename itself lives in the directory.
        const int dirFd = open(m_qbDir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0)
        {
            fsync(dirFd);
            close(dirFd);
        }
    }
    return true;
}
} // namespace Platform
