#include "StatusTicker.h"

#include <QDateTime>

#include <algorithm>

#include "RunBook.h"

namespace Run
{
void StatusTicker::Stop()
{
    if (!isRunning())
        return;
    m_qsStop.release();
    wait();
}

int StatusTicker::WaitMS() const
{
    const qint64 llResumeMS = m_book.NightResumeMS();
    if (llResumeMS == 0)
        return m_iEveryMS;
    const qint64 llNight = std::max<qint64>(m_iEveryMS, kNightEveryMS);
    if (llResumeMS < 0)
        return static_cast<int>(llNight);
    // Awake again just after dawn: the day's counts are shown at once.
    const qint64 llUntilDawn = llResumeMS - QDateTime::currentMSecsSinceEpoch() + 1000;
    return static_cast<int>(std::clamp<qint64>(llUntilDawn, m_iEveryMS, llNight));
}

void StatusTicker::run()
{
    // The semaphore is the interruptible sleep: Stop() ends it at once.
    while (!m_qsStop.tryAcquire(1, WaitMS()))
        m_book.WriteStatus();
}
} // namespace Run
