/*
 * Turns timed reads of a receiver's line into UTC measurements, and those into a decision to slew,
 * step, wait or leave the system clock alone. Read times give the start of a second's burst,
 * FromReceiver pairs that instant with UTC, and the grouping functions drop measurements that
 * contradict the rest. The longer DecideCheck compares a check with the last good one and hands
 * what passes to the shorter one, which picks slew or step. The caller owns CheckState and must
 * pass the same one to successive checks, in time order.
 */
#include "ClockDiscipline.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

#include "../Platform/SystemClock.h"

namespace ClockDiscipline
{
namespace
{
const double kPacedAtLeast = 0.9;

// Whether a UTC month begins after `dFromMS` and no later than `dToMS`.
bool MonthBeginsWithin(double dFromMS, double dToMS)
{
    const QDate from =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::floor(dFromMS)), Qt::UTC).date();
    if (!from.isValid())
        return false;
    const QDate next = QDate(from.year(), from.month(), 1).addMonths(1);
    return static_cast<double>(QDateTime(next, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch()) <= dToMS;
}
} // namespace

double Pacing(const std::vector<Read>& burst, double dByteMS)
{
    if (burst.empty() || dByteMS <= 0)
        return 0;
    // The first read is left out: its bytes began to arrive before it returned, at a time no read
    // shows.
    qint64 llLater = 0;
    for (size_t i = 1; i < burst.size(); ++i)
        llLater += burst[i].iBytes;
    if (llLater <= 0)
        return 0; // one piece: no evidence of pacing
    // A paced line's later bytes take at least their wire time less one
    // byte's; far less is another kind of line.
    const double dRatio = (burst.back().dMonoMS - burst.front().dMonoMS) / (llLater * dByteMS);
    // With 1 ms per byte, 40 later bytes over 40 ms give 1; the same bytes within 1 ms give 0.025,
    // which becomes 0.
    return dRatio < kPacedAtLeast ? 0.0 : std::min(dRatio, 1.0);
}

double BurstStartMS(const std::vector<Read>& burst, double dByteMS)
{
    if (burst.empty())
        return 0;
    const double dPerByteMS = dByteMS * Pacing(burst, dByteMS);
    double dStart = burst.front().dMonoMS;
    qint64 llSoFar = 0;
    for (const Read& r : burst)
    {
        // The read's own bytes count towards its bound. At 1 ms per byte, reads of 20 bytes at
        // 100, 125 and 140 ms give 80, 85 and 80: the late second read does no harm because the
        // smallest bound wins.
        llSoFar += r.iBytes;
        dStart = std::min(dStart, r.dMonoMS - static_cast<double>(llSoFar) * dPerByteMS);
    }
    return dStart;
}

Measurement FromReceiver(double dRmcUtcMS, double dOffsetMS, double dMonoMS)
{
    return {dRmcUtcMS + dOffsetMS, dMonoMS};
}

std::optional<int> LeapBetween(const Measurement& a, const Measurement& b, double dToleranceMS)
{
    const Measurement& e = a.dMonoMS <= b.dMonoMS ? a : b;
    const Measurement& l = a.dMonoMS <= b.dMonoMS ? b : a;
    const double dMonoMS = l.dMonoMS - e.dMonoMS;
    // UTC gained less monotonic time passed. From 23:59:58, 5 s later reads 00:00:02 across an
    // inserted leap second instead of 00:00:03: -1000 ms, so -1.
    const double dDiffMS = (l.dUtcMS - e.dUtcMS) - dMonoMS;
    if (std::fabs(dDiffMS) < dToleranceMS)
        return 0;
    // The window reaches one second past the monotonic time because a deleted second puts the
    // later UTC that much further on.
    for (int iLeap : {-1, 1})
        if (std::fabs(dDiffMS - iLeap * 1000.0) < dToleranceMS &&
            MonthBeginsWithin(e.dUtcMS, e.dUtcMS + dMonoMS + 1000.0))
            return iLeap;
    return std::nullopt;
}

