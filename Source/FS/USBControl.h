// Driver for USB spectrometers (TAMSIAlpha, TAMSIBeta, FLAME) over the vendor
// library's usbspec_ calls. Writes progress lines of its own to stdout.
#pragma once

#include <string>

#include "SpectrumSize.h"
#include "TeskFiberSpectrometerBase.h"

class KELO_USBControl : public CTeskFSBase
{
public:
    KELO_USBControl();
    ~KELO_USBControl() override;

    int Initialize(bool bIsUSBMode, std::string ucPortNumber, std::string strDeviceName) override;
    void Close() override;
    int SingleShot(KELO_MISCDEF::TESK::FS::DataFrame& dfData) override;
    int SetExposureTime(int iExposureTimeInMS) override;
    int GetExposureTime(int& iExposureTimeInMS) override;
    int SetDeviceTemperature(float fTemperature) override;
    int GetDeviceTemperature(float& fTemperature) override;
    int GetDeviceInfo(KELO_MISCDEF::TESK::FS::DeviceInfo& Info) override;
    int GetDeviceAttribute(KELO_MISCDEF::TESK::FS::DeviceAttribute& Attr) override;
    void OtherDeviceAnswering(std::string& strSerial, int& iPixels) const override;

    // Opens the first device that answers, whatever its serial number.
    int Initialize();
    static const char* get_error_string(int error);
    bool isSuccess(char* resultStr);
    std::string GetDeviceType(int index);
    std::string GetSerialNumber(int index);
    // The same without the progress line ("" when it cannot be read).
    std::string ReadSerialNumber(int index);

private:
    bool IsOpen() const;
    // False, after the "no device" line, when nothing is open.
    bool RequireOpen();
    // Success test of a call by the text of its error code.
    bool Succeeded(int iError);
    // Shortest integration time and the matching SetExposureTime; 0 or 1.
    int ApplyMinimumIntegrationTime();

    int m_iSpectralmeterHandle;
    KELO_MISCDEF::TESK::FS::DeviceInfo m_deviceInfo;
    int m_iExposureTime;
    SpectrumSize m_shotSize{1}; // the pixel count GetDeviceAttribute read
    std::string m_strOpenSerial;  // the device the handle was opened for
    std::string m_strOtherSerial; // a device of another serial number that answered
    int m_iOtherPixels = 0;
};
