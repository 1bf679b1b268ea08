// Runs the board's shell commands (the gpio utility).
#pragma once

#include <QString>

namespace Platform
{
// The result of std::system for the command.
int RunShellCommand(const char* pszCommand);

// What went wrong, for a person; empty when the command ran and exited 0.
QString DescribeShellFailure(const char* pszCommand, int iSystemResult);
} // namespace Platform
