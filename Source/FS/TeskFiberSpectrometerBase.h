// The device interface every fiber-spectrometer driver implements.
// Integration times are whole milliseconds; 0 means success.
#pragma once

#include <string>
#include <vector>

#include <QObject>

#include "KELO_Types.h"

class CTeskFSBase : public QObject
{
public:
    CTeskFSBase() : QObject(nullptr) {}

    virtual int Initialize(bool bIsUSBMode, std::string ucPortNumber,
                           std::string strDeviceName) = 0;
    virtual void Close() = 0;
    virtual int SingleShot(KELO_MISCDEF::TESK::FS::DataFrame& dfData) = 0;
    virtual int SetExposureTime(int iExposureTimeInMS) = 0;
    virtual int GetExposureTime(int& iExposureTimeInMS) = 0;
    virtual int SetDeviceTemperature(float fTemperature) = 0;
    virtual int GetDeviceTemperature(float& fTemperature) = 0;
    virtual int GetDeviceInfo(KELO_MISCDEF::TESK::FS::DeviceInfo& Info) = 0;
    virtual int GetDeviceAttribute(KELO_MISCDEF::TESK::FS::DeviceAttribute& Attr) = 0;

    // The serial number of the device answering now: the capture's check
    // that a shot is still the run's device. A driver that can ask for it
    // alone saves the rest of GetDeviceInfo's exchanges.
    virtual int GetSerialNumber(std::string& strSerial)
    {
        KELO_MISCDEF::TESK::FS::DeviceInfo info;
        const int iResult = GetDeviceInfo(info);
        if (iResult == 0)
            strSerial = info.strSN;
        return iResult;
    }

    // The number of the latest shot answered (it names a record's shot) and
    // those since the last call whose answer the driver cannot vouch for (a
    // second spectrum frame came for one: which was its own cannot be told).
    // The capture disowns the records of such shots. A driver whose replies
    // cannot be another shot's has none.
    virtual qint64 ShotsAnswered() const { return 0; }
    virtual std::vector<qint64> TakeShotsInDoubt() { return {}; }

    // After an Initialize that found no device of the serial number asked
    // for: one that answered instead (serial number and pixels), so that the
    // capture can say which device it refuses. Empty serial: none answered.
    virtual void OtherDeviceAnswering(std::string& strSerial, int& iPixels) const
    {
        strSerial.clear();
        iPixels = 0;
    }
};
