// The daemon's own command line: nothing but --help (-h) and --version (-V).
// A stray argument must never start a capture by accident.
#pragma once

namespace CommandLine
{
enum class Action
{
    Run,      // no arguments: the daemon
    ExitOk,   // --help (-h) or --version (-V) printed
    ExitUsage // anything else: the usage on stderr
};

Action Parse(int argc, char* argv[]);
} // namespace CommandLine
