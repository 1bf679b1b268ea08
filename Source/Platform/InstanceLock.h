// One daemon per data root: an exclusive lock on "<root>/fsdaq.lock", held
// for the life of the process and released by the kernel when it ends (also
// after SIGKILL), so a stale lock file never blocks a restart.
#pragma once

#include <QString>

namespace Platform
{
struct InstanceLock
{
    bool bHeld = false;
    bool bHeldByAnother = false; // another process holds it (not an error of ours)
    long lHolderPid = 0; // the running daemon's pid when another holds the lock (0: unknown)
    QString qstrWhy;     // why the lock could not be taken, for a person
};

// Takes the lock on `qstrRoot` and writes our pid into the file. When
// another process holds it, nothing is written: the file is left as it is.
InstanceLock TakeInstanceLock(const QString& qstrRoot);

// The lock file's path for a data root.
QString InstanceLockPath(const QString& qstrRoot);
} // namespace Platform
