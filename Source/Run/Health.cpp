/*
 * Turns a status into warnings and notes for a person. ViewOfStatus reads the JSON into a
 * StatusView, TakeShipFacts can then replace its shipping fields, and JudgeStatus runs the rules,
 * passing one Health through the Judge helpers, which append to it. Missing times and many missing
 * numbers travel as NaN and missing texts as null QStrings. Comparisons with NaN are false, so
 * whether a rule is written as a > b or as !(a <= b) decides if an absent value stays silent or
 * warns.
 */
#include "Health.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace Run
{
namespace
{
// An ISO time of the status in ms since the epoch; NaN when absent.
double TimeMS(const QJsonValue& v)
{
    // An absent or non-string value gives a null string, which parses to an invalid date and so
    // ends as NaN.
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    return t.isValid() ? static_cast<double>(t.toMSecsSinceEpoch()) : StatusView::kNaN;
}

double NumberOrNaN(const QJsonValue& v)
{
    // A default of 0 would read as a real measurement, such as a record taken just now or a disk
    // with no days left.
    return v.isDouble() ? v.toDouble() : StatusView::kNaN;
}

// A text the file has, even an empty one, is not null.
QString Present(const QString& qstr)
{
    // QString tells null from empty, and the rules test isNull() for "the file has none"; a null
    // string from a present field is made empty here.
    return qstr.isNull() ? QStringLiteral("") : qstr;
}

QString TextOrNull(const QJsonValue& v)
{
    return v.isString() ? Present(v.toString()) : QString();
}

// A NaN time gives a NaN result, which the callers' comparisons rely on. A time later than now
// gives a negative one.
double SecondsSince(double dMS, qint64 llNowMS)
{
    return (static_cast<double>(llNowMS) - dMS) / 1000.0;
}

// One decimal below ten seconds, none from there on: 2.54 becomes "2.5 s" and 125.3 becomes "125
// s".
QString Seconds(double d)
{
    return QString::number(d, 'f', d < 10 ? 1 : 0) + QStringLiteral(" s");
}

// Time is kept only while the checks succeed: three intervals without one
// are a warning (the receiver unplugged, no fix any more).
void JudgeClockChecks(const StatusView& st, qint64 llNowMS, Health* h)
{
    // An interval of 0, also what a status without the field yields, means there are no checks to
    // judge.
    if (!(st.dClockCheckIntervalS > 0))
        return;
    // Before the first successful check the time counts from the start of the capture, so a new
    // run gets the same three intervals.
    const double dLastOkMS =
        std::isnan(st.dClockCheckedMS) ? st.dCaptureStartedMS : st.dClockCheckedMS;
    const double dSinceS = SecondsSince(dLastOkMS, llNowMS);
    // With an interval of 600 s the warning comes after 1800 s. The negated form also returns when
    // both times are missing, which keeps a NaN from reaching the integer cast below.
    if (!(dSinceS > 3 * st.dClockCheckIntervalS))
        return;
    const QDateTime since = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(dLastOkMS), Qt::UTC);
    const QString qstrWhy = st.qstrClockCheckFailing.isNull() ? QStringLiteral("no check has run")
                                                              : st.qstrClockCheckFailing;
    // The date is added once the last good check is over a day old, when hours and minutes alone
    // would be ambiguous.
    h->warnings << QStringLiteral("clock unchecked since %1 UTC: %2")
                       .arg(since.toString(dSinceS > 86400 ? "yyyy-MM-dd HH:mm" : "HH:mm"),
                            qstrWhy);
}

void JudgeCapture(const StatusView& st, qint64 llNowMS, const HealthLimits& lim, Health* h)
{
    // The sampling times are in ms and the limit in s. With the default factor 10 and floor 2 s,
    // 500 ms allows a gap of 5 s, while 100 ms would give 1 s and is raised to 2 s.
    const double dLimitS =
        std::max(lim.dMinRecordGapS,
                 lim.dRecordGapFactor / 1000.0 * std::max(st.dMinSamplingMS, st.dIntegrationMS));
    // The age as the daemon saw it when it wrote the status: records it has
    // taken since are not in this status, and a status that stops coming is
    // a warning of its own.
    if (std::isnan(st.dLastRecordAgeS))
    {
        // Auto exposure comes first and may take a while.
        const double dCapturingS = SecondsSince(st.dCaptureStartedMS, llNowMS);
        // Negated so that a missing capture start, which makes the duration NaN, warns instead of
        // passing as within the grace.
        if (!(dCapturingS <= lim.dStartupGraceS))
            h->warnings << QStringLiteral("capturing, but no record yet");
    }
    else if (st.dLastRecordAgeS > dLimitS)
        h->warnings << QStringLiteral("no record for %1 (limit %2)")
                           .arg(Seconds(st.dLastRecordAgeS), Seconds(dLimitS));
    if (st.bWritesFailing)
        h->warnings << QStringLiteral("records are not reaching the disk");
    JudgeClockChecks(st, llNowMS, h);
    // Null means the status has no dark entry and stays silent; an empty state is present but not
    // "applied", so it warns.
    if (!st.qstrDarkState.isNull() && st.qstrDarkState != QLatin1String("applied"))
        h->warnings << QStringLiteral("dark subtraction %1: %2")
                           .arg(st.qstrDarkState == QLatin1String("partial")
                                    ? QStringLiteral("partial")
                                    : QStringLiteral("not applied"),
                                st.qstrDarkWhy);
    // An unknown NaN compares false and adds nothing. Half a day left reads as "12.0 h".
    if (st.dDaysLeft < lim.dMinDaysLeft)
        h->warnings << QStringLiteral("disk full in %1 h at the current rate")
                           .arg(st.dDaysLeft * 24, 0, 'f', 1);
}

// Hours from one of fsdaq-ship's ISO times to now; NaN when there is none.
double HoursSince(const QString& qstrIso, qint64 llNowMS)
{
    const QDateTime t = QDateTime::fromString(qstrIso, Qt::ISODate);
    return t.isValid() ? static_cast<double>(llNowMS - t.toMSecsSinceEpoch()) / 3.6e6
                       : StatusView::kNaN;
}

// A ship that failed: the archive refusing the board, a transfer failing, or
// the archive out of reach for longer than a link's usual outage.
void JudgeShipping(const StatusView& st, qint64 llNowMS, const HealthLimits& lim, Health* h)
{
    // Null, when nothing is known of shipping, counts as empty here and is no fault.
    const QString& qstrResult = st.qstrShipResult;
    if (qstrResult.isEmpty() || qstrResult == QLatin1String("ok"))
        return;
    const QString qstrWhy =
        st.qstrShipError.isEmpty() ? QString() : QStringLiteral(": ") + st.qstrShipError;
    const QString qstrFrom = st.qstrShipFailingSinceUtc.isEmpty()
                                 ? QString()
                                 : QStringLiteral(" since ") + st.qstrShipFailingSinceUtc;
    if (qstrResult == QLatin1String("unreachable"))
    {
        // Hours without a ship: since the last one, or since failing began.
        double dHours = HoursSince(st.qstrShippedUtc, llNowMS);
        // Without a last shipment the start of the failures stands in. If that is missing too,
        // dHours stays NaN, fails the comparison below and the result is a note, not a warning.
        if (std::isnan(dHours))
            dHours = HoursSince(st.qstrShipFailingSinceUtc, llNowMS);
        // Both texts go into one arg() call, so a "%1" inside the error text is not taken for a
        // placeholder. The endings below format their own literal before it is joined on, for the
        // same reason.
        const QString qstrText = QStringLiteral("archive unreachable%1%2").arg(qstrFrom, qstrWhy);
        if (dHours >= lim.dUnreachableWarnH)
        {
            // The same string is kept in the field and in the list, so that a caller can find and
            // remove the entry by its text.
            h->qstrUnreachable =
                qstrText + QStringLiteral(" (nothing shipped for %1 h)").arg(dHours, 0, 'f', 0);
            h->warnings << h->qstrUnreachable;
        }
        else
        {
            h->qstrUnreachable = qstrText + QStringLiteral(" (the next run resumes)");
            h->notes << h->qstrUnreachable;
        }
    }
    else if (qstrResult == QLatin1String("setup"))
        h->warnings << QStringLiteral("the archive refuses this board's shipping setup%1%2")
                           .arg(qstrFrom, qstrWhy);
    else
        h->warnings << QStringLiteral("shipping failing%1%2").arg(qstrFrom, qstrWhy);
}

void JudgeWaiting(const QString& qstrState, double dUpS, const HealthLimits& lim, Health* h)
{
    // An unknown start time gives NaN and stays silent, unlike the missing capture start in
    // JudgeCapture.
    if (!(dUpS > lim.dStartupGraceS))
        return;
    if (qstrState == QLatin1String("waiting for GPS"))
        h->warnings << QStringLiteral("GPS never synced (%1 since start)").arg(Seconds(dUpS));
    else
        h->warnings
            << QStringLiteral("spectrometer not answering (%1 since start)").arg(Seconds(dUpS));
}
} // namespace

