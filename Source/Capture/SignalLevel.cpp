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
    // One pass keeps every value that may still be among the brightest:
    // those above the count-th largest of the kept ones. When the keep is
    // full, a selection over it (a few hundred values) raises that bar. A
    // real spectrum's long flanks rarely pass it, where a selection over all
    // of them pays for every one.
    const int kKeep = 256;
    KELO_S32 keep[kKeep];
    std::copy(plData, plData + count, keep);
    int m = count;
    KELO_S32 bar = *std::min_element(keep, keep + count);
    for (int i = count; i < n; ++i)
    {
        const KELO_S32 v = plData[i];
        if (v <= bar)
            continue; // one of the brightest only in a tie, where it adds the same
        keep[m++] = v;
        if (m == kKeep)
        {
            std::nth_element(keep, keep + count - 1, keep + m, std::greater<KELO_S32>());
            bar = keep[count - 1];
            m = count;
        }
    }
    std::nth_element(keep, keep + count - 1, keep + m, std::greater<KELO_S32>());
    // The same integers as a full sort's: their sum is exact in double.
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += keep[i];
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
