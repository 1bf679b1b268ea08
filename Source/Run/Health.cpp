#include "Health.h"

#include <QJsonArray>

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace Run
{
namespace
{
// Seconds from an ISO time in the status to now; NaN when absent.
double SecondsSince(const QJsonValue& v, qint64 llNowMS)
{
    const QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    if (!t.isValid())
        return std::nan("");
    return static_cast<double>(llNowMS - t.toMSecsSinceEpoch()) / 1000.0;
}

QString Seconds(double d)
{
    return QString::number(d, 'f', d < 10 ? 1 : 0) + QStringLiteral(" s");
}

// Time is kept only while the checks succeed: three intervals without one
// are a warning (the receiver unplugged, no fix any more).
void JudgeClockChecks(const QJsonObject& st, qint64 llNowMS, Health* h)
{
    const double dIntervalS = st["clock_check_interval_s"].toDouble();
    if (!(dIntervalS > 0))
        return;
    const QJsonValue lastOk =
        st["clock_checked_utc"].isString() ? st["clock_checked_utc"] : st["capture_started_utc"];
    const double dSinceS = SecondsSince(lastOk, llNowMS);
    if (!(dSinceS > 3 * dIntervalS))
        return;
    const QDateTime since = QDateTime::fromString(lastOk.toString(), Qt::ISODateWithMs).toUTC();
    const QString qstrWhy = st["clock_check_failing"].isString()
                                ? st["clock_check_failing"].toString()
                                : QStringLiteral("no check has run");
    h->warnings << QStringLiteral("clock unchecked since %1 UTC: %2")
                       .arg(since.toString(dSinceS > 86400 ? "yyyy-MM-dd HH:mm" : "HH:mm"),
                            qstrWhy);
}

void JudgeCapture(const QJsonObject& st, qint64 llNowMS, const HealthLimits& lim, Health* h)
{
    const double dLimitS =
        std::max(lim.dMinRecordGapS,
                 lim.dRecordGapFactor / 1000.0 *
                     std::max(st["min_sampling_ms"].toDouble(), st["integration_ms"].toDouble()));
    // The age as the daemon saw it when it wrote the status: records it has
    // taken since are not in this status, and a status that stops coming is
    // a warning of its own.
    const double dAgeS =
        st["last_record_age_s"].isDouble() ? st["last_record_age_s"].toDouble() : std::nan("");
    if (std::isnan(dAgeS))
    {
        // Auto exposure comes first and may take a while.
        const double dCapturingS = SecondsSince(st["capture_started_utc"], llNowMS);
        if (!(dCapturingS <= lim.dStartupGraceS))
            h->warnings << QStringLiteral("capturing, but no record yet");
    }
    else if (dAgeS > dLimitS)
        h->warnings
            << QStringLiteral("no record for %1 (limit %2)").arg(Seconds(dAgeS), Seconds(dLimitS));
    if (st["writes_failing"].toBool())
        h->warnings << QStringLiteral("records are not reaching the disk");
    JudgeClockChecks(st, llNowMS, h);
    const QJsonObject dark = st["dark"].toObject();
    if (dark.contains("state") && dark["state"].toString() != QLatin1String("applied"))
        h->warnings << QStringLiteral("dark subtraction %1: %2")
                           .arg(dark["state"].toString() == QLatin1String("partial")
                                    ? QStringLiteral("partial")
                                    : QStringLiteral("not applied"),
                                dark["why"].toString());
    const QJsonValue days = st["days_left"];
    if (days.isDouble() && days.toDouble() < lim.dMinDaysLeft)
        h->warnings << QStringLiteral("disk full in %1 h at the current rate")
                           .arg(days.toDouble() * 24, 0, 'f', 1);
}

void JudgeWaiting(const QString& qstrState, double dUpS, const HealthLimits& lim, Health* h)
{
    if (!(dUpS > lim.dStartupGraceS))
        return;
    if (qstrState == QLatin1String("waiting for GPS"))
        h->warnings << QStringLiteral("GPS never synced (%1 since start)").arg(Seconds(dUpS));
    else
        h->warnings
            << QStringLiteral("spectrometer not answering (%1 since start)").arg(Seconds(dUpS));
}
} // namespace

QJsonObject HealthJson(const Health& h)
{
    return {{"healthy", h.Healthy()},
            {"warnings", QJsonArray::fromStringList(h.warnings)},
            {"notes", QJsonArray::fromStringList(h.notes)}};
}

Health JudgeStatus(const QJsonObject& st, qint64 llNowMS, const HealthLimits& lim)
{
    Health h;
    const QString qstrState = st["state"].toString();
    const double dStatusAgeS = SecondsSince(st["written_utc"], llNowMS);
    if (qstrState == QLatin1String("stopped"))
        h.warnings << QStringLiteral("fsdaq has stopped");
    else if (qstrState == QLatin1String("settings refused"))
        h.warnings << st["why"].toString(); // "settings refused: FS/MinSI: ..."
    else if (std::isnan(dStatusAgeS))
        h.warnings << QStringLiteral("status without a valid time: is fsdaq running?");
    else if (dStatusAgeS > lim.dStaleStatusS)
        h.warnings << QStringLiteral("status not updated for %1: is fsdaq running?")
                          .arg(Seconds(dStatusAgeS));
    if (qstrState == QLatin1String("capturing"))
        JudgeCapture(st, llNowMS, lim, &h);
    else if (qstrState.startsWith(QLatin1String("waiting")))
        JudgeWaiting(qstrState, SecondsSince(st["daemon_started_utc"], llNowMS), lim, &h);
    if (st["gpio"].isString())
        h.warnings << QStringLiteral("GPIO 4 not raised: %1").arg(st["gpio"].toString());
    if (st["device_refused"].isString())
        h.warnings << st["device_refused"].toString();
    else if (st["device_reopening"].toBool())
        h.warnings << QStringLiteral("spectrometer not answering: re-opening it");
    const QJsonValue offset = st["clock_offset_s"];
    if (offset.isDouble() && std::fabs(offset.toDouble()) > lim.dMaxClockOffsetS)
        h.warnings << QStringLiteral("clock %1 s off GPS").arg(offset.toDouble(), 0, 'f', 3);
    if (st["records_lost"].toDouble() > 0)
        h.notes
            << QStringLiteral("%1 records lost this run (disk)").arg(st["records_lost"].toDouble());
    const QJsonObject clock = st["clock"].toObject();
    if (qstrState == QLatin1String("capturing") &&
        clock["outcome"].toString() != QLatin1String("set"))
        h.notes << QStringLiteral("clock not set from GPS: %1").arg(clock["why"].toString());
    return h;
}
} // namespace Run
