// The GPS receiver: holds the capture back until the system clock has been
// set once from the receiver's NMEA date and time.
#pragma once

#include <QAtomicInt>
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QSerialPort>
#include <QTime>

#include <functional>

#include <vector>

#include "../FS/KELO_Types.h"
#include "BurstTimer.h"
#include "ClockDiscipline.h"
#include "nmea.h"
#include "TimeRules.h"
#include "ringbuf.h"

class CMainGrabber;
class QTimer;
namespace Run
{
class Facts;
struct PositionFacts;
} // namespace Run

// Waits of the GPS side; the defaults are the daemon's. Tests shorten them.
struct GpsTiming
{
    int iReportEveryMS = 60000;    // why the clock is not set yet, at most this often
    int iMeasureWaitMS = 10000;    // to measure the next seconds after the trust decision
    int iMeasureSeconds = 5;       // seconds measured for a set or a check, at least
    qint64 llCheckIntervalMS = -1; // clock checks; -1: GPS/CheckMinutes
    // While the seconds' delays spread wider than promised, more are
    // measured, up to this long.
    int iMeasureBoundMS = 60000;
    double dPromisedMS = 10; // what the least-delayed second may still be late by
};

class BD357Controller : public QObject
{
    Q_OBJECT
public:
    explicit BD357Controller(QObject* parent = nullptr);
    ~BD357Controller() override;

    int SetContext(CMainGrabber& pMainGrabber);
    int SetupMessagePipeline();
    int Initialize(KELO_MISCDEF::MISC_DETECTOR::GPSInfo& struGPSI);
    int SyncDateOnce();
    int KELO_FormatTime(KELO_MISCDEF::KELO_U8 u8Year, KELO_MISCDEF::KELO_U8 u8Month,
                        KELO_MISCDEF::KELO_U8 u8Day, KELO_MISCDEF::KELO_U8 u8Hour,
                        KELO_MISCDEF::KELO_U8 u8Minute, KELO_MISCDEF::KELO_U8 u8Second);
    int StartContinuousUpdating();
    // Ends StartContinuousUpdating (and a running SyncDateOnce) after its current batch.
    void StopContinuousUpdating();

    void SetTiming(const GpsTiming& timing) { m_timing = timing; }
    // Tells whether another service disciplines the clock (tests replace it).
    void SetDisciplineProbe(std::function<bool()> fn) { m_fnDisciplined = std::move(fn); }
    // Where the clock's facts go (how it was set, offsets found); none by default.
    void SetRunFacts(Run::Facts* pFacts) { m_pRunFacts = pFacts; }
    // Told every fix a clock set or check reads (the sun's schedule places
    // the board by it).
    void SetPositionHook(std::function<void(const Run::PositionFacts&)> fn)
    {
        m_fnPositionHook = std::move(fn);
    }
    // When the capture sleeps through a night, when it resumes (ms since the
    // epoch, -1: not within a year; 0: it does not sleep): the clock checks
    // pause until shortly before.
    void SetNightSource(std::function<qint64()> fn) { m_fnNightResumeMS = std::move(fn); }
    // The monotonic clock the measurements are taken on (ms).
    double MonoMS() const { return static_cast<double>(m_qetMono.nsecsElapsed()) / 1e6; }
    // Reads bursts for up to `iWaitMS` until `iWanted` seconds with a usable
    // RMC are measured (see ClockDiscipline). False on a stop or a lost port.
    // While their delays spread wider than promised, more are measured, up
    // to GpsTiming::iMeasureBoundMS (`pEnough` tells how it ended). Nothing
    // when the line is full (said once).
    bool MeasureSeconds(int iWanted, int iWaitMS, std::vector<ClockDiscipline::Measurement>* pOut,
                        ClockDiscipline::Enough* pEnough = nullptr);
    // Last offset of the system clock from GPS, ms (NaN before the first check).
    double LastOffsetMS() const { return m_dLastOffsetMS; }

