#include "SunPosition.h"

#include <algorithm>
#include <cmath>

#include <libnova/apparent_position.h>
#include <libnova/refraction.h>
#include <libnova/solar.h>
#include <libnova/transform.h>

namespace Capture
{
namespace
{
const double kUnixEpochJD = 2440587.5;
const double kDayMS = 86400000.0;
const double kPressureHPa = 1010.0;
const double kTemperatureC = 10.0;
} // namespace

double RefractionDeg(double dElevationDeg)
{
    // Below the horizon the formula grows without bound; a sun that low is
    // under any limit a mast would use, and only the sign matters there.
    const double dAt = std::max(dElevationDeg, -1.0);
    return ln_get_refraction_adj(dAt, kPressureHPa, kTemperatureC);
}

SunAngles SunAt(double dLatitudeDeg, double dLongitudeDeg, double dEpochMS)
{
    const double dJD = kUnixEpochJD + dEpochMS / kDayMS;
    // libnova gives the sun's place for the equinox of J2000; the horizon of
    // a date needs it for that date's equinox, with nutation and aberration
    // (left out, the sun is 0.4 degrees off by 2026).
    struct ln_equ_posn j2000 = {};
    ln_get_solar_equ_coords(dJD, &j2000);
    struct ln_equ_posn noProperMotion = {};
    struct ln_equ_posn equ = {};
    ln_get_apparent_posn(&j2000, &noProperMotion, dJD, &equ);
    struct ln_lnlat_posn observer = {};
    observer.lng = dLongitudeDeg;
    observer.lat = dLatitudeDeg;
    struct ln_hrz_posn hrz = {};
    ln_get_hrz_from_equ(&equ, &observer, dJD, &hrz);
    SunAngles a;
    a.dElevationDeg = hrz.alt;
    a.dApparentElevationDeg = hrz.alt + RefractionDeg(hrz.alt);
    // libnova counts azimuth from the south, westward.
    a.dAzimuthDeg = std::fmod(hrz.az + 180.0, 360.0);
    if (a.dAzimuthDeg < 0)
        a.dAzimuthDeg += 360.0;
    return a;
}
} // namespace Capture
