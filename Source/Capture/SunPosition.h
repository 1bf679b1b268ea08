// Where the sun stands for a place on the ground at an instant (UTC).
#pragma once

namespace Capture
{
struct SunAngles
{
    // Geometric elevation of the sun's centre above the horizon (degrees):
    // what a reader compares with an ephemeris that leaves the air out.
    double dElevationDeg = 0;
    // Elevation as seen through a standard atmosphere (1010 hPa, 10 C): the
    // one the capture's limit is judged by, since light reaches the fibre
    // along the refracted line.
    double dApparentElevationDeg = 0;
    // From north, clockwise (east 90, south 180), degrees in [0, 360).
    double dAzimuthDeg = 0;
};

// Latitude north positive, longitude east positive, time in ms since the Unix
// epoch (UTC); no time zone or daylight-saving rule plays a part.
SunAngles SunAt(double dLatitudeDeg, double dLongitudeDeg, double dEpochMS);

// The refraction added to a geometric elevation by the standard atmosphere
// above (degrees; Saemundsson's formula as libnova gives it, held at the
// horizon's value below -1 degree where the formula has no meaning).
double RefractionDeg(double dElevationDeg);
} // namespace Capture
