#include "ClockDiscipline.h"

#include <algorithm>
#include <cmath>

#include "../Platform/SystemClock.h"

namespace ClockDiscipline
{
bool StartsBurst(double dPrevMonoMS, const Read& r, double dByteMS, double dMinGapMS)
{
    const double dGapMS = r.dMonoMS - dPrevMonoMS;
    if (dGapMS <= dMinGapMS)
        return false;
    const double dWireMS = r.iBytes * dByteMS;
    // More bytes than the line could carry in the gap: an adapter that hands
    // over whole bursts, so the gap was silence. Fewer than the gap less a
    // pause: silence too. In between, a paced line kept sending while we
    // were held up: the same burst.
    return dWireMS > dGapMS || dWireMS < dGapMS - dMinGapMS;
}

double BurstStartMS(const std::vector<Read>& burst, double dByteMS)
{
    if (burst.empty())
        return 0;
    const Read& first = burst.front();
    qint64 llLater = 0;
    for (size_t i = 1; i < burst.size(); ++i)
        llLater += burst[i].iBytes;
    if (llLater <= 0 || dByteMS <= 0)
        return first.dMonoMS; // one piece: no evidence of pacing
    // How much of the later bytes' wire time the reads took: about 1 on a
    // paced line, about 0 when an adapter hands the burst over in pieces.
    const double dPacing =
        std::clamp((burst.back().dMonoMS - first.dMonoMS) / (llLater * dByteMS), 0.0, 1.0);
    return first.dMonoMS - first.iBytes * dByteMS * dPacing;
}

bool Agree(const Measurement& a, const Measurement& b, double dToleranceMS)
{
    return std::fabs((b.dUtcMS - a.dUtcMS) - (b.dMonoMS - a.dMonoMS)) < dToleranceMS;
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
        if (group.size() > best.size())
            best = group;
    }
    return best;
}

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
    seen.clear();
    d.action = Action::Step;
    d.dCorrectionMS = -dOffsetMS;
    d.qstrWhy = QStringLiteral("%1 checks in a row agree; too large to slew (500 ppm would take "
                               "%2 days): stepping once")
                    .arg(policy.iConfirmations)
                    .arg(std::fabs(dOffsetMS) / 0.0005 / 86400000.0, 0, 'f', 1);
    return d;
}
} // namespace ClockDiscipline
