// One pass over a data file, record by record (files of any size): the
// figures of the summary and the faults of the check.
#pragma once

#include <QString>

#include <cmath>
#include <functional>
#include <vector>

#include "FS/KELO_Types.h"
#include "RunFiles.h"

struct ScanResult
{
    qint64 llFileBytes = 0;
    qint64 llRecords = 0;                                   // whole records
    qint64 llTornBytes = 0;                                 // after the last whole record
    double dFirstMS = std::nan(""), dLastMS = std::nan(""); // first and last finite time
    std::vector<float> vecGapsS;                            // between consecutive records
    quint32 uiMinIntegrationMS = 0, uiMaxIntegrationMS = 0;
    double dMinTemperature = 0, dMaxTemperature = 0;
    double dMinLevel = 0, dMaxLevel = 0; // counts
    // Faults: how many, and the first record (0-based) that shows each.
    qint64 llBadTimes = 0, llFirstBadTime = -1;            // not a finite time
    qint64 llNotIncreasing = 0, llFirstNotIncreasing = -1; // not after the one before
    qint64 llNamedSteps = 0, llFirstNamedStep = -1;        // back, at a step the sidecar names
    qint64 llOutOfLimits = 0, llFirstOutOfLimits = -1; // integration outside the device's limits
    qint64 llOutOfEra = 0, llFirstOutOfEra = -1;       // before the software, or in the future
    qint64 llBadTemperature = 0, llFirstBadTemperature = -1; // neither plausible nor "not read"
    qint64 llPastPixels = 0, llFirstPastPixels = -1;         // values past the device's pixels
    // Records whose top pixels (kTopZerosFault or more of the device's own)
    // are all exactly 0: a live detector's dark-subtracted noise never is,
    // so they are a smaller device's frames under this sidecar.
    qint64 llTopZeros = 0, llFirstTopZeros = -1;
    int iFirstTopZerosFrom = -1; // the first zero pixel of that first record
};

// Exact zeros at the top of a record's pixels that no live detector shows.
constexpr int kTopZerosFault = 32;

// What a record may hold, whatever wrote it.
struct RecordLimits
{
    double dLatestMS = 0;                 // now, plus a little for readers' clocks
    quint32 uiMaxIntegrationMS = 3600000; // without the device's own limits: an hour
};

using RecordVisitor = std::function<void(qint64, const KELO_MISCDEF::TESK::FS::DataFrame&)>;

// False (with the reason) when the file cannot be read. `visit` may be empty.
bool ScanDataFile(const QString& qstrPath, const RunInfo& info, const RecordVisitor& visit,
                  ScanResult* pResult, QString* pqstrWhy, const RecordLimits& limits);

// Median of the gaps (s); 0 without any.
double MedianGap(std::vector<float> vecGaps);
