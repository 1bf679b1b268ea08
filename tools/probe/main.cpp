// fsdaq-probe: "is my spectrometer (or GPS receiver) talking?"
//   fsdaq-probe [spectrometer] [--model NAME] [--port PATH] [--uid SERIAL] [--timeout S]
//   fsdaq-probe gps [--port PATH] [--baud N] [--timeout S]
#include <QCoreApplication>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "Capture/AbsFSController.h"
#include "FS/UsbLibrary.h"
#include "ProbeGps.h"
#include "ToolSettings.h"

using namespace KELO_MISCDEF;

namespace
{
void PrintSpectrumSummary(const TESK::FS::DataFrame& df, const TESK::FS::DeviceAttribute& attr)
{
    // Keeps the count within the lData array whatever the device reports: -5 becomes 0, and
    // anything above MAX_SPECTRUM_SIZE is cut to it.
    const int n = std::min(std::max(attr.iPixels, 0), ATP::MAX_SPECTRUM_SIZE);
    if (n == 0)
    {
        std::printf("spectrum: no pixels\n");
        return;
    }
    const KELO_S32* begin = df.lData;
    // Among equal values minmax_element gives the first minimum but the last maximum: for 10, 50,
    // 50 the brightest pixel is 2.
    const auto [lo, hi] = std::minmax_element(begin, begin + n);
    double sum = 0;
    for (int i = 0; i < n; ++i)
        sum += df.lData[i];
    const int brightest = static_cast<int>(hi - begin);
    std::printf("spectrum: %u ms, min %d, max %d, mean %.1f, brightest pixel %d at %.2f nm\n",
                df.usExposureTimeInMS, *lo, *hi, sum / n, brightest,
                static_cast<double>(attr.fWaveLengthInNM[brightest]));
}

// Opens the spectrometer and prints what it reports; returns the exit status.
int ProbeSpectrometer(const FieldTool::Settings& s)
{
    std::printf("model: %s\nport: %s\nwanted serial number: %s\n",
                qPrintable(FieldTool::ModelName(s.fs.ucDeviceModel)), s.fs.strInterface.c_str(),
                s.fs.strSN.c_str());
    if (UsbLibrary::IsUsbModel(s.fs.ucDeviceModel) && !UsbLibrary::SimulationWarning().isEmpty())
        std::printf("note: %s\n", qPrintable(UsbLibrary::SimulationWarning()));
    CAbsFSController ctrl;
    ctrl.SetContext(s.fs);
    const int iInit = ctrl.Initialize();
    // Status 2, as for bad settings, sets a model that cannot be probed apart from a device that
    // does not answer, which gives 1.
    if (iInit == CAbsFSController::kNoDriverForModel)
    {
        std::printf("fsdaq-probe: model %s has no driver\n",
                    qPrintable(FieldTool::ModelName(s.fs.ucDeviceModel)));
        return 2;
    }
    // Has to be tested before the general nonzero case below, which would otherwise hide this more
    // exact message.
    if (iInit == 4)
    {
        std::printf("fsdaq-probe: something answered on the line but reported no pixels or "
                    "limits (code 4): an echoing adapter or loop-back cable, or a device "
                    "sending empty data frames\n");
        return 1;
    }
    if (iInit != 0)
    {
        std::printf("fsdaq-probe: the spectrometer did not open (code %d): check cable, port, "
                    "serial number and power\n",
                    iInit);
        return 1;
    }
    TESK::FS::DeviceInfo info;
    // Reached only when Initialize returned 0; the driver is not touched before that.
    ctrl.Driver()->GetDeviceInfo(info);
    TESK::FS::DeviceAttribute attr;
    ctrl.GetDeviceAttr(attr);
    std::printf("part number: %s\nserial number: %s\npixels: %d\n", info.strPN.c_str(),
                info.strSN.c_str(), attr.iPixels);
    std::printf("integration time: %d .. %d ms\n", attr.iMinIntegrationTimeInMS,
                attr.iMaxIntegrationTimeInMS);
    // With no pixels the last index would be -1, so the range is left out.
    if (attr.iPixels > 0)
        std::printf("wavelengths: %.2f .. %.2f nm\n", static_cast<double>(attr.fWaveLengthInNM[0]),
                    static_cast<double>(attr.fWaveLengthInNM[attr.iPixels - 1]));
    float fTemperature = 0;
    // A missing temperature is reported but does not fail the probe.
    const int iTemp = ctrl.Driver()->GetDeviceTemperature(fTemperature);
    if (iTemp == 0)
        std::printf("temperature: %.2f\n", static_cast<double>(fTemperature));
    else
        std::printf("temperature: not available (code %d)\n", iTemp);
    TESK::FS::DataFrame df;
    if (ctrl.SingleShot(df) != 0)
    {
        std::printf("fsdaq-probe: the spectrometer opened but took no spectrum\n");
        return 1;
    }
    PrintSpectrumSummary(df, attr);
    // The daemon opens a device whose number does not match (with a line); a
    // probe is asked "is this my device?", and the answer is no.
    if (info.strSN.find(s.fs.strSN) == std::string::npos)
    {
        // The test above is a substring search: a wanted 123 accepts a reported SN00123. It comes
        // after the spectrum, so a mismatched device still shows its data before the status
        // becomes 1.
        std::printf("fsdaq-probe: serial number %s does not match the wanted %s (FS/UID)\n",
                    info.strSN.c_str(), s.fs.strSN.c_str());
        return 1;
    }
    return 0;
}

// Runs `work` in its own thread; gives up after `seconds` (a device that
// never answers must not hold the tool for minutes).
int WithTimeout(int seconds, int (*work)(const FieldTool::Settings&), const FieldTool::Settings& s,
                const char* what)
{
    // The worker uses these locals by reference, so this function must not return while it runs:
    // it either joins the worker or ends the process.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int status = 1;
    std::thread worker([&] {
        // The work runs before the lock is taken. Holding m during it would keep wait_for from
        // returning at the deadline, since the wait must get the mutex back first.
        const int r = work(s);
        std::lock_guard<std::mutex> lock(m);
        status = r;
        done = true;
        cv.notify_one();
    });
    std::unique_lock<std::mutex> lock(m);
    // The predicate covers a worker that finishes before the wait begins, as well as spurious
    // wakeups; it is false here only if the time ran out with done still unset.
    if (!cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; }))
    {
        std::printf("fsdaq-probe: no answer from the %s within %d s\n", what, seconds);
        // _Exit need not flush stdio, so lines already printed could be lost without this.
        std::fflush(nullptr);
        // Returning instead would destroy a thread that is still joinable, which calls
        // std::terminate, and joining could wait on the device without limit. _Exit ends the
        // process with the worker still in its call and runs no destructors.
        std::_Exit(1);
    }
    // The worker sets done and notifies while holding m until its end, so once done is seen here
    // it has nothing left to do and the join is short.
    lock.unlock();
    worker.join();
    return status;
}
} // namespace

