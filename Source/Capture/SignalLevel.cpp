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
    // Min-heap of the brightest values seen so far: its top is the one to beat.
    KELO_S32 heap[KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE / 200];
    const auto greater = std::greater<KELO_S32>();
    for (int i = 0; i < count; ++i)
        heap[i] = plData[i];
    std::make_heap(heap, heap + count, greater);
    for (int i = count; i < n; ++i)
    {
        if (plData[i] > heap[0])
        {
            std::pop_heap(heap, heap + count, greater);
            heap[count - 1] = plData[i];
            std::push_heap(heap, heap + count, greater);
        }
    }
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += heap[i];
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
