#include "Shell.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>

namespace Platform
{
int RunShellCommand(const char* pszCommand)
{
    // The child shares our stdout; keep line order sane in pipes and the journal.
    std::fflush(stdout);
    errno = 0;
    return std::system(pszCommand);
}

QString DescribeShellFailure(const char* pszCommand, int iSystemResult)
{
    const QString qstrCommand = QString::fromLocal8Bit(pszCommand);
    const QString qstrProgram = qstrCommand.section(' ', 0, 0);
    if (iSystemResult == -1)
        return QStringLiteral("'%1' could not be run: %2").arg(qstrCommand, std::strerror(errno));
    if (WIFSIGNALED(iSystemResult))
        return QStringLiteral("'%1' was killed by signal %2")
            .arg(qstrCommand)
            .arg(WTERMSIG(iSystemResult));
    if (!WIFEXITED(iSystemResult) || WEXITSTATUS(iSystemResult) == 0)
        return QString();
    // The shell's own codes for a program it could not find or not start.
    if (WEXITSTATUS(iSystemResult) == 127)
        return QStringLiteral("'%1' not found on PATH").arg(qstrProgram);
    if (WEXITSTATUS(iSystemResult) == 126)
        return QStringLiteral("'%1' is not executable").arg(qstrProgram);
    return QStringLiteral("'%1' exited with status %2")
        .arg(qstrCommand)
        .arg(WEXITSTATUS(iSystemResult));
}
} // namespace Platform
