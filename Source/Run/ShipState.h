// What fsdaq-ship last did, as it left it in "ship.json" beside the status
// file: carried into status.json so that one file tells the whole story.
#pragma once

#include <QJsonObject>
#include <QString>

namespace Run
{
// Adds last_shipped_utc, backlog_bytes and ship_result (null when nothing
// was ever shipped, or the file is unreadable) to `status`.
void AddShipState(QJsonObject& status, const QString& qstrShipJsonPath);
} // namespace Run
