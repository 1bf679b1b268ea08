// "status.json": the daemon's state for a person or a monitoring check,
// rewritten every few seconds and at each change of state.
#pragma once

#include <QJsonObject>

#include "RunState.h"

namespace Run
{
struct StatusClock
{
    qint64 llNowMS = 0;      // wall clock, ms since the epoch
    qint64 llNowMono = 0;    // monotonic ms, the clock of RunState's *Mono fields
    qint64 llFreeBytes = -1; // on the data filesystem; -1 when unknown
};

QJsonObject StatusJson(const RunState& s, const StatusClock& now);

// The status a daemon leaves when it refuses its settings and exits.
QJsonObject RefusedStatusJson(const QString& qstrWhy, qint64 llNowMS);

// Days the free space lasts at the run's record rate; NaN before a rate is known.
double DaysLeft(const RunState& s, const StatusClock& now);
} // namespace Run
