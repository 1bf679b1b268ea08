/*
 * Hands out the version and build date compiled in as macros; each undefined macro falls back to
 * "unknown".
 */
#include "Software.h"

#ifndef FSDAQ_VERSION
#define FSDAQ_VERSION "unknown"
#endif
#ifndef FSDAQ_BUILD_DATE
#define FSDAQ_BUILD_DATE "unknown"
#endif

namespace Run
{
QString SoftwareVersion()
{
    return QStringLiteral(FSDAQ_VERSION);
}

QString SoftwareBuildDate()
{
    return QStringLiteral(FSDAQ_BUILD_DATE);
}
} // namespace Run
