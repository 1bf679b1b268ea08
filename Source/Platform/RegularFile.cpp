/*
 * Opens the file without blocking, checks its type and size through the descriptor, then reads it
 * into a buffer one byte larger than the limit. Every outcome after the open passes through the
 * same close, and on failure the caller's buffer is left empty.
 */
#include "RegularFile.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform
{
namespace
{
// Always returns false, so it can end a return statement or an || expression.
bool Fail(const QString& qstrWhy, QString* pqstrWhy)
{
    if (pqstrWhy)
        *pqstrWhy = qstrWhy;
    return false;
}
} // namespace

bool ReadRegularFile(const QString& qstrPath, qint64 llMaxBytes, QByteArray* pqbContent,
                     QString* pqstrWhy)
{
    pqbContent->clear();
    const int fd = open(QFile::encodeName(qstrPath).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return Fail(QString::fromLocal8Bit(std::strerror(errno)), pqstrWhy);
    struct stat st
    {
    };
    bool bOk = false;
    // Asks the open descriptor, not the path, so the answer holds for the very file being read
    // even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0)
        Fail(QString::fromLocal8Bit(std::strerror(errno)), pqstrWhy);
    else if (!S_ISREG(st.st_mode))
        Fail(QStringLiteral("not a regular file"), pqstrWhy);
    else if (st.st_size > llMaxBytes)
        Fail(QStringLiteral("larger than %1 bytes").arg(llMaxBytes), pqstrWhy);
    else
    {
        // Read to the end, not to the size a stat saw: a file still growing
        // is read as far as the limit.
        pqbContent->resize(static_cast<int>(llMaxBytes + 1));
        qint64 llHave = 0;
        for (;;)
        {
            const ssize_t n = read(fd, pqbContent->data() + llHave,
                                   static_cast<size_t>(pqbContent->size() - llHave));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
            {
                Fail(QString::fromLocal8Bit(std::strerror(errno)), pqstrWhy);
                break;
            }
            llHave += n;
            // With a limit of 100 the buffer has 101 bytes: a file of 100 ends with a zero read
            // and passes, while a 101st byte fills the buffer and proves it too large.
            if (n == 0 || llHave == pqbContent->size())
            {
                bOk = llHave <= llMaxBytes ||
                      Fail(QStringLiteral("larger than %1 bytes").arg(llMaxBytes), pqstrWhy);
                break;
            }
        }
        pqbContent->resize(bOk ? static_cast<int>(llHave) : 0);
    }
    close(fd);
    return bOk;
}
} // namespace Platform
