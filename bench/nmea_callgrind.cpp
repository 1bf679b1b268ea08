// Parses N seconds of a realistic stream once; run under callgrind to count
// instructions per byte (see nmea-instructions.sh).
#include <cstdlib>
#include <cstdio>

#include "GPS/nmea.h"
#include "NmeaStream.h"

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 0;
    const std::string stream = NmeaStream(seconds);
    nmea_t n;
    nmea_init(&n);
    nmea_process(&n, stream.data(), stream.size());
    std::printf("%zu bytes, hours %d\n", stream.size(), n.hours);
    return 0;
}
