#include "StopSignal.h"

#include <csignal>

namespace fsdaqsim
{
namespace
{
volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int)
{
    g_stop = 1;
}
} // namespace

void InstallStopHandlers()
{
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGPIPE, SIG_IGN); // a reader that went away is not fatal
}

bool StopRequested()
{
    return g_stop != 0;
}
} // namespace fsdaqsim
