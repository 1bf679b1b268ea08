// A simulated vendor USB spectrometer library behind usbspec.h.
// Attached devices come from $USBSPEC_SIM, device by device in index order:
//   serial:model:pixels:min_us:cooler|nocooler[:key=value...]
// Extra keys: scene=bright|dim|dark, noise=SIGMA, dark=LEVEL, seed=N,
//   wait=0 (answer at once instead of after the integration time),
//   fixed=v0/v1/... (every spectrum is exactly these values, then zeros),
//   fail=open|spectrum|length (that call always fails; with failcount=N only
//   the first N times), fail=length0 (the length call succeeds with 0 pixels),
//   failfrom=N (the failure strikes from the Nth such call on; the first
//   length call is the driver's attribute read, the next ones its shots),
//   vanish=N (the device is gone after N spectra), back=MS (and returns MS ms
//   after it went), swap=SERIAL/PIXELS (another device returns in its place,
//   on the same index and handle), swapfor=MS (and gives it back to the
//   first device MS ms after it came).
#include "usbspec.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimSpectrum.h"

namespace
{
enum Error
{
    kSuccess = 0,
    kNotOpen,
    kNoDevice,
    kBufferTooSmall,
    kNoCooler,
    kOpenFailed,
    kSpectrumFailed,
    kDeviceGone,
    kBadArgument,
};

const char* ErrorText(int code)
{
    switch (code)
    {
    case kSuccess:
        return "Success";
    case kNotOpen:
        return "Device is not open";
    case kNoDevice:
        return "No device at this index";
    case kBufferTooSmall:
        return "Buffer too small";
    case kNoCooler:
        return "Feature not supported";
    case kOpenFailed:
        return "Open failed";
    case kSpectrumFailed:
        return "Spectrum transfer failed";
    case kDeviceGone:
        return "Device disconnected";
    case kBadArgument:
        return "Invalid argument";
    }
    return "Unknown error";
}

struct SimDevice
{
    std::string serial;
    std::string model;
    int pixels = 2048;
    long minUs = 1000;
    bool cooler = false;
    bool wait = true;
    std::string fail;
    long vanishAfter = -1;
    long backAfterMs = -1;
    long failCount = -1; // -1: the failure is permanent
    long failFrom = 1;   // the first call of its kind the failure strikes
    long failCalls = 0;  // calls of that kind so far
    std::string swapSerial;
    int swapPixels = -1;
    std::string firstSerial; // the device a swap replaced
    int firstPixels = 0;
    long swapForMs = -1;
    bool swapped = false; // the swap happened (at swappedAt)
    std::chrono::steady_clock::time_point swappedAt;
    std::chrono::steady_clock::time_point goneSince;
    bool goneNoted = false;
    std::vector<double> fixed;
    fsdaqsim::SpectrumConfig config;
    std::unique_ptr<fsdaqsim::SimSpectrum> spectrum;

    bool open = false;
    unsigned long integrationUs = 10000;
    double tecSetpoint = 0;
    bool tecEnabled = false;
    long spectraTaken = 0;

