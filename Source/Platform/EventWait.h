// Waits while the calling thread's events keep flowing (a nested event loop).
#pragma once

#include <QtGlobal>

namespace Platform
{
// Precise timers: coarse ones fire up to 5 % early. Long waits are split so
// that no count is cut to fit the timer's int. Zero or less returns at once.
void WaitWithEvents(qint64 llMS);
} // namespace Platform
