// What fsdaq-ship last did, judged for fsdaq-status: from its "ship.json"
// beside the status (fresher than the daemon's copy in the status, and there
// when the daemon is not running).
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace Status
{
// The warnings and notes of a ship that failed are the daemon's own rules
// (Run::JudgeStatus), given ship.json's facts.
struct ShipView
{
    QString qstrLine; // last ship, backlog, and the last attempt when it failed
};

// `ship`: ship.json (empty when there is none); `status`: the status, whose
// copy of the shipping state stands in for a missing ship.json.
ShipView JudgeShipping(const QJsonObject& ship, const QJsonObject& status, qint64 llNowMS);

// "950 B", "3.3 kB", "12.0 MB", "1.2 GB" (powers of 1000, as rsync and the
// archive's disks count).
QString HumanBytes(double dBytes);
} // namespace Status
