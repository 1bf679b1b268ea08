// The daemon's sun for the reference test: reads "LAT LON EPOCH_MS" lines,
// answers "ELEVATION APPARENT AZIMUTH" for each; "crossing LIMIT LAT LON
// FROM_MS SEARCH_MS" answers the next crossing (ms, or nan).
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "Capture/SunPosition.h"
#include "Capture/SunSchedule.h"

int main()
{
    std::string line;
    while (std::getline(std::cin, line))
    {
        std::istringstream in(line);
        if (line.rfind("crossing", 0) == 0)
        {
            std::string word;
            double limit = 0, lat = 0, lon = 0, from = 0, search = 0;
            in >> word >> limit >> lat >> lon >> from >> search;
            std::printf("%.0f\n", Capture::NextCrossingMS(limit, lat, lon, from, search));
        }
        else
        {
            double lat = 0, lon = 0, ms = 0;
            in >> lat >> lon >> ms;
            const Capture::SunAngles a = Capture::SunAt(lat, lon, ms);
            std::printf("%.6f %.6f %.6f\n", a.dElevationDeg, a.dApparentElevationDeg,
                        a.dAzimuthDeg);
        }
        std::fflush(stdout);
    }
    return 0;
}
