#include "TimeRules.h"

#include <QTime>

namespace GpsTime
{
namespace
{
const int kPlausibleYears = 30; // a board still running this build decades on
const int kRolloverDays = 7168; // 1024 weeks
// A corrected date is believed only this close to the build: further out a
// date is more likely garbage than a rollover.
const int kCorrectionWindowYears = 15;

bool Within(const QDate& d, const QDate& from, const QDate& until)
{
    return d >= from && d < until;
}
} // namespace

QDate BuildDate()
{
    // __DATE__ is "Mmm dd yyyy"
    const QDate date = QDate::fromString(QString(__DATE__).simplified(), "MMM d yyyy");
    return date.isValid() ? date : QDate(2026, 1, 1);
}

bool HasFix(const nmea_t& nmea)
{
    if (!nmea.is_valid || nmea.rmc_mode == 'N')
        return false;
    // A GGA of the RMC's own second that reports no fix outweighs the status letter.
    const bool bSameSecond = nmea.gga_count > 0 && nmea.gga_time_ok &&
                             nmea.hours == nmea.rmc_hours && nmea.minutes == nmea.rmc_minutes &&
                             nmea.seconds == nmea.rmc_seconds;
    return !(bSameSecond && nmea.fix == 0);
}

bool Usable(const Judged& j)
{
    return j.verdict == Verdict::Plausible || j.verdict == Verdict::Corrected;
}

Judged Judge(int iYY, int iMonth, int iDay, int iHour, int iMinute, int iSecond, int iMillis,
             bool bFix, const QDate& build)
{
    Judged j;
    const QDate date(2000 + iYY, iMonth, iDay);
    // UTC inserts its leap seconds as 23:59:60 on the last day of a month.
    j.bLeapSecond = iHour == 23 && iMinute == 59 && iSecond == 60 && date.isValid() &&
                    iDay == date.daysInMonth();
    if (j.bLeapSecond)
        iSecond = 59;
    // An invalid time would make a valid date-time at the day's start.
    const QTime time(iHour, iMinute, iSecond, iMillis);
    if (!date.isValid() || !time.isValid())
        return j;
    // The receiver sends UTC; building the moment in UTC keeps the clock right
    // whatever time zone the board is set to.
    j.reported = QDateTime(date, time, Qt::UTC);
    if (!bFix)
    {
        // Without a fix the date is the receiver's default (2000-01-01,
        // 1999-08-22, ...): "correcting" it as a rollover would invent one.
        j.verdict = Verdict::NoFix;
        return j;
    }
    if (Within(j.reported.date(), build, build.addYears(kPlausibleYears).addDays(1)))
    {
        j.verdict = Verdict::Plausible;
        j.utc = j.reported;
        return j;
    }
    // After a week-number rollover old firmware reports dates 1024 (or 2048)
    // weeks early; a two-digit year of 80..99 then stands for 19yy.
    const QDate until = build.addYears(kCorrectionWindowYears);
    for (int iCentury : {2000, 1900})
    {
        if (iCentury == 1900 && iYY < 80)
            continue;
        const QDateTime base(QDate(iCentury + iYY, iMonth, iDay), j.reported.time(), Qt::UTC);
        for (int k = 1; k <= 2; ++k)
        {
            const QDateTime candidate = base.addDays(static_cast<qint64>(k) * kRolloverDays);
            if (Within(candidate.date(), build, until))
            {
                j.verdict = Verdict::Corrected;
                j.reported = base;
                j.utc = candidate;
                return j;
            }
        }
    }
    j.verdict = Verdict::Implausible;
    return j;
}

Judged FromRmc(const nmea_t& nmea, const QDate& build)
{
    if (nmea.rmc_count == 0 || !nmea.rmc_datetime_ok)
        return Judged();
    return Judge(nmea.year, nmea.month, nmea.date, nmea.rmc_hours, nmea.rmc_minutes,
                 nmea.rmc_seconds, nmea.rmc_millis, HasFix(nmea), build);
}

QString LeapSecondName(const Judged& j)
{
    if (!j.bLeapSecond || !j.reported.isValid())
        return QString();
    return j.reported.date().toString(Qt::ISODate) + QStringLiteral("T23:59:60Z");
}

QString Describe(const Judged& j)
{
    QString reported = j.reported.toString(Qt::ISODateWithMs);
    if (j.bLeapSecond)
        reported.replace(QStringLiteral("T23:59:59"), QStringLiteral("T23:59:60"));
    switch (j.verdict)
    {
    case Verdict::Corrected:
        return QStringLiteral("GPS date %1 is a week-number rollover: corrected to %2")
            .arg(reported, j.utc.toString(Qt::ISODateWithMs));
    case Verdict::Implausible:
        return QStringLiteral(
                   "GPS date-time %1 is implausible (receiver without fix?): clock not set")
            .arg(reported);
    case Verdict::NoFix:
        return QStringLiteral("GPS date-time %1 comes without a fix: not used").arg(reported);
    case Verdict::Invalid:
        return QStringLiteral("GPS date-time is not valid");
    case Verdict::Plausible:
        break;
    }
    return reported;
}

bool CrossesMonthStart(double dFromMS, double dToMS)
{
    if (!(dToMS > dFromMS) || dToMS - dFromMS > 86400000.0)
        return false;
    const QDateTime to = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(dToMS), Qt::UTC);
    const QDateTime dayStart(to.date(), QTime(0, 0), Qt::UTC);
    return to.date().day() == 1 && static_cast<double>(dayStart.toMSecsSinceEpoch()) > dFromMS;
}
} // namespace GpsTime