StatusView ViewOfStatus(const QJsonObject& st)
{
    StatusView v;
    v.qstrState = st["state"].toString();
    v.qstrWhy = st["why"].toString();
    v.dWrittenMS = TimeMS(st["written_utc"]);
    v.dDaemonStartedMS = TimeMS(st["daemon_started_utc"]);
    v.dCaptureStartedMS = TimeMS(st["capture_started_utc"]);
    v.dMinSamplingMS = st["min_sampling_ms"].toDouble();
    v.dIntegrationMS = st["integration_ms"].toDouble();
    v.dLastRecordAgeS = NumberOrNaN(st["last_record_age_s"]);
    v.bWritesFailing = st["writes_failing"].toBool();
    v.dRecordsLost = st["records_lost"].toDouble();
    v.dClockCheckIntervalS = st["clock_check_interval_s"].toDouble();
    v.dClockCheckedMS = TimeMS(st["clock_checked_utc"]);
    v.qstrClockCheckFailing = TextOrNull(st["clock_check_failing"]);
    v.dClockOffsetS = NumberOrNaN(st["clock_offset_s"]);
    const QJsonObject clock = st["clock"].toObject();
    v.qstrClockOutcome = clock["outcome"].toString();
    v.qstrClockWhy = clock["why"].toString();
    const QJsonObject dark = st["dark"].toObject();
    // Only a present state makes qstrDarkState non-null; one that is not a string becomes empty
    // and is judged as not applied.
    if (dark.contains("state"))
    {
        v.qstrDarkState = Present(dark["state"].toString());
        v.qstrDarkWhy = dark["why"].toString();
    }
    v.dDaysLeft = NumberOrNaN(st["days_left"]);
    v.qstrGpio = TextOrNull(st["gpio"]);
    v.qstrDeviceRefused = TextOrNull(st["device_refused"]);
    v.bDeviceReopening = st["device_reopening"].toBool();
    v.qstrShipResult = TextOrNull(st["ship_result"]);
    v.qstrShippedUtc = TextOrNull(st["last_shipped_utc"]);
    v.qstrShipAttemptUtc = TextOrNull(st["ship_last_attempt_utc"]);
    v.qstrShipFailingSinceUtc = TextOrNull(st["ship_failing_since_utc"]);
    v.qstrShipError = TextOrNull(st["ship_error"]);
    return v;
}