bool Agree(const Measurement& a, const Measurement& b, double dToleranceMS)
{
    return LeapBetween(a, b, dToleranceMS).has_value();
}

std::vector<Measurement> Consensus(const std::vector<Measurement>& all)
{
    std::vector<Measurement> best;
    for (const Measurement& anchor : all)
    {
        std::vector<Measurement> group;
        for (const Measurement& m : all)
            if (Agree(anchor, m))
                group.push_back(m);
        // Strictly larger, so the first of equal groups stays. Agreement is tested against the
        // anchor alone: two members may differ from each other by almost twice the tolerance.
        if (group.size() > best.size())
            best = group;
    }
    return best;
}

std::vector<Measurement> Majority(const std::vector<Measurement>& all)
{
    std::vector<Measurement> group = Consensus(all);
    if (group.size() * 2 <= all.size())
        return {};
    return group;
}

std::vector<Measurement> OnLatestScale(std::vector<Measurement> all)
{
    if (all.empty())
        return all;
    const Measurement latest =
        *std::max_element(all.begin(), all.end(), [](const Measurement& a, const Measurement& b) {
            return a.dMonoMS < b.dMonoMS;
        });
    // The condition tests that a leap value exists, not that it is nonzero; a measurement that
    // does not agree with the latest stays as it is.
    for (Measurement& m : all)
        if (const std::optional<int> leap = LeapBetween(m, latest))
            m.dUtcMS += *leap * 1000.0;
    return all;
}

bool ConfirmsTrusted(const Measurement& trusted, const Measurement& measured)
{
    // Positive when the trusted second was stamped late: one read 2 s after its sentence came
    // gives about 2000 and passes.
    const double dDiffMS =
        (measured.dUtcMS - trusted.dUtcMS) - (measured.dMonoMS - trusted.dMonoMS);
    return dDiffMS >= -500 && dDiffMS <= 3000;
}

// Compares offsets directly, so the measurements should share one time scale (see OnLatestScale):
// before an inserted leap second the offset is 1000 ms larger and would win over a less delayed
// second after it.
Measurement LeastDelayed(const std::vector<Measurement>& all)
{
    return *std::max_element(
        all.begin(), all.end(),
        [](const Measurement& a, const Measurement& b) { return a.Offset() < b.Offset(); });
}

double UtcAt(const Measurement& m, double dMonoMS)
{
    return m.dUtcMS + (dMonoMS - m.dMonoMS);
}

Decision DecideCheck(CheckState& state, double dOffsetMS, bool bDisciplinedElsewhere,
                     const CheckPolicy& policy)
{
    Decision d;
    if (bDisciplinedElsewhere)
    {
        state.vecLargeOffsetsMS.clear();
        d.action = Action::LeaveAlone;
        d.qstrWhy = QStringLiteral("another service disciplines it");
        return d;
    }
    if (std::fabs(dOffsetMS) <= policy.dStepAboveMS)
    {
        state.vecLargeOffsetsMS.clear();
        d.action = Action::Slew;
        // The offset with its sign turned, within the slew limit: a clock 700 ms ahead gets -300
        // now, and the other 400 ms is left to later checks.
        d.dCorrectionMS = std::clamp(-dOffsetMS, -policy.dMaxSlewMS, policy.dMaxSlewMS);
        if (std::fabs(dOffsetMS) > policy.dMaxSlewMS)
            d.qstrWhy = QStringLiteral("more than one check interval can slew: slewing %1 now, "
                                       "the rest at the next checks")
                            .arg(Platform::DescribeOffsetMS(d.dCorrectionMS));
        return d;
    }
    // A large offset is a receiver's mistake until the next checks say the same.
    std::vector<double>& seen = state.vecLargeOffsetsMS;
    if (!seen.empty() && std::fabs(seen.back() - dOffsetMS) > policy.dAgreeWithinMS)
        seen.clear();
    seen.push_back(dOffsetMS);
    if (static_cast<int>(seen.size()) < policy.iConfirmations)
    {
        d.action = Action::Wait;
        d.qstrWhy =
            QStringLiteral("over %1 s: not acted on until %2 checks in a row agree (%3 so far)")
                .arg(policy.dStepAboveMS / 1000.0)
                .arg(policy.iConfirmations)
                .arg(seen.size());
        return d;
    }
    // Emptied so that another step needs its own full run of checks. The correction uses the
    // latest offset, not a mean: 5000, 5040 and 4990 step by -4990.
    seen.clear();
    d.action = Action::Step;
    d.dCorrectionMS = -dOffsetMS;
    d.qstrWhy = QStringLiteral("%1 checks in a row agree; too large to slew (500 ppm would take "
                               "%2): stepping once")
                    .arg(policy.iConfirmations)
                    .arg(DescribeDurationS(std::fabs(dOffsetMS) / 0.0005 / 1000.0));
    return d;
}

