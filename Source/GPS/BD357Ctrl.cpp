#include "BD357Ctrl.h"

#include <QDebug>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "../Capture/MainGrabber.h"
#include "BurstTimer.h"
#include "../Platform/GpioPin.h"
#include "../Platform/QuietLog.h"
#include "../Platform/StopAwareWait.h"
#include "../Platform/StopSignal.h"
#include "../Platform/SystemClock.h"
#include "../Run/RunFacts.h"
#include "GpsPosition.h"

using namespace KELO_MISCDEF;

namespace
{
const int kBatchBytes = 1000;
const int kWaitMS = 1000;
const qint64 kMinBatchNapMS = 500;
// Unread input is bounded: a receiver left unread for days must not fill memory.
const qint64 kReadBufferBytes = 16384;
// Linux slews at most 500 us per second.
const double kMaxSlewPerSecond = 0.0005;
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
    // What the line held before it was opened is of no second we can time.
    m_pSerialPort->clear(QSerialPort::Input);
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
    else if (IsPortOpen() &&
             m_hNMEA.rmc_void_count - m_uiWindowVoid == m_hNMEA.rmc_count - m_uiWindowRmcs)
        qDebug().noquote() << QString("GPS: no fix yet (%1 RMC sentences in the last minute "
                                      "said so: status V or mode N)")
                                  .arg(m_hNMEA.rmc_void_count - m_uiWindowVoid);
    else if (IsPortOpen() && m_uiWindowUndated == m_hNMEA.rmc_count - m_uiWindowRmcs)
        qDebug().noquote() << QString("GPS: RMC sentences without a date (%1 in the last "
                                      "minute): waiting for one with a date")
                                  .arg(m_uiWindowUndated);
    m_qetReport.restart();
    m_llWindowBytes = 0;
    m_uiWindowRmcs = m_hNMEA.rmc_count;
    m_uiWindowVoid = m_hNMEA.rmc_void_count;
    m_uiWindowFailures = m_hNMEA.checksum_failures;
    m_uiWindowUndated = 0;
}

void BD357Controller::ParseBatchBytes(const QByteArray& qbData)
{
    // Fed up to each line end in turn: the parser publishes at the line
    // end, and each RMC is judged as it is published.
    const char* p = qbData.constData();
    const int iSize = static_cast<int>(qbData.size());
    int iFed = 0;
    for (int i = 0; i <= iSize; ++i)
    {
        if (i < iSize && p[i] != '\r' && p[i] != '\n')
            continue;
        const int iEnd = std::min(i + 1, iSize);
        const quint32 uRmcs = m_hNMEA.rmc_count;
        nmea_process(&m_hNMEA, p + iFed, static_cast<size_t>(iEnd - iFed));
        iFed = iEnd;
        if (m_hNMEA.rmc_count == uRmcs)
            continue;
        if (!m_hNMEA.rmc_datetime_ok)
            ++m_uiWindowUndated;
        const GpsTime::Judged j = GpsTime::FromRmc(m_hNMEA);
        if (GpsTime::Usable(j))
        {
            m_batchRmc = j;
            m_bBatchUsable = true;
        }
        else if (!m_bBatchUsable)
            m_batchRmc = j;
    }
}

void BD357Controller::CollectBatch()
{
    QElapsedTimer pass;
    m_bBatchUsable = false;
    m_batchRmc = GpsTime::Judged();
    while (m_qbReadData.size() < kBatchBytes && !m_bBatchUsable && !StopWanted())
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
        ParseBatchBytes(qbNew);
        const QSerialPort::SerialPortError err = m_pSerialPort->error();
        if (err == QSerialPort::ResourceError || err == QSerialPort::ReadError)
        {
            m_pSerialPort->close(); // unplugged: reopen on the next pass
            const qint64 rest = kWaitMS - pass.elapsed();
            if (rest > 0)
                QThread::msleep(static_cast<unsigned long>(rest));
            return;
        }
        if (!qbNew.isEmpty() && !m_bBatchUsable)
            NapForBatch();
    }
}

