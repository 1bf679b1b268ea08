// Logging categories. The lines every capture pass writes have their own,
// so a board can silence them (QT_LOGGING_RULES=fsdaq.pass.debug=false)
// while errors and state changes still reach the journal.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcPass)
// One line per dark-table value at start (57 000 lines for a 2048-pixel table):
// QT_LOGGING_RULES=fsdaq.darktable.debug=false silences them.
Q_DECLARE_LOGGING_CATEGORY(lcDarkTable)
