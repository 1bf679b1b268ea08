// Where the board is, from the receiver's parsed sentences: the latest GGA's
// fix (position, altitude, satellites) with the latest GSA's horizontal
// dilution of precision.
#pragma once

#include <QtGlobal>

#include "../Run/RunFacts.h"
#include "nmea.h"

namespace GpsPosition
{
// False (and `pOut` untouched) unless a GGA with a fix has been parsed and its
// latitude and longitude are on the globe. `llNowMS`: when it was read.
bool FromFix(const nmea_t& nmea, qint64 llNowMS, Run::PositionFacts* pOut);
} // namespace GpsPosition
