/*
 * Copies what the driver reports about a device into the plain facts kept for the run.
 */
#include "RunFacts.h"

#include <algorithm>

namespace Run
{
DeviceFacts MakeDeviceFacts(const KELO_MISCDEF::TESK::FS::DeviceAttribute& attr,
                            const KELO_MISCDEF::TESK::FS::DeviceInfo& info)
{
    DeviceFacts d;
    d.qstrPartNumber = QString::fromStdString(info.strPN);
    d.qstrSerialNumber = QString::fromStdString(info.strSN);
    // This count also bounds the wavelength copy below: a negative one gives an empty list.
    d.iPixels = std::clamp(attr.iPixels, 0, KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE);
    d.iMinIntegrationMS = attr.iMinIntegrationTimeInMS;
    d.iMaxIntegrationMS = attr.iMaxIntegrationTimeInMS;
    d.vecWavelengthNM.assign(attr.fWaveLengthInNM, attr.fWaveLengthInNM + d.iPixels);
    return d;
}
} // namespace Run
