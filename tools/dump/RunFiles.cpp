/*
 * Gathers what is known about a data file from the files beside it. LoadRunInfo starts from the
 * defaults in RunInfo, lets the sidecar replace them, and turns to the wavelength text file only
 * when the sidecar gave no wavelengths. The pixel count is clamped last, after the unclamped one
 * has been set aside for the check. StepExplains works on the clock steps loaded here.
 */
#include "RunFiles.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>

#include "FS/KELO_Types.h"
#include "Run/AtomicJson.h"
#include "Run/Sidecar.h"

namespace
{
// Absent or mistyped keys read as empty objects, arrays or strings, so an empty sidecar leaves the
// defaults standing.
void FromSidecar(const QJsonObject& sidecar, RunInfo* pInfo)
{
    const QJsonObject device = sidecar["device"].toObject();
    const QJsonArray wavelengths = device["wavelengths_nm"].toArray();
    for (const QJsonValue& v : wavelengths)
        pInfo->vecWavelengthNM.push_back(v.toDouble());
    if (device["pixels"].isDouble())
    {
        // A number that is not whole, such as 2048.5, comes out of toInt() as 0; LoadRunInfo keeps
        // that 0 as the reported count and clamps the working one to 1.
        pInfo->iPixels = device["pixels"].toInt();
        pInfo->bPixelsKnown = true;
    }
    const QDate built =
        QDate::fromString(sidecar["software"].toObject()["build_date"].toString(), Qt::ISODate);
    if (built.isValid())
        pInfo->dEarliestMS =
            static_cast<double>(QDateTime(built, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch());
    // One limit alone is not used: bHaveLimits promises that both values are set.
    if (device["min_integration_ms"].isDouble() && device["max_integration_ms"].isDouble())
    {
        pInfo->bHaveLimits = true;
        pInfo->iMinIntegrationMS = device["min_integration_ms"].toInt();
        pInfo->iMaxIntegrationMS = device["max_integration_ms"].toInt();
    }
    // The depth is read as text. Anything else gives an empty string and so 0, which means
    // unknown.
    pInfo->dDepth = sidecar["settings"].toObject()["FS"].toObject()["Depth"].toString().toDouble();
    for (const QJsonValue& v : sidecar["clock"].toObject()["steps"].toArray())
    {
        const QJsonObject step = v.toObject();
        if (step["before_record"].isDouble() && step["by_s"].isDouble())
            pInfo->vecSteps.push_back({static_cast<qint64>(step["before_record"].toDouble()),
                                       step["by_s"].toDouble() * 1000.0});
    }
}
} // namespace

bool StepExplains(const RunInfo& info, qint64 llIndex, double dBackMS)
{
    // With a step of -2000 ms before record 10, records 10 and 11 may go back by up to 2100 ms;
    // 2101 ms is not explained, nor is anything by a forward step.
    return std::any_of(info.vecSteps.begin(), info.vecSteps.end(), [&](const NamedStep& s) {
        return (s.llBeforeRecord == llIndex || s.llBeforeRecord == llIndex - 1) && s.dByMS < 0 &&
               dBackMS >= s.dByMS - 100.0;
    });
}

std::vector<double> ParseWavelengthText(const QByteArray& qbText)
{
    std::vector<double> values;
    const int iOpen = qbText.indexOf('{');
    const int iClose = qbText.lastIndexOf('}');
    if (!qbText.startsWith("wavelength = ") || iOpen < 0 || iClose < iOpen)
        return values;
    const QByteArray qbList = qbText.mid(iOpen + 1, iClose - iOpen - 1).trimmed();
    if (qbList.isEmpty())
        return values;
    for (const QByteArray& field : qbList.split(','))
    {
        bool bOk = false;
        const double d = field.trimmed().toDouble(&bOk);
        // One unreadable field drops the whole list, because leaving it out would shift each later
        // wavelength to the wrong pixel.
        if (!bOk)
            return {};
        values.push_back(d);
    }
    return values;
}

RunInfo LoadRunInfo(const QString& qstrDataFile)
{
    RunInfo info;
    const QString qstrSidecar = Run::SidecarPath(qstrDataFile);
    if (QFileInfo::exists(qstrSidecar))
    {
        info.sidecar = Run::ReadJsonObject(qstrSidecar, nullptr);
        info.bHaveSidecar = !info.sidecar.isEmpty();
        FromSidecar(info.sidecar, &info);
        if (!info.vecWavelengthNM.empty())
            info.qstrWavelengthSource = qstrSidecar;
    }
    if (info.vecWavelengthNM.empty())
    {
        // The wavelength file sits in the data directory, above the day directories.
        const QString qstrWavelengths =
            QFileInfo(qstrDataFile).absoluteDir().absoluteFilePath("../WavelengthInfo.txt");
        QFile file(qstrWavelengths);
        if (file.open(QIODevice::ReadOnly))
            info.vecWavelengthNM = ParseWavelengthText(file.read(1 << 20));
        if (!info.vecWavelengthNM.empty())
        {
            info.qstrWavelengthSource = QFileInfo(qstrWavelengths).canonicalFilePath();
            // A pixel count from the sidecar outranks the length of the wavelength list.
            if (!info.bPixelsKnown)
                info.iPixels = static_cast<int>(info.vecWavelengthNM.size());
            info.bPixelsKnown = true;
        }
    }
    // Must come before the clamp: a count of 5000 stays 5000 here while iPixels becomes 4096.
    info.iPixelsReported = info.iPixels;
    info.iPixels = std::clamp(info.iPixels, 1, KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE);
    return info;
}
