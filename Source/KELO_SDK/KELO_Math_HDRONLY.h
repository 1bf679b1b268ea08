// In-place descending heap sort (through a min-heap); no allocation.
#pragma once

#include <utility>

namespace KELO_MATH
{
// Sinks one element until neither child is smaller. Both subtrees below it must already be
// min-heaps.
template <typename T> void MinHeapify(T* arry, int size, int element)
{
    while (2 * element + 2 < size)
    {
        const int left = 2 * element + 1;
        const int right = left + 1;
        if (arry[element] <= arry[left] && arry[element] <= arry[right])
            return;
        const int smaller = (arry[right] < arry[left]) ? right : left;
        std::swap(arry[element], arry[smaller]);
        element = smaller;
    }
    // At most one child is left here: a last left child without a sibling.
    const int left = 2 * element + 1;
    if (left < size && arry[left] < arry[element])
        std::swap(arry[element], arry[left]);
}

template <typename T> void HeapSort(T* arry, int size)
{
    for (int i = size - 1; i >= 0; --i)
        MinHeapify(arry, size, i);
    while (size > 0)
    {
        // Moves the minimum behind the shrinking heap: {3,1,2} becomes the heap {1,3,2}, then
        // {2,3,1} and finally {3,2,1}.
        std::swap(arry[size - 1], arry[0]);
        --size;
        MinHeapify(arry, size, 0);
    }
}
} // namespace KELO_MATH
