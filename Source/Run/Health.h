// Reads a status file the way a person on site would: what is wrong, if anything.
#pragma once

#include <QJsonObject>
#include <QStringList>

namespace Run
{
struct Health
{
    QStringList warnings; // each makes the daemon unhealthy
    QStringList notes;    // worth knowing, not a fault
    bool Healthy() const { return warnings.isEmpty(); }
};

// Limits a status is judged by; the defaults are the field's.
struct HealthLimits
{
    double dStaleStatusS = 30;    // the daemon rewrites status.json every 5 s
    double dStartupGraceS = 120;  // to open the device, get a GPS fix, find the exposure
    double dMinRecordGapS = 2;    // floor of the "no record" limit
    double dRecordGapFactor = 10; // times MinSI (or the integration time, if longer)
    double dMinDaysLeft = 1;
    double dMaxClockOffsetS = 1;
};

Health JudgeStatus(const QJsonObject& status, qint64 llNowMS, const HealthLimits& limits = {});

// {"healthy": bool, "warnings": [...], "notes": [...]}: the verdict written
// into the status itself, so that whoever reads it (the archive's fleet view)
// judges by the daemon's own rules rather than a copy of them.
QJsonObject HealthJson(const Health& health);
} // namespace Run
