#include "MainGrabber.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>

#include <algorithm>
#include <cmath>

#include "../FS/DataFileProcessor.h"
#include "../GPS/BD357Ctrl.h"
#include "../Platform/EventWait.h"
#include "../Platform/LogCategories.h"
#include "../Platform/QuietLog.h"
#include "../Platform/SystemClock.h"
#include "../Run/RunFacts.h"
#include "AbsFSController.h"
#include "PassSchedule.h"
#include "SignalLevel.h"

using namespace KELO_MISCDEF;
using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
const int kConfigurationExitStatus = 2;

void ExitApplication(int iStatus)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [iStatus] { QCoreApplication::exit(iStatus); },
        Qt::QueuedConnection);
}

qint64 MonotonicMS()
{
    static QElapsedTimer s_clock;
    if (!s_clock.isValid())
        s_clock.start();
    return s_clock.elapsed();
}

// References can be formed from null pointers by careless callers; check the address.
bool IsNull(const void* p)
{
    return p == nullptr;
}

} // namespace

CMainGrabber::CMainGrabber(QObject* /*parent*/)
    : QObject(nullptr), m_iFlagIsCapture(0), m_iFlagStop(0), m_DCTable(nullptr),
      m_dfpDataSaver(nullptr), m_pctrlFS(nullptr), m_pctrlGPS(nullptr), m_struDeviceAttr{},
      m_fnFatal(ExitApplication)
{
    connect(this, &CMainGrabber::Signal_InitSelf, this, &CMainGrabber::Initialize_Self);
}

CMainGrabber::~CMainGrabber() = default;

void CMainGrabber::SetRunParams(KELO_RUNPARAMS::OneFSContext struFSRunParams)
{
    m_struFSRunParams = struFSRunParams;
}

int CMainGrabber::SetContext(BD357Controller& pctrlGPS, DataFileProcessor& dfpDataSaver)
{
    if (IsNull(&pctrlGPS))
    {
        qDebug() << "GPS Not Initialized";
        return 1;
    }
    m_pctrlGPS = &pctrlGPS;
    m_dfpDataSaver = &dfpDataSaver;
    return 0;
}

int CMainGrabber::Initialize()
{
    emit Signal_InitSelf();
    return 0;
}

int CMainGrabber::Initialize_Self()
{
    if (InitializeWorkers() != 0)
        return 0; // stopped, or a configuration that can never work (already reported)
    SetupMsgPipelines();
    LoadDCT();
    if (m_pRunFacts)
    {
        m_pRunFacts->DarkTableLoaded(m_DCTable.TablePath(), static_cast<int>(m_vecDataFrame.size()),
                                     m_DCTable.Problem());
        m_pRunFacts->PhaseChanged(Run::Phase::WaitingForGps);
    }
    emit Signal_InitFinished();
    return 0;
}

int CMainGrabber::AttemptInitialize()
{
    const qint64 now = MonotonicMS();
    const bool bLoud =
        m_llLastLoudAttemptMS < 0 || now - m_llLastLoudAttemptMS >= m_timing.iRetryLogEveryMS;
    if (bLoud)
        m_llLastLoudAttemptMS = now;
    Platform::ScopedQuietLog quiet(!bLoud);
    return m_pctrlFS->Initialize();
}

int CMainGrabber::OpenDevice()
{
    int iResult = AttemptInitialize();
    QElapsedTimer sinceAttempt;
    sinceAttempt.start();
    while (m_pctrlFS->m_iFlagInit == 0)
    {
        if (iResult == CAbsFSController::kNoDriverForModel)
            return iResult;
        if (m_iFlagStop != 0)
            return -1;
        Delay_MSec(m_timing.iInitPollMS);
        if (m_pctrlFS->m_iFlagInit == 0 && sinceAttempt.elapsed() >= m_timing.iReopenRetryMS)
        {
            iResult = AttemptInitialize();
            sinceAttempt.restart();
        }
    }
    return 0;
}

int CMainGrabber::InitializeWorkers()
{
    if (!m_pctrlFS)
        m_pctrlFS = new CAbsFSController(nullptr);
    m_pctrlFS->SetContext(m_struFSRunParams);
    const int iOpen = OpenDevice();
    if (iOpen == CAbsFSController::kNoDriverForModel)
        m_fnFatal(kConfigurationExitStatus);
    if (iOpen != 0)
        return 1;
    m_pctrlFS->GetDeviceAttr(m_struDeviceAttr);
    m_dfpDataSaver->WriteWavelengthInfo(m_struDeviceAttr.fWaveLengthInNM, m_struDeviceAttr.iPixels);
    // The serial number decides whether the dark table is this device's: a
    // line error costs a retry, not the check.
    m_struDeviceInfo = TESK::FS::DeviceInfo();
    for (int i = 0; i < 3 && m_pctrlFS->Driver(); ++i)
        if (m_pctrlFS->Driver()->GetDeviceInfo(m_struDeviceInfo) == 0)
            break;
    ReportDevice();
    return 0;
}

void CMainGrabber::ReportDevice()
{
    if (m_pRunFacts)
        m_pRunFacts->DeviceOpened(Run::MakeDeviceFacts(m_struDeviceAttr, m_struDeviceInfo));
}

