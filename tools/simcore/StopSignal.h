// SIGINT/SIGTERM end a simulator's loop cleanly (its link is removed on exit).
#pragma once

namespace fsdaqsim
{
void InstallStopHandlers();
bool StopRequested();
} // namespace fsdaqsim
