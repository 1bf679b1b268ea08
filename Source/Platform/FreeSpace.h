// Free space of a filesystem, as an unprivileged writer may use it.
#pragma once

#include <QString>

namespace Platform
{
// Bytes available on the filesystem holding `qstrPath`; -1 when it cannot be
// asked. One statvfs: the status file asks every few seconds, where a
// QStorageInfo would parse the whole mount table each time.
qint64 FreeBytes(const QString& qstrPath);
} // namespace Platform
