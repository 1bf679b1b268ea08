// The signal level of a spectrum: the mean of its brightest iPixels / 200
// values (at least one). Found in one pass that keeps only the values that
// may still be among them, which gives the same mean as a full descending
// sort: the sum of the same integers is exact in double.
#pragma once

#include "../FS/KELO_Types.h"

namespace KELO_LEVEL
{
// Number of brightest values averaged for `iPixels` pixels (1 to 20).
int BrightestCount(int iPixels);

// Mean of the brightest BrightestCount(iPixels) values of `plData`.
// iPixels is clamped to 1..4096; `plData` is not changed.
double BrightestMean(const KELO_MISCDEF::KELO_S32* plData, int iPixels);

// Truncates toward zero into a 32-bit int; NaN gives 0 and out-of-range
// values saturate, so no input reaches an undefined conversion.
KELO_MISCDEF::KELO_S32 SaturatingTrunc(double d);
} // namespace KELO_LEVEL