    bool Gone()
    {
        const auto now = std::chrono::steady_clock::now();
        if (swapped && swapForMs >= 0 && now - swappedAt >= std::chrono::milliseconds(swapForMs))
        {
            // The first device back in its place (as if re-plugged between two calls).
            Become(firstSerial, firstPixels);
            swapForMs = -1;
        }
        if (vanishAfter < 0 || spectraTaken < vanishAfter)
            return false;
        if (!goneNoted)
        {
            goneNoted = true;
            goneSince = now;
        }
        if (backAfterMs >= 0 && now - goneSince >= std::chrono::milliseconds(backAfterMs))
        {
            vanishAfter = -1; // plugged in again, for good
            if (swapPixels >= 0)
            {
                firstSerial = serial;
                firstPixels = pixels;
                Become(swapSerial, swapPixels);
                swapPixels = -1;
                swapped = true;
                swappedAt = now;
            }
            return false;
        }
        return true;
    }
    // Another spectrometer in this one's place.
    void Become(const std::string& newSerial, int newPixels)
    {
        serial = newSerial;
        pixels = newPixels;
        config.pixels = newPixels;
        spectrum = std::make_unique<fsdaqsim::SimSpectrum>(config);
    }
    // Whether the configured failure `what` strikes this call.
    bool Fails(const char* what)
    {
        if (fail != what || ++failCalls < failFrom || failCount == 0)
            return false;
        if (failCount > 0)
            --failCount;
        return true;
    }
};

std::vector<std::string> Split(const std::string& s, char sep)
{
    std::vector<std::string> out;
    std::stringstream ss(s);
    std::string item;
    while (std::getline(ss, item, sep))
        out.push_back(item);
    return out;
}

bool ParseDevice(const std::string& spec, SimDevice& d)
{
    const std::vector<std::string> f = Split(spec, ':');
    if (f.size() < 5)
        return false;
    d.serial = f[0];
    d.model = f[1];
    d.pixels = std::atoi(f[2].c_str());
    d.minUs = std::atol(f[3].c_str());
    d.cooler = f[4] == "cooler";
    d.config.pixels = d.pixels;
    for (size_t i = 5; i < f.size(); ++i)
    {
        const auto eq = f[i].find('=');
        const std::string key = f[i].substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : f[i].substr(eq + 1);
        if (key == "scene")
            fsdaqsim::ParseScene(value, d.config.scene);
        else if (key == "noise")
            d.config.noiseSigma = std::atof(value.c_str());
        else if (key == "dark")
            d.config.darkOffset = std::atof(value.c_str());
        else if (key == "seed")
            d.config.seed = std::strtoull(value.c_str(), nullptr, 10);
        else if (key == "wait")
            d.wait = value != "0";
        else if (key == "fail")
            d.fail = value;
        else if (key == "vanish")
            d.vanishAfter = std::atol(value.c_str());
        else if (key == "back")
            d.backAfterMs = std::atol(value.c_str());
        else if (key == "failcount")
            d.failCount = std::atol(value.c_str());
        else if (key == "failfrom")
            d.failFrom = std::atol(value.c_str());
        else if (key == "swap")
        {
            const std::vector<std::string> who = Split(value, '/');
            if (who.size() != 2)
                return false;
            d.swapSerial = who[0];
            d.swapPixels = std::atoi(who[1].c_str());
        }
        else if (key == "swapfor")
            d.swapForMs = std::atol(value.c_str());
        else if (key == "fixed")
            for (const std::string& v : Split(value, '/'))
                d.fixed.push_back(std::atof(v.c_str()));
    }
    d.spectrum = std::make_unique<fsdaqsim::SimSpectrum>(d.config);
    return true;
}

const unsigned long kMaxIntegrationUs = 3600UL * 1000000UL;

std::mutex g_mutex;
std::string g_spec = "\x01"; // never a real value: forces the first parse
std::vector<SimDevice> g_devices;

// The device table, rebuilt whenever $USBSPEC_SIM changes.
std::vector<SimDevice>& Devices()
{
    const char* env = std::getenv("USBSPEC_SIM");
    const std::string spec = env ? env : "";
    if (spec != g_spec)
    {
        g_spec = spec;
        g_devices.clear();
        for (const std::string& item : Split(spec, ','))
        {
            SimDevice d;
            if (!item.empty() && ParseDevice(item, d))
                g_devices.push_back(std::move(d));
        }
    }
    return g_devices;
}

void Set(int* error_code, int value)
{
    if (error_code)
        *error_code = value;
}

// The open, present device at `index`, or null with the error code set.
SimDevice* Usable(int index, int* error_code)
{
    std::vector<SimDevice>& devices = Devices();
    if (index < 0 || index >= static_cast<int>(devices.size()))
    {
        Set(error_code, kNoDevice);
        return nullptr;
    }
    SimDevice& d = devices[index];
    if (d.Gone())
    {
        Set(error_code, kDeviceGone);
        return nullptr;
    }
    if (!d.open)
    {
        Set(error_code, kNotOpen);
        return nullptr;
    }
    Set(error_code, kSuccess);
    return &d;
}

int CopyText(const std::string& text, char* buffer, int length, int* error_code)
{
    if (!buffer || length <= static_cast<int>(text.size()))
    {
        Set(error_code, kBufferTooSmall);
        return 0;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return static_cast<int>(text.size());
}
} // namespace

extern "C" {

int usbspec_open_spectrometer(int index, int* error_code)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<SimDevice>& devices = Devices();
    if (index < 0 || index >= static_cast<int>(devices.size()))
    {
        Set(error_code, kNoDevice);
        return -1;
    }
    SimDevice& d = devices[index];
    if (d.Fails("open") || d.Gone())
    {
        Set(error_code, kOpenFailed);
        return -1;
    }
    d.open = true;
    Set(error_code, kSuccess);
    return 0;
}

int usbspec_close_spectrometer(int index, int* error_code)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::vector<SimDevice>& devices = Devices();
    if (index < 0 || index >= static_cast<int>(devices.size()))
    {
        Set(error_code, kNoDevice);
        return -1;
    }
    devices[index].open = false;
    Set(error_code, kSuccess);
    return 0;
}

int usbspec_get_serial_number(int index, int* error_code, char* buffer, int buffer_length)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimDevice* d = Usable(index, error_code);
    return d ? CopyText(d->serial, buffer, buffer_length, error_code) : 0;
}

int usbspec_get_model(int index, int* error_code, char* buffer, int buffer_length)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimDevice* d = Usable(index, error_code);
    return d ? CopyText(d->model, buffer, buffer_length, error_code) : 0;
}

