// Where the fixed "/home/data" tree lives. FSDAQ_ROOT moves it (tests, demo).
#pragma once

#include <QString>

namespace Platform
{
// The data root: $FSDAQ_ROOT when set and not empty, else "/home/data".
QString DataRoot();

// A fixed path below the data root; `under` starts with '/', e.g. "/Data/DCTable.txt".
QString DataPath(const QString& under);
} // namespace Platform
