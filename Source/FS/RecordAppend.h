// Appends one fixed-size record to a file so that the file only ever holds
// whole records: a torn tail is cut off before the append, and an append that
// does not go in whole is cut back, losing that record and nothing else.
#pragma once

#include <QString>
#include <QtGlobal>

namespace RecordFile
{
struct AppendResult
{
    bool bWritten = false;
    bool bOpenFailed = false;  // the file could not be opened (or has no name)
    QString qstrReason;        // why the record was lost (empty when written)
    qint64 llTrimmedBytes = 0; // a torn tail found and cut before the append
};

// Appends `size` bytes at `path`, creating the file (and, when its directory
// has gone, the directory) as needed. With `bFlush` the data is forced to
// the medium before the file is closed.
AppendResult AppendWhole(const QString& path, const void* pData, qint64 size, bool bFlush);

// The call that forces a file's data to the medium (fdatasync). Tests put a
// counter or a failing card in its place; nullptr restores fdatasync.
using SyncFunction = int (*)(int fd);
void SetSyncFunction(SyncFunction fn);

// Forces what the kernel holds of `path` to the medium. False (with the
// reason, when asked) when the file cannot be opened or the flush fails.
bool FlushFile(const QString& path, QString* pqstrWhy = nullptr);
} // namespace RecordFile