void usbspec_set_trigger_mode(int index, int* error_code, int mode)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Usable(index, error_code) && mode != 0)
        Set(error_code, kBadArgument);
}

long usbspec_get_buffer_capacity_minimum(int index, int* error_code)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    return Usable(index, error_code) ? 1 : 0;
}

void usbspec_set_buffer_capacity(int index, int* error_code, long capacity)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Usable(index, error_code) && capacity < 1)
        Set(error_code, kBadArgument);
}

long usbspec_get_min_integration_time_microsec(int index, int* error_code)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimDevice* d = Usable(index, error_code);
    return d ? d->minUs : -1;
}

void usbspec_set_integration_time_microsec(int index, int* error_code, unsigned long microsec)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimDevice* d = Usable(index, error_code);
    if (!d)
        return;
    // Shorter times run at the device minimum; absurd ones are refused.
    if (microsec > kMaxIntegrationUs)
    {
        Set(error_code, kBadArgument);
        return;
    }
    d->integrationUs = std::max<unsigned long>(microsec, static_cast<unsigned long>(d->minUs));
}

int usbspec_get_formatted_spectrum_length(int index, int* error_code)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimDevice* d = Usable(index, error_code);
    if (d && d->Fails("length"))
    {
        Set(error_code, kSpectrumFailed);
        return 0;
    }
    if (d && d->Fails("length0"))
        return 0;
    return d ? d->pixels : 0;
}

void usbspec_clear_buffer(int index, int* error_code)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    Usable(index, error_code);
}

int usbspec_get_formatted_spectrum(int index, int* error_code, double* buffer, int buffer_length)
{
    std::unique_lock<std::mutex> lock(g_mutex);
    SimDevice* d = Usable(index, error_code);
    if (!d)
        return 0;
    if (!buffer || buffer_length < d->pixels)
    {
        Set(error_code, kBufferTooSmall);
        return 0;
    }
    if (d->Fails("spectrum"))
    {
        Set(error_code, kSpectrumFailed);
        return 0;
    }
    const double ms = d->integrationUs / 1000.0;
    if (d->wait)
    {
        lock.unlock(); // integrate without holding the library
        std::this_thread::sleep_for(std::chrono::microseconds(d->integrationUs));
        lock.lock();
    }
    ++d->spectraTaken;
    if (!d->fixed.empty())
    {
        for (int i = 0; i < d->pixels; ++i)
            buffer[i] = i < static_cast<int>(d->fixed.size()) ? d->fixed[i] : 0.0;
        return d->pixels;
    }
    const std::vector<double> counts = d->spectrum->Shot(ms);
    std::memcpy(buffer, counts.data(), counts.size() * sizeof(double));
    return d->pixels;
}

int usbspec_get_wavelengths(int index, int* error_code, double* wavelengths, int length)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimDevice* d = Usable(index, error_code);
    if (!d)
        return 0;
    if (!wavelengths || length < d->pixels)
    {
        Set(error_code, kBufferTooSmall);
        return 0;
    }
    for (int i = 0; i < d->pixels; ++i)
        wavelengths[i] = 340.0 + 0.3725 * i - 1.25e-6 * i * static_cast<double>(i);
    return d->pixels;
}

void usbspec_set_tec_temperature(int index, int* error_code, double degrees_celsius)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimDevice* d = Usable(index, error_code);
    if (!d)
        return;
    if (!d->cooler)
    {
        Set(error_code, kNoCooler);
        return;
    }
    d->tecSetpoint = degrees_celsius;
}

void usbspec_set_tec_enable(int index, int* error_code, unsigned char enable)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimDevice* d = Usable(index, error_code);
    if (!d)
        return;
    if (!d->cooler)
    {
        Set(error_code, kNoCooler);
        return;
    }
    d->tecEnabled = enable != 0;
}

double usbspec_read_tec_temperature(int index, int* error_code)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    SimDevice* d = Usable(index, error_code);
    if (!d)
        return 0;
    if (!d->cooler)
    {
        Set(error_code, kNoCooler);
        return 0;
    }
    return d->tecEnabled ? d->tecSetpoint + 0.25 : 21.5;
}

int usbspec_get_error_string(int error_code, char* buffer, int buffer_length)
{
    if (!buffer || buffer_length <= 0)
        return 0;
    std::strncpy(buffer, ErrorText(error_code), buffer_length - 1);
    buffer[buffer_length - 1] = '\0';
    return static_cast<int>(std::strlen(buffer));
}

// Not part of the vendor's interface: it lets the daemon and the probe tell
// a person that spectra come from this simulation, not from a device.
const char* fsdaq_usbspec_simulated(void)
{
    return "libfsdaq_usbspec_sim (simulated devices from $USBSPEC_SIM)";
}

} // extern "C"
