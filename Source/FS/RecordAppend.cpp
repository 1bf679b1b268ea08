#include "RecordAppend.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RecordFile
{
namespace
{
QString ErrnoText(int iErr)
{
    return QString::fromLocal8Bit(std::strerror(iErr));
}

int OpenForAppend(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    int fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 && errno == ENOENT)
    {
        // The directory went away mid-run (a clean-up): make it again, once.
        QDir().mkpath(QFileInfo(path).absolutePath());
        fd = ::open(name.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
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

AppendResult AppendWhole(const QString& path, const void* pData, qint64 size, bool bFlush)
{
    if (path.isEmpty())
    {
        AppendResult r;
        r.bOpenFailed = true;
        r.qstrReason = QStringLiteral("no data file named");
        return r;
    }
    const int fd = OpenForAppend(path);
    if (fd < 0)
    {
        AppendResult r = Fail(QStringLiteral("open"), errno);
        r.bOpenFailed = true;
        return r;
    }

    AppendResult r;
    struct stat st;
    if (::fstat(fd, &st) != 0)
    {
        const int iErr = errno;
        ::close(fd);
        return Fail(QStringLiteral("stat"), iErr);
    }
    qint64 llLength = st.st_size;
    const qint64 llTorn = size > 0 ? llLength % size : 0;
    if (llTorn != 0 && ::ftruncate(fd, llLength - llTorn) == 0)
    {
        llLength -= llTorn;
        r.llTrimmedBytes = llTorn;
    }
    else if (llTorn != 0)
    {
        const int iErr = errno;
        ::close(fd);
        return Fail(QStringLiteral("trimming a torn record"), iErr);
    }

    const int iErr = WriteAll(fd, static_cast<const char*>(pData), size);
    if (iErr != 0)
    {
        // Part of the record may be in: cut back so the next one starts whole.
        if (::ftruncate(fd, llLength) != 0)
            r.qstrReason = QStringLiteral("cutting back a short write failed: ");
        ::close(fd);
        r.qstrReason += QStringLiteral("write: ") + ErrnoText(iErr);
        return r;
    }
    if (bFlush)
        ::fdatasync(fd);
    ::close(fd);
    r.bWritten = true;
    return r;
}

bool FlushFile(const QString& path)
{
    if (path.isEmpty())
        return false;
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::fdatasync(fd);
    ::close(fd);
    return true;
}
} // namespace RecordFile
