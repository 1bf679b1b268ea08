// Times each second's burst as the line delivers it, however the bytes come.
//
// Which bytes belong to which second is told by what the receiver sends,
// not by how the bytes happen to be split into reads: sentences that carry
// a time (GGA, RMC) and carry the same time belong to one second. Between
// the last timed sentence of one second and the first of the next lie
// sentences without a time (GSA, GSV) of either. A second began no later
// than its first timed sentence arrived; sentences without a time count
// toward it only when they run straight into that sentence, with no
// silence between (a receiver that sends its satellites late in the second
// leaves a silence after them, before the next second). A second is timed
// only when a silence stands out before its start: on a line that carries
// no more than the receiver sends, the bytes of one second run into the
// next and no read shows where either began (a lagging buffer, one that
// drops what it could not send). A boundary found elsewhere than in most
// seconds (a stall in the middle of a burst, a sentence lost to a
// checksum) does not time its second. The first second seen is never
// timed: its start was not seen.
#pragma once

#include <QByteArray>

#include <vector>

#include "ClockDiscipline.h"
#include "TimeRules.h"
#include "nmea.h"

namespace ClockDiscipline
{
// A second's time of day as its sentences carry it, in ms; 23:59:60 is
// 86400000 and up, so that a leap second is a second of its own. -1: none.
int LabelMS(const char* pszTimeField);

// One second of the receiver's output.
struct TimedSecond
{
    int iLabelMS = -1;
    int iLead = 0;       // sentences without a time between its start and its first timed one
    double dGapMS = 0;   // the silence before its burst (0: none seen, the burst began mid-read)
    bool bApart = false; // that silence stands out: the line shows where it began
    double dStartMonoMS = 0; // when its burst's first byte arrived (monotonic ms)
    int iBytes = 0;          // the burst's length
    bool bRmc = false;       // it carried an RMC, judged in `rmc` (one with a fix if any had)
    GpsTime::Judged rmc;
    double dPacing = 0; // how far its reads show the line paced (see Pacing)
};

// What the seconds closed so far show of the line itself.
struct LineReport
{
    int iSeconds = 0;        // seconds closed (the first one seen excluded)
    int iApart = 0;          // of them, with a silence before them
    int iBytesPerSecond = 0; // median bytes a second (a fix's bytes times fixes a second)
    int iFixesPerSecond = 1; // seconds' labels a second apart: 1; a 5 Hz receiver: 5
    int iCarries = 0;        // bytes a second the configured baud carries (0: unknown)
    bool bPaced = false;     // most seconds came paced at the configured baud
    // The line is full: its seconds run into each other, or a paced line
    // carries about as many bytes as the receiver sends. No second is timed.
    bool bFull = false;
};

// Silence that stands out between bursts: far above a paced line's idle
// moments between reads (a read's bytes took their wire time to come) and
// an adapter's handing-over, far below the gap a receiver leaves between
// its seconds.
const double kApartMS = 20;
// Sentences without a time run straight into a timed one when no more than
// a read's rounding (a byte read once whole) lies between them: any silence
// the line shows there means the untimed block was sent on its own, late in
// the second before, however long the silence before that block was.
const double kRunsStraightMS = 3;
// A paced line at this share of what it carries leaves under 50 ms a second
// free: seconds run into each other as soon as the receiver's latency wavers.
const double kFullShare = 0.95;

// One line a person can act on for a full line; empty unless `r.bFull`.
// `bAfterSet`: found by a check, after the clock was set (which stands).
QString DescribeFullLine(const LineReport& r, int iBaud, bool bAfterSet = false);

class BurstTimer
{
public:
    // Every byte fed goes through `pParser`, which keeps its own counts;
    // `dByteMS` is the wire time of one byte at the configured baud rate
    // (0: unknown, nothing is back-dated).
    BurstTimer(nmea_t* pParser, double dByteMS, const QDate& build = GpsTime::BuildDate());

    // One read: when it returned (monotonic ms) and the bytes it brought.
    void Feed(double dMonoMS, const char* pData, int iBytes);

    // Seconds whose bursts are complete (the next second has begun), oldest
    // first, the first second seen excluded.
    const std::vector<TimedSecond>& Closed() const { return m_vecClosed; }

    // Of those, the ones whose boundary lies where most seconds' does and
    // whose RMC may set the clock. Empty until at least two seconds show
    // where the boundary lies, and while the line is full.
    std::vector<TimedSecond> Measured() const;

    // What the closed seconds show of the line.
    LineReport Line() const;

private:
    struct ReadMark
    {
        double dMonoMS = 0;
        qint64 llFirst = 0; // offset of its first byte in the stream
        int iBytes = 0;
    };
    struct Sentence
    {
        qint64 llStart = 0;      // offset of its '$'
        size_t uRead = 0;        // the read that brought the '$'
        bool bOpensRead = false; // nothing but line ends before it in that read
    };

    void Parse(const char* pData, int iBytes);
    void SentenceEnded(quint32 uGgaBefore, quint32 uRmcBefore);
    void Timed(int iLabelMS, bool bRmc);
    // The silence before a sentence: 0 when it came in one read with the
    // bytes before it; else the time since the read before, less the wire
    // time of its read's bytes when the line may have paced them.
    double GapBefore(size_t uSentence) const;
    double SilenceBeforeRead(size_t uRead) const; // uRead > 0
    // The wire's silence between two sentences' starts (uBefore < uSentence).
    double SilenceBetween(size_t uBefore, size_t uSentence) const;
    void CloseOpen(qint64 llEnd);

    nmea_t* m_pParser;
    double m_dByteMS;
    QDate m_build;
    qint64 m_llOffset = 0; // bytes fed so far
    std::vector<ReadMark> m_vecReads;
    std::vector<Sentence> m_vecSentences;
    QByteArray m_qbText; // the sentence under way, for its time field

    bool m_bOpen = false;      // a second under way
    bool m_bWitnessed = false; // ... whose start lay after a timed sentence of the one before
    TimedSecond m_open;
    size_t m_uOpenStart = 0; // its first sentence
    size_t m_uLastTimed = 0; // the latest timed sentence
    std::vector<TimedSecond> m_vecClosed;
};
} // namespace ClockDiscipline
