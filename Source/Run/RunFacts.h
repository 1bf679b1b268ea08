// What the engine and the GPS side tell the run record while they work.
// One small interface, so neither knows how or where the facts are kept;
// every call may come from any thread.
#pragma once

#include <QDateTime>
#include <QString>

#include <limits>
#include <vector>

#include "../FS/KELO_Types.h"

namespace Run
{
enum class Phase
{
    WaitingForDevice,
    WaitingForGps,
    Capturing,
    Night, // the sun below FS/SunMinElevation: no shots until it rises
    Stopping,
    Stopped
};

// "waiting for spectrometer", "waiting for GPS", "capturing", "night", "stopping", "stopped"
QString PhaseName(Phase phase);

struct DeviceFacts
{
    QString qstrPartNumber;
    QString qstrSerialNumber;
    int iPixels = 0;
    int iMinIntegrationMS = 0;
    int iMaxIntegrationMS = 0;
    std::vector<float> vecWavelengthNM; // one per pixel
};

struct ClockFacts
{
    enum class Outcome
    {
        Set,     // the system clock was set from GPS
        Refused, // the receiver's date-time was not believed
        NotSet   // believed, but not set (FSDAQ_SET_CLOCK=0, permission denied)
    };
    Outcome outcome = Outcome::NotSet;
    QString qstrWhy;          // for Refused and NotSet
    QDateTime qdtReceiverUTC; // as the receiver reported it
    qint64 llSetToMS = 0;     // the value set (or that would have been set), ms since the epoch
    double dOffsetMS = std::numeric_limits<double>::quiet_NaN(); // system minus GPS before setting
};

// Where the board is: the receiver's fix as a clock set or check read it.
struct PositionFacts
{
    double dLatitudeDeg = 0;                                      // north positive
    double dLongitudeDeg = 0;                                     // east positive
    double dAltitudeM = std::numeric_limits<double>::quiet_NaN(); // above mean sea level
    int iSatellites = 0;                                          // in use; -1: not sent
    double dHdop = std::numeric_limits<double>::quiet_NaN();      // NaN: the receiver sent none
    qint64 llReadMS = 0; // wall clock when it was read, ms since the epoch
};

// The schedule by the sun (FS/SunMinElevation) as the capture last judged it.
struct SunFacts
{
    double dMinElevationDeg = std::numeric_limits<double>::quiet_NaN(); // the limit
    // The place the sun is judged for, and where it came from ("GPS fix",
    // "settings"); empty: none known, capture runs as if the sun were up.
    QString qstrPositionFrom;
    double dLatitudeDeg = std::numeric_limits<double>::quiet_NaN();
    double dLongitudeDeg = std::numeric_limits<double>::quiet_NaN();
    bool bNight = false;
    double dElevationDeg = std::numeric_limits<double>::quiet_NaN(); // apparent, now
    qint64 llChangeMS = 0; // when capture resumes (night) or pauses (day); 0: not within a year
};

// Who stepped the wall clock during a run.
enum class StepBy
{
    Daemon,        // the GPS check, a confirmed large offset
    AnotherProcess // a time service, a person with `date`: seen between two records
};

// The device as the run record shows it, from what the driver reports.
DeviceFacts MakeDeviceFacts(const KELO_MISCDEF::TESK::FS::DeviceAttribute& attr,
                            const KELO_MISCDEF::TESK::FS::DeviceInfo& info);

class Facts
{
public:
    virtual ~Facts() = default;
    virtual void PhaseChanged(Phase phase) = 0;
    virtual void DeviceOpened(const DeviceFacts& device) = 0;
    // The dark table as loaded: its rows, and why it is not whole (empty when it is).
    virtual void DarkTableLoaded(const QString& qstrPath, int iRows,
                                 const QString& qstrProblem) = 0;
    virtual void ClockDecided(const ClockFacts& clock) = 0;
    virtual void ClockChecked(double dOffsetMS) = 0;
    // The position of the fix a clock set or a periodic check read.
    virtual void PositionRead(const PositionFacts& position) = 0;
    // A periodic check that could not measure the clock, and why.
    virtual void ClockCheckFailed(const QString& qstrWhy) = 0;
    // The clock was stepped by `dCorrectionMS` (positive: forward) during the run.
    virtual void ClockStepped(double dCorrectionMS, StepBy by) = 0;
    // The capture saw the clock stepped by `dCorrectionMS` at the record it
    // writes next (told just before that record): the place of a step the
    // daemon said when it made it, or a step of its own.
    virtual void ClockSteppedAtRecord(double dCorrectionMS, StepBy by) = 0;
    virtual void CaptureStarted(const QString& qstrDataFile) = 0;
    // One spectrum taken: its record, its signal level (counts) and whether it reached the disk.
    virtual void RecordTaken(const KELO_MISCDEF::TESK::FS::DataFrame& frame, double dLevel,
                             bool bWritten) = 0;
    // Shots of the run not stored for a cause other than a write (their
    // device could not be vouched for, memory for waiting records was full,
    // the stop came first, the shot's answer never came or was not its own);
    // each cause is said in the log.
    virtual void RecordsLost(qint64 llCount) = 0;
    // The stop could not wait for a write in progress (a card that takes
    // seconds to return from one): up to `llCount` records of it may follow
    // the written ones in the data file, counted neither written nor lost.
    virtual void RecordsInWriteAtStop(qint64 /*llCount*/) {}
    virtual void DeviceReopening(bool bReopening) = 0;
    // A device on the port that is not the one the settings want (FS/UID),
    // and why it is not used; empty once the right one is back.
    virtual void DeviceRefused(const QString& qstrWhy) = 0;
    // The run ends in order (its device changed): its sidecar gets its end
    // and counts; the next run's counts start from nothing.
    virtual void RunEnded() = 0;
    // The capture's judgement of the sun (with FS/SunMinElevation only). A
    // night told before RunEnded ends that run for the sun ("sun below 5.0°").
    virtual void SunJudged(const SunFacts& sun) = 0;
    // The board's `gpio` utility failed; `qstrWhy` says how (empty: it worked).
    virtual void GpioFailed(const QString& qstrWhy) = 0;
};
} // namespace Run
