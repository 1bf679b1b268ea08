#include "PassSchedule.h"

#include <algorithm>
#include <cmath>

namespace
{
// Milliseconds (a setting, validated at start) to nanoseconds, never an
// undefined conversion.
qint64 ToNS(double dMS)
{
    if (!(dMS > 0))
        return 0;
    return static_cast<qint64>(std::min(dMS, 1e12) * 1e6 + 0.5);
}

// A timer's wake-up is a fraction of a millisecond late; anything later is a
// pass that did not fit, and the schedule starts again from it.
const qint64 kMaxLateNS = 5 * 1000 * 1000;
} // namespace

PassSchedule::PassSchedule(double dIntervalMS, double dFailedPassMS)
    : m_llIntervalNS(ToNS(dIntervalMS)), m_llFailedPassNS(ToNS(dFailedPassMS)),
      m_llLateNS(std::min(kMaxLateNS, m_llIntervalNS / 20))
{
}

void PassSchedule::PassStarts(qint64 llNowNS)
{
    // Only a pause that ended a little late keeps the schedule; after a pass
    // that ran over, catching up would make the next interval shorter.
    const bool bOnSchedule =
        m_llNextNS >= 0 && llNowNS >= m_llNextNS && llNowNS - m_llNextNS <= m_llLateNS;
    m_llDueNS = bOnSchedule ? m_llNextNS : llNowNS;
    m_llStartNS = llNowNS;
}

qint64 PassSchedule::PauseAfter(qint64 llNowNS, bool bShotFailed)
{
    qint64 llNextNS = m_llDueNS + m_llIntervalNS;
    if (bShotFailed)
        llNextNS = std::max(llNextNS, m_llStartNS + m_llFailedPassNS);
    const qint64 llLeftNS = llNextNS - llNowNS;
    const qint64 kNSPerMS = 1000 * 1000;
    const qint64 llPauseMS =
        llLeftNS > 0 ? (llLeftNS + kNSPerMS - 1) / kNSPerMS : llLeftNS / kNSPerMS;
    m_llNextNS = llPauseMS > 0 ? llNextNS : -1;
    return llPauseMS;
}
