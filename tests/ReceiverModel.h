// A GPS receiver and its line, written apart from the daemon's timing code
// and without its assumptions: what a receiver sends each second (sentences
// written at moments of its own, late in the second too, with a latency that
// wavers), and how its line carries them: a UART at its baud rate behind a
// transmit buffer that lags when the receiver sends more than the line
// carries, or one that drops the sentences it could not send when the next
// second begins; or USB, each write at once. Out come the bytes with the
// moment each reaches the far end of the line.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

namespace ReceiverModel
{
inline QByteArray Sentence(const QByteArray& body)
{
    quint8 crc = 0;
    for (char c : body)
        crc ^= static_cast<quint8>(c);
    return "$" + body + "*" + QByteArray::number(crc, 16).rightJustified(2, '0').toUpper() + "\r\n";
}

inline QByteArray Rmc(const QDateTime& t, char status = 'A', const QByteArray& talker = "GP")
{
    const QByteArray hms = t.toString("hhmmss.zz").toLatin1().left(9);
    const QByteArray dmy = t.toString("ddMMyy").toLatin1();
    if (status == 'V')
        return Sentence(talker + "RMC," + hms + ",V,,,,,,," + dmy + ",,,N");
    return Sentence(talker + "RMC," + hms + ",A,4830.0000,N,01115.0000,E,0.02,31.66," + dmy +
                    ",,,A");
}

inline QByteArray Gga(const QDateTime& t, const QByteArray& talker = "GP")
{
    const QByteArray hms = t.toString("hhmmss.zz").toLatin1().left(9);
    return Sentence(talker + "GGA," + hms + ",4830.0000,N,01115.0000,E,1,08,0.9,545.4,M,46.9,M,,");
}

// Sentences without a time (GSA, GSV, VTG, TXT) of about `iBytes` bytes.
inline QByteArray Untimed(int iBytes)
{
    QByteArray out;
    for (int i = 0; out.size() < iBytes; ++i)
    {
        if (i % 4 == 0)
            out += Sentence("GNGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1");
        else if (i % 4 == 3)
            out += Sentence("GNVTG,31.66,T,,M,0.02,N,0.04,K,A");
        else
            out += Sentence("GPGSV,3," + QByteArray::number(i % 3 + 1) +
                            ",11,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45");
    }
    return out;
}

// One write of the receiver: `dAtMS` after its UTC second began.
struct Write
{
    double dAtMS = 0;
    QByteArray bytes; // whole sentences
};
// What the receiver writes in second `s` (UTC `utc`).
using Plan = std::function<std::vector<Write>(int s, const QDateTime& utc)>;

enum class Kind
{
    Uart,            // paced at the baud rate; what the line cannot carry waits (up to a buffer)
    UartDropsUnsent, // ... and what waits when the next second begins is dropped
    Usb              // each write arrives whole
};

struct Byte
{
    double dAtMS; // when it has reached the far end (the second's UTC at 1000 * (s + 1))
    char c;
};

class Line
{
public:
    Line(Kind kind, int iBaud, int iBufferBytes = 2048)
        : m_kind(kind), m_dByteMS(10000.0 / iBaud), m_iBufferBytes(iBufferBytes)
    {
    }

    // The receiver writes sentences at `dAtMS` (monotonic); `bNewSecond`:
    // the first write of a second.
    void Write(double dAtMS, const QByteArray& bytes, bool bNewSecond)
    {
        if (m_kind == Kind::Usb)
        {
            for (char c : bytes)
                m_bytes.push_back({dAtMS + 0.5, c});
            return;
        }
        // Bytes still waiting to go out at this moment.
        size_t uSent = m_bytes.size();
        while (uSent > 0 && m_bytes[uSent - 1].dAtMS - m_dByteMS > dAtMS)
            --uSent;
        if (m_kind == Kind::UartDropsUnsent && bNewSecond)
        {
            // The sentence on the wire is finished; those behind it are dropped.
            size_t uKeep = uSent;
            while (uKeep > 0 && uKeep < m_bytes.size() && m_bytes[uKeep - 1].c != '\n')
                ++uKeep;
            m_bytes.resize(uKeep);
            m_dFreeMS = m_bytes.empty() ? 0 : m_bytes.back().dAtMS;
        }
        const int iWaiting = static_cast<int>(m_bytes.size() - uSent);
        // A full buffer takes no sentence it cannot hold.
        QByteArray accepted;
        for (const QByteArray& s : bytes.split('$'))
        {
            if (s.isEmpty())
                continue;
            if (iWaiting + accepted.size() + s.size() + 1 > m_iBufferBytes)
                break;
            accepted += '$' + s;
        }
        for (char c : accepted)
        {
            const double dStart = std::max(dAtMS, m_dFreeMS);
            m_dFreeMS = dStart + m_dByteMS;
            m_bytes.push_back({m_dFreeMS, c});
        }
    }

