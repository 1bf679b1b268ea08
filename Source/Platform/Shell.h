// Runs the board's shell commands (the gpio utility). Results are informative only.
#pragma once

namespace Platform
{
int RunShellCommand(const char* pszCommand);
}
