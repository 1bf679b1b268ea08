// The optional schedule by the sun: capture only while the sun stands above
// a limit at the board. Absent, the daemon captures for ever, as it always did.
#pragma once

namespace Settings
{
struct SunSettings
{
    bool bGated = false;         // FS/SunMinElevation was given
    double dMinElevationDeg = 0; // apparent elevation of the sun's centre
    bool bPositionGiven = false; // GPS/Latitude and GPS/Longitude were given
    double dLatitudeDeg = 0;     // north positive
    double dLongitudeDeg = 0;    // east positive
};
} // namespace Settings