void TakeShipFacts(StatusView* v, const ShipFacts& ship)
{
    // The five fields are replaced together, nulls included, so facts from two different moments
    // are not mixed.
    v->qstrShipResult = ship.qstrResult;
    v->qstrShippedUtc = ship.qstrLastShippedUtc;
    v->qstrShipAttemptUtc = ship.qstrLastAttemptUtc;
    v->qstrShipFailingSinceUtc = ship.qstrFailingSinceUtc;
    v->qstrShipError = ship.qstrLastError;
}

Health JudgeStatus(const StatusView& st, qint64 llNowMS, const HealthLimits& lim)
{
    Health h;
    // The first matching case below wins: a stopped or refused daemon is reported as such and its
    // status age is not judged. The NaN test must precede the age comparison, which would
    // otherwise let a status without a time pass as current.
    const double dStatusAgeS = SecondsSince(st.dWrittenMS, llNowMS);
    if (st.qstrState == QLatin1String("stopped"))
        h.warnings << QStringLiteral("fsdaq has stopped");
    else if (st.qstrState == QLatin1String("settings refused"))
        h.warnings << st.qstrWhy; // "settings refused: FS/MinSI: ..."
    else if (std::isnan(dStatusAgeS))
        h.warnings << QStringLiteral("status without a valid time: is fsdaq running?");
    else if (dStatusAgeS >
             (st.qstrState == QLatin1String("night") ? lim.dStaleNightStatusS : lim.dStaleStatusS))
        h.warnings << QStringLiteral("status not updated for %1: is fsdaq running?")
                          .arg(Seconds(dStatusAgeS));
    // Not chained to the age test: a stale status that says "capturing" is still judged by what it
    // last held, and can give several warnings.
    if (st.qstrState == QLatin1String("capturing"))
        JudgeCapture(st, llNowMS, lim, &h);
    else if (st.qstrState.startsWith(QLatin1String("waiting")))
        JudgeWaiting(st.qstrState, SecondsSince(st.dDaemonStartedMS, llNowMS), lim, &h);
    if (!st.qstrGpio.isNull())
        h.warnings << QStringLiteral("GPIO 4 not raised: %1").arg(st.qstrGpio);
    // A refusal already explains why the device is silent, so the re-opening is mentioned only
    // without one.
    if (!st.qstrDeviceRefused.isNull())
        h.warnings << st.qstrDeviceRefused;
    else if (st.bDeviceReopening)
        h.warnings << QStringLiteral("spectrometer not answering: re-opening it");
    // The offset counts in both directions, and an unknown one (NaN) adds nothing.
    if (std::fabs(st.dClockOffsetS) > lim.dMaxClockOffsetS)
        h.warnings << QStringLiteral("clock %1 s off GPS").arg(st.dClockOffsetS, 0, 'f', 3);
    if (st.dRecordsLost > 0)
        h.notes << QStringLiteral("%1 records lost this run (disk)").arg(st.dRecordsLost);
    // Limited to capturing, and a note rather than a warning, so an unset clock alone leaves the
    // daemon healthy.
    if (st.qstrState == QLatin1String("capturing") && st.qstrClockOutcome != QLatin1String("set"))
        h.notes << QStringLiteral("clock not set from GPS: %1").arg(st.qstrClockWhy);
    // Shipping is judged in every state, a stopped daemon's included.
    JudgeShipping(st, llNowMS, lim, &h);
    return h;
}

Health JudgeStatus(const QJsonObject& st, qint64 llNowMS, const HealthLimits& lim)
{
    return JudgeStatus(ViewOfStatus(st), llNowMS, lim);
}
} // namespace Run
