// "status.json": the daemon's state for a person or a monitoring check,
// rewritten every few seconds and at each change of state.
#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <rapidjson/rapidjson.h>

#include <string>
#include <vector>

#include "Health.h"
#include "RunState.h"
#include "ShipState.h"

namespace Run
{
struct StatusClock
{
    qint64 llNowMS = 0;      // wall clock, ms since the epoch
    qint64 llNowMono = 0;    // monotonic ms, the clock of RunState's *Mono fields
    qint64 llFreeBytes = -1; // on the data filesystem; -1 when unknown
};

// Writes the status of a run at about the cost of its bytes: the values are
// written as they are read from the run's state, and the parts that change
// seldom (dark, clock, position) are kept as text while what they are made
// of stays the same. The health the status carries is judged from the very
// values it holds.
class StatusWriter
{
public:
    StatusWriter();
    QByteArray Text(const RunState& s, const StatusClock& now, const ShipFacts& ship);

private:
    // One part kept as text, made again when its inputs differ.
    template <class Inputs> struct Kept
    {
        bool bValid = false;
        Inputs inputs;
        QJsonObject json;
        std::string text;
        rapidjson::Type type = rapidjson::kNullType;
    };
    struct ClockInputs
    {
        bool bHaveClock = false;
        ClockFacts clock;
        std::vector<RunState::ClockStep> steps;
    };
    struct DeviceInputs
    {
        bool bHaveDevice = false;
        QString qstrPartNumber, qstrSerialNumber;
        int iPixels = 0;
    };
    struct PositionInputs
    {
        bool bHavePosition = false;
        PositionFacts position;
    };
    void Refresh(const RunState& s);
    // The values of the status that the health rules read, as written.
    StatusView View(const RunState& s, const StatusClock& now) const;

    qint64 m_llPid;
    Kept<QJsonObject> m_dark;
    Kept<ClockInputs> m_clock;
    Kept<PositionInputs> m_position;
    Kept<DeviceInputs> m_device;
    QString m_qstrClockOutcome, m_qstrClockWhy; // of the kept clock
    QString m_qstrDarkState, m_qstrDarkWhy;     // of the kept dark
};

// The status a daemon leaves when it refuses its settings and exits.
QByteArray RefusedStatusText(const QString& qstrWhy, qint64 llNowMS);

// Days the free space lasts at the run's record rate; NaN before a rate is known.
double DaysLeft(const RunState& s, const StatusClock& now);
} // namespace Run
