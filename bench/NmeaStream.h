// A realistic receiver stream: GGA, GSA, two GSV and RMC per second, both talkers.
#pragma once

#include <cstdio>
#include <string>

// XORs the characters of the body alone, as NMEA 0183 leaves "$" and "*" out of the checksum: body
// "A" gives "$A*41" and CR LF.
inline std::string NmeaSentence(const std::string& body)
{
    unsigned char crc = 0;
    for (char c : body)
        crc ^= static_cast<unsigned char>(c);
    // Holds five characters and the terminator.
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", crc);
    return "$" + body + tail;
}

inline std::string NmeaStream(int seconds)
{
    std::string s;
    // i counts seconds from midnight: 3661 gives "010101.00". After a day the time wraps, but the
    // date in RMC stays.
    for (int i = 0; i < seconds; ++i)
    {
        // Even seconds use GP, odd ones GN.
        const std::string tk = i % 2 ? "GN" : "GP";
        char hms[16];
        std::snprintf(hms, sizeof hms, "%02d%02d%02d.00", (i / 3600) % 24, (i / 60) % 60, i % 60);
        s +=
            NmeaSentence(tk + "GGA," + hms + ",4830.1234,N,01115.5678,E,1,08,0.9,545.4,M,46.9,M,,");
        s += NmeaSentence(tk + "GSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1");
        s += NmeaSentence(tk + "GSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45");
        s += NmeaSentence(tk + "GSV,2,2,08,15,55,123,42,17,31,051,44,19,12,190,38,24,65,270,47");
        s += NmeaSentence(tk + "RMC," + hms + ",A,4830.1234,N,01115.5678,E,0.02,31.66,151226,,,A");
    }
    return s;
}
