// When the capture may run by the sun: above a limit of apparent elevation at
// a place, and the instant that changes next. Pure: the time is an argument.
#pragma once

#include <limits>

namespace Capture
{
struct SunVerdict
{
    bool bUp = true;          // the sun stands at or above the limit now
    double dElevationDeg = 0; // apparent elevation now
    double dAzimuthDeg = 0;
    // When bUp next changes (ms since the epoch, to the second), NaN when it
    // does not within the search (a polar day or night lasting longer).
    double dNextChangeMS = std::numeric_limits<double>::quiet_NaN();
};

// Searches up to dSearchMS ahead (a year by default: the longest polar night
// at a mast's latitude ends within one).
SunVerdict JudgeSun(double dLimitDeg, double dLatitudeDeg, double dLongitudeDeg, double dNowMS,
                    double dSearchMS = 366.0 * 86400000.0);

// The next instant after dFromMS at which the apparent elevation crosses the
// limit, found to within a second; NaN when none within dSearchMS.
double NextCrossingMS(double dLimitDeg, double dLatitudeDeg, double dLongitudeDeg, double dFromMS,
                      double dSearchMS);
} // namespace Capture
