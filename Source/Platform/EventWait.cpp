/*
 * Runs one nested event loop per chunk of the wait, each ended by a single-shot timer.
 */
#include "EventWait.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace Platform
{
void WaitWithEvents(qint64 llMS)
{
    // 1073741823 ms, about 12 days per chunk.
    const qint64 kChunk = std::numeric_limits<int>::max() / 2;
    while (llMS > 0)
    {
        const int iPart = static_cast<int>(std::min(llMS, kChunk));
        QEventLoop loop;
        QTimer::singleShot(iPart, Qt::PreciseTimer, &loop, &QEventLoop::quit);
        loop.exec();
        llMS -= iPart;
    }
}
} // namespace Platform
