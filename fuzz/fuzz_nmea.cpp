// Fuzz target: any byte stream into the NMEA parser, whole and split.
#include <cstddef>
#include <cstdint>

#include "GPS/nmea.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    nmea_t whole, split;
    nmea_init(&whole);
    nmea_init(&split);
    nmea_process(&whole, data, size);
    const size_t half = size / 2;
    nmea_process(&split, data, half);
    nmea_process(&split, data + half, size - half);
    // Splitting a stream must never change what is published.
    if (whole.hours != split.hours || whole.year != split.year || whole.fix != split.fix)
        __builtin_trap();
    return 0;
}
