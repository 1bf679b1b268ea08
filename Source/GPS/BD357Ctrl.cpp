#include "BD357Ctrl.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QThread>

#include <cstring>

#include "../Capture/MainGrabber.h"
#include "../Platform/Shell.h"
#include "../Platform/StopSignal.h"
#include "../Platform/SystemClock.h"

using namespace KELO_MISCDEF;

namespace
{
const int kBatchBytes = 1000;
const int kWaitMS = 1000;
const int kPlausibleYears = 30;
} // namespace

BD357Controller::BD357Controller(QObject* /*parent*/)
    : QObject(nullptr), m_iFlagIsGPSValid(0), m_iFlagIsContinuousUpdating(0),
      m_iFlagIsConnected(0), m_u8GPSDataBuffer{}, m_iBaudRate(0), m_pSerialPort(nullptr),
      m_pMainGrabber(nullptr), m_iFlagStopSync(0)
{
    std::memset(&m_hNMEA, 0, sizeof m_hNMEA);
    std::memset(&m_hRingBuffer, 0, sizeof m_hRingBuffer);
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
    if (!m_pSerialPort->setBaudRate(m_struGPSInfo.iBaud, QSerialPort::AllDirections))
    {
        qDebug() << "Err:setBaudRate Failed.Exit Code:1";
        return 1;
    }
    if (!m_pSerialPort->open(QIODevice::ReadWrite))
    {
        qDebug() << "Err:open Failed.Exit Code:2";
        return 2;
    }
    nmea_init(&m_hNMEA);
    ringbuf_init(&m_hRingBuffer, m_u8GPSDataBuffer, sizeof m_u8GPSDataBuffer);
    return 0;
}

int BD357Controller::Slot_SyncDateOnce()
{
    SyncDateOnce();
    return 0;
}

void BD357Controller::CollectBatch()
{
    QElapsedTimer pass;
    while (m_qbReadData.size() < kBatchBytes && !StopWanted())
    {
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
        m_qbReadData.append(m_pSerialPort->readAll());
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

int BD357Controller::SyncDateOnce()
{
    bool bFinished = false;
    unsigned int uiCount = 0;
    m_iFlagStopSync = 0;
    while (!bFinished && !StopWanted())
    {
        m_qbReadData.clear();
        CollectBatch();
        if (m_qbReadData.size() < kBatchBytes)
            continue; // no receiver yet: nothing to count
        qDebug() << m_qbReadData.size() << "\n";
        nmea_process(&m_hNMEA, m_qbReadData.constData(), static_cast<size_t>(m_qbReadData.size()));
        m_qbReadData.clear();
        if (uiCount == 0 || uiCount == 1)
        {
            ++uiCount;
            continue;
        }
        if (KELO_FormatTime(m_hNMEA.year, m_hNMEA.month, m_hNMEA.date, m_hNMEA.hours,
                            m_hNMEA.minutes, m_hNMEA.seconds) != 0)
            continue;
        bFinished = true;
        SetClockAndStart();
    }
    if (bFinished)
        emit Signal_StartCapture();
    return 0;
}

void BD357Controller::SetClockAndStart()
{
    const qint64 llSeconds = m_qdtDateTimeUTC.toSecsSinceEpoch();
    const int iError = Platform::SetSystemClock(llSeconds);
    if (iError != 0)
        qDebug().noquote() << "Err:set system clock Failed:" << std::strerror(iError) << "- wanted"
                           << Platform::DescribeEpochSeconds(llSeconds);
    Platform::RunShellCommand("gpio write 4 1");
    qDebug() << "system(gpio write 4 1)";
    // Nothing reads the receiver any more: close it so its output cannot pile up.
    m_pSerialPort->close();
}

QDate BD357Controller::BuildDate()
{
    // __DATE__ is "Mmm dd yyyy"
    const QDate date = QDate::fromString(QString(__DATE__).simplified(), "MMM d yyyy");
    return date.isValid() ? date : QDate(2026, 1, 1);
}

QDateTime BD357Controller::ReceiverDateTime(KELO_U8 u8Year, KELO_U8 u8Month, KELO_U8 u8Day,
                                            KELO_U8 u8Hour, KELO_U8 u8Minute, KELO_U8 u8Second,
                                            bool* pbPlausible)
{
    const QDate date(2000 + u8Year, u8Month, u8Day);
    const QTime time(u8Hour, u8Minute, u8Second, 0);
    // The receiver sends UTC; building the moment in UTC keeps the clock right
    // whatever time zone the board is set to.
    const QDateTime dt(date, time, Qt::UTC);
    const QDate build = BuildDate();
    if (pbPlausible)
        *pbPlausible = dt.isValid() && date >= build && date <= build.addYears(kPlausibleYears);
    return dt;
}

int BD357Controller::KELO_FormatTime(KELO_U8 u8Year, KELO_U8 u8Month, KELO_U8 u8Day, KELO_U8 u8Hour,
                                     KELO_U8 u8Minute, KELO_U8 u8Second)
{
    bool bPlausible = false;
    const QDateTime dt =
        ReceiverDateTime(u8Year, u8Month, u8Day, u8Hour, u8Minute, u8Second, &bPlausible);
    if (!dt.isValid())
        return -1;
    if (!bPlausible)
    {
        // Receivers without a fix send default dates (year 80, week rollovers).
        qDebug().noquote() << "GPS date-time" << dt.toString(Qt::ISODate)
                           << "is implausible (receiver without fix?): clock not set";
        return -1;
    }
    qDebug() << dt;
    m_qdtDateTime = dt;
    m_qdtDateTimeUTC = dt;
    m_qdtDateTime = m_qdtDateTime.addSecs(28800);
    return 0;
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
