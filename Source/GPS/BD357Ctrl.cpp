#include "BD357Ctrl.h"

#include <QDebug>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "../Capture/MainGrabber.h"
#include "../Platform/QuietLog.h"
#include "../Platform/Shell.h"
#include "../Platform/StopSignal.h"
#include "../Platform/SystemClock.h"
#include "../Run/RunFacts.h"

using namespace KELO_MISCDEF;

namespace
{
const int kBatchBytes = 1000;
const int kWaitMS = 1000;
// Unread input is bounded: a receiver left unread for days must not fill memory.
const qint64 kReadBufferBytes = 16384;
// Linux slews at most 500 us per second.
const double kMaxSlewPerSecond = 0.0005;
// Between two seconds' bursts the line is silent at least this long.
const qint64 kMinBurstGapNs = 50 * 1000000LL;

bool UsableVerdict(const GpsTime::Judged& j)
{
    return j.verdict == GpsTime::Verdict::Plausible || j.verdict == GpsTime::Verdict::Corrected;
}
} // namespace

BD357Controller::BD357Controller(QObject* /*parent*/)
    : QObject(nullptr), m_iFlagIsGPSValid(0), m_iFlagIsContinuousUpdating(0),
      m_iFlagIsConnected(0), m_u8GPSDataBuffer{}, m_iBaudRate(0), m_pSerialPort(nullptr),
      m_pMainGrabber(nullptr), m_iFlagStopSync(0),
      m_fnDisciplined(Platform::ClockDisciplinedElsewhere),
      m_dLastOffsetMS(std::numeric_limits<double>::quiet_NaN())
{
    std::memset(&m_hNMEA, 0, sizeof m_hNMEA);
    std::memset(&m_hRingBuffer, 0, sizeof m_hRingBuffer);
    m_qetMono.start();
    connect(this, &BD357Controller::Signal_InitSelf, this, &BD357Controller::Slot_InitSelf);
}

BD357Controller::~BD357Controller()
{
    if (m_pSerialPort)
    {
        m_pSerialPort->close();
        delete m_pSerialPort;
    }
}

int BD357Controller::SetContext(CMainGrabber& pMainGrabber)
{
    m_pMainGrabber = &pMainGrabber;
    return 0;
}

int BD357Controller::SetupMessagePipeline()
{
    connect(m_pMainGrabber, &CMainGrabber::Signal_InitFinished, this,
            &BD357Controller::Slot_SyncDateOnce);
    return 0;
}

int BD357Controller::Initialize(MISC_DETECTOR::GPSInfo& struGPSI)
{
    m_struGPSInfo = struGPSI;
    emit Signal_InitSelf();
    return 0;
}

int BD357Controller::Slot_InitSelf()
{
    m_qbReadData.clear();
    if (m_pSerialPort)
    {
        m_pSerialPort->close();
        delete m_pSerialPort;
    }
    m_pSerialPort = new QSerialPort();
    m_pSerialPort->setPortName(m_struGPSInfo.qstrInterfaceName);
    m_pSerialPort->setReadBufferSize(kReadBufferBytes);
    if (!m_pSerialPort->setBaudRate(m_struGPSInfo.iBaud, QSerialPort::AllDirections))
    {
        qDebug() << "Err:setBaudRate Failed.Exit Code:1";
        return 1;
    }
    if (!m_pSerialPort->open(QIODevice::ReadWrite))
    {
        // Retried every second while waiting: said once a minute at most.
        if (!m_qetOpenFailLog.isValid() || m_qetOpenFailLog.elapsed() >= m_timing.iReportEveryMS)
        {
            m_qetOpenFailLog.start();
            qDebug() << "Err:open Failed.Exit Code:2";
            qDebug().noquote() << "GPS/Port" << m_struGPSInfo.qstrInterfaceName + ":"
                               << m_pSerialPort->errorString();
        }
        return 2;
    }
    m_qetOpenFailLog.invalidate();
    nmea_init(&m_hNMEA);
    ringbuf_init(&m_hRingBuffer, m_u8GPSDataBuffer, sizeof m_u8GPSDataBuffer);
    return 0;
}

int BD357Controller::Slot_SyncDateOnce()
{
    SyncDateOnce();
    return 0;
}

void BD357Controller::DiscardPending()
{
    if (!IsPortOpen())
        return;
    m_pSerialPort->readAll();
    m_pSerialPort->clear(QSerialPort::Input);
}

