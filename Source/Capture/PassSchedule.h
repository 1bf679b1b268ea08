// When each capture pass starts: every MinSI on a fixed schedule while the
// passes fit into it, at once after one that ran over (no catching up: the
// interval is a minimum). A pause that ends a little late does not push the
// schedule: the next pause is that much shorter, so the records of a day are
// the day divided by MinSI, not fewer by a millisecond a pass.
#pragma once

#include <QtGlobal>

class PassSchedule
{
public:
    // dIntervalMS: MinSI; dFailedPassMS: a pass whose shot failed lasts at
    // least this long in all (a device that fails at once is no busy loop).
    PassSchedule(double dIntervalMS, double dFailedPassMS);

    // A pass begins now (monotonic nanoseconds).
    void PassStarts(qint64 llNowNS);
    // The pass ends now: milliseconds to pause before the next one, rounded
    // up (> 0), or how far it ran over (<= 0: start the next at once).
    qint64 PauseAfter(qint64 llNowNS, bool bShotFailed);

private:
    qint64 m_llIntervalNS;
    qint64 m_llFailedPassNS;
    qint64 m_llLateNS;      // a start this much behind the schedule keeps to it
    qint64 m_llDueNS = 0;   // when the current pass was due
    qint64 m_llStartNS = 0; // when it began
    qint64 m_llNextNS = -1; // when the next is due, after a pause (else -1)
};
