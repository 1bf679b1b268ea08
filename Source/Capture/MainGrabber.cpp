#include "MainGrabber.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <memory>

#include "../FS/DataFileProcessor.h"
#include "../FS/UsbLibrary.h"
#include "../GPS/BD357Ctrl.h"
#include "../Platform/EventWait.h"
#include "../Platform/LogCategories.h"
#include "../Platform/QuietLog.h"
#include "../Platform/StopSignal.h"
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

// Queued, so the exit runs in the application's own thread and event loop: a worker can call this,
// and a call made before that loop starts is not lost.
void ExitApplication(int iStatus)
{
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [iStatus] { QCoreApplication::exit(iStatus); },
        Qt::QueuedConnection);
}

qint64 MonotonicMS()
{
    return static_cast<qint64>(Platform::MonotonicMS());
}

// References can be formed from null pointers by careless callers; check the address.
bool IsNull(const void* p)
{
    return p == nullptr;
}

} // namespace

// The parent is ignored, because Qt does not move an object that has a parent to another thread.
// The creator therefore has to delete it.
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
    m_pRecords = std::make_unique<Capture::RecordPath>(dfpDataSaver);
    m_pRecords->SetFacts(m_pRunFacts);
    return 0;
}

void CMainGrabber::SetRunFacts(Run::Facts* pFacts)
{
    m_pRunFacts = pFacts;
    if (m_pRecords)
        m_pRecords->SetFacts(pFacts);
}

// The signal reaches Initialize_Self in the thread this object lives in. From another thread this
// returns at once, and 0 says nothing about the outcome; Signal_InitFinished tells of success.
int CMainGrabber::Initialize()
{
    emit Signal_InitSelf();
    return 0;
}

int CMainGrabber::Initialize_Self()
{
    if (InitializeWorkers() != 0)
        return 0; // stopped, or a configuration that can never work (already reported)
    // Connected only now that a device is open, so a GPS start cannot enter StartGrab before there
    // is one. LoadDCT likewise needs the pixel count and serial number that InitializeWorkers has
    // just adopted.
    SetupMsgPipelines();
    LoadDCT();
    ReportDarkTable();
    if (m_pRunFacts)
        m_pRunFacts->PhaseChanged(Run::Phase::WaitingForGps);
    emit Signal_InitFinished();
    return 0;
}

// Retries can go on for hours, so only one attempt per iRetryLogEveryMS is logged in full. A last
// time of -1 makes the next attempt a loud one.
int CMainGrabber::AttemptInitialize()
{
    const qint64 now = MonotonicMS();
    const bool bLoud =
        m_llLastLoudAttemptMS < 0 || now - m_llLastLoudAttemptMS >= m_timing.iRetryLogEveryMS;
    if (bLoud)
        m_llLastLoudAttemptMS = now;
    // Must live until the return, so that it covers the whole of Initialize.
    Platform::ScopedQuietLog quiet(!bLoud);
    return m_pctrlFS->Initialize();
}

// Blocks until the driver is open (0), the model turns out to have none (kNoDriverForModel) or a
// stop is asked for (-1).
int CMainGrabber::OpenDevice()
{
    QString qstrRefused; // the device refused while waiting, said once
    auto attempt = [&] {
        const int iResult = AttemptInitialize();
        Capture::DeviceIdentity other;
        if (iResult != 0 && OtherAnswering(&other))
            SayRefused(other, &qstrRefused);
        return iResult;
    };
    int iResult = attempt();
    QElapsedTimer sinceAttempt;
    sinceAttempt.start();
    // Polls in short steps so that a stop is noticed soon, while attempts stay iReopenRetryMS
    // apart, counted from the end of the last one.
    while (m_pctrlFS->m_iFlagInit == 0)
    {
        // Waiting cannot help a model without a driver, so this ends the loop instead of trying
        // again.
        if (iResult == CAbsFSController::kNoDriverForModel)
            return iResult;
        if (m_iFlagStop != 0)
            return -1;
        Delay_MSec(m_timing.iInitPollMS);
        if (m_pctrlFS->m_iFlagInit == 0 && sinceAttempt.elapsed() >= m_timing.iReopenRetryMS)
        {
            iResult = attempt();
            sinceAttempt.restart();
        }
    }
    // An empty text withdraws the refusal reported while waiting.
    if (!qstrRefused.isEmpty() && m_pRunFacts)
        m_pRunFacts->DeviceRefused(QString());
    return 0;
}

