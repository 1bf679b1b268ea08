#include "SignalLevel.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

using KELO_MISCDEF::KELO_S32;

namespace KELO_LEVEL
{
namespace
{
int ClampPixels(int iPixels)
{
    return std::min(std::max(iPixels, 1), KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE);
}
} // namespace

int BrightestCount(int iPixels)
{
    return std::max(1, ClampPixels(iPixels) / 200);
}

double BrightestMean(const KELO_S32* plData, int iPixels)
{
    const int n = ClampPixels(iPixels);
    const int count = BrightestCount(n);
    // A selection over a scratch copy: linear time, where a heap of the
    // brightest pays a log for every value of a rising spectrum.
    KELO_S32 scratch[KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE];
    std::copy(plData, plData + n, scratch);
    std::nth_element(scratch, scratch + count - 1, scratch + n, std::greater<KELO_S32>());
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += scratch[i];
    return sum / count;
}

KELO_S32 SaturatingTrunc(double d)
{
    if (std::isnan(d))
        return 0;
    if (d >= 2147483647.0)
        return std::numeric_limits<KELO_S32>::max();
    if (d <= -2147483648.0)
        return std::numeric_limits<KELO_S32>::min();
    return static_cast<KELO_S32>(d);
}
} // namespace KELO_LEVEL
