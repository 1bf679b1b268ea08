// The clock decisions, apart from the receiver and the kernel: measurements
// in, a decision out. Pure functions, so every rule is a row in a table test.
//
// How one second is measured: a receiver sends each second's sentences as a
// burst, starting a fixed latency (GPS/OffsetMS) after the second. We note
// when each read returned and how many bytes it brought. The burst started
// when its first byte arrived: on a line that paces bytes at its baud rate,
// that is the first read's time less the wire time of the bytes it held; on a
// USB or buffering adapter the whole burst comes at once and nothing may be
// taken off. The reads after the first tell which kind the line is. A
// measurement can only be late (a slow wake-up, a stall), never early, so of
// several seconds the one with the least delay is kept, as NTP's clock
// filter does.
#pragma once

#include <QString>

#include <vector>

namespace ClockDiscipline
{
// One read from the receiver's line: when it returned (monotonic ms) and how
// many bytes it brought.
struct Read
{
    double dMonoMS = 0;
    int iBytes = 0;
};

// Whether `r`, after a read that returned at `dPrevMonoMS`, starts a new
// burst: the line was silent for more than `dMinGapMS`, unless the bytes `r`
// brought are what a paced line sends in that time (a stall of ours shows as
// a long wait followed by a read of every byte sent meanwhile).
bool StartsBurst(double dPrevMonoMS, const Read& r, double dByteMS, double dMinGapMS);

// When the first byte of a burst arrived (monotonic ms), from its reads in
// order. Back-dated by the first read's bytes only as far as the later reads
// show the line paced at `dByteMS` per byte.
double BurstStartMS(const std::vector<Read>& burst, double dByteMS);

// One second as measured: the receiver's UTC at the instant its burst started
// (the RMC's time plus the receiver's latency), and that instant.
struct Measurement
{
    double dUtcMS = 0;
    double dMonoMS = 0;
    double Offset() const { return dUtcMS - dMonoMS; } // larger: less delay
};

// Two measurements tell the same time: the UTC between them matches the
// monotonic time between them within `dToleranceMS`. A wrong date or second
// in one sentence fails this; a slow wake-up does not.
bool Agree(const Measurement& a, const Measurement& b, double dToleranceMS = 500);

// The largest group of measurements that agree with its first member (ties:
// the earliest group). A stray sentence with another date stays alone.
std::vector<Measurement> Consensus(const std::vector<Measurement>& all);

// The measurement with the least delay. `all` must not be empty.
Measurement LeastDelayed(const std::vector<Measurement>& all);

// GPS UTC (ms) at monotonic instant `dMonoMS`, from a measurement.
double UtcAt(const Measurement& m, double dMonoMS);

// What a periodic check does with the clock.
enum class Action
{
    Slew,      // slew by dCorrectionMS (capped at what one interval can slew)
    Step,      // step once by dCorrectionMS: an agreed offset too large to slew
    Wait,      // a large offset not yet confirmed: log it, change nothing
    LeaveAlone // another service disciplines the clock
};

struct CheckPolicy
{
    double dStepAboveMS = 1000;  // larger offsets are never slewed at once
    double dAgreeWithinMS = 100; // confirming checks agree this closely
    int iConfirmations = 3;      // checks in a row before a step
    double dMaxSlewMS = 300;     // what one check interval can slew (500 ppm)
};

// Large offsets seen in a row, awaiting confirmation.
struct CheckState
{
    std::vector<double> vecLargeOffsetsMS;
};

struct Decision
{
    Action action = Action::Wait;
    double dCorrectionMS = 0; // positive: the clock goes forward
    QString qstrWhy;
};

// `dOffsetMS`: system clock minus GPS. Updates `state`.
Decision DecideCheck(CheckState& state, double dOffsetMS, bool bDisciplinedElsewhere,
                     const CheckPolicy& policy = CheckPolicy());
} // namespace ClockDiscipline