int main(int argc, char* argv[])
{
    // Line buffering makes each line appear at once even when stdout is a pipe. It must be set
    // before the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    bool gps = false;
    // A leading mode word is taken off so that Load gets only what follows it; without one the
    // spectrometer is probed.
    if (!args.isEmpty() && (args.first() == "gps" || args.first() == "spectrometer"))
        gps = args.takeFirst() == "gps";
    // Answered before Load, so help does not depend on readable settings.
    if (args.contains("--help") || args.contains("-h"))
    {
        std::printf("usage: fsdaq-probe [spectrometer] [--model NAME] [--port PATH] [--uid SERIAL] "
                    "[--timeout S]\n       fsdaq-probe gps [--port PATH] [--baud N] [--timeout S]\n"
                    "Settings come from the daemon's settings file; flags override them.\n");
        return 0;
    }
    FieldTool::Settings s;
    QString error;
    if (!FieldTool::Load(args, gps, s, error))
    {
        std::fprintf(stderr, "fsdaq-probe: %s (see --help)\n", qPrintable(error));
        return 2;
    }
    // ProbeGps watches the timeout in its own loop and runs on the main thread; the spectrometer
    // probe has no such check and needs WithTimeout.
    if (gps)
        return ProbeGps(s);
    return WithTimeout(s.timeoutSeconds, ProbeSpectrometer, s, "spectrometer");
}
