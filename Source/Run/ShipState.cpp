#include "ShipState.h"

#include <QFile>
#include <QJsonDocument>

#include <sys/stat.h>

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

void AddShip(QJsonObject& status, const QJsonObject& ship)
{
    const QJsonValue backlog = ship.value(QLatin1String("backlog_bytes"));
    status.insert("last_shipped_utc", Text(ship, "last_shipped_utc"));
    status.insert("backlog_bytes",
                  backlog.isDouble() && backlog.toDouble() >= 0 ? backlog : QJsonValue());
    status.insert("ship_result", Text(ship, "last_result"));
}

QByteArray Stamp(const QString& qstrPath)
{
    struct stat st{};
    if (stat(QFile::encodeName(qstrPath).constData(), &st) != 0)
        return {};
    return QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ' ' +
           QByteArray::number(static_cast<qlonglong>(st.st_size)) + ' ' +
           QByteArray::number(static_cast<qlonglong>(st.st_ctim.tv_sec)) + '.' +
           QByteArray::number(static_cast<qlonglong>(st.st_ctim.tv_nsec));
}
} // namespace

void ShipStateReader::AddTo(QJsonObject& status)
{
    const QByteArray qbStamp = Stamp(m_qstrPath);
    if (qbStamp.isEmpty() || qbStamp != m_qbStamp)
    {
        m_ship = qbStamp.isEmpty() ? QJsonObject() : ReadShipJson(m_qstrPath);
        m_qbStamp = qbStamp;
    }
    AddShip(status, m_ship);
}
} // namespace Run
