// The clock decisions, apart from the receiver and the kernel: measurements
// in, a decision out. Pure functions, so every rule is a row in a table test.
//
// How one second is measured: a receiver sends each second's sentences as a
// burst, starting a fixed latency (GPS/OffsetMS) after the second. Which
// bytes belong to which second is told by the sentences themselves (see
// BurstTimer); when the burst's first byte arrived is told by the reads that
// brought it. On a line that paces bytes at its baud rate no read can bring
// bytes faster than the line carries them, so each read bounds the start; on
// a USB receiver the whole burst comes at once and nothing may be taken off.
// The reads of the whole burst tell which kind the line is. A measurement
// can only be late (a slow wake-up, a stall), never early, so of several
// seconds the one with the least delay is kept, as NTP's clock filter does.
#pragma once

#include <QString>

#include <optional>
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

// How far the reads of a burst show the line paced at `dByteMS` per byte:
// about 1 when the bytes after the first read took their wire time to come
// (a UART, or an adapter handing over a paced line in lumps), 0 when they
// came faster than the line carries them (USB: then nothing shows how the
// first read's bytes came). Never more than 1: a slow wake-up of ours at
// the end of a burst proves nothing about the bytes before it.
double Pacing(const std::vector<Read>& burst, double dByteMS);

// When the first byte of a burst arrived (monotonic ms), from its reads in
// order (the first read's count holds only the burst's own bytes). Bytes
// cannot have come faster than the line carries them: each read, less the
// wire time of every byte of the burst up to it, bounds the start, as far as
// the reads prove the line paced.
double BurstStartMS(const std::vector<Read>& burst, double dByteMS);

// One second as measured: the receiver's UTC at the instant its burst started
// (the RMC's time plus the receiver's latency), and that instant.
struct Measurement
{
    double dUtcMS = 0;
    double dMonoMS = 0;
    double Offset() const { return dUtcMS - dMonoMS; } // larger: less delay
};

// A second as the receiver reported it: its UTC (the RMC's date and time,
// ms since the epoch) plus the receiver's latency, at the monotonic instant
// the second's burst is known to have started (or arrived by).
Measurement FromReceiver(double dRmcUtcMS, double dOffsetMS, double dMonoMS);

// Whole seconds by which the later measurement's UTC differs from the
// earlier one's carried forward: 0 when they agree as they are, -1 across an
// inserted leap second (23:59:60), +1 across a deleted one, nullopt when
// they do not agree. A leap second is only believed where UTC has one: at
// the end of a month, between the two.
std::optional<int> LeapBetween(const Measurement& a, const Measurement& b,
                               double dToleranceMS = 500);

// Two measurements tell the same time: the UTC between them matches the
// monotonic time between them within `dToleranceMS`, allowing for a leap
// second between them. A wrong date or second in one sentence fails this; a
// slow wake-up does not.
bool Agree(const Measurement& a, const Measurement& b, double dToleranceMS = 500);

// The largest group of measurements that agree with its first member (ties:
// the earliest group). A stray sentence with another date stays alone.
std::vector<Measurement> Consensus(const std::vector<Measurement>& all);

// The largest group of agreeing measurements when it is more than half of
// them; empty otherwise (a tie is no majority).
std::vector<Measurement> Majority(const std::vector<Measurement>& all);

// The measurements restated on the time scale of the latest one: a second
// before a leap second is one second off UTC after it.
std::vector<Measurement> OnLatestScale(std::vector<Measurement> all);

// The measurement with the least delay. `all` must not be empty.
Measurement LeastDelayed(const std::vector<Measurement>& all);

// Whether measured seconds confirm a trusted one taken from a batch: the
// batch was read after its last sentence came, by up to a few seconds, so
// the trusted second may look late but never more than half a second early.
bool ConfirmsTrusted(const Measurement& trusted, const Measurement& measured);

// GPS UTC (ms) at monotonic instant `dMonoMS`, from a measurement.
double UtcAt(const Measurement& m, double dMonoMS);

