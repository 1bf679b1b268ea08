/*
 * Range checks on a record's temperature and a scan for values past the device's pixels.
 */
#include "RecordValues.h"

#include <algorithm>
#include <cmath>

namespace RecordValues
{
bool TemperaturePlausible(double dCelsius)
{
    // NaN fails both comparisons.
    return dCelsius >= kMinTemperatureC && dCelsius <= kMaxTemperatureC;
}

bool TemperatureStorable(float fCelsius)
{
    // The marker, 1000, lies outside the plausible range, so it needs its own exact comparison.
    return fCelsius == kTemperatureNotRead || TemperaturePlausible(static_cast<double>(fCelsius));
}

int FirstValuePastPixels(const KELO_MISCDEF::TESK::FS::DataFrame& frame, int iPixels)
{
    // Clamped so the scan stays inside lData: a negative count starts at 0, and 4096 or more scans
    // nothing and gives -1.
    const int iFrom = std::clamp(iPixels, 0, KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE);
    for (int i = iFrom; i < KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE; ++i)
        if (frame.lData[i] != 0)
            return i;
    return -1;
}
} // namespace RecordValues
