/*
 * Reduces what the driver reported to serial number, part number, pixel count and wavelengths, and
 * judges from these whether a device continues a run and whether it may record. MakeIdentity
 * builds the values that Compare and Wanted judge and Label puts into words. No state is kept
 * between calls.
 */
#include "DeviceIdentity.h"

#include <algorithm>
#include <cstring>

namespace Capture
{
DeviceIdentity MakeIdentity(const KELO_MISCDEF::TESK::FS::DeviceInfo& info,
                            const KELO_MISCDEF::TESK::FS::DeviceAttribute& attr)
{
    DeviceIdentity d;
    d.strSerial = info.strSN;
    d.strPart = info.strPN;
    // This count bounds the copy below: a negative one copies nothing, and a larger one is cut to
    // MAX_SPECTRUM_SIZE.
    d.iPixels = std::clamp(attr.iPixels, 0, KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE);
    d.vecWavelengthNM.assign(attr.fWaveLengthInNM, attr.fWaveLengthInNM + d.iPixels);
    return d;
}

DeviceChange Compare(const DeviceIdentity& run, const DeviceIdentity& now)
{
    // The part number is not compared.
    if (run.strSerial != now.strSerial || run.iPixels != now.iPixels)
        return DeviceChange::Other;
    // Bit for bit (a NaN equals itself): the sidecar's wavelengths are the
    // ones the device gave.
    if (run.vecWavelengthNM.size() != now.vecWavelengthNM.size() ||
        (!run.vecWavelengthNM.empty() &&
         std::memcmp(run.vecWavelengthNM.data(), now.vecWavelengthNM.data(),
                     run.vecWavelengthNM.size() * sizeof(float)) != 0))
        return DeviceChange::Recalibrated;
    return DeviceChange::Same;
}

QString Label(const DeviceIdentity& d)
{
    const QString qstrSerial = d.strSerial.empty() ? QStringLiteral("(no serial number)")
                                                   : QString::fromStdString(d.strSerial);
    return QStringLiteral("%1 (%2 px)").arg(qstrSerial).arg(d.iPixels);
}

bool Wanted(const DeviceIdentity& d, const std::string& strUid)
{
    // A part of the serial number is enough: "0001" accepts ATP00001.
    return strUid.empty() || d.strSerial.find(strUid) != std::string::npos;
}
} // namespace Capture
