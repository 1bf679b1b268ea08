#include "StopAwareWait.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cerrno>
#include <poll.h>

#include "StopSignal.h"

namespace Platform
{
namespace
{
// Without the stop descriptor a stop is noticed at the end of a slice.
const qint64 kSliceWithoutStopFdMS = 250;
// poll() takes an int of milliseconds.
const qint64 kMaxPollMS = 24LL * 3600 * 1000;
} // namespace

WaitEnd WaitForInput(int fd, qint64 llMS)
{
    QElapsedTimer waited;
    waited.start();
    // Under a StopGrace the stop's descriptor (readable for good) is not
    // watched: only the deadline and the input end the wait.
    const bool bStoppable = StopInterrupts() || !StopRequested();
    const int stopFd = bStoppable ? StopLevelFd() : -1;
    for (;;)
    {
        if (StopInterrupts())
            return WaitEnd::Stopped;
        const qint64 left = llMS - waited.elapsed();
        if (left <= 0)
            return WaitEnd::TimedOut;
        const qint64 slice = stopFd >= 0 || !bStoppable ? std::min(left, kMaxPollMS)
                                                        : std::min(left, kSliceWithoutStopFdMS);
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
        const int n = ::poll(fds, 2, static_cast<int>(slice));
        if (n < 0 && errno != EINTR)
            return WaitEnd::TimedOut; // nothing to wait on: the caller's deadline decides
        if (fds[1].revents != 0 || StopInterrupts())
            return WaitEnd::Stopped;
        if (fd >= 0 && fds[0].revents != 0)
            return WaitEnd::Readable;
    }
}

bool NapUnlessStopped(qint64 llMS)
{
    return WaitForInput(-1, llMS) != WaitEnd::Stopped;
}
} // namespace Platform
