// Everything the run record knows, as plain data: the sidecar and the
// status file are both made from one copy of it.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <limits>
#include <vector>

#include "RunFacts.h"

namespace Run
{
struct RunState
{
    static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

    Phase phase = Phase::WaitingForDevice;
    qint64 llDaemonStartMS = 0; // wall clock, ms since the epoch

    QString qstrSettingsPath;
    QString qstrUnknownKeys; // keys of the file nothing reads, for a person (empty: none)
    bool bSunGated = false;  // FS/SunMinElevation is set
    SunFacts sun;
    QString qstrEndReason; // why the run ends, when not a stop or a device change
    QJsonObject settings;  // {"FS": {...}, "GPS": {...}} as read from the file
    QString qstrModel;
    double dMinSamplingMS = 0;
    double dDepth = 0;

    bool bHaveDevice = false;
    DeviceFacts device;

    QJsonValue darkTable; // undefined until the table was loaded (see DescribeDarkTable)
    // Whether dark subtraction is applied: {"state": "applied" | "partial" |
    // "missing", "why": ...} (see DarkState).
    QJsonObject dark{{"state", "missing"}, {"why", "the dark table is not loaded yet"}};

    bool bHaveClock = false;
    ClockFacts clock;
    double dCheckOffsetMS = kNaN; // the latest periodic check
    qint64 llCheckAtMS = 0;       // when a check last succeeded
    qint64 llCheckIntervalMS = 0; // 0: no periodic checks
    QString qstrCheckFailure;     // why the latest check failed; empty after a success
    struct ClockStep
    {
        qint64 llAtMS = 0;        // wall clock after the step
        double dCorrectionMS = 0; // positive: forward
        qint64 llRecordIndex = 0; // records written before it
        StepBy by = StepBy::Daemon;
        bool bAtRecord = false; // placed by the record that saw it (else where it was said)
    };
    std::vector<ClockStep> vecClockSteps;
    bool bHavePosition = false;
    PositionFacts position; // of the latest clock set or check

    QString qstrDataFile;
    qint64 llCaptureStartMS = 0;   // wall clock
    qint64 llCaptureStartMono = 0; // monotonic ms
    qint64 llWritten = 0;
    qint64 llLost = 0;
    qint64 llWaiting = 0;         // records in memory, not yet in the data file
    qint64 llInWriteAtStop = 0;   // records of a write the stop could not wait for
    double dFirstRecordMS = kNaN; // record time stamps, ms since the epoch
    double dLastRecordMS = kNaN;
    qint64 llLastRecordMono = -1; // monotonic ms of the latest record
    int iIntegrationMS = 0;
    double dLevel = kNaN;
    double dTemperature = kNaN;
    bool bReopening = false;
    QString qstrDeviceRefused;  // why the device on the port is not used; empty when it is
    bool bWriteFailing = false; // the latest record did not reach the disk
    QString qstrGpioProblem;    // empty while the gpio utility works
};
} // namespace Run
