#include "SystemClock.h"

#include <QDateTime>
#include <QDebug>

#include <cerrno>
#include <ctime>

namespace Platform
{
bool ClockSettingDisabled()
{
    return qEnvironmentVariable("FSDAQ_SET_CLOCK") == QLatin1String("0");
}

QString DescribeEpochSeconds(qint64 secondsSinceEpoch)
{
    const QDateTime utc = QDateTime::fromSecsSinceEpoch(secondsSinceEpoch, Qt::UTC);
    return QStringLiteral("%1 (%2)").arg(secondsSinceEpoch).arg(utc.toString(Qt::ISODate));
}

int SetSystemClock(qint64 secondsSinceEpoch)
{
    if (ClockSettingDisabled())
    {
        qDebug().noquote() << "Clock not set (FSDAQ_SET_CLOCK=0): would set"
                           << DescribeEpochSeconds(secondsSinceEpoch);
        return 0;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(secondsSinceEpoch);
    ts.tv_nsec = 0;
    if (clock_settime(CLOCK_REALTIME, &ts) != 0)
        return errno;
    return 0;
}
} // namespace Platform