int CMainGrabber::InitializeWorkers()
{
    // A controller that is already set is kept.
    if (!m_pctrlFS)
        m_pctrlFS = new CAbsFSController(nullptr);
    m_pctrlFS->SetContext(m_struFSRunParams);
    const int iOpen = OpenDevice();
    // The default handler only queues the exit and returns, so the code goes on to return 1 and
    // Initialize_Self ends before the GPS signal is connected.
    if (iOpen == CAbsFSController::kNoDriverForModel)
        m_fnFatal(kConfigurationExitStatus);
    if (iOpen != 0)
        return 1;
    // A null string marks the start, as opposed to an empty one, which ChangeRun passes when the
    // old device had no dark rows.
    AdoptDevice(QString());
    return 0;
}

void CMainGrabber::AdoptDevice(const QString& qstrAppliedBefore)
{
    m_pctrlFS->GetDeviceAttr(m_struDeviceAttr);
    // The serial number decides whether the dark table is this device's.
    m_pctrlFS->GetDeviceInfo(m_struDeviceInfo);
    m_runDevice = Capture::MakeIdentity(m_struDeviceInfo, m_struDeviceAttr);
    m_bExposurePrepared = false; // tuned for the device before, if at all
    m_dfpDataSaver->WriteWavelengthInfo(m_struDeviceAttr.fWaveLengthInNM, m_struDeviceAttr.iPixels);
    m_dfpDataSaver->SetRunDevicePixels(m_struDeviceAttr.iPixels);
    ReportDevice();
    if (qstrAppliedBefore.isNull())
        return; // at start: the table is loaded once initialisation is done
    LoadDCT(qstrAppliedBefore);
    ReportDarkTable();
}

void CMainGrabber::ReportDevice()
{
    if (m_pRunFacts)
        m_pRunFacts->DeviceOpened(Run::MakeDeviceFacts(m_struDeviceAttr, m_struDeviceInfo));
}

int CMainGrabber::SetupMsgPipelines()
{
    connect(m_pctrlGPS, &BD357Controller::Signal_StartCapture, this, &CMainGrabber::StartGrab);
    connect(m_pctrlGPS, &BD357Controller::Signal_ClockTrusted, this,
            &CMainGrabber::PrepareExposure);
    return 0;
}

int CMainGrabber::PrepareExposure()
{
    // While the GPS side confirms the clock: nothing is recorded yet, the
    // run begins (and its file is named) only once the clock is set.
    if (m_bRunBegun || m_bExposurePrepared || m_iFlagStop != 0)
        return 0;
    m_pctrlFS->PerformAutoExposure();
    m_bExposurePrepared = true;
    return 0;
}

int CMainGrabber::LoadDCT(const QString& qstrAppliedBefore)
{
    // The row index and the warning flag belong to the old table and are reset with it.
    m_vecDataFrame.clear();
    m_iBackgroundRow = -1;
    m_bWarnedIncompleteTable = false;
    m_DCTable.SetRunParams(m_struFSRunParams);
    m_DCTable.Initialize_Part();
    m_DCTable.LoadTable(m_struDeviceAttr.iPixels, QString::fromStdString(m_struDeviceInfo.strSN),
                        qstrAppliedBefore);
    m_DCTable.GetDCTable(m_vecDataFrame);
    return 0;
}

void CMainGrabber::ReportDarkTable()
{
    if (m_pRunFacts)
        m_pRunFacts->DarkTableLoaded(m_DCTable.TablePath(), static_cast<int>(m_vecDataFrame.size()),
                                     m_DCTable.Problem());
}

QString CMainGrabber::PortName() const
{
    if (UsbLibrary::IsUsbModel(m_struFSRunParams.ucDeviceModel))
        return QStringLiteral("USB");
    return QString::fromStdString(m_struFSRunParams.strInterface);
}

