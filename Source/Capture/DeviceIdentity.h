// Which spectrometer answers on the port: what decides whether a re-opened
// device continues the run or starts a new one. Pure functions over what the
// driver reported, so every rule is a row in a table test.
#pragma once

#include <QString>

#include <string>
#include <vector>

#include "../FS/KELO_Types.h"

namespace Capture
{
struct DeviceIdentity
{
    std::string strSerial;
    std::string strPart;
    int iPixels = 0;
    std::vector<float> vecWavelengthNM; // one per pixel
};

DeviceIdentity MakeIdentity(const KELO_MISCDEF::TESK::FS::DeviceInfo& info,
                            const KELO_MISCDEF::TESK::FS::DeviceAttribute& attr);

enum class DeviceChange
{
    Same,         // the run goes on
    Other,        // another serial number or pixel count: a new run
    Recalibrated, // the same device with other wavelengths: a new run too
};

DeviceChange Compare(const DeviceIdentity& run, const DeviceIdentity& now);

// "ATP00001 (2048 px)"; "(no serial number)" for a device without one.
QString Label(const DeviceIdentity& d);

// Whether the settings' FS/UID lets this device record: no UID, or a serial
// number that contains it (as the serial driver checks it at start).
bool Wanted(const DeviceIdentity& d, const std::string& strUid);
} // namespace Capture
