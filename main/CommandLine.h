// The daemon's own command line: --help (-h), --version (-V) and --check-settings
// FILE.
// A stray argument must never start a capture by accident.
#pragma once

namespace CommandLine
{
enum class Action
{
    Run,          // no arguments: the daemon
    ExitOk,       // --help (-h) or --version (-V) printed
    ExitUsage,    // anything else: the usage on stderr
    CheckSettings // --check-settings FILE: judge the file, run nothing
};

struct Parsed
{
    Action action = Action::Run;
    const char* pszFile = nullptr; // CheckSettings: the file
};

Parsed Parse(int argc, char* argv[]);
} // namespace CommandLine