// On false the caller's identity is left unchanged.
bool CMainGrabber::OpenIdentity(Capture::DeviceIdentity* pIdentity) const
{
    TESK::FS::DeviceInfo info;
    if (!m_pctrlFS->GetDeviceInfo(info))
        return false;
    // 16 KB of wavelengths: kept off the worker's stack.
    auto attr = std::make_unique<TESK::FS::DeviceAttribute>();
    m_pctrlFS->GetDeviceAttr(*attr);
    *pIdentity = Capture::MakeIdentity(info, *attr);
    return true;
}

// Tries until a device is accepted or capture ends. It returns nothing, so callers must test the
// flags again afterwards.
void CMainGrabber::ReopenDevice()
{
    int iTime = 0;
    // Read before the first new attempt, so that GoOnWith can restore the time if the same device
    // comes back.
    m_pctrlFS->GetExposureTime(iTime);
    qDebug() << "Spectrometer not answering: re-opening it";
    // Lets the first attempt of this episode log in full, however recent the last loud one was.
    m_llLastLoudAttemptMS = -1;
    if (m_pRunFacts)
        m_pRunFacts->DeviceReopening(true);
    QString qstrRefused;   // the device refused in this episode, said once
    bool bUnknown = false; // a device whose serial number cannot be read, said once
    while (m_iFlagIsCapture != 0 && m_iFlagStop == 0)
    {
        Capture::DeviceIdentity now;
        const bool bOpen = AttemptInitialize() == 0;
        const bool bKnown = bOpen && OpenIdentity(&now);
        // Only a device with a known identity is judged. A refused one falls through to the pause
        // and the next attempt.
        if (bKnown && !Refuse(now, &qstrRefused))
        {
            GoOnWith(now, iTime);
            return;
        }
        Capture::DeviceIdentity other;
        // An open device has already been judged by Refuse; this asks about one the driver turned
        // away itself.
        if (!bOpen && OtherAnswering(&other))
            SayRefused(other, &qstrRefused);
        if (bOpen && !bKnown && !bUnknown)
        {
            // Open, but which device it is cannot be said: not one to record from.
            bUnknown = true;
            qDebug() << "Spectrometer answers, but its serial number could not be read: "
                        "re-opening it again";
        }
        Delay_MSec(m_timing.iReopenRetryMS);
    }
}

// False means accepted. The run's own device passes without a look at the settings; another must
// match FS/UID, so with ATP00002 set, ATP00001 is refused.
bool CMainGrabber::Refuse(const Capture::DeviceIdentity& now, QString* pqstrSaid)
{
    if (Capture::Compare(m_runDevice, now) == Capture::DeviceChange::Same ||
        Capture::Wanted(now, m_struFSRunParams.strSN))
        return false;
    // Not the spectrometer the settings name: its spectra are no one's to
    // record. The right one is awaited.
    SayRefused(now, pqstrSaid);
    return true;
}

bool CMainGrabber::OtherAnswering(Capture::DeviceIdentity* pOther) const
{
    // A driver that opens only the serial number asked for (USB) closes
    // another device again: it tells which one answered instead.
    CTeskFSBase* pDriver = m_pctrlFS->Driver();
    if (!pDriver)
        return false;
    *pOther = Capture::DeviceIdentity();
    // The serial number was cleared just before, so it is still empty if the driver names no
    // device, and the result is false.
    pDriver->OtherDeviceAnswering(pOther->strSerial, pOther->iPixels);
    return !pOther->strSerial.empty();
}

// The text names the device, so repeated refusals of the same one are logged once and a different
// one is logged again. The run facts get the text every time.
void CMainGrabber::SayRefused(const Capture::DeviceIdentity& now, QString* pqstrSaid)
{
    const QString qstrWhy =
        QStringLiteral("spectrometer on %1 is %2, not FS/UID %3: waiting for %3")
            .arg(PortName(), Capture::Label(now), QString::fromStdString(m_struFSRunParams.strSN));
    if (qstrWhy != *pqstrSaid)
        qDebug().noquote() << qstrWhy.left(1).toUpper() + qstrWhy.mid(1);
    *pqstrSaid = qstrWhy;
    if (m_pRunFacts)
        m_pRunFacts->DeviceRefused(qstrWhy);
}

