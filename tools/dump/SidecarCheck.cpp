#include "SidecarCheck.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

namespace
{
qint64 SidecarMS(const QJsonObject& end, const char* pszKey)
{
    const QDateTime t = QDateTime::fromString(end[pszKey].toString(), Qt::ISODateWithMs);
    return t.isValid() ? t.toMSecsSinceEpoch() : -1;
}

// The run ended in order: its sidecar names the first and the last record
// it wrote and counts them. A file that begins with the run's first record
// is the run's; one that begins later and ends with the run's last record,
// holding fewer records than the run wrote, is the run's later part (its
// first file or day folder removed mid-run, the run went on in a new file
// at its name). Anything else holds records of another run.
void CheckFirstRecord(const QJsonObject& sidecar, const ScanResult& r, QStringList* pFaults,
                      QStringList* pNotes)
{
    const QJsonObject end = sidecar["end"].toObject();
    const qint64 llFirst = SidecarMS(end, "first_record_utc");
    if (llFirst < 0 || r.llRecords == 0 || !std::isfinite(r.dFirstMS))
        return;
    // The sidecar keeps the millisecond a record's time falls in.
    const qint64 llFile = static_cast<qint64>(std::floor(r.dFirstMS));
    if (llFirst == llFile)
        return;
    const QString qstrFirst = end["first_record_utc"].toString();
    const QString qstrFile =
        QDateTime::fromMSecsSinceEpoch(llFile, Qt::UTC).toString(Qt::ISODateWithMs);
    const qint64 llWritten = end["records_written"].isDouble()
                                 ? static_cast<qint64>(end["records_written"].toDouble())
                                 : -1;
    const bool bEndsTheRun =
        std::isfinite(r.dLastMS) &&
        SidecarMS(end, "last_record_utc") == static_cast<qint64>(std::floor(r.dLastMS));
    if (llFile > llFirst && bEndsTheRun && r.llRecords < llWritten)
    {
        *pNotes << QStringLiteral("this file holds the run's last %1 of its %2 records, from %3 "
                                  "on: the run went on in a new file at its name after its first "
                                  "file (or day folder) was removed")
                       .arg(r.llRecords)
                       .arg(llWritten)
                       .arg(qstrFile);
        return;
    }
    if (llFile < llFirst)
        *pFaults << QStringLiteral("the sidecar's run began with a record of %1, this file with "
                                   "one of %2: the records before are another run's")
                        .arg(qstrFirst, qstrFile);
    else
        *pFaults << QStringLiteral("the sidecar's run began with a record of %1, this file with "
                                   "one of %2, and it is not the run's later part (it does not "
                                   "end with the run's last record, or holds as many as the run "
                                   "wrote): another run's records")
                        .arg(qstrFirst, qstrFile);
}

// A run that ended in order wrote as many records as its sidecar counts;
// a stop that could not wait for a write in progress says how many more may
// have reached the file. More than that are another run's.
void CheckRecordCount(const QJsonObject& sidecar, const ScanResult& r, QStringList* pFaults,
                      QStringList* pNotes)
{
    const QJsonObject end = sidecar["end"].toObject();
    if (!end["records_written"].isDouble())
        return;
    const qint64 llWritten = static_cast<qint64>(end["records_written"].toDouble());
    const qint64 llInWrite = end["records_in_write_at_stop"].isDouble()
                                 ? static_cast<qint64>(end["records_in_write_at_stop"].toDouble())
                                 : 0;
    if (r.llRecords > llWritten + llInWrite)
        *pFaults
            << QStringLiteral("the file holds %1 records, its run wrote %2%3")
                   .arg(r.llRecords)
                   .arg(llWritten)
                   .arg(llInWrite > 0
                            ? QStringLiteral(" and up to %1 in a write at its stop").arg(llInWrite)
                            : QString());
    else if (r.llRecords > llWritten)
        *pNotes << QStringLiteral("%1 records after the %2 the run counts came from a write its "
                                  "stop could not wait for (up to %3 may)")
                       .arg(r.llRecords - llWritten)
                       .arg(llWritten)
                       .arg(llInWrite);
}

// A table applied to the run's records must be the run's device's.
void CheckDarkTable(const QJsonObject& sidecar, QStringList* pFaults)
{
    // In any other state, or with none given, the table is not judged.
    const QString qstrState = sidecar["dark"].toObject()["state"].toString();
    if (qstrState != QLatin1String("applied") && qstrState != QLatin1String("partial"))
        return;
    const QJsonObject device = sidecar["device"].toObject();
    const QJsonObject madeFor = sidecar["dark_table"].toObject()["made_for"].toObject();
    const QString qstrTableSerial = madeFor["serial_number"].toString();
    const QString qstrDeviceSerial = device["serial_number"].toString();
    const bool bOtherSerial = !qstrTableSerial.isEmpty() && !qstrDeviceSerial.isEmpty() &&
                              qstrTableSerial != qstrDeviceSerial;
    // The type tests matter because toInt() gives 0 for a missing count, which would look like a
    // different device.
    const bool bOtherPixels = madeFor["pixels"].isDouble() && device["pixels"].isDouble() &&
                              madeFor["pixels"].toInt() != device["pixels"].toInt();
    if (bOtherSerial || bOtherPixels)
        *pFaults << QStringLiteral("the records were corrected with a dark table made for %1 "
                                   "(%2 px), not for the run's %3 (%4 px)")
                        .arg(qstrTableSerial)
                        .arg(madeFor["pixels"].toInt())
                        .arg(qstrDeviceSerial)
                        .arg(device["pixels"].toInt());
}
} // namespace

QStringList SidecarFaults(const QString& qstrDataFile, const RunInfo& info, const ScanResult& r,
                          QStringList* pNotes)
{
    QStringList faults;
    QStringList notes;
    if (!info.bHaveSidecar)
        return faults;
    const QString qstrNamed = info.sidecar["data_file"].toString();
    const QString qstrName = QFileInfo(qstrDataFile).fileName();
    if (!qstrNamed.isEmpty() && qstrNamed != qstrName)
        faults << QStringLiteral("the sidecar describes %1, not %2").arg(qstrNamed, qstrName);
    const QJsonObject device = info.sidecar["device"].toObject();
    if (device["pixels"].isDouble() && device["wavelengths_nm"].isArray() &&
        device["wavelengths_nm"].toArray().size() != device["pixels"].toInt())
        faults << QStringLiteral("the sidecar's device has %1 pixels and %2 wavelengths")
                      .arg(device["pixels"].toInt())
                      .arg(device["wavelengths_nm"].toArray().size());
    CheckFirstRecord(info.sidecar, r, &faults, &notes);
    CheckRecordCount(info.sidecar, r, &faults, &notes);
    if (pNotes)
        *pNotes << notes;
    CheckDarkTable(info.sidecar, &faults);
    return faults;
}
