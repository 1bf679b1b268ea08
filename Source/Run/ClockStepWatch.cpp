#include "ClockStepWatch.h"

#include <cmath>

namespace Run
{
namespace
{
// A slewing clock moves against the monotonic one by at most 0.5 ms a second;
// the two clocks are read a few microseconds apart, but a thread preempted
// between the two readings sees them apart by its wait. Beyond 100 ms and
// what slewing does is a step.
const double kSlewPerSecondMS = 0.5;
const double kMinStepMS = 100.0;
} // namespace

bool ClockStepWatch::Feed(double dWallMinusMonoMS, double dMonoMS, double* pdStepMS)
{
    const bool bWasKnown = m_bKnown;
    const double dDelta = dWallMinusMonoMS - m_dLastOffsetMS;
    const double dSeconds = (dMonoMS - m_dLastMonoMS) / 1000.0;
    // The wall clock at the two records: their stamps. A record earlier than
    // the one before is a step back, however small (records a few ms apart
    // see steps under the threshold), and its reader needs it named.
    const bool bBackward =
        bWasKnown && dWallMinusMonoMS + dMonoMS < m_dLastOffsetMS + m_dLastMonoMS;
    m_bKnown = true;
    m_dLastOffsetMS = dWallMinusMonoMS;
    m_dLastMonoMS = dMonoMS;
    if (!bWasKnown ||
        (!bBackward && std::fabs(dDelta) <= kMinStepMS + kSlewPerSecondMS * std::fabs(dSeconds)))
        return false;
    *pdStepMS = dDelta;
    return true;
}
} // namespace Run