void CMainGrabber::GoOnWith(const Capture::DeviceIdentity& now, int iTime)
{
    if (m_pRunFacts)
    {
        m_pRunFacts->DeviceRefused(QString());
        m_pRunFacts->DeviceReopening(false);
    }
    const Capture::DeviceChange change = Capture::Compare(m_runDevice, now);
    // The re-open read the device: the records held since the last reading
    // are its if it is the run's.
    if (change == Capture::DeviceChange::Same)
        m_pRecords->Confirm();
    else
        m_pRecords->Disown("the spectrometer re-opened is " + Capture::Label(now));
    if (change != Capture::DeviceChange::Same)
    {
        ChangeRun(now, change);
        return;
    }
    qDebug() << "Spectrometer re-opened";
    // Go on with the integration time in use before the device was lost.
    if (iTime > m_struDeviceAttr.iMinIntegrationTimeInMS &&
        iTime < m_struDeviceAttr.iMaxIntegrationTimeInMS)
        m_pctrlFS->SetExposureTime(iTime);
}

void CMainGrabber::ConfirmDeviceAtStart()
{
    // The clock may have been awaited for hours: the device asked then may
    // not be the one that answers now.
    std::string strSerial;
    // A serial number that cannot be read counts like a wrong one, and the device is opened again.
    if (SerialAnswering(&strSerial) && strSerial == m_runDevice.strSerial)
        return;
    ReopenDevice();
}

void CMainGrabber::ChangeRun(const Capture::DeviceIdentity& now, Capture::DeviceChange change)
{
    if (change == Capture::DeviceChange::Recalibrated)
        qDebug().noquote() << QStringLiteral("spectrometer on %1: %2 now reports other "
                                             "wavelengths: new run")
                                  .arg(PortName(), Capture::Label(m_runDevice));
    else
        qDebug().noquote() << QStringLiteral("spectrometer changed on %1: %2 \u2192 %3: new run")
                                  .arg(PortName(), Capture::Label(m_runDevice),
                                       Capture::Label(now));
    // The table was applied to the old device only if it had rows for it.
    const QString qstrAppliedBefore =
        m_vecDataFrame.empty() ? QStringLiteral("") : QString::fromStdString(m_runDevice.strSerial);
    if (m_bRunBegun)
    {
        // The old run's file and counts are whole before the next begins.
        if (!m_pRecords->Drain())
            return; // stopping: the stop finishes the file
        m_dfpDataSaver->Flush();
        if (m_pRunFacts)
            m_pRunFacts->RunEnded();
    }
    AdoptDevice(qstrAppliedBefore);
    if (!m_bRunBegun)
        return; // the first run begins with this device
    // A new run never appends to the old one's file: a name of its own.
    while (m_iFlagStop == 0 && m_dfpDataSaver->FileNameFor(QDateTime::currentDateTime()) ==
                                   m_dfpDataSaver->FullFileName())
        Delay_MSec(100);
    BeginRun();
}

void CMainGrabber::BeginRun()
{
    // Named now, not at initialisation: only now has the clock been set from GPS.
    m_dfpDataSaver->GenerateFilePath();
    m_dfpDataSaver->SetRunDevicePixels(m_struDeviceAttr.iPixels);
    m_bRunBegun = true;
    if (m_pRunFacts)
        m_pRunFacts->CaptureStarted(m_dfpDataSaver->FullFileName());
    if (!m_bExposurePrepared)
        m_pctrlFS->PerformAutoExposure();
    m_bExposurePrepared = false; // a later run's device is tuned afresh
}

