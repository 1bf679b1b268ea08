#include "GpsPosition.h"

#include <cmath>
#include <limits>

namespace GpsPosition
{
bool FromFix(const nmea_t& nmea, qint64 llNowMS, Run::PositionFacts* pOut)
{
    // GGA fix quality 0 is "no fix": its latitude and longitude are empty
    // fields, parsed as 0, not a place.
    if (nmea.gga_count == 0 || nmea.fix == 0)
        return false;
    const double dLat = nmea.latitude;
    const double dLon = nmea.longitude;
    if (!std::isfinite(dLat) || !std::isfinite(dLon) || std::fabs(dLat) > 90.0 ||
        std::fabs(dLon) > 180.0)
        return false;
    pOut->dLatitudeDeg = dLat;
    pOut->dLongitudeDeg = dLon;
    // An empty field is unknown: a receiver without an altitude is not at sea level.
    pOut->dAltitudeM = nmea.gga_altitude_ok && std::isfinite(nmea.altitude)
                           ? static_cast<double>(nmea.altitude)
                           : std::numeric_limits<double>::quiet_NaN();
    pOut->iSatellites = nmea.gga_sats_ok ? nmea.sats_in_use : -1;
    // No GSA yet leaves the dilution at 0, which no receiver reports.
    pOut->dHdop =
        nmea.dop_h > 0 ? static_cast<double>(nmea.dop_h) : std::numeric_limits<double>::quiet_NaN();
    pOut->llReadMS = llNowMS;
    return true;
}
} // namespace GpsPosition
