#include "StopSignal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace Platform
{
namespace
{
// Written by the handler, read by the main and the capture threads.
std::atomic<int> g_iSignal{0};
static_assert(std::atomic<int>::is_always_lock_free,
              "the handler may only touch lock-free atomics");
int g_aiPipe[2] = {-1, -1};
// Written once at a stop and never read: readable from then on, so any
// thread's poll() can include it and wake at a stop.
int g_aiLevel[2] = {-1, -1};
thread_local int t_iGrace = 0;

void OnStopSignal(int iSignal)
{
    // The interrupted code may be about to read errno.
    const int iSavedErrno = errno;
    g_iSignal.store(iSignal);
    if (g_aiPipe[1] >= 0)
    {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_aiPipe[1], &c, 1);
    }
    if (g_aiLevel[1] >= 0)
    {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_aiLevel[1], &c, 1);
    }
    errno = iSavedErrno;
}
} // namespace

int InstallStopSignals()
{
    if (g_aiPipe[0] < 0 && ::pipe2(g_aiPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    if (g_aiLevel[0] < 0 && ::pipe2(g_aiLevel, O_CLOEXEC | O_NONBLOCK) != 0)
        g_aiLevel[0] = g_aiLevel[1] = -1; // waits fall back to short slices
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    return g_aiPipe[0];
}

bool StopRequested()
{
    return g_iSignal.load() != 0;
}

bool StopInterrupts()
{
    return t_iGrace == 0 && StopRequested();
}

StopGrace::StopGrace()
{
    ++t_iGrace;
}

StopGrace::~StopGrace()
{
    --t_iGrace;
}

int StopLevelFd()
{
    return g_aiLevel[0];
}

int StopSignalNumber()
{
    return g_iSignal.load();
}
} // namespace Platform
