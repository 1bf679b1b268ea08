// Makes a directory and any missing parents, saying why when it cannot.
#pragma once

#include <QString>

namespace Platform
{
// 0 when `qstrPath` exists as a directory afterwards, else the errno of the
// step that failed. Directories it creates belong to the data root's owner.
int MakeDirectories(const QString& qstrPath);
} // namespace Platform
