// Reading a small file that anyone may have put in place of ours: only a
// regular file is read, and opening it never waits (a FIFO left at the name
// would hold the reader until someone writes to it).
#pragma once

#include <QByteArray>
#include <QString>

namespace Platform
{
// The file's bytes into `pqbContent`; false (with the reason) when it is
// missing, not a regular file, larger than llMaxBytes, or unreadable.
bool ReadRegularFile(const QString& qstrPath, qint64 llMaxBytes, QByteArray* pqbContent,
                     QString* pqstrWhy);
} // namespace Platform