QString DescribeDurationS(double dSeconds)
{
    if (dSeconds < 90)
        return QStringLiteral("%1 s").arg(std::lround(dSeconds));
    if (dSeconds < 90 * 60)
        return QStringLiteral("%1 min").arg(std::lround(dSeconds / 60));
    if (dSeconds < 36 * 3600)
        return QStringLiteral("%1 h").arg(dSeconds / 3600, 0, 'f', 1);
    return QStringLiteral("%1 days").arg(dSeconds / 86400, 0, 'f', 1);
}

Enough EnoughSeconds(const std::vector<Measurement>& agreed, int iAtLeast, double dPromisedMS)
{
    Enough e;
    if (agreed.empty())
        return e;
    double dLeast = agreed.front().Offset(), dMost = dLeast;
    for (const Measurement& m : agreed)
    {
        dLeast = std::min(dLeast, m.Offset());
        dMost = std::max(dMost, m.Offset());
    }
    e.dSpreadMS = dMost - dLeast;
    // A 60 ms spread over 5 seconds gives 12 ms, over 6 seconds 10 ms, so with 10 ms promised the
    // sixth second is needed.
    e.dErrorMS = e.dSpreadMS / static_cast<double>(agreed.size());
    e.bWavers = e.dSpreadMS > kWaversAboveMS;
    e.bEnough = static_cast<int>(agreed.size()) >= iAtLeast && e.dErrorMS <= dPromisedMS;
    return e;
}

void SetIsReference(CheckState& state, const CheckInput& at)
{
    // Starts from an empty state, so large or doubted offsets from before the set cannot confirm
    // anything after it.
    state = CheckState();
    state.bGood = true;
    state.dGoodMonoMS = at.dMonoMS;
    state.dGoodOffsetMS = at.dOffsetMS;
    state.dGoodWallLessMonoMS = at.dWallLessMonoMS;
}

