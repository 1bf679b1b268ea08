// One daemon per data root: an exclusive lock on "<root>/fsdaq.lock", held
// for the life of the process and released by the kernel when it ends (also
// after SIGKILL), so a stale lock file never blocks a restart. The file says
// who holds it: the pid on its first line and, once a run has begun, the data
// file being appended on the second ("<pid>\n<file>\n"), so that fsdaq-ship,
// which asks the kernel whether the lock is held, learns from the same place
// which file it must neither prune nor resend.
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
    int iFd = -1;        // the locked descriptor while held
};

// Takes the lock on `qstrRoot` and writes our pid into the file. When
// another process holds it, nothing is written: the file is left as it is.
InstanceLock TakeInstanceLock(const QString& qstrRoot);

// Names the data file the holder is appending to, below its pid. False when
// the lock is not held or the file cannot be written (the lock still holds).
bool NameRunningFile(const InstanceLock& lock, const QString& qstrDataFile);

// The lock file's path for a data root.
QString InstanceLockPath(const QString& qstrRoot);
} // namespace Platform
