// What fsdaq-ship last did, as it left it in "ship.json" beside the status
// file: carried into status.json so that one file tells the whole story.
#pragma once

#include <QJsonObject>
#include <QString>

#include <sys/types.h>

#include <limits>

namespace Run
{
// Null texts and a NaN backlog when nothing was ever shipped, or the file
// is unreadable or says something else.
struct ShipFacts
{
    QString qstrLastShippedUtc;
    double dBacklogBytes = std::numeric_limits<double>::quiet_NaN();
    QString qstrResult;          // "ok", "unreachable", "setup", "failed: ..."
    QString qstrLastAttemptUtc;  // of a ship that failed
    QString qstrFailingSinceUtc; // the first failure of a run of them
    QString qstrLastError;
};

// ship.json's object: empty when there is none, or it is not a small regular
// file of JSON (a FIFO or a huge file at its name is not waited for or read).
QJsonObject ReadShipJson(const QString& qstrPath);
ShipFacts ShipFactsOf(const QJsonObject& ship);

// The status is written every few seconds: the file is read again only
// when a stat says it changed (fsdaq-ship replaces it at each ship).
class ShipStateReader
{
public:
    explicit ShipStateReader(const QString& qstrShipJsonPath);
    const ShipFacts& Current();

private:
    struct Stamp
    {
        bool bExists = false;
        ino_t ino = 0;
        off_t size = 0;
        long long llChangeS = 0;
        long lChangeNS = 0;
        bool operator==(const Stamp& o) const
        {
            return bExists == o.bExists && ino == o.ino && size == o.size &&
                   llChangeS == o.llChangeS && lChangeNS == o.lChangeNS;
        }
    };
    Stamp StampNow() const;

    QString m_qstrPath;
    QByteArray m_qbPath;
    Stamp m_stamp; // of the file last read
    ShipFacts m_ship;
};
} // namespace Run