void BD357Controller::NapForBatch()
{
    // A talking receiver without a fix would otherwise wake us for every few
    // bytes, all day. The batch is only read for its RMCs: sleep out the
    // wire time of what it still lacks (the precise timing is measured later,
    // burst by burst, once a usable time has come).
    const int iMissing = kBatchBytes - m_qbReadData.size();
    if (iMissing <= 0 || m_struGPSInfo.iBaud <= 0)
        return;
    // A receiver fills only part of its line: a floor keeps the naps from
    // shrinking towards one per sentence.
    const qint64 llWireMS = static_cast<qint64>(iMissing) * 10000 / m_struGPSInfo.iBaud;
    Platform::NapUnlessStopped(std::min<qint64>(std::max(llWireMS, kMinBatchNapMS), kWaitMS));
}

bool BD357Controller::Accept(const GpsTime::Judged& j)
{
    // Without a fix a receiver repeats its default date every second: the
    // once-a-minute line says so instead.
    if (j.verdict != GpsTime::Verdict::Plausible && j.verdict != GpsTime::Verdict::Invalid &&
        j.verdict != GpsTime::Verdict::NoFix)
        qDebug().noquote() << GpsTime::Describe(j);
    if (j.verdict == GpsTime::Verdict::Implausible && m_pRunFacts)
    {
        Run::ClockFacts refused;
        refused.outcome = Run::ClockFacts::Outcome::Refused;
        refused.qstrWhy = GpsTime::Describe(j);
        refused.qdtReceiverUTC = j.reported;
        m_pRunFacts->ClockDecided(refused);
    }
    if (!GpsTime::Usable(j))
        return false;
    NoteLeapSecond(j);
    qDebug() << j.utc;
    m_qdtReported = j.reported;
    m_qdtDateTimeUTC = j.utc;
    m_qdtDateTime = j.utc.addSecs(28800);
    return true;
}

int BD357Controller::SyncDateOnce()
{
    bool bFinished = false;
    m_iFlagStopSync = 0;
    // What came while the engine got ready is the receiver's latest seconds,
    // unless so much piled up that the read buffer overflowed: then the
    // oldest of it is all that is left.
    if (PendingBytes() >= kReadBufferBytes)
        DiscardPending();
    m_qetReport.start();
    m_llWindowBytes = 0;
    m_uiWindowRmcs = m_hNMEA.rmc_count;
    m_uiWindowVoid = m_hNMEA.rmc_void_count;
    m_uiWindowFailures = m_hNMEA.checksum_failures;
    m_uiWindowUndated = 0;
    while (!bFinished && !StopWanted())
    {
        m_qbReadData.clear();
        CollectBatch();
        if (m_qbReadData.size() < kBatchBytes && !m_bBatchUsable)
            continue; // no receiver yet: nothing to count
        qDebug() << m_qbReadData.size() << "\n";
        m_qbReadData.clear();
        const double dBatchEndMS = MonoMS();
        // Date and time from one RMC: never a date of one second and a time
        // of another; any RMC of the batch with a fix, not only its last.
        if (!Accept(m_batchRmc))
            continue;
        emit Signal_ClockTrusted();
        // One sentence is trusted; the seconds after it must confirm it. When
        // most of them agree on another time, that is the next to confirm.
        ClockDiscipline::Measurement trusted =
            ClockDiscipline::FromReceiver(static_cast<double>(m_qdtDateTimeUTC.toMSecsSinceEpoch()),
                                          m_struGPSInfo.iOffsetMS, dBatchEndMS);
        std::vector<ClockDiscipline::Measurement> others;
        for (int iRound = 0; iRound < 3 && !bFinished && !StopWanted(); ++iRound)
        {
            bFinished = SetClockAndStart(trusted, &others);
            if (others.empty())
                break;
            trusted = ClockDiscipline::LeastDelayed(others);
        }
    }
    if (StopWanted())
        bFinished = false; // stopping: nothing started, whatever was measured
    if (bFinished)
    {
        emit Signal_StartCapture();
        StartClockChecks();
    }
    return 0;
}

