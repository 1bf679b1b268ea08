/*
 * Drives one spectrometer through the usbspec_ calls, using the device index as its handle and
 * kNoDevice as the closed state. An Initialize call must come first: it picks the index, remembers
 * the serial number and applies the shortest integration time. The other device operations refuse
 * to work while nothing is open. The outcome of a library call is judged by the text of its error
 * code, which passes through one shared buffer. GetDeviceAttribute records the pixel count that
 * SingleShot later compares each spectrum with.
 */
#include "USBControl.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "usbspec.h"

using namespace KELO_MISCDEF;
using namespace KELO_MISCDEF::TESK::FS;

namespace
{
// Lies outside the 0 to kMaxDeviceIndex range that is searched, so it cannot be mistaken for an
// opened index.
const int kNoDevice = -100;
// Inclusive: the search loops try indexes 0 to 31, 32 in all.
const int kMaxDeviceIndex = 31;
const int kMaxIntegrationTimeMS = 60000;

// Both buffers are shared by all KELO_USBControl objects, and each library call that fills one
// overwrites the previous text.
char s_szErrorText[32];
char s_szSerialNumber[32];

void PrintNoDevice()
{
    std::printf("\nNo!!!!!!!!!!!!");
    std::fflush(stdout);
}

// A record holds at most MAX_SPECTRUM_SIZE values. A longer spectrum is
// refused with a line naming its length: storing its first part as if it
// were the whole would be a silent lie.
bool FitsARecord(int n, const char* pszOperation)
{
    // Only the upper limit is tested here: zero and negative lengths pass, so callers deal with
    // those themselves.
    if (n <= ATP::MAX_SPECTRUM_SIZE)
        return true;
    qDebug().noquote() << QString("Err:%1 Failed,Too Many Pixels: the device sends %2 pixels, a "
                                  "record holds %3.Exit Code:1")
                              .arg(pszOperation)
                              .arg(n)
                              .arg(ATP::MAX_SPECTRUM_SIZE);
    return false;
}
} // namespace

KELO_USBControl::KELO_USBControl() : m_iSpectralmeterHandle(kNoDevice), m_iExposureTime(0) {}

KELO_USBControl::~KELO_USBControl() = default;

// The returned pointer refers to the shared buffer and holds this text only until the next call,
// which includes any call of Succeeded.
const char* KELO_USBControl::get_error_string(int error)
{
    usbspec_get_error_string(error, s_szErrorText, sizeof s_szErrorText);
    return s_szErrorText;
}

// A case-sensitive search anywhere in the text; null counts as failure.
bool KELO_USBControl::isSuccess(char* resultStr)
{
    return resultStr != nullptr && std::strstr(resultStr, "Success") != nullptr;
}

bool KELO_USBControl::Succeeded(int iError)
{
    // Casting const away does no harm here, since isSuccess only reads the text.
    return isSuccess(const_cast<char*>(get_error_string(iError)));
}

bool KELO_USBControl::IsOpen() const
{
    return m_iSpectralmeterHandle != kNoDevice;
}

bool KELO_USBControl::RequireOpen()
{
    if (IsOpen())
        return true;
    PrintNoDevice();
    return false;
}

std::string KELO_USBControl::GetDeviceType(int index)
{
    char szModel[16] = {};
    int iError = 0;
    usbspec_get_model(index, &iError, szModel, sizeof szModel);
    if (!Succeeded(iError))
        return std::string();
    // Guarantees termination even if the library fills all 16 bytes, so a model name has at most
    // 15 characters.
    szModel[15] = '\0';
    return szModel;
}

std::string KELO_USBControl::GetSerialNumber(int index)
{
    const std::string strSerial = ReadSerialNumber(index);
    if (!strSerial.empty())
    {
        std::printf("\tSerial number: [%s]\n", strSerial.c_str());
        std::fflush(stdout);
    }
    return strSerial;
}

// Returns a copy, so a later read into the shared buffer does not change a serial number already
// held. SingleShot relies on this when it compares a fresh reading with the stored one.
std::string KELO_USBControl::ReadSerialNumber(int index)
{
    int iError = 0;
    usbspec_get_serial_number(index, &iError, s_szSerialNumber, sizeof s_szSerialNumber);
    if (!Succeeded(iError))
        return std::string();
    s_szSerialNumber[31] = '\0';
    return s_szSerialNumber;
}

namespace
{
// The shortest time in whole milliseconds, rounded up: a 999 us device gets
// 1 ms, not 0 (from 0 no correction can ever move the time).
KELO_S32 MinimumMS(long lMinUs)
{
    if (lMinUs <= 0)
        return 0;
    // Adding the remainder test after the division avoids the overflow that adding 999 first could
    // cause. 1000 us gives 1 ms, 1001 us gives 2 ms, and 70000000 us is capped at 60000 ms.
    const long lMS = lMinUs / 1000 + (lMinUs % 1000 != 0 ? 1 : 0);
    return static_cast<KELO_S32>(std::min<long>(lMS, kMaxIntegrationTimeMS));
}
} // namespace