void BD357Controller::ReportIfDue()
{
    if (!m_qetReport.isValid())
        m_qetReport.start();
    if (m_qetReport.elapsed() < m_timing.iReportEveryMS)
        return;
    const qint64 llSeconds = m_qetReport.elapsed() / 1000;
    if (IsPortOpen() && m_llWindowBytes == 0)
        qDebug().noquote() << "No data from the GPS receiver on" << m_struGPSInfo.qstrInterfaceName
                           << "for" << llSeconds << "s";
    else if (IsPortOpen() && m_hNMEA.rmc_count == m_uiWindowRmcs)
        qDebug().noquote() << QString("GPS: %1 bytes in the last minute, no valid RMC (%2 checksum "
                                      "failures)")
                                  .arg(m_llWindowBytes)
                                  .arg(m_hNMEA.checksum_failures - m_uiWindowFailures);
    m_qetReport.restart();
    m_llWindowBytes = 0;
    m_uiWindowRmcs = m_hNMEA.rmc_count;
    m_uiWindowFailures = m_hNMEA.checksum_failures;
}

void BD357Controller::CollectBatch()
{
    QElapsedTimer pass;
    while (m_qbReadData.size() < kBatchBytes && !StopWanted())
    {
        ReportIfDue();
        if (!IsPortOpen())
        {
            // A receiver plugged in late: one attempt per pass, then the full
            // wait, so a missing port never turns into a busy loop.
            Slot_InitSelf();
            if (!IsPortOpen())
            {
                QThread::msleep(kWaitMS);
                return;
            }
        }
        pass.start();
        if (m_pSerialPort->bytesAvailable() == 0)
            m_pSerialPort->waitForReadyRead(kWaitMS);
        const QByteArray qbNew = m_pSerialPort->readAll();
        m_llWindowBytes += qbNew.size();
        m_qbReadData.append(qbNew);
        const QSerialPort::SerialPortError err = m_pSerialPort->error();
        if (err == QSerialPort::ResourceError || err == QSerialPort::ReadError)
        {
            m_pSerialPort->close(); // unplugged: reopen on the next pass
            const qint64 rest = kWaitMS - pass.elapsed();
            if (rest > 0)
                QThread::msleep(static_cast<unsigned long>(rest));
            return;
        }
    }
}

bool BD357Controller::Accept(const GpsTime::Judged& j)
{
    if (j.verdict != GpsTime::Verdict::Plausible && j.verdict != GpsTime::Verdict::Invalid)
        qDebug().noquote() << GpsTime::Describe(j);
    if (j.verdict == GpsTime::Verdict::Implausible && m_pRunFacts)
    {
        Run::ClockFacts refused;
        refused.outcome = Run::ClockFacts::Outcome::Refused;
        refused.qstrWhy = GpsTime::Describe(j);
        refused.qdtReceiverUTC = j.reported;
        m_pRunFacts->ClockDecided(refused);
    }
    if (!UsableVerdict(j))
        return false;
    qDebug() << j.utc;
    m_qdtReported = j.reported;
    m_qdtDateTimeUTC = j.utc;
    m_qdtDateTime = j.utc.addSecs(28800);
    return true;
}

int BD357Controller::SyncDateOnce()
{
    bool bFinished = false;
    unsigned int uiCount = 0;
    m_iFlagStopSync = 0;
    DiscardPending(); // what piled up before the engine was ready is stale
    m_qetReport.start();
    m_llWindowBytes = 0;
    m_uiWindowRmcs = m_hNMEA.rmc_count;
    m_uiWindowFailures = m_hNMEA.checksum_failures;
    while (!bFinished && !StopWanted())
    {
        m_qbReadData.clear();
        CollectBatch();
        if (m_qbReadData.size() < kBatchBytes)
            continue; // no receiver yet: nothing to count
        qDebug() << m_qbReadData.size() << "\n";
        nmea_process(&m_hNMEA, m_qbReadData.constData(), static_cast<size_t>(m_qbReadData.size()));
        m_qbReadData.clear();
        const qint64 llBatchEndNs = MonotonicNs();
        if (uiCount == 0 || uiCount == 1)
        {
            ++uiCount;
            continue;
        }
        // Date and time from one RMC: never a date of one second and a time of another.
        if (!Accept(GpsTime::FromRmc(m_hNMEA)))
            continue;
        bFinished = true;
        SetClockAndStart(m_qdtDateTimeUTC, llBatchEndNs);
    }
    if (bFinished)
    {
        emit Signal_StartCapture();
        StartClockChecks();
    }
    return 0;
}

double BD357Controller::GpsNowMS(const GpsMeasurement& m) const
{
    return static_cast<double>(m.utc.toMSecsSinceEpoch()) +
           static_cast<double>(MonotonicNs() - m.llBurstStartNs) / 1e6;
}

