// "DCTable.json" beside "DCTable.txt": the spectrometer a dark table was
// measured with (serial number, pixel count) and a checksum of the table it
// describes, so that a table is never applied to another device. Tables from
// before this file existed have none and still load.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

namespace Calibration
{
struct TableIdentity
{
    QString qstrSerialNumber;
    QString qstrPartNumber;
    int iPixels = 0;
    int iRows = 0;
    int iShotsPerRow = 0;
    QString qstrMadeUtc;     // "2026-12-15T09:23:03.000Z"
    QString qstrTableSha256; // hex SHA-256 of the table file's bytes
};

// What is found beside a table file.
struct IdentityFile
{
    enum class State
    {
        Absent,     // an older table: nothing to check
        Unreadable, // not JSON, or without a serial number and pixel count
        OtherTable, // describes another table file (its checksum differs)
        Valid
    };
    State state = State::Absent;
    TableIdentity identity;
    QString qstrWhy; // for Unreadable and OtherTable
};

// ".../DCTable.txt" -> ".../DCTable.json"
QString IdentityPath(const QString& qstrTablePath);

QString Sha256Hex(const QByteArray& qbContent);

QJsonObject IdentityJson(const TableIdentity& identity);

// The identity file of the table at `qstrTablePath`, whose bytes are `qbTable`
// (or the identity file at `qstrIdentityPath`, when given).
IdentityFile ReadIdentity(const QString& qstrTablePath, const QByteArray& qbTable,
                          const QString& qstrIdentityPath = QString());

// Why a table of `identity` must not be applied to this device; empty when it
// may. An empty serial (on either side) or pixels <= 0 means "not known" and
// is not compared.
QString Mismatch(const TableIdentity& identity, const QString& qstrTableName,
                 const QString& qstrDeviceSerial, int iDevicePixels);

// Writes the identity file through a temp file and a rename, synced.
bool WriteIdentity(const QString& qstrTablePath, const TableIdentity& identity, QString* pqstrWhy);
} // namespace Calibration
