/*
 * Reports from the capture and GPS side are gathered in one RunState under m_mutex, and copies of
 * it become the sidecar beside the data file and the live status file. A report locks, changes its
 * fields and unlocks; one that has to show at once then calls SaveSidecar or WriteStatus. Those
 * two take m_writeMutex first and m_mutex briefly inside it, through Snapshot, so calling them
 * with m_mutex held would deadlock on the non-recursive lock. CaptureStarted opens a run by naming
 * its data file, RunEnded closes it and clears its counts, and Finish closes a run still open at
 * the end.
 */
#include "RunBook.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSettings>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "../Platform/AtomicFile.h"
#include "../Platform/FreeSpace.h"
#include "AtomicJson.h"
#include "Health.h"
#include "Sidecar.h"
#include "ShipState.h"
#include "StatusReport.h"

namespace Run
{
namespace
{
QJsonObject SettingsAsLoaded(const QString& qstrPath)
{
    QSettings s(qstrPath, QSettings::IniFormat);
    QJsonObject all;
    for (const QString& qstrKey : s.allKeys())
    {
        // "FS/Model" -> {"FS": {"Model": ...}}; keys outside a section stay at the top.
        const int iSlash = qstrKey.indexOf('/');
        // QSettings splits an unquoted INI value at its commas, and toString() on such a list
        // gives nothing. Joining restores it: 1,2 is read as {"1", "2"} and kept as "1,2"; a plain
        // value is a list of one.
        const QString qstrValue = s.value(qstrKey).toStringList().join(',');
        if (iSlash < 0)
        {
            all[qstrKey] = qstrValue;
            continue;
        }
        // toObject() returns a copy (an empty object for a section not met yet), so the group has
        // to be stored back after the key is added.
        QJsonObject group = all[qstrKey.left(iSlash)].toObject();
        group[qstrKey.mid(iSlash + 1)] = qstrValue;
        all[qstrKey.left(iSlash)] = group;
    }
    return all;
}
} // namespace

QString PhaseName(Phase phase)
{
    switch (phase)
    {
    case Phase::WaitingForDevice:
        return QStringLiteral("waiting for spectrometer");
    case Phase::WaitingForGps:
        return QStringLiteral("waiting for GPS");
    case Phase::Night:
        return QStringLiteral("night");
    case Phase::Capturing:
        return QStringLiteral("capturing");
    case Phase::Stopping:
        return QStringLiteral("stopping");
    case Phase::Stopped:
        // Leaves for the return below. Without a default label a compiler can warn when a new
        // Phase has no name here.
        break;
    }
    return QStringLiteral("stopped");
}

RunBook::RunBook(const QString& qstrStatusPath)
    : m_qstrStatusPath(qstrStatusPath),
      m_shipState(QFileInfo(qstrStatusPath).absolutePath() + "/ship.json"),
      m_statusFile(qstrStatusPath)
{
    // MonoMS() needs a started timer; the times it gives count from here and do not jump when the
    // wall clock is stepped.
    m_qetMono.start();
    m_state.llDaemonStartMS = QDateTime::currentMSecsSinceEpoch();
}

void RunBook::SetSettings(const QString& qstrSettingsPath, double dMinSamplingMS, double dDepth)
{
    // The file is read before locking, so that a slow disk does not hold up threads that report
    // facts.
    const QJsonObject settings = SettingsAsLoaded(qstrSettingsPath);
    QMutexLocker lock(&m_mutex);
    m_state.qstrSettingsPath = QFileInfo(qstrSettingsPath).absoluteFilePath();
    m_state.settings = settings;
    m_state.qstrModel = settings["FS"].toObject()["Model"].toString();
    m_state.dMinSamplingMS = dMinSamplingMS;
    m_state.dDepth = dDepth;
}

void RunBook::PhaseChanged(Phase phase)
{
    {
        QMutexLocker lock(&m_mutex);
        // Stopped is final, and a repeated phase returns before the status file is rewritten for
        // nothing.
        if (m_state.phase == phase || m_state.phase == Phase::Stopped)
            return;
        // Once stopping, only the end may follow.
        if (m_state.phase == Phase::Stopping && phase != Phase::Stopped)
            return;
        m_state.phase = phase;
    }
    WriteStatus();
}

void RunBook::DeviceOpened(const DeviceFacts& device)
{
    QMutexLocker lock(&m_mutex);
    m_state.bHaveDevice = true;
    m_state.device = device;
}

void RunBook::DarkTableLoaded(const QString& qstrPath, int iRows, const QString& qstrProblem)
{
    // Reads and hashes the whole table, hence done before the lock is taken.
    const QJsonValue table = DescribeDarkTable(qstrPath, iRows);
    QMutexLocker lock(&m_mutex);
    m_state.darkTable = table;
    m_state.dark = DarkState(iRows, qstrProblem);
}

void RunBook::ClockDecided(const ClockFacts& clock)
{
    QMutexLocker lock(&m_mutex);
    m_state.bHaveClock = true;
    m_state.clock = clock;
}

void RunBook::ClockChecked(double dOffsetMS)
{
    QMutexLocker lock(&m_mutex);
    m_state.dCheckOffsetMS = dOffsetMS;
    m_state.llCheckAtMS = QDateTime::currentMSecsSinceEpoch();
    m_state.qstrCheckFailure.clear();
}

void RunBook::PositionRead(const PositionFacts& position)
{
    {
        QMutexLocker lock(&m_mutex);
        m_state.bHavePosition = true;
        m_state.position = position;
    }
    // A check during the run updates the run's own description, so that
    // its records are found where the board was (once every check: cheap).
    if (!Snapshot().qstrDataFile.isEmpty())
        SaveSidecar(false);
}

void RunBook::ClockCheckFailed(const QString& qstrWhy)
{
    QMutexLocker lock(&m_mutex);
    // The last good offset and its time stay as they are, so the state holds both the failure and
    // the latest success; ClockChecked clears the failure.
    m_state.qstrCheckFailure = qstrWhy;
}

void RunBook::ClockStepped(double dCorrectionMS, StepBy by)
{
    NoteStep(dCorrectionMS, by, false);
}

void RunBook::ClockSteppedAtRecord(double dCorrectionMS, StepBy by)
{
    NoteStep(dCorrectionMS, by, true);
}

// Records one step of the clock, or merges it into the last entry when that is the other sighting
// of the same step. Two sightings of the same kind are never merged: two equal jumps seen at
// records are two steps.
void RunBook::NoteStep(double dCorrectionMS, StepBy by, bool bAtRecord)
{
    {
        QMutexLocker lock(&m_mutex);
        // The daemon's own step is said when it is made, and seen again at
        // the next record (as its own, or, when the record came first, as
        // anyone's): once is enough, and it is the daemon's. Records taken
        // before the step may still have been waiting for the data file when
        // it was said: its place is the record that saw it.
        std::vector<RunState::ClockStep>& steps = m_state.vecClockSteps;
        // The two sightings measure the step separately, so they may differ by less than 100 ms:
        // 5000 and 5060 can be one step, 5000 and 5150 are two.
        if (!steps.empty() && std::fabs(steps.back().dCorrectionMS - dCorrectionMS) < 100.0)
        {
            RunState::ClockStep& last = steps.back();
            const bool bSaidNowSeen = bAtRecord && !last.bAtRecord;
            const bool bSeenNowSaid = !bAtRecord && last.bAtRecord;
            // A step said first merges whenever a record then sees it. A step seen first merges
            // only while no further record was written: seen at count 40, it merges if said at 40,
            // but at 41 a new entry is made.
            if ((bSaidNowSeen || bSeenNowSaid) &&
                (bSaidNowSeen || last.llRecordIndex == m_state.llWritten))
            {
                if (by == StepBy::Daemon)
                    last.by = by;
                // Said at count 40 with three older records still waiting, the step is seen at 43,
                // and 43 is its true place in the file.
                if (bSaidNowSeen)
                    last.llRecordIndex = m_state.llWritten;
                last.bAtRecord = true;
                return;
            }
        }
        RunState::ClockStep step;
        step.llAtMS = QDateTime::currentMSecsSinceEpoch();
        step.dCorrectionMS = dCorrectionMS;
        step.llRecordIndex = m_state.llWritten;
        step.by = by;
        step.bAtRecord = bAtRecord;
        steps.push_back(step);
    }
    // Said in the sidecar at once: a reader of the data must find the step
    // even if the run ends without an orderly stop.
    if (!Snapshot().qstrDataFile.isEmpty())
        SaveSidecar(false);
    WriteStatus();
}

void RunBook::SetClockCheckInterval(qint64 llIntervalMS)
{
    QMutexLocker lock(&m_mutex);
    m_state.llCheckIntervalMS = llIntervalMS;
}

void RunBook::SetCaptureStartedHook(std::function<void(const QString&)> fnHook)
{
    // Stored without a lock, so it has to be set before another thread can call CaptureStarted.
    m_fnCaptureStarted = std::move(fnHook);
}

void RunBook::CaptureStarted(const QString& qstrDataFile)
{
    // No mutex is held here, so the hook may itself call Snapshot.
    if (m_fnCaptureStarted)
        m_fnCaptureStarted(qstrDataFile);
    {
        QMutexLocker lock(&m_mutex);
        m_state.qstrDataFile = qstrDataFile;
        m_state.llCaptureStartMS = QDateTime::currentMSecsSinceEpoch();
        m_state.llCaptureStartMono = MonoMS();
        m_state.phase = Phase::Capturing;
        m_state.sun.bNight = false;
        // A SunJudged at night after RunEnded sets the reason again; left standing, it would be
        // written as the end of this new run.
        m_state.qstrEndReason.clear();
    }
    // Written at the start without an "end", so the data file has its description even if the run
    // breaks off.
    SaveSidecar(false);
    WriteStatus();
}

void RunBook::RecordTaken(const KELO_MISCDEF::TESK::FS::DataFrame& frame, double dLevel,
                          bool bWritten)
{
    QMutexLocker lock(&m_mutex);
    RunState& s = m_state;
    // Clamped before the cast: an unsigned 3000000000 becomes 2147483647 and not a negative time.
    s.iIntegrationMS =
        static_cast<int>(std::min<KELO_MISCDEF::KELO_U32>(frame.usExposureTimeInMS, INT32_MAX));
    s.dLevel = dLevel;
    s.dTemperature = static_cast<double>(frame.fTemperature);
    s.bWriteFailing = !bWritten;
    // A record that failed to be written still updates the live readings above, but not the first
    // and last times, which describe records in the file.
    if (!bWritten)
    {
        ++s.llLost;
        return;
    }
    ++s.llWritten;
    if (s.llWritten == 1)
        s.dFirstRecordMS = frame.dTimes;
    s.dLastRecordMS = frame.dTimes;
    s.llLastRecordMono = MonoMS();
}

void RunBook::RecordsLost(qint64 llCount)
{
    QMutexLocker lock(&m_mutex);
    m_state.llLost += llCount;
}

void RunBook::RecordsInWriteAtStop(qint64 llCount)
{
    QMutexLocker lock(&m_mutex);
    m_state.llInWriteAtStop = llCount;
}

void RunBook::SetWaitingSource(std::function<qint64()> fnWaiting)
{
    m_fnWaiting = std::move(fnWaiting);
}

void RunBook::DeviceReopening(bool bReopening)
{
    {
        QMutexLocker lock(&m_mutex);
        m_state.bReopening = bReopening;
    }
    WriteStatus();
}

void RunBook::DeviceRefused(const QString& qstrWhy)
{
    {
        QMutexLocker lock(&m_mutex);
        // The same refusal may be reported again and again; the status is rewritten when the text
        // changes, also when it becomes empty.
        if (m_state.qstrDeviceRefused == qstrWhy)
            return;
        m_state.qstrDeviceRefused = qstrWhy;
    }
    WriteStatus();
}

void RunBook::SunJudged(const SunFacts& sun)
{
    {
        QMutexLocker lock(&m_mutex);
        RunState& s = m_state;
        s.bSunGated = true;
        s.sun = sun;
        // A night judged during a stop must not bring the phase back from Stopping. A judgement by
        // day leaves the phase alone: PhaseChanged or CaptureStarted ends the night.
        if (sun.bNight && s.phase != Phase::Stopping && s.phase != Phase::Stopped)
        {
            s.phase = Phase::Night;
            s.qstrEndReason =
                QStringLiteral("sun below %1\u00b0").arg(sun.dMinElevationDeg, 0, 'f', 1);
        }
    }
    WriteStatus();
}

qint64 RunBook::NightResumeMS() const
{
    QMutexLocker lock(&m_mutex);
    // The phase is asked and not sun.bNight, so a stop begun at night also gives 0.
    if (m_state.phase != Phase::Night)
        return 0;
    return m_state.sun.llChangeMS > 0 ? m_state.sun.llChangeMS : -1;
}

void RunBook::SetUnknownKeys(const QString& qstrKeys)
{
    QMutexLocker lock(&m_mutex);
    m_state.qstrUnknownKeys = qstrKeys;
}

void RunBook::RunEnded()
{
    // Must come before the reset below, since the sidecar's "end" is made from these counts.
    if (!Snapshot().qstrDataFile.isEmpty())
        SaveSidecar(true);
    {
        QMutexLocker lock(&m_mutex);
        RunState& s = m_state;
        // What belongs to one run; the daemon's own facts (settings, clock,
        // when the latest record came) carry over.
        s.qstrDataFile.clear();
        s.llCaptureStartMS = 0;
        s.llCaptureStartMono = 0;
        s.llWritten = 0;
        s.llLost = 0;
        s.dFirstRecordMS = RunState::kNaN;
        s.dLastRecordMS = RunState::kNaN;
        s.vecClockSteps.clear();
        s.bWriteFailing = false;
        s.qstrEndReason.clear();
    }
    WriteStatus();
}

void RunBook::GpioFailed(const QString& qstrWhy)
{
    {
        QMutexLocker lock(&m_mutex);
        m_state.qstrGpioProblem = qstrWhy;
    }
    WriteStatus();
}

void RunBook::WriteStatus()
{
    QMutexLocker writing(&m_writeMutex);
    // Copied inside the write lock: a copy taken before waiting for it could put an older state
    // over a newer one.
    RunState s = Snapshot();
    // Runs under m_writeMutex, so the source must not call WriteStatus or SaveSidecar. The count
    // goes into this copy and not into m_state.
    if (m_fnWaiting)
        s.llWaiting = m_fnWaiting();
    StatusClock now;
    now.llNowMS = QDateTime::currentMSecsSinceEpoch();
    now.llNowMono = MonoMS();
    now.llFreeBytes = Platform::FreeBytes(QFileInfo(m_qstrStatusPath).absolutePath());
    const QByteArray qbText = m_statusWriter.Text(s, now, m_shipState.Current());
    QString qstrWhy;
    const bool bOk = m_statusFile.Replace(qbText, Platform::Durability::Unsynced, &qstrWhy);
    // Returns unless the outcome changed: three failures in a row log one line, and the next
    // success logs one more.
    if (bOk == !m_bStatusFailing)
        return;
    m_bStatusFailing = !bOk;
    if (bOk)
        qDebug().noquote() << "Status file written again:" << m_qstrStatusPath;
    else
        qDebug().noquote() << "Status file" << m_qstrStatusPath << "not written:" << qstrWhy;
}

void RunBook::Finish()
{
    // The phase goes first, so that the status says "stopped" before the sidecar is completed.
    PhaseChanged(Phase::Stopped);
    if (!Snapshot().qstrDataFile.isEmpty())
        SaveSidecar(true);
}

RunState RunBook::Snapshot() const
{
    QMutexLocker lock(&m_mutex);
    return m_state;
}

// Rewrites the whole sidecar from the current state; `bFinal` adds the run's end. Callers make
// sure a data file is named, because an empty name would give the path ".json". A failure is
// logged and does not stop the capture.
void RunBook::SaveSidecar(bool bFinal)
{
    QMutexLocker writing(&m_writeMutex);
    const RunState s = Snapshot();
    const QString qstrPath = SidecarPath(s.qstrDataFile);
    QString qstrWhy;
    if (!WriteJsonAtomically(qstrPath, SidecarJson(s, bFinal, QDateTime::currentMSecsSinceEpoch()),
                             &qstrWhy))
        qDebug().noquote() << "Run record" << qstrPath << "not written:" << qstrWhy;
}
} // namespace Run