int CMainGrabber::StartGrab()
{
    m_iFlagIsCapture = m_iFlagStop == 0 ? 1 : 0;
    ConfirmDeviceAtStart();
    if (m_iFlagIsCapture == 0 || m_iFlagStop != 0)
        return 0;
    DataFrame dfFrame;
    int iFailedInRow = 0;
    PassSchedule schedule(m_struFSRunParams.dMinSamplingInterval, m_timing.iFailedShotPauseMS);
    Capture::IdentityWatch watch(m_timing.iConfirmDeviceEveryMS);
    watch.Confirmed(MonotonicMS());
    QElapsedTimer clock;
    clock.start();
    qint64 llPass = 0; // the run's passes, for the lines that name a shot
    while (m_iFlagIsCapture != 0 && m_iFlagStop == 0)
    {
        if (m_pSunGate && m_pSunGate->Enabled())
        {
            const Run::SunFacts sun = m_pSunGate->Judge(Platform::NowEpochMS());
            if (sun.bNight)
            {
                if (!SleepThroughNight(sun))
                    break;
                iFailedInRow = 0;
                watch.Confirmed(MonotonicMS());
                schedule = PassSchedule(m_struFSRunParams.dMinSamplingInterval,
                                        m_timing.iFailedShotPauseMS);
                clock.restart();
            }
            else if (sun.llChangeMS != m_llSunSaidChangeMS)
            {
                // The day's verdict, said once (the status shows when it ends).
                m_llSunSaidChangeMS = sun.llChangeMS;
                if (m_pRunFacts)
                    m_pRunFacts->SunJudged(sun);
            }
        }
        // The first run begins here, and after a night the day's: named now.
        if (!m_bRunBegun)
            BeginRun();
        schedule.PassStarts(clock.nsecsElapsed());
        bool bRead = false; // the device was read after this shot
        ShotOwner owner = ShotOwner::Unknown;
        ++llPass;
        {
            // A stop lets the shot in hand and its reading finish (within
            // their own deadlines; the stop gives up on a thread still in
            // them after a second): a reply cut short would be left on the
            // line, and the last reading could not vouch for what is held.
            const Platform::StopGrace grace;
            m_pRecords->ShotStarts();
            const int iShot = m_pctrlFS->SingleShot(dfFrame);
            m_pRecords->ShotEnds();
            if (iShot == 0)
                owner = OwnerOfShot(&watch, &bRead);
        }
        const bool bShot = owner == ShotOwner::Run;
        if (owner == ShotOwner::Other)
        {
            // Nothing of it is stored, nor of the shots since the last
            // reading: the device may have been swapped right after it.
            // Re-opening decides whether it is a new run's device or one to
            // refuse.
            m_pRecords->Disown("another spectrometer answers the reading after them");
            ReopenDevice();
            iFailedInRow = 0;
            watch.Confirmed(MonotonicMS());
        }
        else if (bShot)
        {
            // A failed shot leaves the previous, already subtracted frame
            // behind: it must not be subtracted again or written twice.
            iFailedInRow = 0;
            const Capture::StepAtRecord step = WatchClock(dfFrame);
            RemoveBackground(dfFrame);
            CheckExposureTime(dfFrame);
            // Held until a reading of the device after it; a reading made
            // just now (after the shot) vouches for it and all held before.
            m_pRecords->Hold(dfFrame, m_dLastLevel, step, DriverShotsAnswered());
            DisownShotsInDoubt(llPass);
            if (bRead)
                m_pRecords->Confirm();
        }
        else
        {
            // A second spectrum seen at this shot's command concerns the
            // one before, still held.
            DisownShotsInDoubt(llPass);
            // Every shot not stored is counted, with the cause said by the driver.
            if (m_pRunFacts)
                m_pRunFacts->RecordsLost(1);
            watch.ShotFailed();
            if (++iFailedInRow >= m_timing.iFailuresBeforeReopen)
            {
                ReopenDevice();
                iFailedInRow = 0;
                watch.Confirmed(MonotonicMS());
            }
        }
        // A failed pass lasts a while in all: never a busy loop.
        const qint64 iSleep = schedule.PauseAfter(clock.nsecsElapsed(), !bShot);
        if (iSleep > 0)
            Delay_MSec(iSleep);
        qCDebug(lcPass) << "Delay_MSec" << iSleep;
    }
    VouchForHeld();
    return 0;
}

