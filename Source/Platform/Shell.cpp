#include "Shell.h"

#include <cstdio>
#include <cstdlib>

namespace Platform
{
int RunShellCommand(const char* pszCommand)
{
    // The child shares our stdout; keep line order sane in pipes and the journal.
    std::fflush(stdout);
    return std::system(pszCommand);
}
} // namespace Platform
