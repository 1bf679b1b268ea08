// Silences the diagnostic lines of the calling thread for a scope. Used where
// an operation is retried every few seconds but should speak once a minute.
#pragma once

namespace Platform
{
class ScopedQuietLog
{
public:
    explicit ScopedQuietLog(bool bQuiet);
    ~ScopedQuietLog();
    ScopedQuietLog(const ScopedQuietLog&) = delete;
    ScopedQuietLog& operator=(const ScopedQuietLog&) = delete;

private:
    bool m_bPrevious;
};
} // namespace Platform
