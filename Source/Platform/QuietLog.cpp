#include "QuietLog.h"

#include <QtGlobal>

#include <mutex>

namespace Platform
{
namespace
{
thread_local bool t_bQuiet = false;
QtMessageHandler s_previous = nullptr;
std::mutex s_mutex;

void FilteringHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    if (t_bQuiet && type != QtFatalMsg)
        return;
    QtMessageHandler next;
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        next = s_previous;
    }
    next(type, context, msg);
}
} // namespace

ScopedQuietLog::ScopedQuietLog(bool bQuiet) : m_bPrevious(t_bQuiet)
{
    // Put in front of whatever handler is active (Qt's default unless a file
    // log was set up since); every other line passes through to it.
    std::lock_guard<std::mutex> lock(s_mutex);
    const QtMessageHandler current = qInstallMessageHandler(FilteringHandler);
    if (current != FilteringHandler)
        s_previous = current;
    t_bQuiet = bQuiet;
}

ScopedQuietLog::~ScopedQuietLog()
{
    t_bQuiet = m_bPrevious;
}
} // namespace Platform
