// fsdaq: sets the clock from GPS once, then records spectra until stopped.
#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QThread>

#include <algorithm>
#include <cstdio>

#include "Capture/MainGrabber.h"
#include "FS/DataFileProcessor.h"
#include "FS/KELO_Types.h"
#include "GPS/BD357Ctrl.h"
#include "CommandLine.h"
#include "FS/UsbLibrary.h"
#include "Platform/AtomicFile.h"
#include "Platform/DataRoot.h"
#include "Platform/InstanceLock.h"
#include "Platform/GpioPin.h"
#include "Platform/StopSignal.h"
#include "Platform/ThreadEnd.h"
#include "Run/RunBook.h"
#include "Run/StatusReport.h"
#include "Run/StatusTicker.h"
#include "Settings/SysConfigger.h"

using namespace KELO_MISCDEF;

namespace
{
// A stop ends the daemon within 2 s, whatever the device or the card is
// doing: the capture thread is given 1 s to finish its step (a vendor call
// that integrates for a minute cannot be interrupted), the writer what is
// left of 1.6 s for the records that wait; the rest is the run record's.
const qint64 kCaptureStopMS = 1000;
const qint64 kWritesStopMS = 1600;

// The daemon leaves a status that says why it refused to run.
int RefuseSettings(const char* pszLine, const QString& qstrWhy)
{
    qDebug() << pszLine;
    Platform::ReplaceFileAtomically(
        Platform::DataPath("/Data/status.json"),
        Run::RefusedStatusText("settings refused: " + qstrWhy, QDateTime::currentMSecsSinceEpoch()),
        Platform::Durability::Unsynced, nullptr);
    return 1;
}
} // namespace

int main(int argc, char* argv[])
{
    // stdout goes to a pipe or the journal: each line must get there at once.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    switch (CommandLine::Parse(argc, argv))
    {
    case CommandLine::Action::ExitOk:
        return 0;
    case CommandLine::Action::ExitUsage:
        return 2;
    case CommandLine::Action::Run:
        break;
    }

    // One daemon per data root; a second one touches nothing (not even the pin).
    const Platform::InstanceLock lock = Platform::TakeInstanceLock(Platform::DataRoot());
    if (!lock.bHeld)
    {
        if (lock.bHeldByAnother)
            std::fprintf(stderr, "another fsdaq (pid %ld) is already running on %s\n",
                         lock.lHolderPid, qPrintable(Platform::DataRoot()));
        else
            std::fprintf(stderr, "fsdaq: cannot lock the data root %s: %s\n",
                         qPrintable(Platform::DataRoot()), qPrintable(lock.qstrWhy));
        return 3;
    }

    const QString qstrGpioMode = Platform::MakeGpioPinOutput();

    QCoreApplication a(argc, argv);
    bool bRes = false;

    KELO_RUNPARAMS::OneFSContext m_struFSParam;
    MISC_DETECTOR::GPSInfo m_struGPSInfo;
    KELO_SysConfigger m_syscfSettings(nullptr);
    BD357Controller m_ctrlGPS(nullptr);
    CMainGrabber m_mgMainGrabber(nullptr);
    DataFileProcessor m_dfpDataSaver(nullptr);

    m_syscfSettings.Initialize();
    bRes = m_syscfSettings.LoadSettings_FS(m_struFSParam);
    if (!bRes)
        return RefuseSettings("LoadSettings_FS Err.\n", m_syscfSettings.LastRefusal());
    bRes = m_syscfSettings.LoadSettings_GPS(m_struGPSInfo);
    if (!bRes)
        return RefuseSettings("LoadSettings_GPS Err.\n", m_syscfSettings.LastRefusal());
    if (UsbLibrary::IsUsbModel(m_struFSParam.ucDeviceModel) &&
        !UsbLibrary::SimulationWarning().isEmpty())
        qDebug().noquote() << UsbLibrary::SimulationWarning();

    // The run's record beside its data, and the live status for people and monitoring.
    Run::RunBook runBook(Platform::DataPath("/Data/status.json"));
    runBook.SetSettings(m_syscfSettings.SettingsFilePath(), m_struFSParam.dMinSamplingInterval,
                        m_struFSParam.lDepth);
    runBook.SetClockCheckInterval(static_cast<qint64>(m_struGPSInfo.iCheckMinutes) * 60000);
    if (!qstrGpioMode.isEmpty())
        runBook.GpioFailed("gpio mode 4 out: " + qstrGpioMode);
    // The lock names the file being appended, for fsdaq-ship's prune.
    runBook.SetCaptureStartedHook(
        [&lock](const QString& qstrDataFile) { Platform::NameRunningFile(lock, qstrDataFile); });
    runBook.WriteStatus();
    Run::StatusTicker statusTicker(runBook);
    statusTicker.start();
    m_ctrlGPS.SetRunFacts(&runBook);
    m_mgMainGrabber.SetRunFacts(&runBook);

    m_ctrlGPS.SetContext(m_mgMainGrabber);
    m_ctrlGPS.SetupMessagePipeline();
    m_ctrlGPS.Initialize(m_struGPSInfo);

    QThread* m_pqDataGrabberThreadHolder = new QThread();
    m_mgMainGrabber.moveToThread(m_pqDataGrabberThreadHolder);
    m_mgMainGrabber.SetRunParams(m_struFSParam);
    m_mgMainGrabber.SetContext(m_ctrlGPS, m_dfpDataSaver);
    Capture::RecordPath& records = *m_mgMainGrabber.Records();
    runBook.SetWaitingSource([&records] { return records.Waiting(); });
    m_pqDataGrabberThreadHolder->start();
    m_mgMainGrabber.Initialize();

    // SIGTERM/SIGINT: finish the record in hand, flush, join, exit 0.
    QSocketNotifier stopNotifier(Platform::InstallStopSignals(), QSocketNotifier::Read);
    QObject::connect(&stopNotifier, &QSocketNotifier::activated, &a, [&] {
        stopNotifier.setEnabled(false);
        qDebug() << "Stopping on signal" << Platform::StopSignalNumber();
        runBook.PhaseChanged(Run::Phase::Stopping);
        m_mgMainGrabber.StopCapture();
        m_ctrlGPS.StopContinuousUpdating();
        m_pqDataGrabberThreadHolder->quit(); // also ends the engine's nested waits
        a.quit();
    });

    std::printf("Hello CMake.\n");

    const int iStatus = a.exec();

    QElapsedTimer stopping;
    stopping.start();
    m_mgMainGrabber.StopCapture();
    m_pqDataGrabberThreadHolder->quit();
    // A capture thread still in a device call is left to it: it stores
    // nothing more (its shot counted as not stored), and the end is ours.
    const bool bJoined = Platform::ThreadEndsWithin(m_pqDataGrabberThreadHolder, kCaptureStopMS);
    if (!bJoined)
        records.Abandon();
    const bool bWritten = records.Finish(std::max<qint64>(kWritesStopMS - stopping.elapsed(), 100));
    statusTicker.Stop();
    runBook.Finish();
    const Run::RunState end = runBook.Snapshot();
    qDebug() << "Stopped:" << end.llWritten << "records written this run," << end.llLost << "lost";
    if (!bJoined || !bWritten)
    {
        // A thread still in a call would be torn from under it by the
        // destructors: the end is already written, the process just ends.
        std::fflush(nullptr);
        std::_Exit(iStatus);
    }
    return iStatus;
}
