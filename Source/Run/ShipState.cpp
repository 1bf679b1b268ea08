/*
 * Reads ship.json into ShipFacts and keeps the result until a stat of the file differs. Current
 * compares a fresh stamp with the stored one and parses only on a change; fields that are absent
 * or of the wrong type keep their defaults.
 */
#include "ShipState.h"

#include <QFile>

#include "AtomicJson.h"

#include <sys/stat.h>

namespace Run
{
namespace
{
// The file is a few lines; anything larger is not ours.
const qint64 kMaxShipJsonBytes = 64 * 1024;

QString Text(const QJsonObject& o, const char* key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

} // namespace

QJsonObject ReadShipJson(const QString& qstrPath)
{
    return ReadJsonObject(qstrPath, nullptr, kMaxShipJsonBytes);
}

ShipFacts ShipFactsOf(const QJsonObject& ship)
{
    ShipFacts f;
    f.qstrLastShippedUtc = Text(ship, "last_shipped_utc");
    const QJsonValue backlog = ship.value(QLatin1String("backlog_bytes"));
    // A negative or non-numeric backlog leaves the NaN that stands for unknown.
    if (backlog.isDouble() && backlog.toDouble() >= 0)
        f.dBacklogBytes = backlog.toDouble();
    f.qstrResult = Text(ship, "last_result");
    f.qstrLastAttemptUtc = Text(ship, "last_attempt_utc");
    f.qstrFailingSinceUtc = Text(ship, "failing_since_utc");
    f.qstrLastError = Text(ship, "last_error");
    return f;
}

ShipStateReader::ShipStateReader(const QString& qstrShipJsonPath)
    : m_qstrPath(qstrShipJsonPath), m_qbPath(QFile::encodeName(qstrShipJsonPath))
{
}

ShipStateReader::Stamp ShipStateReader::StampNow() const
{
    struct stat st
    {
    };
    Stamp s;
    if (stat(m_qbPath.constData(), &st) != 0)
        return s;
    s.bExists = true;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.llChangeS = static_cast<long long>(st.st_ctim.tv_sec);
    s.lChangeNS = st.st_ctim.tv_nsec;
    return s;
}

const ShipFacts& ShipStateReader::Current()
{
    // The stamp is taken before the read. If the file is replaced in between, the older stamp is
    // stored, the next call sees a difference and reads again.
    const Stamp now = StampNow();
    if (!now.bExists || !(now == m_stamp))
    {
        // A file that has gone resets the facts, so old results are not shown.
        m_ship = now.bExists ? ShipFactsOf(ReadShipJson(m_qstrPath)) : ShipFacts();
        m_stamp = now;
    }
    return m_ship;
}
} // namespace Run
