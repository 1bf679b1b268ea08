// Whether a spectrum a driver received is one of its device's: a frame of
// another pixel count (none included) is no shot of this device, even with a
// valid checksum. Stored, it would leave the pixels it lacks to whatever the
// frame held before, or carry values past the device's pixels.
#pragma once

#include <QtGlobal>

class SpectrumSize
{
public:
    // `iExitCode`: the code the driver's failed-shot line ends with.
    explicit SpectrumSize(int iExitCode) : m_iExitCode(iExitCode) {}

    // The device's pixel count, as read when it was opened (<= 0: not known;
    // then any count but none is taken).
    void SetDevicePixels(int iPixels) { m_iDevicePixels = iPixels; }
    int DevicePixels() const { return m_iDevicePixels; }

    // Whether a spectrum of n values is one of the device's. The first of an
    // episode of others is said with both counts, its end in one line.
    bool OfTheDevice(int n);

private:
    int m_iExitCode;
    int m_iDevicePixels = 0;
    qint64 m_llOthersInEpisode = 0;
};
