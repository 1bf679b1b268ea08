#include "StatusTicker.h"

#include "RunBook.h"

#include <algorithm>

namespace Run
{
void StatusTicker::Stop()
{
    if (!isRunning())
        return;
    m_qsStop.release();
    wait();
}

void StatusTicker::run()
{
    // The semaphore is the interruptible sleep: Stop() ends it at once.
    while (!m_qsStop.tryAcquire(1, m_book.NightResumeMS() != 0 ? std::max(m_iEveryMS, kNightEveryMS)
                                                               : m_iEveryMS))
        m_book.WriteStatus();
}
} // namespace Run
