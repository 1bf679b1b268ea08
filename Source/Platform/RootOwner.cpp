#include "RootOwner.h"

#include <QDebug>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "DataRoot.h"

namespace Platform
{
void GiveToRootOwner(const QString& qstrPath)
{
    if (geteuid() != 0)
        return; // only root can create files that are not its own user's
    struct stat stRoot = {};
    if (stat(DataRoot().toLocal8Bit().constData(), &stRoot) != 0 || stRoot.st_uid == 0)
        return;
    if (lchown(qstrPath.toLocal8Bit().constData(), stRoot.st_uid, stRoot.st_gid) == 0)
        return;
    const int iError = errno;
    static std::atomic<bool> s_bSaid{false}; // both threads create files
    if (!s_bSaid.exchange(true))
        qDebug().noquote() << "Cannot hand" << qstrPath
                           << "to the data root's owner:" << std::strerror(iError);
}
} // namespace Platform
