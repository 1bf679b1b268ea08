/*
 * Compares what a sidecar says with the data file it lies beside and with the figures of a
 * finished scan. SidecarFaults checks the file name and the device's own consistency, then hands
 * the same list to the two helpers, which append to it. A value the sidecar lacks is no fault: a
 * check is made only when both sides of its comparison are there. The scan must have run first,
 * since the first record's time comes from its result.
 */
#include "SidecarCheck.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <cmath>

namespace
{
// The run ended in order: its sidecar names the first record it wrote.
void CheckFirstRecord(const QJsonObject& sidecar, const ScanResult& r, QStringList* pFaults)
{
    const QJsonObject end = sidecar["end"].toObject();
    const QString qstrFirst = end["first_record_utc"].toString();
    // Without a finite first time there is nothing to compare, and a NaN must not reach the
    // integer conversion below.
    if (qstrFirst.isEmpty() || r.llRecords == 0 || !std::isfinite(r.dFirstMS))
        return;
    const QDateTime first = QDateTime::fromString(qstrFirst, Qt::ISODateWithMs);
    if (!first.isValid())
        return;
    // The sidecar keeps the millisecond a record's time falls in.
    const qint64 llFile = static_cast<qint64>(std::floor(r.dFirstMS));
    // A first time of 5000.7 ms is floored to 5000 and matches a sidecar that says 5.000 s;
    // rounding to 5001 would report a false fault.
    if (first.toMSecsSinceEpoch() != llFile)
        *pFaults << QStringLiteral("the sidecar's run began with a record of %1, this file with "
                                   "one of %2: the records before are another run's")
                        .arg(qstrFirst, QDateTime::fromMSecsSinceEpoch(llFile, Qt::UTC)
                                            .toString(Qt::ISODateWithMs));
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

QStringList SidecarFaults(const QString& qstrDataFile, const RunInfo& info, const ScanResult& r)
{
    QStringList faults;
    if (!info.bHaveSidecar)
        return faults;
    // Only the bare file name is compared, so a data file moved to another directory together with
    // its sidecar still matches, while a renamed one does not.
    const QString qstrNamed = info.sidecar["data_file"].toString();
    const QString qstrName = QFileInfo(qstrDataFile).fileName();
    if (!qstrNamed.isEmpty() && qstrNamed != qstrName)
        faults << QStringLiteral("the sidecar describes %1, not %2").arg(qstrNamed, qstrName);
    const QJsonObject device = info.sidecar["device"].toObject();
    // Uses the sidecar's own numbers, not info.iPixels, which is already clamped: 2048 pixels with
    // 2047 wavelengths is a fault.
    if (device["pixels"].isDouble() && device["wavelengths_nm"].isArray() &&
        device["wavelengths_nm"].toArray().size() != device["pixels"].toInt())
        faults << QStringLiteral("the sidecar's device has %1 pixels and %2 wavelengths")
                      .arg(device["pixels"].toInt())
                      .arg(device["wavelengths_nm"].toArray().size());
    CheckFirstRecord(info.sidecar, r, &faults);
    CheckDarkTable(info.sidecar, &faults);
    return faults;
}