bool BD357Controller::MeasureSeconds(int iWanted, int iWaitMS,
                                     std::vector<ClockDiscipline::Measurement>* pOut,
                                     ClockDiscipline::Enough* pEnough)
{
    const double dByteMS = m_struGPSInfo.iBaud > 0 ? 10000.0 / m_struGPSInfo.iBaud : 0.0;
    // Seconds are told apart by their sentences, not by the silence of one
    // read: the wait only bounds how long a stop or the time limit goes unseen.
    const int kLookMS = 100;
    ClockDiscipline::BurstTimer timer(&m_hNMEA, dByteMS);
    ClockDiscipline::Enough enough;
    std::vector<ClockDiscipline::Measurement> all;
    size_t uClosed = 0;
    QElapsedTimer waited;
    waited.start();
    const int iBoundMS = std::max(iWaitMS, m_timing.iMeasureBoundMS);
    while (waited.elapsed() < iBoundMS)
    {
        if (StopWanted() || !IsPortOpen())
            return false;
        if (m_pSerialPort->bytesAvailable() == 0)
            m_pSerialPort->waitForReadyRead(kLookMS);
        const QByteArray qbData = m_pSerialPort->readAll();
        timer.Feed(MonoMS(), qbData.constData(), static_cast<int>(qbData.size()));
        if (timer.Closed().size() != uClosed)
        {
            uClosed = timer.Closed().size();
            const ClockDiscipline::LineReport line = timer.Line();
            if (line.bFull)
            {
                SayLineFull(line);
                if (pEnough)
                    *pEnough = ClockDiscipline::Enough();
                return !StopWanted();
            }
            all.clear();
            for (const ClockDiscipline::TimedSecond& second : timer.Measured())
                all.push_back(ClockDiscipline::FromReceiver(
                    static_cast<double>(second.rmc.utc.toMSecsSinceEpoch()),
                    m_struGPSInfo.iOffsetMS, second.dStartMonoMS));
            // Across a leap second the seconds before it are a second off
            // those after: their spread is told on one scale.
            enough = ClockDiscipline::EnoughSeconds(
                ClockDiscipline::OnLatestScale(ClockDiscipline::Majority(all)), iWanted,
                m_timing.dPromisedMS);
            if (enough.bEnough)
                break;
        }
        // A receiver that gives too few seconds is not waited for as long
        // as one whose seconds spread.
        if (waited.elapsed() >= iWaitMS && static_cast<int>(all.size()) < iWanted)
            break;
    }
    if (!all.empty() && m_bLineFull)
    {
        // Said so that the line before ("the clock is not set") is not the
        // last word when the clock is set after all.
        m_bLineFull = false;
        qDebug().noquote() << "GPS: the receiver's seconds can be told apart again: measuring "
                              "them";
    }
    for (const ClockDiscipline::TimedSecond& second : timer.Measured())
        NoteLeapSecond(second.rmc);
    if (enough.bWavers && !m_bWaversSaid)
        qDebug().noquote()
            << QString("GPS: the receiver's latency varies by %1 ms from second to second: "
                       "measured %2 seconds, the least delayed may still be %3 ms late")
                   .arg(std::lround(enough.dSpreadMS))
                   .arg(all.size())
                   .arg(std::lround(enough.dErrorMS));
    m_bWaversSaid = enough.bWavers;
    pOut->insert(pOut->end(), all.begin(), all.end());
    if (pEnough)
        *pEnough = enough;
    return !StopWanted();
}

