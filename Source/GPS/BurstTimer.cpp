#include "BurstTimer.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace ClockDiscipline
{
namespace
{
// A time field is far shorter; a sentence longer than this is not one.
const int kMaxSentenceText = 100;

bool IsLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

int TwoDigits(const char* p)
{
    return (p[0] - '0') * 10 + (p[1] - '0');
}
} // namespace

int LabelMS(const char* p)
{
    // A terminating NUL fails the digit test too, so a field that ends early is rejected before
    // anything past its end is read.
    for (int i = 0; i < 6; ++i)
        if (p[i] < '0' || p[i] > '9')
            return -1;
    const int iHour = TwoDigits(p), iMinute = TwoDigits(p + 2), iSecond = TwoDigits(p + 4);
    if (iHour > 23 || iMinute > 59 || iSecond > 60)
        return -1;
    int iMillis = 0, iDigits = 0;
    const char* f = p + 6;
    if (*f == '.')
        for (++f; *f >= '0' && *f <= '9'; ++f, ++iDigits)
            if (iDigits < 3)
                iMillis = iMillis * 10 + (*f - '0');
    // Pads a short fraction to milliseconds: ".5" gives 5, then 500. Digits after the third are
    // counted but dropped, so ".1234" gives 123.
    for (int i = std::min(iDigits, 3); i < 3; ++i)
        iMillis *= 10;
    return ((iHour * 60 + iMinute) * 60 + iSecond) * 1000 + iMillis;
}

BurstTimer::BurstTimer(nmea_t* pParser, double dByteMS, const QDate& build)
    : m_pParser(pParser), m_dByteMS(dByteMS), m_build(build)
{
}

void BurstTimer::Feed(double dMonoMS, const char* pData, int iBytes)
{
    // An empty read must leave no mark, or it would split the silence that GapBefore measures
    // between neighbouring reads.
    if (iBytes <= 0)
        return;
    // Logged before parsing, because Parse takes the last mark as the read its bytes came in.
    m_vecReads.push_back({dMonoMS, m_llOffset, iBytes});
    Parse(pData, iBytes);
}

void BurstTimer::Parse(const char* pData, int iBytes)
{
    // The parser publishes a sentence at its line end: it is fed up to each
    // line end in turn, so that every sentence is seen as it completes.
    const size_t uRead = m_vecReads.size() - 1;
    bool bOnlyLineEnds = true; // in this read so far
    int iFed = 0;
    for (int i = 0; i < iBytes; ++i)
    {
        const char c = pData[i];
        if (c == '$')
        {
            // Noted at the '$', not at the line end: a sentence may finish in a later read, but
            // its start is what bounds a burst.
            m_vecSentences.push_back({m_llOffset + i, uRead, bOnlyLineEnds});
            m_qbText.clear();
        }
        if (!IsLineEnd(c))
        {
            bOnlyLineEnds = false;
            if (m_qbText.size() < kMaxSentenceText)
                m_qbText.append(c);
            continue;
        }
        const quint32 uGga = m_pParser->gga_count, uRmc = m_pParser->rmc_count;
        nmea_process(m_pParser, pData + iFed, static_cast<size_t>(i + 1 - iFed));
        iFed = i + 1;
        SentenceEnded(uGga, uRmc);
        m_qbText.clear();
    }
    // The unfinished tail goes to the parser now, while m_qbText keeps its text until a later read
    // completes the line.
    nmea_process(m_pParser, pData + iFed, static_cast<size_t>(iBytes - iFed));
    m_llOffset += iBytes;
}

void BurstTimer::SentenceEnded(quint32 uGgaBefore, quint32 uRmcBefore)
{
    const bool bRmc = m_pParser->rmc_count != uRmcBefore;
    if (m_vecSentences.empty() || (!bRmc && m_pParser->gga_count == uGgaBefore))
        return; // no sentence, or one without a time
    // "$GPRMC,hhmmss.ss,...": the time is the first field of both.
    const int iComma = m_qbText.indexOf(',');
    if (iComma < 0)
        return;
    const int iLabelMS = LabelMS(m_qbText.constData() + iComma + 1);
    if (iLabelMS >= 0)
        Timed(iLabelMS, bRmc);
}

void BurstTimer::Timed(int iLabelMS, bool bRmc)
{
    const size_t uThis = m_vecSentences.size() - 1;
    if (!m_bOpen || iLabelMS != m_open.iLabelMS)
    {
        // A new second. It began no later than its first timed sentence;
        // the sentences without a time before it are its own only while
        // they run straight into it. A silence before one of them ends
        // the previous second's output (satellites sent late in it).
        size_t uStart = uThis;
        if (m_bOpen)
        {
            const double dRunsStraightMS = std::max(kRunsStraightMS, 3 * m_dByteMS);
            while (uStart > m_uLastTimed + 1 &&
                   SilenceBetween(uStart - 1, uStart) < dRunsStraightMS)
                --uStart;
            CloseOpen(m_vecSentences[uStart].llStart);
        }
        m_bWitnessed = m_bOpen;
        m_bOpen = true;
        m_open = TimedSecond();
        m_open.iLabelMS = iLabelMS;
        m_open.iLead = static_cast<int>(uThis - uStart);
        m_open.dGapMS = GapBefore(uStart);
        m_open.bApart = m_open.dGapMS >= kApartMS;
        m_uOpenStart = uStart;
    }
    m_uLastTimed = uThis;
    if (!bRmc)
        return;
    // Every RMC of the second counts: a GPRMC without a fix beside a
    // GNRMC with one (a multi-GNSS receiver) is judged by the one with it.
    const GpsTime::Judged judged = GpsTime::FromRmc(*m_pParser, m_build);
    if (!m_open.bRmc || (!GpsTime::Usable(m_open.rmc) && GpsTime::Usable(judged)))
    {
        m_open.bRmc = true;
        m_open.rmc = judged;
    }
}

double BurstTimer::GapBefore(size_t uSentence) const
{
    const Sentence& s = m_vecSentences[uSentence];
    if (!s.bOpensRead || s.uRead == 0)
        return 0;
    return SilenceBeforeRead(s.uRead);
}

double BurstTimer::SilenceBetween(size_t uBefore, size_t uSentence) const
{
    // Over the reads after the one that brought the earlier sentence's '$',
    // up to the one with the later's: the wire was idle for what their gaps
    // hold beyond their bytes' wire time. Summed with signs, so that a byte's
    // rounding from one read to the next cancels instead of adding up; a
    // silence that falls across two reads is seen whole.
    double dSumMS = 0;
    for (size_t u = m_vecSentences[uBefore].uRead + 1; u <= m_vecSentences[uSentence].uRead; ++u)
    {
        const double dGapMS = m_vecReads[u].dMonoMS - m_vecReads[u - 1].dMonoMS;
        const double dWireMS = m_vecReads[u].iBytes * m_dByteMS;
        dSumMS += dWireMS > dGapMS + 2 * m_dByteMS ? dGapMS : dGapMS - dWireMS;
    }
    return std::max(0.0, dSumMS);
}

double BurstTimer::SilenceBeforeRead(size_t uRead) const
{
    const ReadMark& r = m_vecReads[uRead];
    const double dGapMS = r.dMonoMS - m_vecReads[uRead - 1].dMonoMS;
    // On a paced line the read's bytes came over the wire during the gap:
    // a late wake-up inside a burst is no silence. Bytes that would have
    // taken longer than the gap (more than a byte or two of rounding: a
    // byte is read once whole) did not come paced (USB): the gap stands.
    const double dWireMS = r.iBytes * m_dByteMS;
    if (dWireMS > dGapMS + 2 * m_dByteMS)
        return dGapMS;
    return std::max(0.0, dGapMS - dWireMS);
}

void BurstTimer::CloseOpen(qint64 llEnd)
{
    if (!m_bWitnessed)
        return;
    const Sentence& first = m_vecSentences[m_uOpenStart];
    std::vector<Read> vecBurst;
    for (size_t u = first.uRead; u < m_vecReads.size(); ++u)
    {
        const ReadMark& r = m_vecReads[u];
        // The burst ends at a silence: bytes written later in the second (a
        // second burst of satellites) never came over the wire before it, so
        // they bound nothing of its start.
        if (u > first.uRead && SilenceBeforeRead(u) >= kApartMS)
            break;
        const qint64 llFrom = std::max(r.llFirst, first.llStart);
        const qint64 llTo = std::min(r.llFirst + r.iBytes, llEnd);
        if (llTo <= llFrom)
            break;
        vecBurst.push_back({r.dMonoMS, static_cast<int>(llTo - llFrom)});
    }
    m_open.iBytes = static_cast<int>(llEnd - first.llStart);
    m_open.dStartMonoMS = BurstStartMS(vecBurst, m_dByteMS);
    m_open.dPacing = Pacing(vecBurst, m_dByteMS);
    m_vecClosed.push_back(m_open);
}

std::vector<TimedSecond> BurstTimer::Measured() const
{
    std::vector<TimedSecond> out;
    if (Line().bFull)
        return out;
    std::map<int, int> leads;
    for (const TimedSecond& s : m_vecClosed)
        if (s.bApart)
            ++leads[s.iLead];
    int iLead = -1, iMost = 0;
    bool bTie = false;
    for (const auto& [lead, count] : leads)
    {
        if (count == iMost)
            bTie = true;
        if (count > iMost)
        {
            iLead = lead;
            iMost = count;
            bTie = false;
        }
    }
    if (iMost < 2 || bTie)
        return out;
    for (const TimedSecond& s : m_vecClosed)
        if (s.bApart && s.iLead == iLead && s.bRmc && GpsTime::Usable(s.rmc))
            out.push_back(s);
    return out;
}

LineReport BurstTimer::Line() const
{
    LineReport r;
    r.iSeconds = static_cast<int>(m_vecClosed.size());
    r.iCarries = m_dByteMS > 0 ? static_cast<int>(std::lround(1000.0 / m_dByteMS)) : 0;
    if (r.iSeconds == 0)
        return r;
    std::vector<int> bytes;
    int iPaced = 0;
    for (const TimedSecond& s : m_vecClosed)
    {
        r.iApart += s.bApart ? 1 : 0;
        iPaced += s.dPacing > 0 ? 1 : 0;
        bytes.push_back(s.iBytes);
    }
    std::nth_element(bytes.begin(), bytes.begin() + bytes.size() / 2, bytes.end());
    // A receiver of several fixes a second sends a fix's bytes that often:
    // what the line must carry, and what a person compares with the baud,
    // is the figure a second.
    std::vector<int> steps;
    for (size_t i = 1; i < m_vecClosed.size(); ++i)
    {
        const int iStep = m_vecClosed[i].iLabelMS - m_vecClosed[i - 1].iLabelMS;
        if (iStep > 0)
            steps.push_back(iStep);
    }
    if (!steps.empty())
    {
        std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
        const int iStepMS = steps[steps.size() / 2];
        if (iStepMS < 1000)
            r.iFixesPerSecond = static_cast<int>(std::lround(1000.0 / iStepMS));
    }
    r.iBytesPerSecond = bytes[bytes.size() / 2] * r.iFixesPerSecond;
    r.bPaced = iPaced * 2 > r.iSeconds;
    // A second alone says little (a stall, a lost sentence): the line is
    // judged once three seconds show it.
    if (r.iSeconds < 3)
        return r;
    const bool bRunTogether = r.iApart * 2 <= r.iSeconds;
    const bool bFilled = r.bPaced && r.iCarries > 0 && r.iBytesPerSecond >= kFullShare * r.iCarries;
    r.bFull = bRunTogether || bFilled;
    return r;
}

QString DescribeFullLine(const LineReport& r, int iBaud, bool bAfterSet)
{
    if (!r.bFull)
        return QString();
    const QString qstrOutcome = bAfterSet ? QStringLiteral("the clock is not checked (it stays "
                                                           "as set)")
                                          : QStringLiteral("the clock is not set");
    const QString qstrFix = QStringLiteral(": fewer sentences or a faster baud");
    if (r.iCarries > 0 && r.iBytesPerSecond >= kFullShare * r.iCarries)
        return QStringLiteral("GPS: the receiver sends %1 bytes a second, %2 %3 baud carries "
                              "(%4)%5; its seconds cannot be timed, %6")
            .arg(r.iBytesPerSecond)
            .arg(r.iBytesPerSecond > r.iCarries ? QStringLiteral("more than")
                                                : QStringLiteral("about as many as"))
            .arg(iBaud)
            .arg(r.iCarries)
            .arg(qstrFix, qstrOutcome);
    return QStringLiteral("GPS: the receiver's seconds run into each other with no silence "
                          "between them (%1 bytes a second at %2 baud)%3; its seconds cannot "
                          "be timed, %4")
        .arg(r.iBytesPerSecond)
        .arg(iBaud)
        .arg(qstrFix, qstrOutcome);
}
} // namespace ClockDiscipline