bool CMainGrabber::SleepThroughNight(Run::SunFacts sun)
{
    const auto when = [](qint64 llMS) {
        return llMS > 0
                   ? QDateTime::fromMSecsSinceEpoch(llMS, Qt::UTC).toString("yyyy-MM-ddTHH:mmZ")
                   : QStringLiteral("a date more than a year away");
    };
    qDebug().noquote() << QStringLiteral(
                              "The sun is below %1\u00b0 (%2\u00b0): capture paused until %3%4")
                              .arg(sun.dMinElevationDeg, 0, 'f', 1)
                              .arg(sun.dElevationDeg, 0, 'f', 2)
                              .arg(when(sun.llChangeMS),
                                   m_bRunBegun
                                       ? "; the run " + m_dfpDataSaver->FullFileName() + " ends"
                                       : QString());
    if (m_pRunFacts)
        m_pRunFacts->SunJudged(sun);
    if (m_bRunBegun)
    {
        // The run ends as at a device change: every record it took reaches
        // its file, and its sidecar says why it ended.
        VouchForHeld();
        if (!m_pRecords->Drain())
            return false;
        m_dfpDataSaver->Flush();
        if (m_pRunFacts)
            m_pRunFacts->RunEnded();
        m_bRunBegun = false;
    }
    m_llSunSaidChangeMS = 0;
    // A timed wait until the sun is computed to rise, on the monotonic clock,
    // in pieces of at most five minutes: a wall clock stepped in the night
    // (a GPS check, another service) moves dawn, and a forward step must not
    // cost hours of daylight. The device is not spoken to; twelve wake-ups
    // an hour are the night's price.
    const qint64 kLongestWaitMS = 5LL * 60 * 1000;
    while (m_iFlagStop == 0)
    {
        const qint64 llNowMS = static_cast<qint64>(Platform::NowEpochMS());
        const qint64 llWaitMS = sun.llChangeMS > llNowMS
                                    ? std::min(sun.llChangeMS - llNowMS, kLongestWaitMS)
                                : sun.llChangeMS > 0 ? 1000
                                                     : kLongestWaitMS;
        Delay_MSec(llWaitMS);
        if (m_iFlagStop != 0)
            return false;
        sun = m_pSunGate->Judge(Platform::NowEpochMS());
        if (!sun.bNight)
            break;
        if (m_pRunFacts)
            m_pRunFacts->SunJudged(sun);
    }
    if (m_iFlagStop != 0)
        return false;
    // Dawn: the device is asked who it is before the first shot (it may
    // have been exchanged in the night), then a run of its own begins.
    qDebug().noquote() << QStringLiteral("The sun is at %1\u00b0, above %2\u00b0: capture resumes")
                              .arg(sun.dElevationDeg, 0, 'f', 1)
                              .arg(sun.dMinElevationDeg, 0, 'f', 1);
    if (m_pRunFacts)
        m_pRunFacts->SunJudged(sun);
    m_llSunSaidChangeMS = sun.llChangeMS;
    ConfirmDeviceAtStart();
    return m_iFlagStop == 0;
}

void CMainGrabber::VouchForHeld()
{
    if (m_pRecords->Held() == 0)
        return;
    // A stop interrupts the device's waits; this one exchange it lets finish.
    // The shot the stop cut short may still be arriving on a serial line (a
    // spectrum takes most of a second at 115200 baud): the reading is tried
    // again after its stale bytes were dropped, within the stop's time.
    const Platform::StopGrace grace;
    std::string strSerial;
    bool bRead = false;
    QElapsedTimer tried;
    tried.start();
    for (int i = 0; i < 4 && !bRead && tried.elapsed() < 800; ++i)
        bRead = SerialAnswering(&strSerial);
    DisownShotsInDoubt(-1);
    if (m_pRecords->Held() == 0)
        return;
    if (!bRead)
        m_pRecords->Disown("the spectrometer's serial number could not be read at the end");
    else if (strSerial != m_runDevice.strSerial)
        m_pRecords->Disown("the spectrometer answers as " + QString::fromStdString(strSerial) +
                           " at the end");
    else
        m_pRecords->Confirm();
}

namespace
{
// A record's shot: the driver's number of it, apart for each driver object.
qint64 ShotTag(qint64 llGeneration, qint64 llShot)
{
    return (llGeneration << 40) + llShot;
}
} // namespace

qint64 CMainGrabber::DriverShotsAnswered() const
{
    CTeskFSBase* pDriver = m_pctrlFS->Driver();
    return pDriver ? ShotTag(m_pctrlFS->DriverGeneration(), pDriver->ShotsAnswered()) : -1;
}

