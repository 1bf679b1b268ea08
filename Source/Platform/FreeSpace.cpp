/*
 * Turns one statvfs result into a byte count.
 */
#include "FreeSpace.h"

#include <QFile>

#include <sys/statvfs.h>

namespace Platform
{
qint64 FreeBytes(const QString& qstrPath)
{
    struct statvfs st{};
    if (statvfs(QFile::encodeName(qstrPath).constData(), &st) != 0)
        return -1;
    // f_bavail counts units of f_frsize; both are widened before the multiplication.
    return static_cast<qint64>(st.f_bavail) * static_cast<qint64>(st.f_frsize);
}
} // namespace Platform