void BD357Controller::SayLineFull(const ClockDiscipline::LineReport& line)
{
    if (m_bLineFull)
        return;
    m_bLineFull = true;
    const QString qstrWhy =
        ClockDiscipline::DescribeFullLine(line, m_struGPSInfo.iBaud, m_bSetRecorded);
    qDebug().noquote() << qstrWhy;
    // After a set, a full line is a check that failed (recorded as one by
    // the check): the record of the set the run's data were made on stays.
    if (m_pRunFacts && !m_bSetRecorded)
    {
        Run::ClockFacts refused;
        refused.outcome = Run::ClockFacts::Outcome::Refused;
        refused.qstrWhy = qstrWhy;
        refused.qdtReceiverUTC = m_qdtReported;
        m_pRunFacts->ClockDecided(refused);
    }
}

void BD357Controller::NoteLeapSecond(const GpsTime::Judged& j)
{
    const QString qstrName = GpsTime::LeapSecondName(j);
    if (qstrName.isEmpty() || qstrName == m_qstrLeapSaid)
        return;
    m_qstrLeapSaid = qstrName;
    qDebug().noquote() << "GPS: leap second" << qstrName
                       << "- the seconds after it are one second behind those before";
}

std::vector<ClockDiscipline::Measurement>
BD357Controller::Majority(const std::vector<ClockDiscipline::Measurement>& all) const
{
    const std::vector<ClockDiscipline::Measurement> group = ClockDiscipline::Majority(all);
    if (!group.empty() && group.size() < all.size())
        qDebug().noquote() << QString("GPS: %1 of %2 seconds disagreed with the others and were "
                                      "dropped")
                                  .arg(all.size() - group.size())
                                  .arg(all.size());
    // Across a leap second, the seconds before it are restated as UTC is after it.
    return ClockDiscipline::OnLatestScale(group);
}

bool BD357Controller::SetClockAndStart(const ClockDiscipline::Measurement& trusted,
                                       std::vector<ClockDiscipline::Measurement>* pOthers)
{
    // Trusted now; set from the next seconds as they arrive, to the millisecond.
    pOthers->clear();
    std::vector<ClockDiscipline::Measurement> all;
    if (!MeasureSeconds(m_timing.iMeasureSeconds, m_timing.iMeasureWaitMS, &all))
        return false; // a stop is not a clock set
    const std::vector<ClockDiscipline::Measurement> agreed = Majority(all);
    // The trusted second is known to have arrived by `trusted.dMonoMS`, by up
    // to a few seconds (a batch's last sentence) or exactly (a measured one):
    // the seconds measured since must tell the same date-time.
    if (m_bLineFull)
        return false; // said once; the clock stays unset rather than wrong
    if (agreed.empty() || !ClockDiscipline::ConfirmsTrusted(trusted, agreed.front()))
    {
        qDebug().noquote() << "GPS: the next seconds do not confirm"
                           << Platform::DescribeEpochMS(static_cast<qint64>(trusted.dUtcMS))
                           << QString("(%1 seconds measured): measuring again").arg(all.size());
        *pOthers = agreed;
        return false;
    }
    const ClockDiscipline::Measurement best = ClockDiscipline::LeastDelayed(agreed);
    const qint64 llSetMS =
        static_cast<qint64>(std::llround(ClockDiscipline::UtcAt(best, MonoMS())));
    // Carried past a month's last second, the value would be a second ahead
    // had a leap second been inserted there that no measured second showed:
    // the next seconds are measured after it.
    double dLatestUtcMS = best.dUtcMS;
    for (const ClockDiscipline::Measurement& m : agreed)
        dLatestUtcMS = std::max(dLatestUtcMS, m.dUtcMS);
    if (GpsTime::CrossesMonthStart(dLatestUtcMS, static_cast<double>(llSetMS)))
    {
        qDebug().noquote() << "GPS: the set would carry the time past"
                           << Platform::DescribeEpochMS(llSetMS)
                           << "(a leap second may fall there): measuring again";
        *pOthers = agreed;
        return false;
    }
    const double dOffsetMS =
        static_cast<double>(QDateTime::currentMSecsSinceEpoch()) - static_cast<double>(llSetMS);
    const int iError = Platform::SetSystemClockMS(llSetMS);
    if (iError != 0)
        qDebug().noquote() << "Err:set system clock Failed:" << std::strerror(iError) << "- wanted"
                           << Platform::DescribeEpochMS(llSetMS);
    ReportClock(llSetMS, dOffsetMS, iError);
    // The set is the first check the next ones are held to.
    ClockDiscipline::CheckInput at;
    at.dMonoMS = MonoMS();
    const double dSystemMS = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    at.dOffsetMS = dSystemMS - ClockDiscipline::UtcAt(best, at.dMonoMS);
    at.dWallLessMonoMS = dSystemMS - at.dMonoMS;
    ClockDiscipline::SetIsReference(m_checkState, at);
    RaisePin();
    // Nothing reads the receiver until the next check: close it so its output cannot pile up.
    m_pSerialPort->close();
    return true;
}

