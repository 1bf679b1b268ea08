/*
 * Appends fixed-size records through one descriptor that stays open between calls, and undoes an
 * append that fails part-way. Append decides whether the held file still serves, has Open fetch
 * and trim one if not, then writes, optionally syncs, and only then advances the known length.
 * That length is the point every cut-back returns to. Flush and FlushFile force data out
 * separately, through the same replaceable sync call that Append uses.
 */
#include "RecordAppend.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../Platform/MakeDir.h"
#include "../Platform/RootOwner.h"

namespace RecordFile
{
namespace
{
// Shared by every Appender and by FlushFile; null means fdatasync.
std::atomic<SyncFunction> g_fnSync{nullptr};

int Sync(int fd)
{
    // Loaded once, so the pointer tested is the one called even if SetSyncFunction runs in
    // between.
    const SyncFunction fn = g_fnSync.load();
    return fn ? fn(fd) : ::fdatasync(fd);
}

QString ErrnoText(int iErr)
{
    return QString::fromLocal8Bit(std::strerror(iErr));
}

// The open file, or -1 with what failed in `pqstrWhat` and errno set.
int OpenForAppend(const QString& path, QString* pqstrWhat)
{
    const QByteArray name = QFile::encodeName(path);
    *pqstrWhat = QStringLiteral("open");
    const bool bNew = ::access(name.constData(), F_OK) != 0;
    // With O_APPEND each write lands at the current end, so after a truncation the next record
    // follows the cut without a seek.
    int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT)
    {
        // The directory went away mid-run (a clean-up): make it again, once.
        const QString qstrDir = QFileInfo(path).absolutePath();
        const int iErr = Platform::MakeDirectories(qstrDir);
        if (iErr != 0)
        {
            *pqstrWhat = QStringLiteral("making %1").arg(qstrDir);
            // Open builds its reason from errno, so the returned code has to be put there.
            errno = iErr;
            return -1;
        }
        fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (fd >= 0 && bNew)
        Platform::GiveToRootOwner(path);
    return fd;
}

// Writes all of it or reports how it failed; EINTR is retried.
int WriteAll(int fd, const char* p, qint64 left)
{
    while (left > 0)
    {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        // A write that takes nothing would repeat forever here, so it is reported as a full
        // medium.
        if (n == 0)
            return ENOSPC;
        p += n;
        left -= n;
    }
    return 0;
}

AppendResult Fail(const QString& qstrWhat, int iErr)
{
    AppendResult r;
    r.qstrReason = qstrWhat + ": " + ErrnoText(iErr);
    return r;
}
} // namespace

void Appender::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// Inode numbers are unique only within one file system, hence the device is compared too. A name
// that no longer resolves counts as a changed file.
bool Appender::StillAtItsName() const
{
    struct stat st;
    return ::stat(QFile::encodeName(m_qstrPath).constData(), &st) == 0 &&
           static_cast<quint64>(st.st_dev) == m_u64Device &&
           static_cast<quint64>(st.st_ino) == m_u64Inode;
}

// Expects no file to be held, since m_fd is overwritten. Members are set only once every step has
// succeeded, so after a failure m_fd is still -1, which is what Append tests.
AppendResult Appender::Open(const QString& path, qint64 size, qint64 llNowMS)
{
    AppendResult r;
    QString qstrWhat;
    const int fd = OpenForAppend(path, &qstrWhat);
    if (fd < 0)
    {
        r = Fail(qstrWhat, errno);
        r.bOpenFailed = true;
        return r;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0)
    {
        const int iErr = errno;
        ::close(fd);
        return Fail(QStringLiteral("stat"), iErr);
    }
    qint64 llLength = st.st_size;
    // With 16400-byte records, a 40000-byte file has 40000 % 16400 = 7200 torn bytes and is cut to
    // 32800, two whole records. A size of 0 skips the division.
    const qint64 llTorn = size > 0 ? llLength % size : 0;
    if (llTorn != 0 && ::ftruncate(fd, llLength - llTorn) != 0)
    {
        const int iErr = errno;
        ::close(fd);
        return Fail(QStringLiteral("trimming a torn record"), iErr);
    }
    m_fd = fd;
    m_qstrPath = path;
    m_llRecordSize = size;
    m_llLength = llLength - llTorn;
    m_llLookedMS = llNowMS;
    m_u64Device = static_cast<quint64>(st.st_dev);
    m_u64Inode = static_cast<quint64>(st.st_ino);
    r.llTrimmedBytes = llTorn;
    return r;
}

AppendResult Appender::Append(const QString& path, const void* pData, qint64 size, bool bFlush,
                              qint64 llNowMS, int iCount)
{
    if (path.isEmpty())
    {
        Close();
        AppendResult r;
        r.bOpenFailed = true;
        r.qstrReason = QStringLiteral("no data file named");
        return r;
    }
    // A new record size also needs a reopen, because the torn tail is measured against it.
    if (m_fd >= 0 && (path != m_qstrPath || size != m_llRecordSize))
        Close();
    bool bLeft = false;
    // A file last looked at at 5000 ms is trusted at 5999 and checked again at 6000.
    if (m_fd >= 0 && llNowMS - m_llLookedMS >= kLookAtNameMS)
    {
        // Moved or removed with its folder: records from now on go where
        // the name leads (a removed file would take them with it).
        if (StillAtItsName())
            m_llLookedMS = llNowMS;
        else
        {
            Close();
            bLeft = true;
        }
    }
    AppendResult r;
    if (m_fd < 0)
    {
        r = Open(path, size, llNowMS);
        r.bLeftItsName = bLeft;
        if (m_fd < 0)
            return r;
    }

    // A negative count becomes 0: nothing is written, yet the file is still opened.
    const qint64 llBytes = size * std::max(iCount, 0);
    const int iErr = WriteAll(m_fd, static_cast<const char*>(pData), llBytes);
    if (iErr != 0)
    {
        // Part of the record may be in: cut back so the next one starts whole.
        if (::ftruncate(m_fd, m_llLength) != 0)
            r.qstrReason = QStringLiteral("cutting back a short write failed: ");
        Close(); // the next record opens the file afresh
        r.qstrReason += QStringLiteral("write: ") + ErrnoText(iErr);
        return r;
    }
    // A dying card reports its errors here, not at write(): the record is
    // not known to be on the medium, so it counts as lost and is cut back.
    const int iSyncErr = bFlush && Sync(m_fd) != 0 ? errno : 0;
    if (iSyncErr != 0)
    {
        if (::ftruncate(m_fd, m_llLength) != 0)
            r.qstrReason = QStringLiteral("cutting back after a failed flush failed: ");
        Close();
        r.qstrReason += QStringLiteral("fdatasync: ") + ErrnoText(iSyncErr);
        return r;
    }
    // Advanced last, so both cut-backs above return to the end of the records before this call.
    m_llLength += llBytes;
    r.bWritten = true;
    return r;
}

bool Appender::Flush(const QString& path, QString* pqstrWhy)
{
    // Syncing through a fresh descriptor works as well, since fdatasync acts on the file rather
    // than on one descriptor's writes.
    if (m_fd < 0 || path != m_qstrPath)
        return FlushFile(path, pqstrWhy);
    if (Sync(m_fd) == 0)
        return true;
    if (pqstrWhy)
        *pqstrWhy = QStringLiteral("fdatasync: ") + ErrnoText(errno);
    return false;
}

void SetSyncFunction(SyncFunction fn)
{
    g_fnSync.store(fn);
}

bool FlushFile(const QString& path, QString* pqstrWhy)
{
    if (path.isEmpty())
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
    {
        if (pqstrWhy)
            *pqstrWhy = QStringLiteral("open: ") + ErrnoText(errno);
        return false;
    }
    // Saved before close, which may overwrite errno; if both fail, the sync error is the one
    // reported.
    const int iSyncErr = Sync(fd) != 0 ? errno : 0;
    const int iCloseErr = ::close(fd) != 0 ? errno : 0;
    if (iSyncErr == 0 && iCloseErr == 0)
        return true;
    if (pqstrWhy)
        *pqstrWhy = iSyncErr != 0 ? QStringLiteral("fdatasync: ") + ErrnoText(iSyncErr)
                                  : QStringLiteral("close: ") + ErrnoText(iCloseErr);
    return false;
}
} // namespace RecordFile
