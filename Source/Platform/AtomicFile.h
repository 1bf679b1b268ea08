// Replaces a file so that a reader sees the old content or the new, never a
// mix: a temp file beside it, then a rename. The rename replaces the old file
// whoever owns it (the directory decides), unlike a write into it.
#pragma once

#include <QByteArray>
#include <QString>

namespace Platform
{
enum class Durability
{
    Synced,  // fsync before the rename: the new content survives a power cut
    Unsynced // for files that only ever say "now" (a status): no flash wear
};

// False (with the reason in `pqstrWhy`) when the file could not be replaced;
// the old file is then untouched and no temp file is left behind. A new file
// is readable by everyone and belongs to the data root's owner.
bool ReplaceFileAtomically(const QString& qstrPath, const QByteArray& qbContent,
                           Durability durability, QString* pqstrWhy);

// The same for a file replaced again and again (a status): its names are
// made once, and its folder is made again only when it has gone.
class AtomicReplacer
{
public:
    explicit AtomicReplacer(const QString& qstrPath);
    bool Replace(const QByteArray& qbContent, Durability durability, QString* pqstrWhy) const;

private:
    QString m_qstrPath;
    QString m_qstrDir;
    QByteArray m_qbPath;
    QByteArray m_qbDir;
    QByteArray m_qbTemplate; // "<dir>/.<name>.XXXXXX"
};
} // namespace Platform
