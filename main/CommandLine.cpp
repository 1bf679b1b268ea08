/*
 * Turns the argument list into one Action that main switches on, printing the help, version or
 * usage text itself on the way. Each option is matched by the exact argument count as well as by
 * its word, so an extra argument falls through to the usage error instead of running anything.
 */
#include "CommandLine.h"

#include <cstdio>
#include <cstring>

#include "Run/Software.h"

namespace CommandLine
{
namespace
{
void PrintUsage(FILE* out)
{
    std::fprintf(out,
                 "usage: fsdaq [-h | --help | -V | --version | --check-settings FILE]\n"
                 "Records spectra for as long as it runs: sets the clock from GPS, raises\n"
                 "GPIO 4, then takes, dark-corrects and stores one record per spectrum.\n"
                 "Settings: $FSDAQ_ROOT/Setting/DeviceSettings.ini (FSDAQ_ROOT defaults to\n"
                 "/home/data); data in $FSDAQ_ROOT/Data. Usually run by fsdaq.service;\n"
                 "fsdaq-status tells how it is doing. FSDAQ_SET_CLOCK=0 leaves the clock alone.\n"
                 "  --check-settings FILE  judge a settings file by the daemon's rules (exit 0\n"
                 "                         when it would run as it says, 1 with the reasons)\n");
}
} // namespace

Parsed Parse(int argc, char* argv[])
{
    if (argc <= 1)
        return {Action::Run};
    // The returned pszFile points into argv and is not a copy. Without a file argc is 2, so the
    // option ends below as an unknown argument.
    if (argc == 3 && !std::strcmp(argv[1], "--check-settings"))
        return {Action::CheckSettings, argv[2]};
    if (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")))
    {
        PrintUsage(stdout);
        return {Action::ExitOk};
    }
    if (argc == 2 && (!std::strcmp(argv[1], "--version") || !std::strcmp(argv[1], "-V")))
    {
        std::printf("fsdaq %s (built %s)\n", qPrintable(Run::SoftwareVersion()),
                    qPrintable(Run::SoftwareBuildDate()));
        return {Action::ExitOk};
    }
    // At least one argument is present here, so argv[1] exists.
    std::fprintf(stderr, "fsdaq: unknown argument '%s'\n", argv[1]);
    PrintUsage(stderr);
    return {Action::ExitUsage};
}
} // namespace CommandLine
