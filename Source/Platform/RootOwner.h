// Files the daemon and its tools create under the data root belong to the
// data root's owner. A run by hand as root must not leave files the service's
// own user can no longer replace.
#pragma once

#include <QString>

namespace Platform
{
// When running as root and the data root belongs to another user, hands
// `qstrPath` (a file or directory we just created) to that user and group.
// Does nothing otherwise; a failure is not fatal and is not logged twice.
void GiveToRootOwner(const QString& qstrPath);
} // namespace Platform
