// Is a process that a status file names still the daemon that wrote it?
#pragma once

#include <QString>

namespace Platform
{
// True when `lPid` is alive on this machine and runs fsdaq (directly, or as
// the program an emulator such as qemu-user runs).
bool IsFsdaqProcess(long lPid);

// The name this machine goes by, as the daemon writes it into its status.
QString HostName();
} // namespace Platform
