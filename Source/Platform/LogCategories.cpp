#include "LogCategories.h"

Q_LOGGING_CATEGORY(lcPass, "fsdaq.pass")
