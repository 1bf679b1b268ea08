/*
 * Cuts the receiver's byte stream into seconds and works out when each one's burst began. Feed
 * logs every read and hands its bytes to Parse, which passes them to the shared NMEA parser one
 * line at a time. A parser counter that moved marks a sentence with a time, and Timed then either
 * continues the open second or closes it and opens the next. CloseOpen dates the finished burst
 * from its reads, and Measured picks the usable seconds. Sentences refer to reads by index, and
 * neither list is ever trimmed, so the indices stay valid.
 */
#include "BurstTimer.h"

#include <algorithm>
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
        // A new second. Its burst began at the longest silence since the
        // last timed sentence; on a tie the later start, which can only
        // make the second late, never early.
        size_t uStart = uThis;
        if (m_bOpen)
        {
            double dLongest = GapBefore(uThis);
            // Walks back over the untimed sentences only. With the last timed one at 4 and this
            // one at 7, it looks at 6 and 5; if the longest gap lies before 6, the second starts
            // there with a lead of 1.
            for (size_t u = uThis; u-- > m_uLastTimed + 1;)
                if (GapBefore(u) > dLongest)
                {
                    dLongest = GapBefore(u);
                    uStart = u;
                }
            // Must run before the fields below change, as it still needs the old second's
            // m_bWitnessed and m_uOpenStart.
            CloseOpen(m_vecSentences[uStart].llStart);
        }
        m_bWitnessed = m_bOpen;
        m_bOpen = true;
        m_open = TimedSecond();
        m_open.iLabelMS = iLabelMS;
        m_open.iLead = static_cast<int>(uThis - uStart);
        m_open.dGapMS = GapBefore(uStart);
        m_uOpenStart = uStart;
    }
    m_uLastTimed = uThis;
    if (bRmc && !m_open.bRmc)
    {
        m_open.bRmc = true;
        // Judged at once, while the parser still holds this RMC; a repeated RMC in the same second
        // is ignored.
        m_open.rmc = GpsTime::FromRmc(*m_pParser, m_build);
    }
}

double BurstTimer::GapBefore(size_t uSentence) const
{
    const Sentence& s = m_vecSentences[uSentence];
    // A sentence that begins mid-read shows no silence of its own, and the first read has no
    // predecessor to measure from.
    if (!s.bOpensRead || s.uRead == 0)
        return 0;
    return m_vecReads[s.uRead].dMonoMS - m_vecReads[s.uRead - 1].dMonoMS;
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
        // Counts only the burst's own bytes: a read of bytes 400 to 599 gives 150 to a burst that
        // runs from 450 to 900. Reads lie in stream order, so the first one without a share ends
        // the search.
        const qint64 llFrom = std::max(r.llFirst, first.llStart);
        const qint64 llTo = std::min(r.llFirst + r.iBytes, llEnd);
        if (llTo <= llFrom)
            break;
        vecBurst.push_back({r.dMonoMS, static_cast<int>(llTo - llFrom)});
    }
    m_open.iBytes = static_cast<int>(llEnd - first.llStart);
    m_open.dStartMonoMS = BurstStartMS(vecBurst, m_dByteMS);
    m_vecClosed.push_back(m_open);
}

std::vector<TimedSecond> BurstTimer::Measured() const
{
    std::map<int, int> leads;
    for (const TimedSecond& s : m_vecClosed)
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
    std::vector<TimedSecond> out;
    // Leads of 1, 1, 0 settle on 1; leads of 1, 1, 0, 0 tie and give nothing, since neither
    // boundary can be preferred.
    if (iMost < 2 || bTie)
        return out;
    for (const TimedSecond& s : m_vecClosed)
        if (s.iLead == iLead && s.bRmc && GpsTime::Usable(s.rmc))
            out.push_back(s);
    return out;
}
} // namespace ClockDiscipline
