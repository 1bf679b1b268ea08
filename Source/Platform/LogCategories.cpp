/*
 * Defines the logging categories under the names that QT_LOGGING_RULES matches.
 */
#include "LogCategories.h"

Q_LOGGING_CATEGORY(lcPass, "fsdaq.pass")
Q_LOGGING_CATEGORY(lcDarkTable, "fsdaq.darktable")
