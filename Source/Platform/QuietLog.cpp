#include "QuietLog.h"

#include <QtGlobal>

#include <mutex>

namespace Platform
{
namespace
{
thread_local bool t_bQuiet = false;
QtMessageHandler s_previous = nullptr;
std::once_flag s_installed;

void FilteringHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    if (t_bQuiet && type != QtFatalMsg)
        return;
    s_previous(type, context, msg);
}
} // namespace

ScopedQuietLog::ScopedQuietLog(bool bQuiet) : m_bPrevious(t_bQuiet)
{
    // Installed once, in front of whatever handler is active (Qt's default
    // unless a file log was set up), and passes every other line through.
    std::call_once(s_installed, [] { s_previous = qInstallMessageHandler(FilteringHandler); });
    t_bQuiet = bQuiet;
}

ScopedQuietLog::~ScopedQuietLog()
{
    t_bQuiet = m_bPrevious;
}
} // namespace Platform
