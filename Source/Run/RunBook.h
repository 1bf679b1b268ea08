// Keeps the facts of this run and turns them into the run's sidecar and the
// live status file. Called from the capture thread and the main thread alike.
#pragma once

#include <QElapsedTimer>
#include <QMutex>
#include <QString>

#include <functional>

#include "../Platform/AtomicFile.h"
#include "RunFacts.h"
#include "RunState.h"
#include "ShipState.h"
#include "StatusReport.h"

namespace Run
{
class RunBook : public Facts
{
public:
    // `qstrStatusPath`: the status file, e.g. "<root>/Data/status.json".
    explicit RunBook(const QString& qstrStatusPath);

    // The settings as loaded: every key of the file, and the values the run needs.
    void SetSettings(const QString& qstrSettingsPath, double dMinSamplingMS, double dDepth);

    void PhaseChanged(Phase phase) override;
    void DeviceOpened(const DeviceFacts& device) override;
    void DarkTableLoaded(const QString& qstrPath, int iRows, const QString& qstrProblem) override;
    void ClockDecided(const ClockFacts& clock) override;
    void ClockChecked(double dOffsetMS) override;
    void ClockCheckFailed(const QString& qstrWhy) override;
    void PositionRead(const PositionFacts& position) override;
    void ClockStepped(double dCorrectionMS, StepBy by) override;
    void ClockSteppedAtRecord(double dCorrectionMS, StepBy by) override;
    // How often the clock is checked against GPS (0: never).
    void SetClockCheckInterval(qint64 llIntervalMS);
    void CaptureStarted(const QString& qstrDataFile) override;
    // Told the data file each time a run begins, before anything else hears of it.
    void SetCaptureStartedHook(std::function<void(const QString&)> fnHook);
    void RecordTaken(const KELO_MISCDEF::TESK::FS::DataFrame& frame, double dLevel,
                     bool bWritten) override;
    void RecordsLost(qint64 llCount) override;
    void RecordsInWriteAtStop(qint64 llCount) override;
    // How many records wait in memory for the data file (shown in the status).
    void SetWaitingSource(std::function<qint64()> fnWaiting);
    void DeviceReopening(bool bReopening) override;
    void DeviceRefused(const QString& qstrWhy) override;
    void RunEnded() override;
    void SunJudged(const SunFacts& sun) override;
    // At night: when capture resumes (ms since the epoch; -1 when not within
    // a year); 0 by day.
    qint64 NightResumeMS() const;
    // The settings file's keys that nothing reads, as said at start.
    void SetUnknownKeys(const QString& qstrKeys);
    void GpioFailed(const QString& qstrWhy) override;

    // Rewrites the status file (every few seconds, and at changes of state).
    void WriteStatus();
    // The orderly end: the sidecar gets the run's counts, the status says "stopped".
    void Finish();

    RunState Snapshot() const;

private:
    void SaveSidecar(bool bFinal);
    // A step said by the GPS side, or seen at a record (`bAtRecord`).
    void NoteStep(double dCorrectionMS, StepBy by, bool bAtRecord);
    qint64 MonoMS() const { return m_qetMono.elapsed(); }

    mutable QMutex m_mutex; // guards m_state
    QMutex m_writeMutex;    // one writer of the files at a time
    RunState m_state;
    QString m_qstrStatusPath;
    QElapsedTimer m_qetMono;
    bool m_bStatusFailing = false; // said once per episode
    ShipStateReader m_shipState;   // what fsdaq-ship left beside the status file
    StatusWriter m_statusWriter;   // used under m_writeMutex
    Platform::AtomicReplacer m_statusFile;
    std::function<void(const QString&)> m_fnCaptureStarted;
    std::function<qint64()> m_fnWaiting;
};
} // namespace Run
