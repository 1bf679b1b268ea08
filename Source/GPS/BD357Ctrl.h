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

#include "../FS/KELO_Types.h"
#include "nmea.h"
#include "TimeRules.h"
#include "ringbuf.h"

class CMainGrabber;
class QTimer;
namespace Run
{
class Facts;
}

// Waits of the GPS side; the defaults are the daemon's. Tests shorten them.
struct GpsTiming
{
    int iReportEveryMS = 60000;    // why the clock is not set yet, at most this often
    int iNextSecondWaitMS = 3000;  // for the burst of the next second after the trust decision
    qint64 llCheckIntervalMS = -1; // clock checks; -1: GPS/CheckMinutes
};

// One second's time as measured: the receiver's UTC at a monotonic instant.
struct GpsMeasurement
{
    QDateTime utc;             // the RMC's time of this second, plus the receiver's offset
    qint64 llBurstStartNs = 0; // monotonic time at which that second's first byte arrived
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
    // The monotonic clock the measurements are taken on (ns).
    qint64 MonotonicNs() const { return m_qetMono.nsecsElapsed(); }
    // GPS UTC now, in ms since the epoch, from a measurement.
    double GpsNowMS(const GpsMeasurement& m) const;
    // Reads until the next second's RMC arrives after a silence (at most
    // `iWaitMS`); false when none came. The port must be open.
    bool MeasureNextSecond(GpsMeasurement* pOut, int iWaitMS);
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
    void Signal_UpdateStatus(int iValid);
    void Signal_UpdateDate(QTime qDate);

public slots:
    int Slot_InitSelf();
    int Slot_SyncDateOnce();
    // Measures the system clock against GPS and slews it toward GPS.
    void Slot_CheckClock();

private:
    // Reads until at least 1000 bytes are held (each wait at most 1000 ms).
    void CollectBatch();
    void SetClockAndStart(const QDateTime& qdtTrustedUTC, qint64 llTrustedAtNs);
    bool StopWanted() const;
    // Bytes that arrived while nobody read are stale: drop them.
    void DiscardPending();
    // At most once per report interval: why the clock is not set yet.
    void ReportIfDue();
    void StartClockChecks();
    void Slew(double dOffsetMS);
    // Stores a judged date-time (Plausible or Corrected); false otherwise.
    bool Accept(const GpsTime::Judged& j);
    void ReportClock(qint64 llSetMS, double dOffsetMS, int iError);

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
    Run::Facts* m_pRunFacts = nullptr;
    QDateTime m_qdtReported; // the accepted date-time as the receiver sent it
};
