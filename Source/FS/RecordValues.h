// What a stored record may hold, whoever wrote it: the daemon keeps values
// a detector cannot give out of its records, and fsdaq-dump --check holds
// files to the same rules. One place for both.
#pragma once

#include "KELO_Types.h"

namespace RecordValues
{
// A record's way of saying "temperature not read".
constexpr float kTemperatureNotRead = 1000.0f;
// A board in the field, cooled detectors included.
constexpr double kMinTemperatureC = -80.0;
constexpr double kMaxTemperatureC = 100.0;

// A reading a detector can give: finite and within the bounds above.
bool TemperaturePlausible(double dCelsius);
// What a record may carry: a plausible reading, or "not read".
bool TemperatureStorable(float fCelsius);

// The first pixel at or past `iPixels` whose value is not 0, or -1 when
// there is none: a record of a device with `iPixels` pixels has none.
int FirstValuePastPixels(const KELO_MISCDEF::TESK::FS::DataFrame& frame, int iPixels);
} // namespace RecordValues
