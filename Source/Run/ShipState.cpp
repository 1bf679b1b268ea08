#include "ShipState.h"

#include <QFile>
#include <QJsonDocument>

namespace Run
{
namespace
{
// The file is a few lines; anything larger is not ours.
const qint64 kMaxShipJsonBytes = 64 * 1024;

QJsonObject ReadShipJson(const QString& qstrPath)
{
    QFile f(qstrPath);
    if (!f.open(QIODevice::ReadOnly) || f.size() > kMaxShipJsonBytes)
        return {};
    return QJsonDocument::fromJson(f.read(kMaxShipJsonBytes)).object();
}

QJsonValue Text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v : QJsonValue();
}
} // namespace

void AddShipState(QJsonObject& status, const QString& qstrShipJsonPath)
{
    const QJsonObject ship = ReadShipJson(qstrShipJsonPath);
    const QJsonValue backlog = ship.value(QLatin1String("backlog_bytes"));
    status.insert("last_shipped_utc", Text(ship, "last_shipped_utc"));
    status.insert("backlog_bytes",
                  backlog.isDouble() && backlog.toDouble() >= 0 ? backlog : QJsonValue());
    status.insert("ship_result", Text(ship, "last_result"));
}
} // namespace Run