void CMainGrabber::ReportRecord(const DataFrame& dfFrame, qint64 llWrittenBefore)
{
    if (m_pRunFacts)
        m_pRunFacts->RecordTaken(dfFrame, m_dLastLevel,
                                 m_dfpDataSaver->RecordsWritten() > llWrittenBefore);
}

int CMainGrabber::SetupMsgPipelines()
{
    connect(m_pctrlGPS, &BD357Controller::Signal_StartCapture, this, &CMainGrabber::StartGrab);
    return 0;
}

int CMainGrabber::LoadDCT()
{
    m_vecDataFrame.clear();
    m_DCTable.SetRunParams(m_struFSRunParams);
    m_DCTable.Initialize_Part();
    m_DCTable.LoadTable(m_struDeviceAttr.iPixels, QString::fromStdString(m_struDeviceInfo.strSN));
    m_DCTable.GetDCTable(m_vecDataFrame);
    return 0;
}

void CMainGrabber::ReopenDevice()
{
    int iTime = 0;
    m_pctrlFS->GetExposureTime(iTime);
    qDebug() << "Spectrometer not answering: re-opening it";
    m_llLastLoudAttemptMS = -1;
    if (m_pRunFacts)
        m_pRunFacts->DeviceReopening(true);
    while (m_iFlagIsCapture != 0 && m_iFlagStop == 0)
    {
        if (AttemptInitialize() == 0)
        {
            qDebug() << "Spectrometer re-opened";
            if (m_pRunFacts)
                m_pRunFacts->DeviceReopening(false);
            // Go on with the integration time in use before the device was lost.
            if (iTime > m_struDeviceAttr.iMinIntegrationTimeInMS &&
                iTime < m_struDeviceAttr.iMaxIntegrationTimeInMS)
                m_pctrlFS->SetExposureTime(iTime);
            return;
        }
        Delay_MSec(m_timing.iReopenRetryMS);
    }
}

int CMainGrabber::StartGrab()
{
    // Named now, not at initialisation: only now has the clock been set from GPS.
    m_dfpDataSaver->GenerateFilePath();
    if (m_pRunFacts)
        m_pRunFacts->CaptureStarted(m_dfpDataSaver->FullFileName());
    m_pctrlFS->PerformAutoExposure();
    DataFrame dfFrame;
    m_iFlagIsCapture = m_iFlagStop == 0 ? 1 : 0;
    int iFailedInRow = 0;
    PassSchedule schedule(m_struFSRunParams.dMinSamplingInterval, m_timing.iFailedShotPauseMS);
    QElapsedTimer clock;
    clock.start();
    while (m_iFlagIsCapture != 0 && m_iFlagStop == 0)
    {
        schedule.PassStarts(clock.nsecsElapsed());
        const bool bShot = m_pctrlFS->SingleShot(dfFrame) == 0;
        if (bShot)
        {
            // A failed shot leaves the previous, already subtracted frame
            // behind: it must not be subtracted again or written twice.
            iFailedInRow = 0;
            WatchClock(dfFrame);
            RemoveBackground(dfFrame);
            CheckExposureTime(dfFrame);
            const qint64 llWrittenBefore = m_dfpDataSaver->RecordsWritten();
            m_dfpDataSaver->WriteData(dfFrame);
            ReportRecord(dfFrame, llWrittenBefore);
        }
        else if (++iFailedInRow >= m_timing.iFailuresBeforeReopen)
        {
            ReopenDevice();
            iFailedInRow = 0;
        }
        // A failed pass lasts a while in all: never a busy loop.
        const qint64 iSleep = schedule.PauseAfter(clock.nsecsElapsed(), !bShot);
        if (iSleep > 0)
            Delay_MSec(iSleep);
        qCDebug(lcPass) << "Delay_MSec" << iSleep;
    }
    return 0;
}

void CMainGrabber::WatchClock(const DataFrame& dfFrame)
{
    const double dMonoMS = m_pctrlFS->StampMonotonicMS();
    const double dLastMonoMS = m_clockWatch.LastMonoMS();
    double dStepMS = 0;
    if (!m_clockWatch.Feed(dfFrame.dTimes - dMonoMS, dMonoMS, &dStepMS))
        return;
    // Ours when the GPS side stepped it since the last record, by as much.
    const Platform::OwnStep own = Platform::LastOwnStep();
    const bool bOurs = own.dMonoMS >= dLastMonoMS && std::fabs(own.dByMS - dStepMS) < 100.0;
    qDebug().noquote() << QString("The clock was stepped by %1 by %2 s before this record: noted "
                                  "in the run's sidecar")
                              .arg(bOurs ? "the GPS check" : "another process")
                              .arg(dStepMS / 1000.0, 0, 'f', 3);
    if (m_pRunFacts)
        m_pRunFacts->ClockStepped(dStepMS,
                                  bOurs ? Run::StepBy::Daemon : Run::StepBy::AnotherProcess);
}

void CMainGrabber::Delay_MSec(qint64 llMS)
{
    Platform::WaitWithEvents(llMS);
}

void CMainGrabber::SetDarkTable(const std::vector<DataFrame>& vecTable)
{
    m_vecDataFrame = vecTable;
    m_bWarnedIncompleteTable = false;
}

void CMainGrabber::SetDeviceAttr(const TESK::FS::DeviceAttribute& attr)
{
    m_struDeviceAttr = attr;
}
