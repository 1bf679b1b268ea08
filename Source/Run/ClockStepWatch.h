// Notices a step of the wall clock between two records, whoever made it (the
// daemon's own GPS check, or another process: a time service, a person with
// `date`): a run's records then go back or jump in time, and a reader must
// find the step in the run's sidecar to select them by their times.
#pragma once

#include <QtGlobal>

namespace Run
{
class ClockStepWatch
{
public:
    // The wall clock minus the monotonic clock (ms), read together when a
    // record was stamped, and the monotonic time then (ms). True when the
    // wall clock stepped since the last record, by *pdStepMS.
    bool Feed(double dWallMinusMonoMS, double dMonoMS, double* pdStepMS);
    // The monotonic time of the record fed last (ms).
    double LastMonoMS() const { return m_dLastMonoMS; }

private:
    bool m_bKnown = false;
    double m_dLastOffsetMS = 0;
    double m_dLastMonoMS = 0;
};
} // namespace Run
