// Rewrites the status file every few seconds from a thread of its own: the
// main thread blocks while it reads the GPS receiver, the status must not.
// At night (capture by the sun) every three minutes: a board asleep on a battery
// wakes for nothing it need not.
#pragma once

#include <QSemaphore>
#include <QThread>

namespace Run
{
class RunBook;

class StatusTicker : public QThread
{
public:
    static constexpr int kNightEveryMS = 180000;
    StatusTicker(RunBook& book, int iEveryMS = 5000) : m_book(book), m_iEveryMS(iEveryMS) {}
    ~StatusTicker() override { Stop(); }
    // Ends the ticks and joins the thread.
    void Stop();

protected:
    void run() override;

private:
    // The next tick: every few seconds by day, every three minutes at night
    // but never past dawn.
    int WaitMS() const;

    RunBook& m_book;
    int m_iEveryMS;
    QSemaphore m_qsStop;
};
} // namespace Run