void BD357Controller::RaisePin()
{
    const QString qstrGpio = Platform::RaiseGpioPin();
    if (!qstrGpio.isEmpty() && m_pRunFacts)
        m_pRunFacts->GpioFailed(qstrGpio);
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
    m_bSetRecorded = true;
    ReportPosition();
}

void BD357Controller::ReportPosition()
{
    Run::PositionFacts position;
    if (!GpsPosition::FromFix(m_hNMEA, QDateTime::currentMSecsSinceEpoch(), &position))
        return;
    if (m_pRunFacts)
        m_pRunFacts->PositionRead(position);
    if (m_fnPositionHook)
        m_fnPositionHook(position);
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
    // No record is taken at night: the clock need only be right at dawn. The
    // checks (seconds of reading the receiver, many wake-ups each) pause until
    // the last interval before the capture resumes, then one is made.
    const qint64 llResumeMS = m_fnNightResumeMS ? m_fnNightResumeMS() : 0;
    if (llResumeMS != 0)
    {
        const qint64 llInterval = m_timing.llCheckIntervalMS >= 0
                                      ? m_timing.llCheckIntervalMS
                                      : static_cast<qint64>(m_struGPSInfo.iCheckMinutes) * 60000;
        const qint64 llNowMS = QDateTime::currentMSecsSinceEpoch();
        if (llResumeMS < 0 || llResumeMS - llNowMS > llInterval + 10 * 60000)
        {
            if (!m_bSaidNightChecks)
                qDebug().noquote() << "Clock checks paused for the night: the next comes shortly "
                                      "before the capture resumes";
            m_bSaidNightChecks = true;
            return;
        }
    }
    m_bSaidNightChecks = false;
    if (!IsPortOpen() && Slot_InitSelf() != 0)
    {
        const QString qstrWhy = QStringLiteral("GPS receiver not available");
        qDebug().noquote() << "Clock check: GPS receiver on" << m_struGPSInfo.qstrInterfaceName
                           << "not available";
        if (m_pRunFacts)
            m_pRunFacts->ClockCheckFailed(qstrWhy);
        return;
    }
    DiscardPending();
    std::vector<ClockDiscipline::Measurement> all;
    ClockDiscipline::Enough enough;
    const bool bRead =
        MeasureSeconds(m_timing.iMeasureSeconds, m_timing.iMeasureWaitMS, &all, &enough);
    const double dMonoMS = MonoMS();
    const double dSystemMS = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    m_pSerialPort->close();
    const std::vector<ClockDiscipline::Measurement> agreed =
        bRead ? Majority(all) : std::vector<ClockDiscipline::Measurement>();
    if (agreed.empty() && m_bLineFull)
    {
        if (m_pRunFacts && bRead)
            m_pRunFacts->ClockCheckFailed(QStringLiteral("the receiver's line is full"));
        return;
    }
    if (agreed.empty())
    {
        qDebug().noquote() << "Clock check: no valid RMC with a fix from the GPS receiver on"
                           << m_struGPSInfo.qstrInterfaceName;
        if (m_pRunFacts && bRead)
            m_pRunFacts->ClockCheckFailed(QStringLiteral("no RMC with a fix"));
        return;
    }
    m_dLastOffsetMS =
        dSystemMS - ClockDiscipline::UtcAt(ClockDiscipline::LeastDelayed(agreed), dMonoMS);
    qDebug().noquote() << "Clock offset from GPS:" << Platform::DescribeOffsetMS(m_dLastOffsetMS);
    if (m_pRunFacts)
        m_pRunFacts->ClockChecked(m_dLastOffsetMS);
    ReportPosition();
    ClockDiscipline::CheckInput in;
    in.dOffsetMS = m_dLastOffsetMS;
    in.dMonoMS = dMonoMS;
    in.dWallLessMonoMS = dSystemMS - dMonoMS;
    // Too few seconds that agree closely are a measurement; wide spread is not.
    in.bSpread = !enough.bEnough && enough.dErrorMS > m_timing.dPromisedMS;
    in.dLateByMS = enough.dErrorMS;
    ApplyCheck(in);
}

