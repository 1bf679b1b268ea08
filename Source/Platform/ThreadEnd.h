// Waiting for a thread to end within a bound kept on the monotonic clock.
#pragma once

#include <QtGlobal>

#include <functional>

class QThread;

namespace Platform
{
// True once `fnWaitMS(slice)` says the thread ended; false when llMS have
// passed on the monotonic clock. A timed wait of the thread library can end
// early after the wall clock was stepped (by the GPS check, or a test's
// libfaketime): its early "not yet" is not the bound.
bool EndsWithin(const std::function<bool(unsigned long)>& fnWaitMS, qint64 llMS);
bool ThreadEndsWithin(QThread* pThread, qint64 llMS);
} // namespace Platform
