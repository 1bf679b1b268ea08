/*
 * Turns the shipping facts of two JSON objects into one line of text. JudgeShipping picks the
 * object to read, takes its fields through TextOf, and adds a time's age and a backlog's size in
 * readable units. Nothing is kept between calls, and the current time comes from the caller.
 */
#include "Shipping.h"

#include <QDateTime>

#include <cmath>

namespace Status
{
namespace
{
QString TextOf(const QJsonObject& o, const char* pszKey)
{
    const QJsonValue v = o.value(QLatin1String(pszKey));
    return v.isString() ? v.toString() : QString();
}

// Hours from an ISO time to now; NaN when there is none.
double HoursSince(const QString& qstrIso, qint64 llNowMS)
{
    const QDateTime t = QDateTime::fromString(qstrIso, Qt::ISODate);
    return t.isValid() ? static_cast<double>(llNowMS - t.toMSecsSinceEpoch()) / 3.6e6 : NAN;
}

QString Age(double dHours)
{
    // NaN fails every comparison below, so without this test it would end up in the days branch.
    if (std::isnan(dHours))
        return QString();
    // A time ahead of this clock gives negative hours and shows as 0 min.
    if (dHours < 1)
        return QStringLiteral(" (%1 min ago)").arg(std::max(0.0, dHours * 60), 0, 'f', 0);
    if (dHours < 48)
        return QStringLiteral(" (%1 h ago)").arg(dHours, 0, 'f', 1);
    return QStringLiteral(" (%1 days ago)").arg(dHours / 24, 0, 'f', 1);
}
} // namespace

QString HumanBytes(double dBytes)
{
    static const char* const units[] = {"kB", "MB", "GB", "TB"};
    if (std::fabs(dBytes) < 1000)
        return QStringLiteral("%1 B").arg(dBytes, 0, 'f', 0);
    int i = 0;
    double d = dBytes / 1000;
    // The limit is 999.95 because one decimal would round it to "1000.0": 999960 B becomes 1.0 MB,
    // while 999900 B stays 999.9 kB.
    while (std::fabs(d) >= 999.95 && i < 3)
    {
        d /= 1000;
        ++i;
    }
    return QStringLiteral("%1 %2").arg(d, 0, 'f', 1).arg(QLatin1String(units[i]));
}

ShipView JudgeShipping(const QJsonObject& ship, const QJsonObject& status, qint64 llNowMS)
{
    // The two objects name the result differently, so the key changes with the source.
    const bool bOwn = !ship.isEmpty();
    const QString qstrResult = TextOf(bOwn ? ship : status, bOwn ? "last_result" : "ship_result");
    const QString qstrShipped = TextOf(ship.isEmpty() ? status : ship, "last_shipped_utc");
    const QJsonValue backlog = (bOwn ? ship : status).value(QLatin1String("backlog_bytes"));
    ShipView v;
    if (qstrResult.isEmpty() && qstrShipped.isEmpty())
    {
        v.qstrLine = QStringLiteral("never run (fsdaq-ship.timer not enabled?)");
        return v;
    }
    v.qstrLine = qstrShipped.isEmpty()
                     ? QStringLiteral("never shipped")
                     : QStringLiteral("last shipped %1%2")
                           .arg(qstrShipped, Age(HoursSince(qstrShipped, llNowMS)));
    if (backlog.isDouble() && backlog.toDouble() >= 0)
        v.qstrLine += QStringLiteral(", backlog %1").arg(HumanBytes(backlog.toDouble()));
    if (qstrResult == QLatin1String("ok") || qstrResult.isEmpty())
        return v;

    // Read from ship.json only; without it the line gives the result with no time.
    const QString qstrAttempt = TextOf(ship, "last_attempt_utc");
    v.qstrLine +=
        QStringLiteral("; last attempt%1 %2")
            .arg(qstrAttempt.isEmpty() ? QString() : QStringLiteral(" ") + qstrAttempt, qstrResult);
    return v;
}
} // namespace Status
