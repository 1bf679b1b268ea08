// The capture engine: lives in the worker thread, opens the spectrometer,
// then on the GPS start signal runs auto exposure and the paced capture loop.
// A run is one device: a re-opened spectrometer that is another one (serial
// number, pixel count, wavelengths) ends the run in order and starts a new
// one, with its own data file, sidecar, wavelength file and dark table.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <QAtomicInt>
#include <QObject>

#include "../Calibration/MakeDarkCurrentTable.h"
#include "../FS/KELO_Types.h"
#include "../Run/ClockStepWatch.h"
#include "DeviceIdentity.h"
#include "IdentityWatch.h"
#include "RecordPath.h"
#include "SunGate.h"

class BD357Controller;
class CAbsFSController;
class DataFileProcessor;
namespace Run
{
class Facts;
}

// Waits of the engine; the defaults are the daemon's. Tests shorten them.
struct CaptureTiming
{
    int iInitPollMS = 1000;           // look at the device's init flag
    int iReopenRetryMS = 5000;        // between attempts to (re)open the device
    int iRetryLogEveryMS = 60000;     // an attempt's lines are shown at most this often
    int iFailedShotPauseMS = 1000;    // a failed pass waits at least this long
    int iFailuresBeforeReopen = 5;    // failed shots in a row before re-opening
    int iConfirmDeviceEveryMS = 1000; // the serial number read again at least this often
};

class CMainGrabber : public QObject
{
    Q_OBJECT
public:
    explicit CMainGrabber(QObject* parent = nullptr);
    ~CMainGrabber() override;

    void SetRunParams(KELO_MISCDEF::KELO_RUNPARAMS::OneFSContext struFSRunParams);
    int SetContext(BD357Controller& pctrlGPS, DataFileProcessor& dfpDataSaver);
    int Initialize();

    int RemoveBackground(KELO_MISCDEF::TESK::FS::DataFrame& dfTemp);
    int CheckExposureTime(const KELO_MISCDEF::TESK::FS::DataFrame& dfTemp);
    void Delay_MSec(qint64 llMS);

    // Seams for tests and tools.
    void SetTiming(const CaptureTiming& timing) { m_timing = timing; }
    // Called when the configuration can never work (a model without driver);
    // the default ends the daemon with exit status 2.
    void SetFatalHandler(std::function<void(int)> fn) { m_fnFatal = std::move(fn); }
    // Test access to the parts the capture path works on.
    void SetDarkTable(const std::vector<KELO_MISCDEF::TESK::FS::DataFrame>& vecTable);
    void SetDeviceAttr(const KELO_MISCDEF::TESK::FS::DeviceAttribute& attr);
    void SetController(CAbsFSController* pctrl) { m_pctrlFS = pctrl; }
    // Where the run's facts go (device, dark table, records); none by default.
    void SetRunFacts(Run::Facts* pFacts);
    // The schedule by the sun (FS/SunMinElevation); none: capture for ever.
    void SetSunGate(Capture::SunGate* pGate) { m_pSunGate = pGate; }
    // The records' road to the data file (after SetContext): the stop
    // finishes it, the status counts what waits on it.
    Capture::RecordPath* Records() { return m_pRecords.get(); }
    // The dark spectrum the last frame was corrected with.
    const KELO_MISCDEF::TESK::FS::DataFrame& Background() const;
    // Ends the capture loop (or a wait for the device) after the current step.
    void StopCapture()
    {
        m_iFlagStop = 1;
        m_iFlagIsCapture = 0;
    }

