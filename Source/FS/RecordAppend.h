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
    bool bLeftItsName = false; // the held file was moved or removed: begun anew at its name
};

// Appends records to one file at a time, kept open between them: a record
// costs one write, not an open, a stat and a close. The file is opened (and
// a torn tail cut off) at its first record, at a new name, after a failure,
// and when it is no longer the file its name leads to (a day folder moved or
// removed: looked at once a second at most, and after every failure).
class Appender
{
public:
    Appender() = default;
    Appender(const Appender&) = delete;
    Appender& operator=(const Appender&) = delete;
    ~Appender() { Close(); }

    // Appends `iCount` records of `size` bytes at `path` in one write,
    // creating the file (and, when its directory has gone, the directory) as
    // needed; all go in or none. With `bFlush` the data is forced to the
    // medium before this returns. `llNowMS`: a monotonic time, which paces
    // the look at the file's name.
    AppendResult Append(const QString& path, const void* pData, qint64 size, bool bFlush,
                        qint64 llNowMS, int iCount = 1);
    // Forces the held file's data to the medium (by name when none is held).
    bool Flush(const QString& path, QString* pqstrWhy = nullptr);
    // Lets the file go (a new run, the end).
    void Close();
    bool Holding() const { return m_fd >= 0; }

    // How long a held file is trusted to be the one its name leads to.
    static constexpr qint64 kLookAtNameMS = 1000;

private:
    // The held file is still the one at its name.
    bool StillAtItsName() const;
    AppendResult Open(const QString& path, qint64 size, qint64 llNowMS);

    int m_fd = -1;
    QString m_qstrPath;
    qint64 m_llRecordSize = 0;
    qint64 m_llLength = 0; // whole records in the file
    qint64 m_llLookedMS = 0;
    quint64 m_u64Device = 0;
    quint64 m_u64Inode = 0;
};

// The call that forces a file's data to the medium (fdatasync). Tests put a
// counter or a failing card in its place; nullptr restores fdatasync.
using SyncFunction = int (*)(int fd);
void SetSyncFunction(SyncFunction fn);

// Forces what the kernel holds of `path` to the medium. False (with the
// reason, when asked) when the file cannot be opened or the flush fails.
bool FlushFile(const QString& path, QString* pqstrWhy = nullptr);
} // namespace RecordFile