// Needs m_iSpectralmeterHandle to be set already, as SetExposureTime refuses to act without an
// open device. A failed or negative reading returns 1 and leaves the time as it was.
int KELO_USBControl::ApplyMinimumIntegrationTime()
{
    int iError = 0;
    const long lMinUs = usbspec_get_min_integration_time_microsec(m_iSpectralmeterHandle, &iError);
    if (!Succeeded(iError) || lMinUs < 0)
        return 1;
    SetExposureTime(MinimumMS(lMinUs));
    return 0;
}

int KELO_USBControl::Initialize(bool /*bIsUSBMode*/, std::string /*ucPortNumber*/,
                                std::string strDeviceName)
{
    // A device noted by an earlier search must not be reported as the result of this one.
    m_strOtherSerial.clear();
    // Setting the handle is what ends the loop: after a match, IsOpen turns true and no further
    // index is tried.
    for (int index = 0; index <= kMaxDeviceIndex && !IsOpen(); ++index)
    {
        int iError = 0;
        if (usbspec_open_spectrometer(index, &iError) != 0)
            continue;
        const std::string strSerial = GetSerialNumber(index);
        if (strSerial == strDeviceName)
        {
            m_iSpectralmeterHandle = index;
            m_strOpenSerial = strSerial;
            continue;
        }
        // Only the first device with another serial number is kept. The "?" for an unreadable one
        // keeps the string non-empty, so a later device does not replace it.
        if (m_strOtherSerial.empty())
        {
            // Not ours to record from, but the capture says which it is.
            m_strOtherSerial = strSerial.empty() ? std::string("?") : strSerial;
            m_iOtherPixels = usbspec_get_formatted_spectrum_length(index, &iError);
        }
        // The pixel count above has to be read before this, while the device is still open.
        usbspec_close_spectrometer(index, &iError);
    }
    if (!IsOpen())
        return 1;

    int iError = 0;
    usbspec_set_trigger_mode(m_iSpectralmeterHandle, &iError, 0);
    const long lCapacity = usbspec_get_buffer_capacity_minimum(m_iSpectralmeterHandle, &iError);
    usbspec_set_buffer_capacity(m_iSpectralmeterHandle, &iError, lCapacity);
    return ApplyMinimumIntegrationTime();
}

void KELO_USBControl::OtherDeviceAnswering(std::string& strSerial, int& iPixels) const
{
    strSerial = IsOpen() ? std::string() : m_strOtherSerial;
    // The count is tied to the serial number, so a value left from an earlier search is not handed
    // out when no other device was noted.
    iPixels = strSerial.empty() ? 0 : m_iOtherPixels;
}

int KELO_USBControl::Initialize()
{
    for (int index = 0; index <= kMaxDeviceIndex && !IsOpen(); ++index)
    {
        std::printf("\nOpening spectrometer %d.\n", index);
        int iError = 0;
        const int iResult = usbspec_open_spectrometer(index, &iError);
        if (iResult == 0)
        {
            m_iSpectralmeterHandle = index;
            std::printf("Open spectrometer result is (%d) [%s]\n", iResult,
                        get_error_string(iError));
        }
    }
    std::fflush(stdout);
    if (!RequireOpen())
        return 1;
    // Kept for SingleShot, which compares it with a fresh reading after each spectrum. If it is
    // empty, that comparison is skipped.
    m_strOpenSerial = ReadSerialNumber(m_iSpectralmeterHandle);
    int iError = 0;
    for (int i = 0; i < 3; ++i)
        usbspec_set_trigger_mode(m_iSpectralmeterHandle, &iError, 0);
    return ApplyMinimumIntegrationTime();
}

void KELO_USBControl::Close()
{
    int iError = 0;
    usbspec_close_spectrometer(m_iSpectralmeterHandle, &iError);
}

int KELO_USBControl::SingleShot(DataFrame& dfData)
{
    if (!RequireOpen())
        return 1;
    int iError = 0;
    // Read anew for every shot, because the size of the buffer and the check against the recorded
    // pixel count both depend on it.
    const int n = usbspec_get_formatted_spectrum_length(m_iSpectralmeterHandle, &iError);
    if (!Succeeded(iError))
        return 1;
    // No values is no spectrum, and another length is not this device's.
    if (!m_shotSize.OfTheDevice(n) || !FitsARecord(n, "SingleShot"))
        return 1;

    std::vector<double> values(static_cast<size_t>(n), 0.0);
    usbspec_clear_buffer(m_iSpectralmeterHandle, &iError);
    std::printf("\nGetting a formatted spectrum.");
    usbspec_get_formatted_spectrum(m_iSpectralmeterHandle, &iError, values.data(), n);
    std::printf("\nGetting a formatted spectrum------------------------------.");
    std::fflush(stdout);
    if (!Succeeded(iError))
        return 1;
    // Another device plugged in on this index may answer on the same handle:
    // a spectrum is this device's only while the index still names it.
    if (!m_strOpenSerial.empty() && ReadSerialNumber(m_iSpectralmeterHandle) != m_strOpenSerial)
        return 1;

    for (int i = 0; i < n; ++i)
    {
        // Truncation toward zero; out-of-range or NaN values never reach the cast.
        const double v = values[i];
        // For example, -3.7 becomes -3, while 3e9 and NaN become 0. Both bounds are exclusive, so
        // exactly -2147483648.0 also becomes 0.
        dfData.lData[i] = std::isfinite(v) && v > -2147483648.0 && v < 2147483648.0
                              ? static_cast<KELO_S32>(v)
                              : 0;
    }
    int iTime = 0;
    GetExposureTime(iTime);
    dfData.usExposureTimeInMS = static_cast<KELO_U32>(iTime);
    float fTemperature = 0;
    // A failed temperature reading does not spoil the shot: the frame carries 1000 instead and the
    // call still succeeds.
    dfData.fTemperature = GetDeviceTemperature(fTemperature) == 0 ? fTemperature : 1000.0f;
    return 0;
}

