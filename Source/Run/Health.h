// Reads a status the way a person on site would: what is wrong, if anything.
#pragma once

#include <QJsonObject>
#include <QStringList>

#include <limits>

#include "ShipState.h"

namespace Run
{
struct Health
{
    QStringList warnings; // each makes the daemon unhealthy
    QStringList notes;    // worth knowing, not a fault
    // The warning or note of those that says the archive is out of reach
    // (null if none): a ship that reached the archive since disproves it
    // there, which the archive alone can see.
    QString qstrUnreachable;
    bool Healthy() const { return warnings.isEmpty(); }
};

// Limits a status is judged by; the defaults are the field's.
struct HealthLimits
{
    double dStaleStatusS = 30;       // the daemon rewrites status.json every 5 s
    double dStaleNightStatusS = 540; // and every three minutes at night (capture by the sun)
    double dStartupGraceS = 120;     // to open the device, get a GPS fix, find the exposure
    double dMinRecordGapS = 2;       // floor of the "no record" limit
    double dRecordGapFactor = 10;    // times MinSI (or the integration time, if longer)
    double dMinDaysLeft = 1;
    double dMaxClockOffsetS = 1;
    double dUnreachableWarnH = 24; // an archive out of reach longer is a fault, not the weather
};

// The fields of a status the rules read, as the file holds them: times in
// ms since the epoch, NaN (or a null text) where the file has none. The
// daemon judges the values it writes, a reader those it reads: one set of
// rules for both.
struct StatusView
{
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    QString qstrState;
    QString qstrWhy; // of "settings refused"
    double dWrittenMS = kNaN;
    double dDaemonStartedMS = kNaN;
    double dCaptureStartedMS = kNaN;
    double dMinSamplingMS = 0;
    double dIntegrationMS = 0;
    double dLastRecordAgeS = kNaN;
    bool bWritesFailing = false;
    double dRecordsLost = 0;
    double dClockCheckIntervalS = 0;
    double dClockCheckedMS = kNaN;
    QString qstrClockCheckFailing;
    double dClockOffsetS = kNaN;
    QString qstrClockOutcome;
    QString qstrClockWhy;
    QString qstrDarkState; // null: the status says nothing of the dark
    QString qstrDarkWhy;
    double dDaysLeft = kNaN;
    QString qstrGpio;
    QString qstrDeviceRefused;
    bool bDeviceReopening = false;
    // What fsdaq-ship last did (ShipFacts), as the status carries it.
    QString qstrShipResult;
    QString qstrShippedUtc;
    QString qstrShipAttemptUtc;
    QString qstrShipFailingSinceUtc;
    QString qstrShipError;
};

// The view of a status file's content.
StatusView ViewOfStatus(const QJsonObject& status);
// The view with what fsdaq-ship says in its own file, fresher than the
// status's copy (fsdaq-status on the board).
void TakeShipFacts(StatusView* pView, const ShipFacts& ship);

Health JudgeStatus(const StatusView& status, qint64 llNowMS, const HealthLimits& limits = {});
Health JudgeStatus(const QJsonObject& status, qint64 llNowMS, const HealthLimits& limits = {});
} // namespace Run
