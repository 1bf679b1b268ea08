// SIGTERM and SIGINT as an orderly stop. The handler only records the signal
// and writes one byte to a pipe; the main thread watches the pipe with a
// QSocketNotifier, and loops that block the main thread poll StopRequested().
#pragma once

namespace Platform
{
// Installs the handlers; returns the pipe's read end (or -1 on failure).
int InstallStopSignals();
// True once SIGTERM or SIGINT arrived.
bool StopRequested();
// Whether a stop ends this thread's waits: true once stopping, unless a
// StopGrace is alive in the thread.
bool StopInterrupts();
// While alive, a stop does not end this thread's waits (their own deadlines
// still do): the one exchange the end of a capture must finish (a last
// reading of the device for the records it vouches for).
class StopGrace
{
public:
    StopGrace();
    ~StopGrace();
    StopGrace(const StopGrace&) = delete;
    StopGrace& operator=(const StopGrace&) = delete;
};
// A descriptor that becomes readable at a stop and stays so (-1 before the
// handlers are installed): blocking waits poll it beside their own.
int StopLevelFd();
// The signal that asked to stop (0 when none).
int StopSignalNumber();
} // namespace Platform
