// Writes a JSON file so that a reader sees the old content or the new,
// never a mix: a temp file beside it, then a rename.
#pragma once

#include <QJsonObject>
#include <QString>

#include "../Platform/AtomicFile.h"

namespace Run
{
// False (with the reason in `pqstrWhy`) when the file could not be replaced.
bool WriteJsonAtomically(const QString& qstrPath, const QJsonObject& obj, QString* pqstrWhy,
                         Platform::Durability durability = Platform::Durability::Synced);

// The file's object, or an empty one (with the reason) when it is missing, not
// a regular file, larger than llMaxBytes, or not JSON.
QJsonObject ReadJsonObject(const QString& qstrPath, QString* pqstrWhy,
                           qint64 llMaxBytes = 16 * 1024 * 1024);
} // namespace Run
