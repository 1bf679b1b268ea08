/*
 * Reads a file of fixed-size DataFrame records in order and gathers ranges, fault counts and time
 * gaps in a ScanResult. ScanDataFile hands each whole record to Take, then to the optional
 * visitor. Suspect values are counted and the scan goes on; a failed open or read ends it with
 * false. Take measures each time against the last usable one, so records must come in file order
 * from index 0.
 */
#include "RecordScan.h"

#include <QFile>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <memory>

#include "Capture/SignalLevel.h"
#include "FS/RecordValues.h"

using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
const qint64 kRecordBytes = sizeof(DataFrame);

// Hits at records 5 and 9 leave a count of 2 and a first index of 5.
void Note(qint64 llIndex, qint64* pllCount, qint64* pllFirst)
{
    if (++*pllCount == 1)
        *pllFirst = llIndex;
}

bool IntegrationOutOfLimits(quint32 uiMS, const RunInfo& info, const RecordLimits& lim)
{
    // The run's own limits win over the general ones. Negative limits are raised to 0 before the
    // cast, since -1 would become 4294967295.
    if (info.bHaveLimits)
        return uiMS < static_cast<quint32>(std::max(0, info.iMinIntegrationMS)) ||
               uiMS > static_cast<quint32>(std::max(0, info.iMaxIntegrationMS));
    return uiMS == 0 || uiMS > lim.uiMaxIntegrationMS;
}

bool ValuesPastPixels(const DataFrame& f, const RunInfo& info)
{
    return info.bPixelsKnown && RecordValues::FirstValuePastPixels(f, info.iPixels) >= 0;
}

void Take(qint64 i, const DataFrame& f, const RunInfo& info, const RecordLimits& lim, ScanResult* r)
{
    const double dTemp = static_cast<double>(f.fTemperature);
    const double dLevel = KELO_LEVEL::BrightestMean(f.lData, info.iPixels);
    if (i == 0)
    {
        r->uiMinIntegrationMS = r->uiMaxIntegrationMS = f.usExposureTimeInMS;
        r->dMinTemperature = r->dMaxTemperature = dTemp;
        r->dMinLevel = r->dMaxLevel = dLevel;
    }
    r->uiMinIntegrationMS = std::min(r->uiMinIntegrationMS, f.usExposureTimeInMS);
    r->uiMaxIntegrationMS = std::max(r->uiMaxIntegrationMS, f.usExposureTimeInMS);
    // fmin and fmax return the other operand when one is NaN, so a NaN temperature does not spoil
    // the range.
    r->dMinTemperature = std::fmin(r->dMinTemperature, dTemp);
    r->dMaxTemperature = std::fmax(r->dMaxTemperature, dTemp);
    r->dMinLevel = std::min(r->dMinLevel, dLevel);
    r->dMaxLevel = std::max(r->dMaxLevel, dLevel);
    if (IntegrationOutOfLimits(f.usExposureTimeInMS, info, lim))
        Note(i, &r->llOutOfLimits, &r->llFirstOutOfLimits);
    if (!RecordValues::TemperatureStorable(f.fTemperature))
        Note(i, &r->llBadTemperature, &r->llFirstBadTemperature);
    if (ValuesPastPixels(f, info))
        Note(i, &r->llPastPixels, &r->llFirstPastPixels);
    if (info.bPixelsKnown)
    {
        const int iPixels = std::min(info.iPixels, KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE);
        int iFrom = iPixels;
        // With 100 pixels and the last non-zero value at index 89, iFrom stops at 90, which makes
        // 10 top zeros; an all-zero record ends at 0.
        while (iFrom > 0 && f.lData[iFrom - 1] == 0)
            --iFrom;
        if (iPixels - iFrom >= kTopZerosFault)
        {
            // Must come before Note, which sets the first index and would make this test fail.
            if (r->llFirstTopZeros < 0)
                r->iFirstTopZerosFrom = iFrom;
            Note(i, &r->llTopZeros, &r->llFirstTopZeros);
        }
    }
    // Returning here leaves dLastMS alone, so the next gap is measured from the last usable time.
    if (!std::isfinite(f.dTimes))
    {
        Note(i, &r->llBadTimes, &r->llFirstBadTime);
        return;
    }
    if (f.dTimes < info.dEarliestMS || f.dTimes > lim.dLatestMS)
        Note(i, &r->llOutOfEra, &r->llFirstOutOfEra);
    if (!std::isfinite(r->dFirstMS))
        r->dFirstMS = f.dTimes;
    else
    {
        const double dGapMS = f.dTimes - r->dLastMS;
        // Two records in one millisecond are possible at MinSI 0; going back
        // is not, unless the clock was stepped back and the sidecar says so.
        if (dGapMS < 0 && StepExplains(info, i, dGapMS))
            Note(i, &r->llNamedSteps, &r->llFirstNamedStep);
        else if (dGapMS < 0)
            Note(i, &r->llNotIncreasing, &r->llFirstNotIncreasing);
        // Gaps beyond a float's range (garbage times) are kept at its limit.
        const double dGapS = std::clamp(dGapMS / 1000.0, -static_cast<double>(FLT_MAX),
                                        static_cast<double>(FLT_MAX));
        r->vecGapsS.push_back(static_cast<float>(dGapS));
    }
    // Updated after a step back too, so later records are compared with the new time and one step
    // counts once.
    r->dLastMS = f.dTimes;
}
} // namespace

bool ScanDataFile(const QString& qstrPath, const RunInfo& info, const RecordVisitor& visit,
                  ScanResult* r, QString* pqstrWhy, const RecordLimits& limits)
{
    *r = ScanResult{};
    QFile file(qstrPath);
    if (!file.open(QIODevice::ReadOnly))
    {
        *pqstrWhy = file.errorString();
        return false;
    }
    r->llFileBytes = file.size();
    r->llTornBytes = r->llFileBytes % kRecordBytes;
    const qint64 llWhole = r->llFileBytes / kRecordBytes;
    // One buffer serves all records, so a visitor's reference shows its record only until the next
    // read.
    auto frame = std::make_unique<DataFrame>();
    for (qint64 i = 0; i < llWhole; ++i)
    {
        if (file.read(reinterpret_cast<char*>(frame.get()), kRecordBytes) != kRecordBytes)
        {
            *pqstrWhy =
                QStringLiteral("read failed at record %1: %2").arg(i).arg(file.errorString());
            return false;
        }
        Take(i, *frame, info, limits, r);
        r->llRecords = i + 1;
        if (visit)
            visit(i, *frame);
    }
    return true;
}

// Takes a copy because nth_element reorders it. An even count yields the upper middle value: 1, 2,
// 3, 4 gives 3.
double MedianGap(std::vector<float> vecGaps)
{
    if (vecGaps.empty())
        return 0;
    const auto mid = vecGaps.begin() + static_cast<std::ptrdiff_t>(vecGaps.size() / 2);
    std::nth_element(vecGaps.begin(), mid, vecGaps.end());
    return static_cast<double>(*mid);
}