bool BD357Controller::MeasureNextSecond(GpsMeasurement* pOut, int iWaitMS)
{
    const double dByteNs = m_struGPSInfo.iBaud > 0 ? 10e9 / m_struGPSInfo.iBaud : 0.0;
    const qint64 llGapNs = std::max(kMinBurstGapNs, static_cast<qint64>(30 * dByteNs));
    qint64 llLastDataNs = MonotonicNs(); // mid-burst now, possibly: not a start
    qint64 llBurstStartNs = -1;
    quint32 uiRmcBefore = m_hNMEA.rmc_count;
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < iWaitMS && !StopWanted() && IsPortOpen())
    {
        if (m_pSerialPort->bytesAvailable() == 0)
            m_pSerialPort->waitForReadyRead(50);
        const QByteArray qbData = m_pSerialPort->readAll();
        if (qbData.isEmpty())
            continue;
        const qint64 llNowNs = MonotonicNs();
        if (llNowNs - llLastDataNs > llGapNs)
        {
            // A new second's burst: its first byte arrived as many byte
            // times ago as this read holds bytes.
            llBurstStartNs = llNowNs - static_cast<qint64>(qbData.size() * dByteNs);
            uiRmcBefore = m_hNMEA.rmc_count;
        }
        llLastDataNs = llNowNs;
        nmea_process(&m_hNMEA, qbData.constData(), static_cast<size_t>(qbData.size()));
        if (llBurstStartNs < 0 || m_hNMEA.rmc_count == uiRmcBefore)
            continue;
        const GpsTime::Judged j = GpsTime::FromRmc(m_hNMEA);
        if (!UsableVerdict(j))
        {
            llBurstStartNs = -1;
            continue;
        }
        // The receiver starts each burst a fixed delay after its second.
        pOut->utc = j.utc.addMSecs(m_struGPSInfo.iOffsetMS);
        pOut->llBurstStartNs = llBurstStartNs;
        return true;
    }
    return false;
}

void BD357Controller::SetClockAndStart(const QDateTime& qdtTrustedUTC, qint64 llTrustedAtNs)
{
    // Trusted now; set from the next second as it arrives, to the millisecond.
    GpsMeasurement m;
    qint64 llSetMS = 0;
    if (MeasureNextSecond(&m, m_timing.iNextSecondWaitMS))
        llSetMS = static_cast<qint64>(std::llround(GpsNowMS(m)));
    else
        llSetMS = qdtTrustedUTC.toMSecsSinceEpoch() + (MonotonicNs() - llTrustedAtNs) / 1000000;
    const double dOffsetMS =
        static_cast<double>(QDateTime::currentMSecsSinceEpoch()) - static_cast<double>(llSetMS);
    const int iError = Platform::SetSystemClockMS(llSetMS);
    if (iError != 0)
        qDebug().noquote() << "Err:set system clock Failed:" << std::strerror(iError) << "- wanted"
                           << Platform::DescribeEpochMS(llSetMS);
    ReportClock(llSetMS, dOffsetMS, iError);
    const QString qstrGpio = Platform::DescribeShellFailure(
        "gpio write 4 1", Platform::RunShellCommand("gpio write 4 1"));
    qDebug() << "system(gpio write 4 1)";
    if (!qstrGpio.isEmpty())
    {
        qDebug().noquote() << "GPIO 4 not raised:" << qstrGpio;
        if (m_pRunFacts)
            m_pRunFacts->GpioFailed(qstrGpio);
    }
    // Nothing reads the receiver until the next check: close it so its output cannot pile up.
    m_pSerialPort->close();
}

void BD357Controller::ReportClock(qint64 llSetMS, double dOffsetMS, int iError)
{
    if (!m_pRunFacts)
        return;
    Run::ClockFacts c;
    c.llSetToMS = llSetMS;
    c.dOffsetMS = dOffsetMS;
    c.qdtReceiverUTC = m_qdtReported;
    if (iError != 0)
    {
        c.outcome = Run::ClockFacts::Outcome::NotSet;
        c.qstrWhy = QString::fromLocal8Bit(std::strerror(iError));
    }
    else if (Platform::ClockSettingDisabled())
    {
        c.outcome = Run::ClockFacts::Outcome::NotSet;
        c.qstrWhy = QStringLiteral("FSDAQ_SET_CLOCK=0");
    }
    else
        c.outcome = Run::ClockFacts::Outcome::Set;
    m_pRunFacts->ClockDecided(c);
}

