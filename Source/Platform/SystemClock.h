// The single place that sets, slews or reads the state of the system clock.
#pragma once

#include <QString>
#include <QtGlobal>

namespace Platform
{
// Sets CLOCK_REALTIME to `msSinceEpoch` (UTC). Returns 0 or the errno value.
// With FSDAQ_SET_CLOCK=0 in the environment nothing is set: one diagnostic line
// names the value that would have been set ("would set 1797326583.412
// (2026-12-15T09:23:03.412Z)"), and the result is 0.
int SetSystemClockMS(qint64 msSinceEpoch);

// Starts slewing the clock by `llOffsetUS` microseconds (positive: forward),
// never stepping it. Returns 0 or the errno value; with FSDAQ_SET_CLOCK=0 it
// logs "Clock not slewed (FSDAQ_SET_CLOCK=0): would slew by +0.132 s".
int SlewSystemClock(qint64 llOffsetUS);

// The kernel's forms of a time and an offset, normalised (0 <= nsec < 1e9,
// 0 <= usec < 1e6) for negative values too: -1500 ms is {-2 s, 500 000 000 ns}.
struct SecondsAndFraction
{
    qint64 llSeconds = 0;
    qint64 llFraction = 0; // ns for a time, us for an offset
};
SecondsAndFraction TimespecFromMS(qint64 msSinceEpoch);
SecondsAndFraction TimevalFromUS(qint64 llOffsetUS);

// The latest step of the wall clock this process made: when (monotonic ms,
// -1 before any) and by how much (ms, positive: forward). It is noted before
// the clock moves, so that whoever sees the step can tell it was ours.
struct OwnStep
{
    double dMonoMS = -1;
    double dByMS = 0;
};
OwnStep LastOwnStep();

// True when another service already disciplines the clock (the kernel
// reports it synchronised).
bool ClockDisciplinedElsewhere();

// The wall clock now, in milliseconds since 1970-01-01 UTC with microsecond
// resolution: two shots a fraction of a millisecond apart keep distinct,
// ordered times.
double NowEpochMS();
// The monotonic clock now, in milliseconds with microsecond resolution.
double MonotonicMS();

// True when FSDAQ_SET_CLOCK=0 forbids touching the clock.
bool ClockSettingDisabled();

// "1935817689.412 (2031-05-06T07:08:09.412Z)"
QString DescribeEpochMS(qint64 msSinceEpoch);
// "+0.132 s"
QString DescribeOffsetMS(double dOffsetMS);
} // namespace Platform