    const std::vector<Byte>& Bytes() const { return m_bytes; }
    double ByteMS() const { return m_dByteMS; }

private:
    Kind m_kind;
    double m_dByteMS;
    int m_iBufferBytes;
    double m_dFreeMS = 0;
    std::vector<Byte> m_bytes;
};

// One read as a reader gets it.
struct Read
{
    double dMonoMS;
    QByteArray bytes;
};

struct Stream
{
    std::vector<Read> reads;
    std::vector<double> firstWriteMS; // per second: when its first write was made
    std::vector<QDateTime> utc;       // per second
};

// `iSeconds` seconds of `plan` over `line`, read by a reader that wakes
// every `dTickMS` (at a phase of its own) when bytes have come.
inline Stream Play(int iSeconds, const QDateTime& first, const Plan& plan, Line line,
                   double dTickMS = 4, double dPhaseMS = 0.37)
{
    Stream st;
    for (int s = 0; s < iSeconds; ++s)
    {
        const QDateTime utc = first.addSecs(s);
        const double dSecondMS = 1000.0 * (s + 1);
        std::vector<Write> writes = plan(s, utc);
        std::sort(writes.begin(), writes.end(),
                  [](const Write& a, const Write& b) { return a.dAtMS < b.dAtMS; });
        st.firstWriteMS.push_back(writes.empty() ? -1 : dSecondMS + writes.front().dAtMS);
        st.utc.push_back(utc);
        for (size_t i = 0; i < writes.size(); ++i)
            line.Write(dSecondMS + writes[i].dAtMS, writes[i].bytes, i == 0);
    }
    for (const Byte& b : line.Bytes())
    {
        const double dReadMS = std::ceil((b.dAtMS - dPhaseMS) / dTickMS) * dTickMS + dPhaseMS;
        if (st.reads.empty() || st.reads.back().dMonoMS != dReadMS)
            st.reads.push_back({dReadMS, QByteArray()});
        st.reads.back().bytes += b.c;
    }
    return st;
}

// Receivers that break the timing's assumptions; `latency` draws a second's
// latency (ms) from `rng`.
inline Plan RmcFirst(double dLatencyMS, int iUntimedBytes = 250)
{
    return [=](int, const QDateTime& t) {
        return std::vector<Write>{{dLatencyMS, Rmc(t) + Gga(t) + Untimed(iUntimedBytes)}};
    };
}

// RMC and GGA first, the satellites' sentences in a second burst late in the second.
inline Plan LateUntimed(double dTimedMS, double dUntimedMS, int iUntimedBytes = 450)
{
    return [=](int, const QDateTime& t) {
        return std::vector<Write>{{dTimedMS, Rmc(t) + Gga(t)},
                                  {dUntimedMS, Untimed(iUntimedBytes)}};
    };
}

// A latency of its own each second.
inline Plan Wavering(std::function<double(int)> latencyOf, int iUntimedBytes = 250)
{
    return [=](int s, const QDateTime& t) {
        return std::vector<Write>{{latencyOf(s), Gga(t) + Untimed(iUntimedBytes) + Rmc(t)}};
    };
}

// A multi-GNSS receiver: GPS's own RMC without a fix, the combined one with it.
inline Plan VoidThenFix(double dLatencyMS)
{
    return [=](int, const QDateTime& t) {
        return std::vector<Write>{
            {dLatencyMS, Gga(t, "GN") + Rmc(t, 'V', "GP") + Rmc(t, 'A', "GN") + Untimed(200)}};
    };
}

// A full receiver's output (GGA, 3 GSA, 9 GSV, GLL, VTG, TXT, ZDA) of `iBytes` a second.
inline Plan Full(double dLatencyMS, int iBytes)
{
    return [=](int, const QDateTime& t) {
        QByteArray all = Gga(t, "GN") + Rmc(t, 'A', "GN");
        all += Untimed(iBytes - all.size() - 100);
        // A text sentence makes up the rest to the byte.
        all += Sentence("GNTXT,01,01,02," + QByteArray(std::max(0, iBytes - all.size() - 21), 'x'));
        return std::vector<Write>{{dLatencyMS, all}};
    };
}
} // namespace ReceiverModel
