// Blocking waits of a worker thread that end at once when a stop arrives.
// Each wait is one sleep in the kernel: a board on a battery pays for every
// wake-up, so nothing here wakes on a timer slice while the stop signal's
// descriptor is available (without it, slices of 250 ms).
#pragma once

#include <QtGlobal>

namespace Platform
{
enum class WaitEnd
{
    Readable, // the descriptor has input (or a hang-up or error to read)
    TimedOut,
    Stopped // SIGTERM or SIGINT arrived
};

// Waits up to llMS for input on fd; fd < 0 only naps (Readable never comes).
WaitEnd WaitForInput(int fd, qint64 llMS);
// Sleeps llMS unless a stop arrives first. False when stopped.
bool NapUnlessStopped(qint64 llMS);
} // namespace Platform