// Whether the seconds measured so far are enough. The least-delayed of N
// seconds is late by about the spread of their delays over N: a receiver
// with steady latency is known in a few seconds, one whose latency wavers
// is measured longer, until that estimate is within what is promised or
// the time allowed runs out.
struct Enough
{
    bool bEnough = false;
    double dSpreadMS = 0; // largest less smallest delay of the seconds agreed
    double dErrorMS = 0;  // what the least-delayed may still be late by
    bool bWavers = false; // the latency varies widely from second to second
};
// A latency that varies more than this from second to second is worth a line.
const double kWaversAboveMS = 100;
Enough EnoughSeconds(const std::vector<Measurement>& agreed, int iAtLeast, double dPromisedMS);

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
    // How fast a clock can drift or be slewed (the kernel's 500 ppm and an
    // oscillator's 100 ppm), and what a check's measurement may be off by.
    double dDriftPerSecond = 0.0006;
    double dMeasureMS = 50;
    // A receiver learns the leap-second count from the almanac within 12.5
    // minutes of a reset: until then its UTC can be a second or more off
    // with a fix. A disagreement physics rules out is believed only after it.
    double dReceiverLearnsMS = 12.5 * 60 * 1000;
};

// One check as measured: the system clock against GPS, and against the
// monotonic clock, which no step moves.
struct CheckInput
{
    double dOffsetMS = 0;       // system clock minus GPS
    double dMonoMS = 0;         // when it was measured
    double dWallLessMonoMS = 0; // system clock less monotonic clock then
    bool bSpread = false;       // the seconds' delays spread wider than promised
    // What the least-delayed second may still be late by: the receiver's
    // time it gives can only be late, so the clock's true offset lies in
    // [dOffsetMS - dLateByMS, dOffsetMS].
    double dLateByMS = 0;
};

// What the earlier checks leave for the next.
struct CheckState
{
    std::vector<double> vecLargeOffsetsMS; // large offsets seen in a row, to confirm
    // The last check the clock agreed with GPS (after the set): from then on
    // a check is judged against how far the clock can have moved.
    bool bGood = false;
    double dGoodMonoMS = 0;
    double dGoodOffsetMS = 0;
    double dGoodWallLessMonoMS = 0;
    // A disagreement physics rules out, seen since (monotonic ms; its offsets).
    bool bDoubted = false;
    double dDoubtSinceMonoMS = 0;
    std::vector<double> vecDoubtedMS;
};

struct Decision
{
    Action action = Action::Wait;
    double dCorrectionMS = 0; // positive: the clock goes forward
    QString qstrWhy;
    bool bDoubt = false; // Wait: the receiver disagrees with what physics allows
};

// `dOffsetMS`: system clock minus GPS. Updates `state`.
Decision DecideCheck(CheckState& state, double dOffsetMS, bool bDisciplinedElsewhere,
                     const CheckPolicy& policy = CheckPolicy());

// The same with what physics allows: after a check the clock agreed with,
// one that disagrees by more than the clock can have drifted since and by
// no step seen on the clock (its wall less monotonic time moved) is the
// receiver's error: not acted on (Action::Wait, `bDoubt` set) until it
// persists longer than a receiver takes to learn UTC and over
// `iConfirmations` checks. A check measured from spread seconds is not
// slewed on.
Decision DecideCheck(CheckState& state, const CheckInput& in, bool bDisciplinedElsewhere,
                     const CheckPolicy& policy = CheckPolicy(), bool* pbDoubtBegins = nullptr);

// The set is the first good check: the clock was just made to agree with
// GPS (by `at.dOffsetMS`, 0 when it was set, the offset found when setting
// it is disabled), so a receiver that reports a second off minutes later (a
// reset before it has the leap-second count) is held to what the clock can
// have drifted since, as after any good check.
void SetIsReference(CheckState& state, const CheckInput& at);

// A duration for a person: "33 min", "2.5 h", "4.1 days".
QString DescribeDurationS(double dSeconds);
} // namespace ClockDiscipline
