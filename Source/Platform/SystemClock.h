// The single place that sets the system clock.
#pragma once

#include <QString>
#include <QtGlobal>

namespace Platform
{
// Sets CLOCK_REALTIME to `secondsSinceEpoch` (UTC). Returns 0 or the errno value.
// With FSDAQ_SET_CLOCK=0 in the environment nothing is set: one diagnostic line
// names the value that would have been set, and the result is 0.
int SetSystemClock(qint64 secondsSinceEpoch);

// True when FSDAQ_SET_CLOCK=0 forbids touching the clock.
bool ClockSettingDisabled();

// "1935817689 (2031-05-06T07:08:09Z)"
QString DescribeEpochSeconds(qint64 secondsSinceEpoch);
} // namespace Platform