void BD357Controller::StartClockChecks()
{
    const qint64 llInterval = m_timing.llCheckIntervalMS >= 0
                                  ? m_timing.llCheckIntervalMS
                                  : static_cast<qint64>(m_struGPSInfo.iCheckMinutes) * 60000;
    if (llInterval <= 0)
        return;
    if (!m_pCheckTimer)
    {
        m_pCheckTimer = new QTimer(this);
        connect(m_pCheckTimer, &QTimer::timeout, this, &BD357Controller::Slot_CheckClock);
    }
    m_pCheckTimer->start(static_cast<int>(std::min<qint64>(llInterval, 24LL * 3600 * 1000)));
}

void BD357Controller::Slot_CheckClock()
{
    if (!IsPortOpen() && Slot_InitSelf() != 0)
    {
        qDebug().noquote() << "Clock check: GPS receiver on" << m_struGPSInfo.qstrInterfaceName
                           << "not available";
        return;
    }
    DiscardPending();
    GpsMeasurement m;
    const bool bMeasured = MeasureNextSecond(&m, m_timing.iNextSecondWaitMS);
    const double dSystemMS = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    m_pSerialPort->close();
    if (!bMeasured)
    {
        qDebug().noquote() << "Clock check: no valid RMC from the GPS receiver on"
                           << m_struGPSInfo.qstrInterfaceName;
        return;
    }
    m_dLastOffsetMS = dSystemMS - GpsNowMS(m);
    qDebug().noquote() << "Clock offset from GPS:" << Platform::DescribeOffsetMS(m_dLastOffsetMS);
    if (m_pRunFacts)
        m_pRunFacts->ClockChecked(m_dLastOffsetMS);
    if (m_fnDisciplined && m_fnDisciplined())
    {
        qDebug() << "Clock left alone: another service disciplines it";
        return;
    }
    Slew(-m_dLastOffsetMS);
}

void BD357Controller::Slew(double dOffsetMS)
{
    // Records must keep increasing times: slew, never step, once capturing.
    const double dIntervalS = m_pCheckTimer ? m_pCheckTimer->interval() / 1000.0 : 600.0;
    const double dMaxMS = dIntervalS * kMaxSlewPerSecond * 1000.0;
    double dSlewMS = dOffsetMS;
    if (std::fabs(dOffsetMS) > dMaxMS)
    {
        dSlewMS = std::copysign(dMaxMS, dOffsetMS);
        qDebug().noquote() << "Clock offset" << Platform::DescribeOffsetMS(-dOffsetMS)
                           << "is more than one check interval can slew: slewing"
                           << Platform::DescribeOffsetMS(dSlewMS)
                           << "now, the rest at the next checks";
    }
    const int iError = Platform::SlewSystemClock(static_cast<qint64>(std::llround(dSlewMS * 1000)));
    if (iError != 0)
        qDebug().noquote() << "Err:slew system clock Failed:" << std::strerror(iError);
}

int BD357Controller::KELO_FormatTime(KELO_U8 u8Year, KELO_U8 u8Month, KELO_U8 u8Day, KELO_U8 u8Hour,
                                     KELO_U8 u8Minute, KELO_U8 u8Second)
{
    const GpsTime::Judged j = GpsTime::Judge(u8Year, u8Month, u8Day, u8Hour, u8Minute, u8Second, 0);
    if (j.verdict == GpsTime::Verdict::Invalid)
        return -1;
    return Accept(j) ? 0 : -1;
}

int BD357Controller::StartContinuousUpdating()
{
    m_iFlagIsContinuousUpdating = 1;
    while (m_iFlagIsContinuousUpdating != 0)
    {
        m_qbReadData.clear();
        CollectBatch();
        nmea_process(&m_hNMEA, m_qbReadData.constData(), static_cast<size_t>(m_qbReadData.size()));
        if (m_hNMEA.is_valid != 0 && m_iFlagIsGPSValid == 0)
        {
            emit Signal_UpdateStatus(1);
            m_iFlagIsGPSValid = 1;
        }
        else if (m_hNMEA.is_valid == 0 && m_iFlagIsGPSValid != 0)
        {
            emit Signal_UpdateStatus(0);
            m_iFlagIsGPSValid = 0;
        }
        m_qbReadData.clear();
    }
    return 0;
}

bool BD357Controller::StopWanted() const
{
    // SIGTERM while the main thread waits here: its event loop cannot see it.
    return m_iFlagStopSync != 0 || Platform::StopRequested();
}

void BD357Controller::StopContinuousUpdating()
{
    m_iFlagIsContinuousUpdating = 0;
    m_iFlagStopSync = 1;
}