void BD357Controller::ApplyCheck(const ClockDiscipline::CheckInput& in)
{
    const double dOffsetMS = in.dOffsetMS;
    ClockDiscipline::CheckPolicy policy;
    // Linux slews at most 500 us per second: what one check interval can do.
    const double dIntervalS = m_pCheckTimer ? m_pCheckTimer->interval() / 1000.0 : 600.0;
    policy.dMaxSlewMS = dIntervalS * kMaxSlewPerSecond * 1000.0;
    bool bDoubtBegins = false;
    const ClockDiscipline::Decision d = ClockDiscipline::DecideCheck(
        m_checkState, in, m_fnDisciplined && m_fnDisciplined(), policy, &bDoubtBegins);
    int iError = 0;
    switch (d.action)
    {
    case ClockDiscipline::Action::LeaveAlone:
        qDebug() << "Clock left alone: another service disciplines it";
        return;
    case ClockDiscipline::Action::Wait:
        // A receiver's error is said once while it lasts.
        if (!d.bDoubt || bDoubtBegins)
            qDebug().noquote() << "Clock offset" << Platform::DescribeOffsetMS(dOffsetMS)
                               << d.qstrWhy;
        return;
    case ClockDiscipline::Action::Slew:
        if (!d.qstrWhy.isEmpty())
            qDebug().noquote() << "Clock offset" << Platform::DescribeOffsetMS(dOffsetMS) << "is"
                               << d.qstrWhy;
        iError =
            Platform::SlewSystemClock(static_cast<qint64>(std::llround(d.dCorrectionMS * 1000)));
        if (iError != 0)
            qDebug().noquote() << "Err:slew system clock Failed:" << std::strerror(iError);
        return;
    case ClockDiscipline::Action::Step:
        qDebug().noquote() << "Clock offset" << Platform::DescribeOffsetMS(dOffsetMS) << d.qstrWhy;
        iError = Platform::SetSystemClockMS(QDateTime::currentMSecsSinceEpoch() +
                                            static_cast<qint64>(std::llround(d.dCorrectionMS)));
        if (iError != 0)
            qDebug().noquote() << "Err:step system clock Failed:" << std::strerror(iError);
        else if (m_pRunFacts && !Platform::ClockSettingDisabled())
            m_pRunFacts->ClockStepped(d.dCorrectionMS, Run::StepBy::Daemon); // one made
        return;
    }
}

int BD357Controller::KELO_FormatTime(KELO_U8 u8Year, KELO_U8 u8Month, KELO_U8 u8Day, KELO_U8 u8Hour,
                                     KELO_U8 u8Minute, KELO_U8 u8Second)
{
    const GpsTime::Judged j = GpsTime::Judge(u8Year, u8Month, u8Day, u8Hour, u8Minute, u8Second, 0,
                                             GpsTime::HasFix(m_hNMEA));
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
        CollectBatch(); // parsed as it was read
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
