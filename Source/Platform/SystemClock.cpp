/*
 * Reads the wall and monotonic clocks, and steps or slews the wall clock through the kernel. Both
 * setters ask ClockSettingDisabled() first and then only log what they would have done, still
 * returning 0. A step is recorded in g_ownStep under a mutex that stays held until the kernel has
 * answered, so LastOwnStep() returns either a step that was made or the one before it, not one
 * that failed.
 */
#include "SystemClock.h"

#include <QDateTime>
#include <QDebug>
#include <QMutex>
#include <QMutexLocker>

#include <cerrno>
#include <ctime>
#include <sys/time.h>
#include <sys/timex.h>

namespace Platform
{
double NowEpochMS()
{
    struct timespec ts = {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The integer division drops what is below a microsecond: 1 s and 234 567 891 ns give 1234.567
    // ms.
    return static_cast<double>(ts.tv_sec) * 1000.0 +
           static_cast<double>(ts.tv_nsec / 1000) / 1000.0;
}

double MonotonicMS()
{
    struct timespec ts = {};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 +
           static_cast<double>(ts.tv_nsec / 1000) / 1000.0;
}

bool ClockSettingDisabled()
{
    // Only the exact text "0" disables setting; an unset variable or another value leaves it
    // enabled.
    return qEnvironmentVariable("FSDAQ_SET_CLOCK") == QLatin1String("0");
}

QString DescribeEpochMS(qint64 msSinceEpoch)
{
    const QDateTime utc = QDateTime::fromMSecsSinceEpoch(msSinceEpoch, Qt::UTC);
    const qint64 s = msSinceEpoch >= 0 ? msSinceEpoch / 1000 : -((-msSinceEpoch + 999) / 1000);
    const qint64 ms = msSinceEpoch - s * 1000;
    return QStringLiteral("%1.%2 (%3)")
        .arg(s)
        .arg(ms, 3, 10, QLatin1Char('0'))
        .arg(utc.toString(Qt::ISODateWithMs));
}

QString DescribeOffsetMS(double dOffsetMS)
{
    return QStringLiteral("%1%2 s")
        .arg(dOffsetMS < 0 ? "-" : "+")
        .arg(qAbs(dOffsetMS) / 1000.0, 0, 'f', 3);
}

namespace
{
QMutex g_ownStepMutex;
OwnStep g_ownStep;

SecondsAndFraction Split(qint64 llValue, qint64 llPerSecond, qint64 llScale)
{
    SecondsAndFraction r;
    r.llSeconds = llValue / llPerSecond;
    qint64 llRest = llValue % llPerSecond;
    // An offset of -250 000 us divides into 0 s and a rest of -250 000; borrowing one second makes
    // it -1 s and 750 000 us, the same time with a valid fraction.
    if (llRest < 0)
    {
        // C++ division truncates toward zero; the kernel wants a non-negative fraction.
        --r.llSeconds;
        llRest += llPerSecond;
    }
    r.llFraction = llRest * llScale;
    return r;
}
} // namespace

SecondsAndFraction TimespecFromMS(qint64 msSinceEpoch)
{
    return Split(msSinceEpoch, 1000, 1000000);
}

SecondsAndFraction TimevalFromUS(qint64 llOffsetUS)
{
    return Split(llOffsetUS, 1000000, 1);
}

int SetSystemClockMS(qint64 msSinceEpoch)
{
    if (ClockSettingDisabled())
    {
        qDebug().noquote() << "Clock not set (FSDAQ_SET_CLOCK=0): would set"
                           << DescribeEpochMS(msSinceEpoch);
        return 0;
    }
    const SecondsAndFraction t = TimespecFromMS(msSinceEpoch);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(t.llSeconds);
    ts.tv_nsec = static_cast<long>(t.llFraction);
    QMutexLocker lock(&g_ownStepMutex);
    const OwnStep before = g_ownStep;
    // The size of the step is the target minus the present wall time, so it must be taken before
    // clock_settime: afterwards NowEpochMS() would already read the new time and the difference
    // would be near zero.
    g_ownStep = {MonotonicMS(), static_cast<double>(msSinceEpoch) - NowEpochMS()};
    if (clock_settime(CLOCK_REALTIME, &ts) != 0)
    {
        const int iError = errno;
        g_ownStep = before; // nothing moved
        return iError;
    }
    return 0;
}

OwnStep LastOwnStep()
{
    QMutexLocker lock(&g_ownStepMutex);
    return g_ownStep;
}

int SlewSystemClock(qint64 llOffsetUS)
{
    if (ClockSettingDisabled())
    {
        qDebug().noquote() << "Clock not slewed (FSDAQ_SET_CLOCK=0): would slew by"
                           << DescribeOffsetMS(static_cast<double>(llOffsetUS) / 1000.0);
        return 0;
    }
    const SecondsAndFraction d = TimevalFromUS(llOffsetUS);
    struct timeval delta;
    delta.tv_sec = static_cast<time_t>(d.llSeconds);
    delta.tv_usec = static_cast<suseconds_t>(d.llFraction);
    if (adjtime(&delta, nullptr) != 0)
        return errno;
    return 0;
}

bool ClockDisciplinedElsewhere()
{
    struct timex tx = {};
    tx.modes = 0; // read only: needs no privilege
    // A failed query counts as "not disciplined", the same answer as an unsynchronised kernel
    // clock.
    if (adjtimex(&tx) < 0)
        return false;
    return (tx.status & STA_UNSYNC) == 0;
}
} // namespace Platform