int KELO_USBControl::SetExposureTime(int iExposureTimeInMS)
{
    if (!RequireOpen())
        return 1;
    int iError = 0;
    // Unsigned arithmetic wraps where a signed product would be undefined on overflow. The longest
    // time this driver reports, 60000 ms, gives 60000000 us and fits an int.
    const int iMicro = static_cast<int>(static_cast<unsigned>(iExposureTimeInMS) * 1000u);
    usbspec_set_integration_time_microsec(m_iSpectralmeterHandle, &iError,
                                          static_cast<unsigned long>(iMicro));
    const char* pszText = get_error_string(iError);
    std::printf("Set integration time result is [%s]\n", pszText);
    std::fflush(stdout);
    if (!isSuccess(const_cast<char*>(pszText)))
        return 1;
    // Stored only after the device accepted the time, so GetExposureTime and the frames report the
    // last accepted value, in milliseconds.
    m_iExposureTime = iExposureTimeInMS;
    return 0;
}

int KELO_USBControl::GetExposureTime(int& iExposureTimeInMS)
{
    if (!RequireOpen())
        return 1;
    iExposureTimeInMS = m_iExposureTime;
    return 0;
}

int KELO_USBControl::SetDeviceTemperature(float fTemperature)
{
    if (!RequireOpen())
        return 1;
    int iError = 0;
    // The target is set before the control is enabled; if setting it fails, the enable call is not
    // made.
    usbspec_set_tec_temperature(m_iSpectralmeterHandle, &iError, static_cast<double>(fTemperature));
    if (!Succeeded(iError))
        return 1;
    usbspec_set_tec_enable(m_iSpectralmeterHandle, &iError, 1);
    if (!Succeeded(iError))
        return 1;
    return 0;
}

int KELO_USBControl::GetDeviceTemperature(float& fTemperature)
{
    // Zero is also a possible reading, so only the return value tells a failure from 0 degrees.
    fTemperature = 0;
    if (!RequireOpen())
        return 1;
    int iError = 0;
    const double dReading = usbspec_read_tec_temperature(m_iSpectralmeterHandle, &iError);
    if (!Succeeded(iError))
        return 1;
    fTemperature = static_cast<float>(dReading);
    return 0;
}

int KELO_USBControl::GetDeviceInfo(DeviceInfo& Info)
{
    if (!RequireOpen())
        return 1;
    // A model or serial number that cannot be read comes back as an empty string, and the call
    // still returns 0.
    Info.strPN = GetDeviceType(m_iSpectralmeterHandle);
    Info.strSN = GetSerialNumber(m_iSpectralmeterHandle);
    return 0;
}

int KELO_USBControl::GetDeviceAttribute(DeviceAttribute& Attr)
{
    if (!RequireOpen())
        return 1;
    int iError = 0;
    const int n = usbspec_get_formatted_spectrum_length(m_iSpectralmeterHandle, &iError);
    if (!Succeeded(iError))
        return 1;
    // Must precede the copy loop below, which writes n values into the wavelength array of the
    // record.
    if (!FitsARecord(n, "GetDeviceAttribute"))
        return 1;
    Attr.iPixels = n;
    m_shotSize.SetDevicePixels(n);
    const long lMinUs = usbspec_get_min_integration_time_microsec(m_iSpectralmeterHandle, &iError);
    Attr.iMinIntegrationTimeInMS = MinimumMS(lMinUs);
    Attr.iMaxIntegrationTimeInMS = kMaxIntegrationTimeMS;
    // With no pixels there are no wavelengths to fetch: the call succeeds and leaves the
    // wavelength array untouched.
    if (n <= 0)
        return 0;

    std::vector<double> wavelengths(static_cast<size_t>(n), 0.0);
    usbspec_get_wavelengths(m_iSpectralmeterHandle, &iError, wavelengths.data(), n);
    if (!Succeeded(iError))
        return 1;
    for (int i = 0; i < Attr.iPixels; ++i)
        Attr.fWaveLengthInNM[i] = static_cast<float>(wavelengths[i]);
    return 0;
}
