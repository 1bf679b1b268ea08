#include "SunSchedule.h"

#include <algorithm>
#include <cmath>

#include "SunPosition.h"

namespace Capture
{
namespace
{
// The sun's elevation changes by at most 15 degrees an hour (the earth's
// turn, at the equator, with the sun on the equator) plus a trace of its
// declination's drift: 0.26 degrees a minute bounds it anywhere. So from an
// elevation d degrees from the limit, no crossing can come within
// d / 0.26 minutes, and the search may step that far without missing one:
// a few thousand evaluations for a polar night, not a sample a minute.
const double kMaxRateDegPerMS = 0.26 / 60000.0;
const double kMinStepMS = 60000.0;
const double kResolutionMS = 1000.0;

double Above(double dLimitDeg, double dLat, double dLon, double dMS)
{
    return SunAt(dLat, dLon, dMS).dApparentElevationDeg - dLimitDeg;
}
} // namespace

double NextCrossingMS(double dLimitDeg, double dLat, double dLon, double dFromMS, double dSearchMS)
{
    double dT = dFromMS;
    double dA = Above(dLimitDeg, dLat, dLon, dT);
    const bool bStartUp = dA >= 0;
    const double dEnd = dFromMS + dSearchMS;
    while (dT < dEnd)
    {
        const double dStep = std::max(kMinStepMS, std::fabs(dA) / kMaxRateDegPerMS);
        const double dNext = std::min(dT + dStep, dEnd);
        const double dB = Above(dLimitDeg, dLat, dLon, dNext);
        if ((dB >= 0) != bStartUp)
        {
            // The change lies in (dT, dNext]: halve it, in whole seconds, to
            // the first second on the other side.
            double dLo = std::floor(dT / kResolutionMS), dHi = std::ceil(dNext / kResolutionMS);
            while (dHi - dLo > 1)
            {
                const double dMid = std::floor((dLo + dHi) / 2);
                if ((Above(dLimitDeg, dLat, dLon, dMid * kResolutionMS) >= 0) == bStartUp)
                    dLo = dMid;
                else
                    dHi = dMid;
            }
            return dHi * kResolutionMS;
        }
        dT = dNext;
        dA = dB;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

SunVerdict JudgeSun(double dLimitDeg, double dLat, double dLon, double dNowMS, double dSearchMS)
{
    const SunAngles now = SunAt(dLat, dLon, dNowMS);
    SunVerdict v;
    v.dElevationDeg = now.dApparentElevationDeg;
    v.dAzimuthDeg = now.dAzimuthDeg;
    v.bUp = now.dApparentElevationDeg >= dLimitDeg;
    v.dNextChangeMS = NextCrossingMS(dLimitDeg, dLat, dLon, dNowMS, dSearchMS);
    return v;
}
} // namespace Capture
