// What fsdaq-ship last did, as it left it in "ship.json" beside the status
// file: carried into status.json so that one file tells the whole story.
#pragma once

#include <QJsonObject>
#include <QString>

namespace Run
{
// Adds last_shipped_utc, backlog_bytes and ship_result (null when nothing
// was ever shipped, or the file is unreadable) to a status. The status is
// written every few seconds: the file is read again only when a stat says
// it changed (fsdaq-ship replaces it at each ship).
class ShipStateReader
{
public:
    explicit ShipStateReader(const QString& qstrShipJsonPath) : m_qstrPath(qstrShipJsonPath) {}
    void AddTo(QJsonObject& status);

private:
    QString m_qstrPath;
    QByteArray m_qbStamp; // inode, size and change time of the file last read
    QJsonObject m_ship;
};
} // namespace Run