    const QDateTime& DateTimeUTC() const { return m_qdtDateTimeUTC; }
    const QDateTime& DateTimeLocal() const { return m_qdtDateTime; }
    const nmea_t& Parser() const { return m_hNMEA; }
    bool IsPortOpen() const { return m_pSerialPort && m_pSerialPort->isOpen(); }
    // Bytes the port holds unread (bounded).
    qint64 PendingBytes() const { return IsPortOpen() ? m_pSerialPort->bytesAvailable() : 0; }

signals:
    void Signal_InitSelf();
    void Signal_StartCapture();
    // A usable date-time came; the clock is being confirmed (capture may
    // prepare, but records wait for Signal_StartCapture).
    void Signal_ClockTrusted();
    void Signal_UpdateStatus(int iValid);
    void Signal_UpdateDate(QTime qDate);

public slots:
    int Slot_InitSelf();
    int Slot_SyncDateOnce();
    // Measures the system clock against GPS and slews it toward GPS.
    void Slot_CheckClock();

private:
    // Reads until at least 1000 bytes are held or a usable RMC came (each
    // wait at most 1000 ms), parsing as it reads.
    void CollectBatch();
    // Parses bytes sentence by sentence: every RMC of a batch is judged, and
    // the batch keeps the latest usable one (else the latest judged).
    void ParseBatchBytes(const QByteArray& qbData);
    // Once per episode: the line is full, its seconds cannot be timed.
    void SayLineFull(const ClockDiscipline::LineReport& line);
    // Sleeps through the wire time of the rest of a batch.
    void NapForBatch();
    // Sets the clock from the seconds after a trusted one; false (nothing set,
    // nothing raised) on a stop or when they do not confirm it. Then
    // `pOthers` holds what most of those seconds said, if they agreed: the
    // next candidate to confirm.
    bool SetClockAndStart(const ClockDiscipline::Measurement& trusted,
                          std::vector<ClockDiscipline::Measurement>* pOthers);
    // The largest group of agreeing seconds, when it is a majority, on the
    // time scale of the latest; empty otherwise.
    std::vector<ClockDiscipline::Measurement>
    Majority(const std::vector<ClockDiscipline::Measurement>& all) const;
    // One line for each leap second the receiver reports.
    void NoteLeapSecond(const GpsTime::Judged& j);
    void RaisePin();
    void ApplyCheck(const ClockDiscipline::CheckInput& in);
    bool StopWanted() const;
    // Bytes that arrived while nobody read are stale: drop them.
    void DiscardPending();
    // At most once per report interval: why the clock is not set yet.
    void ReportIfDue();
    void StartClockChecks();
    // Stores a judged date-time (Plausible or Corrected); false otherwise.
    bool Accept(const GpsTime::Judged& j);
    void ReportClock(qint64 llSetMS, double dOffsetMS, int iError);
    // Where the receiver's fix says the board is, to the run record.
    void ReportPosition();

    QAtomicInt m_iFlagIsGPSValid;
    QAtomicInt m_iFlagIsContinuousUpdating;
    QAtomicInt m_iFlagIsConnected;
    QDateTime m_qdtDateTime;
    QDateTime m_qdtDateTimeUTC;
    KELO_MISCDEF::MISC_DETECTOR::GPSInfo m_struGPSInfo;
    KELO_MISCDEF::KELO_U8 m_u8GPSDataBuffer[10];
    nmea_t m_hNMEA;
    ringbuf_t m_hRingBuffer;
    int m_iBaudRate;
    QSerialPort* m_pSerialPort;
    QByteArray m_qbReadData;
    CMainGrabber* m_pMainGrabber;
    QAtomicInt m_iFlagStopSync;

    GpsTiming m_timing;
    std::function<bool()> m_fnDisciplined;
    QElapsedTimer m_qetMono;
    QElapsedTimer m_qetReport;      // the current report window
    qint64 m_llWindowBytes = 0;     // bytes read in it
    quint32 m_uiWindowRmcs = 0;     // RMC count at its start
    quint32 m_uiWindowFailures = 0; // checksum failures at its start
    QElapsedTimer m_qetOpenFailLog; // the last open failure that was said
    QTimer* m_pCheckTimer = nullptr;
    double m_dLastOffsetMS;
    ClockDiscipline::CheckState m_checkState;
    quint32 m_uiWindowVoid = 0; // RMCs without a fix at the window's start
    Run::Facts* m_pRunFacts = nullptr;
    std::function<void(const Run::PositionFacts&)> m_fnPositionHook;
    std::function<qint64()> m_fnNightResumeMS;
    bool m_bSaidNightChecks = false;
    QDateTime m_qdtReported; // the accepted date-time as the receiver sent it
    QString m_qstrLeapSaid;  // the leap second last said
    // The current batch's RMCs: the latest usable one, else the latest judged.
    GpsTime::Judged m_batchRmc;
    bool m_bBatchUsable = false;
    quint32 m_uiWindowUndated = 0; // RMCs without a date in the report window
    bool m_bLineFull = false;      // the last measurement found the line full (said)
    bool m_bWaversSaid = false;    // the receiver's wavering latency was said
    bool m_bSetRecorded = false; // a set (or a would-be set) is on record: checks never replace it
};
