/*
 * Ties a dark table to the spectrometer it was measured with, through a small JSON file beside the
 * table. WriteIdentity stores the serial number, pixel count and table checksum; ReadIdentity
 * parses them back and hashes the table bytes it is handed, so a caller should pass the same bytes
 * it goes on to load. Mismatch then compares an identity found Valid with the connected device and
 * returns a sentence for the user. The functions share no state.
 */
#include "DarkTableIdentity.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include "../Platform/AtomicFile.h"

namespace Calibration
{
namespace
{
// The file is a dozen lines; anything larger is not ours.
const qint64 kMaxIdentityBytes = 64 * 1024;

IdentityFile Unreadable(const QString& qstrWhy)
{
    IdentityFile f;
    f.state = IdentityFile::State::Unreadable;
    f.qstrWhy = qstrWhy;
    return f;
}
} // namespace

QString IdentityPath(const QString& qstrTablePath)
{
    QString qstrPath = qstrTablePath;
    // The match is case-sensitive, and another ending is kept: "a.dat" gives "a.dat.json".
    if (qstrPath.endsWith(QLatin1String(".txt")))
        qstrPath.chop(4);
    return qstrPath + QStringLiteral(".json");
}

QString Sha256Hex(const QByteArray& qbContent)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(qbContent, QCryptographicHash::Sha256).toHex());
}

QJsonObject IdentityJson(const TableIdentity& id)
{
    // The checksum must be filled in beforehand: an empty one is still written as a key, and
    // ReadIdentity would then report OtherTable.
    return {{"table_file", QStringLiteral("DCTable.txt")},
            {"table_sha256", id.qstrTableSha256},
            {"serial_number", id.qstrSerialNumber},
            {"part_number", id.qstrPartNumber},
            {"pixels", id.iPixels},
            {"rows", id.iRows},
            {"shots_per_row", id.iShotsPerRow},
            {"made_utc", id.qstrMadeUtc}};
}

IdentityFile ReadIdentity(const QString& qstrTablePath, const QByteArray& qbTable,
                          const QString& qstrIdentityPath)
{
    const QString qstrPath =
        qstrIdentityPath.isEmpty() ? IdentityPath(qstrTablePath) : qstrIdentityPath;
    QFile file(qstrPath);
    // A default IdentityFile has state Absent, which keeps a missing file apart from one that
    // exists but cannot be used.
    if (!file.exists())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        return Unreadable(file.errorString());
    if (file.size() > kMaxIdentityBytes)
        return Unreadable(QStringLiteral("larger than %1 bytes").arg(kMaxIdentityBytes));
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
    // Well-formed JSON with an array at its root sets no parse error, hence the second text.
    if (!doc.isObject())
        return Unreadable(err.error != QJsonParseError::NoError ? err.errorString()
                                                                : QStringLiteral("not an object"));
    const QJsonObject o = doc.object();
    // A missing or non-numeric value becomes -1 and fails the range test below.
    const double dPixels = o["pixels"].toDouble(-1);
    // The range test comes first so that the cast to int cannot overflow; 2048.5 passes it but
    // differs from 2048 and is refused.
    if (!o["serial_number"].isString() || !(dPixels >= 1 && dPixels <= 1e6) ||
        dPixels != static_cast<int>(dPixels))
        return Unreadable(QStringLiteral("no serial_number and pixels"));
    IdentityFile f;
    TableIdentity& id = f.identity;
    id.qstrSerialNumber = o["serial_number"].toString().trimmed();
    id.qstrPartNumber = o["part_number"].toString();
    id.iPixels = static_cast<int>(dPixels);
    id.iRows = o["rows"].toInt();
    id.iShotsPerRow = o["shots_per_row"].toInt();
    id.qstrMadeUtc = o["made_utc"].toString();
    // Without this key the checksum test is skipped and the file still counts as Valid.
    id.qstrTableSha256 = o["table_sha256"].toString();
    // Bound to one table's bytes: a table put back by hand without its own
    // identity file is not taken for the one the file describes.
    if (o.contains("table_sha256") &&
        id.qstrTableSha256.compare(Sha256Hex(qbTable), Qt::CaseInsensitive) != 0)
    {
        f.state = IdentityFile::State::OtherTable;
        f.qstrWhy = QStringLiteral("it describes another %1 (its checksum differs)")
                        .arg(QFileInfo(qstrTablePath).fileName());
        return f;
    }
    f.state = IdentityFile::State::Valid;
    return f;
}

QString Mismatch(const TableIdentity& id, const QString& qstrTableName,
                 const QString& qstrDeviceSerial, int iDevicePixels)
{
    const QString qstrSerial = qstrDeviceSerial.trimmed();
    // Only the device's serial is trimmed here; ReadIdentity has already trimmed the stored one.
    if (!qstrSerial.isEmpty() && !id.qstrSerialNumber.isEmpty() &&
        id.qstrSerialNumber != qstrSerial)
        return QStringLiteral("%1 was made for serial number %2, this spectrometer is %3")
            .arg(qstrTableName, id.qstrSerialNumber, qstrSerial);
    // Reached only when the serials agree or one is unknown, so a differing serial is the reason
    // reported first.
    if (iDevicePixels > 0 && id.iPixels != iDevicePixels)
        return QStringLiteral("%1 was made for %2 pixels, this spectrometer has %3")
            .arg(qstrTableName)
            .arg(id.iPixels)
            .arg(iDevicePixels);
    return QString();
}

bool WriteIdentity(const QString& qstrTablePath, const TableIdentity& identity, QString* pqstrWhy)
{
    return Platform::ReplaceFileAtomically(
        IdentityPath(qstrTablePath),
        QJsonDocument(IdentityJson(identity)).toJson(QJsonDocument::Indented),
        Platform::Durability::Synced, pqstrWhy);
}
} // namespace Calibration