Decision DecideCheck(CheckState& state, const CheckInput& in, bool bDisciplinedElsewhere,
                     const CheckPolicy& policy, bool* pbDoubtBegins)
{
    if (pbDoubtBegins)
        *pbDoubtBegins = false;
    if (bDisciplinedElsewhere)
    {
        // The other service moves the clock from here on, so the old reference no longer says
        // where it should be.
        state.bGood = false;
        state.bDoubted = false;
        state.vecDoubtedMS.clear();
        return DecideCheck(state, in.dOffsetMS, true, policy);
    }
    if (state.bGood)
    {
        // Steps and slews move the system clock against the monotonic one
        // and the offset alike; what the offset moved beyond that is the
        // receiver's (or a drift no oscillator has).
        const double dElapsedS = std::max(0.0, (in.dMonoMS - state.dGoodMonoMS) / 1000.0);
        const double dClockMovedMS = in.dWallLessMonoMS - state.dGoodWallLessMonoMS;
        // A step of +1000 ms raises both the clock's movement and the offset by 1000, leaving
        // nothing unexplained.
        const double dUnexplainedMS = (in.dOffsetMS - state.dGoodOffsetMS) - dClockMovedMS;
        // With the default policy, 600 s after the last good check 0.0006 * 1000 * 600 + 50 = 410
        // ms is allowed.
        const double dAllowedMS = policy.dDriftPerSecond * 1000.0 * dElapsedS + policy.dMeasureMS;
        if (std::fabs(dUnexplainedMS) > dAllowedMS)
        {
            std::vector<double>& seen = state.vecDoubtedMS;
            // A first doubt, or one whose offset strays from the previous doubted one, starts both
            // the time and the count anew. The caller's flag is raised only then, not at each
            // check of the same doubt.
            if (!state.bDoubted ||
                (!seen.empty() && std::fabs(seen.back() - in.dOffsetMS) > policy.dAgreeWithinMS))
            {
                state.bDoubted = true;
                state.dDoubtSinceMonoMS = in.dMonoMS;
                seen.clear();
                if (pbDoubtBegins)
                    *pbDoubtBegins = true;
            }
            seen.push_back(in.dOffsetMS);
            const bool bPersists =
                in.dMonoMS - state.dDoubtSinceMonoMS >= policy.dReceiverLearnsMS &&
                static_cast<int>(seen.size()) >= policy.iConfirmations;
            if (!bPersists)
            {
                Decision d;
                d.action = Action::Wait;
                d.bDoubt = true;
                d.qstrWhy =
                    QStringLiteral("is more than the clock can have drifted since the last "
                                   "check (%1 ago: %2 at most), and no step was seen: the "
                                   "receiver's error, not acted on unless it holds for %3 over "
                                   "%4 checks")
                        .arg(DescribeDurationS(dElapsedS),
                             Platform::DescribeOffsetMS(dAllowedMS).mid(1),
                             QString::number(policy.dReceiverLearnsMS / 60000.0) +
                                 QStringLiteral(" min"))
                        .arg(policy.iConfirmations);
                return d;
            }
            // It held longer than any receiver takes to learn UTC: the clock's.
            state.vecLargeOffsetsMS.assign(seen.begin(), seen.end() - 1);
            state.bDoubted = false;
            seen.clear();
            state.bGood = false;
            return DecideCheck(state, in.dOffsetMS, false, policy);
        }
        state.bDoubted = false;
        state.vecDoubtedMS.clear();
    }
    if (in.bSpread)
    {
        Decision d;
        d.action = Action::Wait;
        d.qstrWhy = QStringLiteral("measured from seconds whose latency varies widely: not "
                                   "acted on");
        return d;
    }
    // An offset of 30 that may be 40 late means -10 to 30, which holds 0, so it waits; 60 means 20
    // to 60 and goes on. With dLateByMS 0, an offset of 0 still reaches the slew below and renews
    // the reference.
    if (in.dLateByMS > 0 && in.dOffsetMS >= 0 && in.dOffsetMS - in.dLateByMS <= 0)
    {
        // A correct clock is one of the offsets these seconds allow: a
        // slew on it would follow the receiver's wavering latency.
        Decision d;
        d.action = Action::Wait;
        d.qstrWhy = QStringLiteral("is within what these seconds can tell (they may be %1 ms "
                                   "late): not slewed")
                        .arg(std::lround(in.dLateByMS));
        return d;
    }
    Decision d = DecideCheck(state, in.dOffsetMS, false, policy);
    if (d.action == Action::Slew)
    {
        // The clock agrees with GPS within what can be slewed: from now on
        // a check is held to what the clock can do.
        state.bGood = true;
        // The offset is stored before the slew takes effect; what the slew moves later shows in
        // the wall less monotonic time as well and cancels out.
        state.dGoodMonoMS = in.dMonoMS;
        state.dGoodOffsetMS = in.dOffsetMS;
        state.dGoodWallLessMonoMS = in.dWallLessMonoMS;
    }
    else if (d.action == Action::Step)
        state.bGood = false;
    return d;
}
} // namespace ClockDiscipline
