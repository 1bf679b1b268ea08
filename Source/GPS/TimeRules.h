// The rules that decide whether a receiver's date-time may set the clock:
// one RMC sentence gives both date and time, the date must be plausible,
// a known receiver bug (GPS week-number rollover) is corrected, and a leap
// second (23:59:60 at the end of a month) is a valid UTC second.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

#include "nmea.h"

namespace GpsTime
{
// The build date: no receiver date before it can be true.
QDate BuildDate();

enum class Verdict
{
    Plausible,   // use as it is
    Corrected,   // a week-rollover date moved forward by 1024 or 2048 weeks
    Implausible, // a default or garbage date: wait for a real one
    NoFix,       // the receiver says it has no fix: its date is its default, not the date
    Invalid      // the fields do not form a date-time
};

// Whether the receiver says its time is from satellites: RMC status A, a mode
// indicator (NMEA 2.3+) other than N, and no GGA of the same second with
// fix quality 0.
bool HasFix(const nmea_t& nmea);

struct Judged
{
    Verdict verdict = Verdict::Invalid;
    QDateTime reported; // as the receiver sent it (UTC, year 2000 + yy)
    QDateTime utc;      // what the clock may be set to (valid unless refused)
    // 23:59:60: `reported` and `utc` then hold 23:59:59 with its fraction,
    // as the kernel counts a leap second (its 23:59:59 twice over).
    bool bLeapSecond = false;
};

// Judges a receiver date-time (two-digit year) against the build date. Only
// a date-time with a fix may be corrected for a week rollover or used at all.
Judged Judge(int iYY, int iMonth, int iDay, int iHour, int iMinute, int iSecond, int iMillis,
             bool bFix, const QDate& build = BuildDate());

// The latest RMC's own date and time, judged; Invalid when the parser has
// no RMC carrying both, NoFix when the receiver has no fix.
Judged FromRmc(const nmea_t& nmea, const QDate& build = BuildDate());

// A verdict the clock may be set from, trusted, or checked against.
bool Usable(const Judged& j);

// One line for the log about a verdict other than Plausible.
QString Describe(const Judged& j);

// "2031-06-30T23:59:60Z" for a leap second; empty for any other second.
QString LeapSecondName(const Judged& j);

// Whether a time carried forward from `dFromMS` to `dToMS` (ms since the
// epoch, UTC) passes the start of a month: where a leap second may have been
// inserted that the seconds measured before it could not show, putting the
// carried value a second ahead.
bool CrossesMonthStart(double dFromMS, double dToMS);
} // namespace GpsTime
