/*
 * Recurses up to the nearest existing ancestor, then creates the missing directories on the way
 * back, stopping at the first error.
 */
#include "MakeDir.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <sys/stat.h>

#include "RootOwner.h"

namespace Platform
{
int MakeDirectories(const QString& qstrPath)
{
    const QString qstrClean = QFileInfo(qstrPath).absoluteFilePath();
    struct stat st = {};
    if (stat(QFile::encodeName(qstrClean).constData(), &st) == 0)
        return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    const QString qstrParent = QFileInfo(qstrClean).path();
    // The filesystem root is its own parent, which ends the recursion.
    if (qstrParent != qstrClean)
    {
        const int iErr = MakeDirectories(qstrParent);
        if (iErr != 0)
            return iErr;
    }
    // EEXIST is accepted because another process may create the directory after the stat above.
    if (mkdir(QFile::encodeName(qstrClean).constData(), 0755) != 0 && errno != EEXIST)
        return errno;
    GiveToRootOwner(qstrClean);
    return 0;
}
} // namespace Platform