    QAtomicInt m_iFlagIsCapture;
    QAtomicInt m_iFlagStop;

signals:
    void Signal_InitSelf();
    void Signal_InitFinished();

public slots:
    int StartGrab();
    // Auto exposure ahead of the run, while the clock is being confirmed.
    int PrepareExposure();
    int Initialize_Self();

private:
    int InitializeWorkers();
    int SetupMsgPipelines();
    // Loads the dark table for the run's device (see MakeDCT::LoadTable).
    int LoadDCT(const QString& qstrAppliedBefore = QString());
    void ReportDarkTable();
    // Opens the device through the controller, retrying until it answers.
    // 0: open; kNoDriverForModel: can never open; -1: stopped while waiting.
    int OpenDevice();
    // One Initialize attempt, its lines shown at most once per log interval.
    int AttemptInitialize();
    // Re-opens the device until it answers: the same device goes on with the
    // run, another one wanted by the settings starts a new run, one they do
    // not want is refused until the right one returns.
    void ReopenDevice();
    // True (said once per device, `pqstrSaid` the line said last) when the
    // settings' FS/UID does not want a device that is not the run's.
    bool Refuse(const Capture::DeviceIdentity& now, QString* pqstrSaid);
    // The line and the status fact for a refused device (said once while
    // `*pqstrSaid` holds the same line).
    void SayRefused(const Capture::DeviceIdentity& now, QString* pqstrSaid);
    // A device the driver opened and closed again because it is not the
    // serial number asked for; false when none answered.
    bool OtherAnswering(Capture::DeviceIdentity* pOther) const;
    // Whose a shot just taken is: the run's device's, another's (a device
    // swapped on the port answered it), or unknown (its serial number could
    // not be read). Reads the serial number only when `pWatch` says so
    // (`*pbRead` then true: the reading came after the shot).
    enum class ShotOwner
    {
        Run,
        Other,
        Unknown,
    };
    ShotOwner OwnerOfShot(Capture::IdentityWatch* pWatch, bool* pbRead);
    // The driver's number of its latest shot answered (-1: no driver).
    qint64 DriverShotsAnswered() const;
    // The held records of the shots whose answer the driver cannot vouch
    // for are disowned (llPass: this pass, for the line naming the shot).
    void DisownShotsInDoubt(qint64 llPass);
    // The serial number of the device answering now, asked of the driver
    // (not the one read at open); false when it cannot be read.
    bool SerialAnswering(std::string* pstrSerial) const;
    // The re-opened device records: the run goes on with the same device
    // (at the integration time `iTime` it had), a new one begins with another.
    void GoOnWith(const Capture::DeviceIdentity& now, int iTime);
    // Before the first run: the device opened at start may have been
    // replaced while the clock was awaited.
    void ConfirmDeviceAtStart();
    // The device the controller has open, as it reported itself; false when
    // its serial number could not be read.
    bool OpenIdentity(Capture::DeviceIdentity* pIdentity) const;
    // The run's device is now the open one: its attributes, wavelength file
    // and dark table. `qstrAppliedBefore`: the serial number the dark table
    // was applied to until now (empty at start, or when it was not applied).
    void AdoptDevice(const QString& qstrAppliedBefore);
    // Ends the run of the old device (if one began) and begins the new one's.
    void ChangeRun(const Capture::DeviceIdentity& now, Capture::DeviceChange change);
    // Names the run's data file, tells the run record, tunes the exposure.
    void BeginRun();
    // The port the device answers on, as log lines name it.
    QString PortName() const;
    // Row `i` of the dark table as the background (used in place, not
    // copied: it is 16 KB a frame); false when missing.
    bool UseRow(int i);
    void WarnIncompleteTable(int iNeededRow);
    void ReportDevice();
    // A step of the wall clock since the last record, whoever made it: said
    // now, placed in the run record when this record is written.
    Capture::StepAtRecord WatchClock(const KELO_MISCDEF::TESK::FS::DataFrame& dfFrame);
    // At the end of the capture: one last reading vouches for the held
    // records (the stop lets it finish), or they are not stored.
    void VouchForHeld();
    // The sun is below the limit: the run ends in order and the capture
    // waits for the sun, the device idle; at dawn the device is asked who it
    // is and a new run begins. False when a stop came first.
    bool SleepThroughNight(Run::SunFacts sun);

    MakeDCT m_DCTable;
    KELO_MISCDEF::KELO_RUNPARAMS::OneFSContext m_struFSRunParams;
    DataFileProcessor* m_dfpDataSaver;
    CAbsFSController* m_pctrlFS;
    BD357Controller* m_pctrlGPS;
    std::vector<KELO_MISCDEF::TESK::FS::DataFrame> m_vecDataFrame;
    KELO_MISCDEF::TESK::FS::DataFrame m_dfBackground; // an interpolated background
    int m_iBackgroundRow = -1; // the table row in use, or -1 for m_dfBackground
    KELO_MISCDEF::TESK::FS::DeviceAttribute m_struDeviceAttr;
    KELO_MISCDEF::TESK::FS::DeviceInfo m_struDeviceInfo;
    Capture::DeviceIdentity m_runDevice; // the device whose spectra the run holds
    bool m_bRunBegun = false;
    bool m_bExposurePrepared = false; // tuned before the run began, for its device

    CaptureTiming m_timing;
    std::function<void(int)> m_fnFatal;
    qint64 m_llLastLoudAttemptMS = -1;
    bool m_bWarnedIncompleteTable = false;
    Run::Facts* m_pRunFacts = nullptr;
    Capture::SunGate* m_pSunGate = nullptr;
    qint64 m_llSunSaidChangeMS = -1; // the daytime verdict last told the run record
    double m_dLastLevel = 0;         // signal level of the latest spectrum, counts
    Run::ClockStepWatch m_clockWatch;
    std::unique_ptr<Capture::RecordPath> m_pRecords;
};
