#include "StopSignal.h"

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace Platform
{
namespace
{
volatile std::sig_atomic_t g_iSignal = 0;
int g_aiPipe[2] = {-1, -1};

void OnStopSignal(int iSignal)
{
    g_iSignal = iSignal;
    if (g_aiPipe[1] >= 0)
    {
        const char c = 1;
        [[maybe_unused]] const ssize_t n = ::write(g_aiPipe[1], &c, 1);
    }
}
} // namespace

int InstallStopSignals()
{
    if (g_aiPipe[0] < 0 && ::pipe2(g_aiPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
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
    return g_iSignal != 0;
}

int StopSignalNumber()
{
    return g_iSignal;
}
} // namespace Platform
