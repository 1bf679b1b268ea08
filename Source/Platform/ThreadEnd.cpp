#include "ThreadEnd.h"

#include <QThread>

#include "SystemClock.h"

namespace Platform
{
bool EndsWithin(const std::function<bool(unsigned long)>& fnWaitMS, qint64 llMS)
{
    const double dStartMS = MonotonicMS();
    while (!fnWaitMS(100))
    {
        if (MonotonicMS() - dStartMS >= static_cast<double>(llMS))
            return false;
        QThread::msleep(10); // a wait that ended early must not become a spin
    }
    return true;
}

bool ThreadEndsWithin(QThread* pThread, qint64 llMS)
{
    return EndsWithin([pThread](unsigned long ulMS) { return pThread->wait(ulMS); }, llMS);
}
} // namespace Platform
