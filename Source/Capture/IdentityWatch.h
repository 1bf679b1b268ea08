// When a shot must be vouched for: is the device that answered still the
// run's? A spectrometer swapped on the port (or on the same USB index) may
// answer the very next shot with spectra of its own and the same pixel
// count. Re-plugging takes longer than a second, and while a device is
// absent its shots fail: so a shot needs its device's serial number read
// again when a shot failed since the last reading, or when that reading is
// a second old or more. Then no swap can fall between a reading and a
// stored record unseen.
#pragma once

#include <QtGlobal>

namespace Capture
{
class IdentityWatch
{
public:
    explicit IdentityWatch(qint64 llEveryMS = 1000) : m_llEveryMS(llEveryMS) {}

    void ShotFailed() { m_bFailedSince = true; }
    // Whether a shot that ended at `llNowMS` (monotonic) needs a reading.
    bool Due(qint64 llNowMS) const
    {
        return m_bFailedSince || m_llReadMS < 0 || llNowMS - m_llReadMS >= m_llEveryMS;
    }
    // The run's device answered a reading made at `llNowMS` (a re-open,
    // which reads it, counts as one).
    void Confirmed(qint64 llNowMS)
    {
        m_llReadMS = llNowMS;
        m_bFailedSince = false;
    }

private:
    qint64 m_llEveryMS;
    qint64 m_llReadMS = -1;
    bool m_bFailedSince = false;
};
} // namespace Capture