void CMainGrabber::DisownShotsInDoubt(qint64 llPass)
{
    CTeskFSBase* pDriver = m_pctrlFS->Driver();
    if (!pDriver)
        return;
    // The driver saw a second spectrum for a shot it answered: the record
    // taken from it may be another shot's (a copy of the one before, a frame
    // unasked just before the shot's own answer). Its doubt can arise only
    // until a reply to a later command came with no spectrum before it, so
    // the shot is this pass's or the one before, held still: a reading's
    // reply vouches for the identity and closes the doubt alike.
    const qint64 llLatest = pDriver->ShotsAnswered();
    for (const qint64 llShot : pDriver->TakeShotsInDoubt())
    {
        const qint64 llBack = llLatest - llShot;
        const QString qstrShot = llPass > 0 && llBack >= 0 && llBack < llPass
                                     ? QStringLiteral("shot %1").arg(llPass - llBack)
                                     : QStringLiteral("the last shot");
        m_pRecords->DisownShot(ShotTag(m_pctrlFS->DriverGeneration(), llShot),
                               QStringLiteral("a second spectrum came for %1: which was "
                                              "its own cannot be told")
                                   .arg(qstrShot));
    }
}

CMainGrabber::ShotOwner CMainGrabber::OwnerOfShot(Capture::IdentityWatch* pWatch, bool* pbRead)
{
    const qint64 llNowMS = MonotonicMS();
    if (!pWatch->Due(llNowMS))
        return ShotOwner::Run;
    std::string strSerial;
    if (!SerialAnswering(&strSerial))
        return ShotOwner::Unknown;
    *pbRead = true;
    if (strSerial != m_runDevice.strSerial)
    {
        qDebug().noquote() << QStringLiteral("Spectrometer on %1 answers as %2, not as the run's "
                                             "%3: its shot is not stored")
                                  .arg(PortName(), QString::fromStdString(strSerial),
                                       Capture::Label(m_runDevice));
        return ShotOwner::Other;
    }
    pWatch->Confirmed(llNowMS);
    return ShotOwner::Run;
}

bool CMainGrabber::SerialAnswering(std::string* pstrSerial) const
{
    CTeskFSBase* pDriver = m_pctrlFS->Driver();
    return pDriver && pDriver->GetSerialNumber(*pstrSerial) == 0;
}

Capture::StepAtRecord CMainGrabber::WatchClock(const DataFrame& dfFrame)
{
    const double dMonoMS = m_pctrlFS->StampMonotonicMS();
    const double dLastMonoMS = m_clockWatch.LastMonoMS();
    double dStepMS = 0;
    if (!m_clockWatch.Feed(dfFrame.dTimes - dMonoMS, dMonoMS, &dStepMS))
        return {};
    // Ours when the GPS side stepped it since the last record, by as much.
    const Platform::OwnStep own = Platform::LastOwnStep();
    const bool bOurs = own.dMonoMS >= dLastMonoMS && std::fabs(own.dByMS - dStepMS) < 100.0;
    qDebug().noquote() << QString("The clock was stepped by %1 by %2 s before this record: noted "
                                  "in the run's sidecar")
                              .arg(bOurs ? "the GPS check" : "another process")
                              .arg(dStepMS / 1000.0, 0, 'f', 3);
    Capture::StepAtRecord step;
    step.bStepped = true;
    step.dStepMS = dStepMS;
    step.by = bOurs ? Run::StepBy::Daemon : Run::StepBy::AnotherProcess;
    return step;
}

void CMainGrabber::Delay_MSec(qint64 llMS)
{
    Platform::WaitWithEvents(llMS);
}

// Copies the table. The old row index may remain, since RemoveBackground chooses anew before it
// subtracts.
void CMainGrabber::SetDarkTable(const std::vector<DataFrame>& vecTable)
{
    m_vecDataFrame = vecTable;
    m_bWarnedIncompleteTable = false;
}

// Replaces the attributes alone; the run's identity in m_runDevice stays as it was.
void CMainGrabber::SetDeviceAttr(const TESK::FS::DeviceAttribute& attr)
{
    m_struDeviceAttr = attr;
}
