// The clock decisions without a receiver or a clock: where each second's
// burst starts however the line splits it into reads, agreement between
// seconds (across a leap second too), the least-delayed second, and what a
// periodic check does with an offset.
#include <QtTest>

#ifdef FSDAQ_HAVE_RAPIDCHECK
#include <rapidcheck.h>
#endif

#include <functional>
#include <random>

#include "GPS/BurstTimer.h"
#include "GPS/ClockDiscipline.h"
#include "ReceiverModel.h"

using namespace ClockDiscipline;

Q_DECLARE_METATYPE(ClockDiscipline::Action)

namespace
{
const double kByteMS = 10000.0 / 9600; // one byte at 9600 baud
const double kLatencyMS = 120;
const QDate kBuild(2026, 12, 15);
const QDateTime kFirstSecond(QDate(2027, 3, 4), QTime(12, 0, 0), Qt::UTC);

QByteArray Sentence(const QByteArray& body)
{
    quint8 crc = 0;
    for (char c : body)
        crc ^= static_cast<quint8>(c);
    return "$" + body + "*" + QByteArray::number(crc, 16).rightJustified(2, '0').toUpper() + "\r\n";
}

// One second's sentences in a receiver's order; `broken` names a sentence
// sent with a wrong checksum.
QByteArray Burst(const QDateTime& t, const QString& order, const QByteArray& broken = {})
{
    const QByteArray hms = t.toString("hhmmss.zzz").toLatin1().left(9);
    const QByteArray dmy = t.toString("ddMMyy").toLatin1();
    QByteArray out;
    int gsv = 0;
    for (const QString& name : order.split(','))
    {
        QByteArray s;
        if (name == "GGA")
            s = Sentence("GPGGA," + hms + ",4830.0000,N,01115.0000,E,1,08,0.9,545.4,M,46.9,M,,");
        else if (name == "RMC")
            s = Sentence("GPRMC," + hms + ",A,4830.0000,N,01115.0000,E,0.02,31.66," + dmy + ",,,A");
        else if (name == "GSA")
            s = Sentence("GPGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1");
        else
            s = Sentence(++gsv == 1
                             ? "GPGSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45"
                             : "GPGSV,2,2,08,15,55,123,42,17,31,051,44,19,12,190,38,24,65,270,47");
        if (name.toLatin1() == broken)
            s[s.size() - 3] = s[s.size() - 3] == '0' ? '1' : '0';
        out += s;
    }
    return out;
}

const QString kRmcLast = "GGA,GSA,GSV,GSV,RMC";
const QString kRmcFirst = "RMC,GGA,GSA,GSV,GSV";
const QString kGgaBetween = "GSA,GSV,GGA,GSV,RMC";

// One read as the line hands it over: when, and which bytes of the stream.
struct Piece
{
    double dMonoMS;
    int iFrom, iTo;
};

// A line model: when each byte of a burst reaches the reader, from when it
// arrived on a line paced at 9600 baud (`arrived`, ms after the burst's
// start, absolute `startMS`), as a list of reads of the burst's bytes.
using LineModel = std::function<std::vector<Piece>(double startMS, int n)>;

double Arrived(int i)
{
    return (i + 1) * kByteMS;
}

// Reads of a burst from the monotonic time each byte is handed over.
std::vector<Piece> Group(double startMS, const std::vector<double>& at)
{
    std::vector<Piece> out;
    for (int i = 0; i < static_cast<int>(at.size()); ++i)
    {
        if (out.empty() || at[i] != out.back().dMonoMS)
            out.push_back({at[i], i, i + 1});
        else
            out.back().iTo = i + 1;
    }
    for (Piece& p : out)
        p.dMonoMS += startMS;
    return out;
}

std::map<QString, LineModel> LineModels()
{
    std::map<QString, LineModel> m;
    m["paced, read as it comes"] = [](double s, int n) {
        std::vector<double> at(n);
        for (int i = 0; i < n; ++i)
            at[i] = Arrived(std::min(n - 1, (i / 4 + 1) * 4 - 1));
        return Group(s, at);
    };
    m["paced, handed over every 16 ms"] = [](double s, int n) {
        std::vector<double> at(n);
        for (int i = 0; i < n; ++i)
            at[i] = std::ceil((s + Arrived(i) - 5) / 16) * 16 + 5 - s; // a timer of its own phase
        return Group(s, at);
    };
    m["paced, a 14-byte FIFO"] = [](double s, int n) {
        std::vector<double> at(n);
        for (int i = 0; i < n; ++i)
            at[i] = (i / 14 + 1) * 14 <= n ? Arrived((i / 14 + 1) * 14 - 1)
                                           : Arrived(n - 1) + 4 * kByteMS;
        return Group(s, at);
    };
    m["USB, the whole burst at once"] = [](double s, int n) {
        return Group(s, std::vector<double>(n, 0.0));
    };
    m["USB, in 64-byte packets 1 ms apart"] = [](double s, int n) {
        std::vector<double> at(n);
        for (int i = 0; i < n; ++i)
            at[i] = i / 64;
        return Group(s, at);
    };
    m["paced, the second half held 600 ms"] = [](double s, int n) {
        std::vector<double> at(n);
        for (int i = 0; i < n; ++i)
            at[i] = i < n / 2 ? Arrived(std::min(n - 1, (i / 4 + 1) * 4 - 1))
                              : std::max(Arrived(i), Arrived(n / 2) + 600);
        return Group(s, at);
    };
    m["paced, our wake-up 80 ms late at each burst"] = [](double s, int n) {
        std::vector<double> at(n);
        for (int i = 0; i < n; ++i)
            at[i] = std::max(80.0, Arrived(std::min(n - 1, (i / 4 + 1) * 4 - 1)));
        return Group(s, at);
    };
    return m;
}

struct Stream
{
    QByteArray bytes;
    std::vector<Piece> reads;
    std::vector<double> starts; // each second's burst start (monotonic ms)
};

// `seconds` seconds, each burst `kLatencyMS` after its second (monotonic
// 1000 * s), delivered by `line`.
Stream MakeStream(int seconds, const QString& order, const LineModel& line,
                  const QByteArray& brokenInThird = {})
{
    Stream st;
    for (int s = 0; s < seconds; ++s)
    {
        const QByteArray burst =
            Burst(kFirstSecond.addSecs(s), order, s == 3 ? brokenInThird : QByteArray());
        const double start = 1000.0 * (s + 1) + kLatencyMS;
        for (Piece p : line(start, burst.size()))
        {
            p.iFrom += st.bytes.size();
            p.iTo += st.bytes.size();
            st.reads.push_back(p);
        }
        st.bytes += burst;
        st.starts.push_back(start);
    }
    return st;
}

std::vector<TimedSecond> Measure(const Stream& st)
{
    nmea_t parser;
    nmea_init(&parser);
    BurstTimer timer(&parser, kByteMS, kBuild);
    for (const Piece& p : st.reads)
        timer.Feed(p.dMonoMS, st.bytes.constData() + p.iFrom, p.iTo - p.iFrom);
    return timer.Measured();
}

// Which second of the stream a measured one is, by its RMC.
int SecondOf(const TimedSecond& t)
{
    return static_cast<int>(kFirstSecond.secsTo(t.rmc.utc));
}

struct Check
{
    double dOffsetMS;
    bool bElsewhere; // another service disciplines the clock at this check
};

// A check at `dAtS` seconds (monotonic) finding `dOffsetMS`, on a clock
// stepped by `dSteppedMS` since the first check.
struct TimedCheck
{
    double dAtS;
    double dOffsetMS;
    double dSteppedMS = 0;
};

// The receiver model's stream through the timer; `pLine` gets what it saw of the line.
std::vector<TimedSecond> Measure(const ReceiverModel::Stream& st, double dByteMS,
                                 LineReport* pLine = nullptr)
{
    nmea_t parser;
    nmea_init(&parser);
    BurstTimer timer(&parser, dByteMS, kBuild);
    for (const ReceiverModel::Read& r : st.reads)
        timer.Feed(r.dMonoMS, r.bytes.constData(), r.bytes.size());
    if (pLine)
        *pLine = timer.Line();
    return timer.Measured();
}

// Which second of the model's stream a measured one is.
int SecondIn(const ReceiverModel::Stream& st, const TimedSecond& t)
{
    for (size_t i = 0; i < st.utc.size(); ++i)
        if (st.utc[i] == t.rmc.utc)
            return static_cast<int>(i);
    return -1;
}

using Receiver = std::function<ReceiverModel::Stream()>;
} // namespace

Q_DECLARE_METATYPE(std::vector<Check>)
Q_DECLARE_METATYPE(std::vector<TimedCheck>)
Q_DECLARE_METATYPE(Receiver)

class TestClockDiscipline : public QObject
{
    Q_OBJECT
private slots:
    // Every second timed from the start of its burst, whatever the order of
    // its sentences and however the line hands its bytes over.
    void burstsAsTheLineDeliversThem_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("order");
        QTest::addColumn<double>("lateMS"); // how late a second may be timed
        for (const auto& line : LineModels())
            for (const QString& order : {kRmcLast, kRmcFirst, kGgaBetween})
            {
                const bool usb = line.first.startsWith("USB");
                const double late = line.first.contains("wake-up") ? 80.0 : usb ? 1.0 : 1.1;
                QTest::newRow(qPrintable(line.first + " / " + order))
                    << line.first << order << late;
            }
    }
    void burstsAsTheLineDeliversThem()
    {
        QFETCH(QString, line);
        QFETCH(QString, order);
        QFETCH(double, lateMS);
        const Stream st = MakeStream(8, order, LineModels().at(line));
        const std::vector<TimedSecond> measured = Measure(st);
        // The first second's start was not seen, the last is not complete.
        QCOMPARE(int(measured.size()), 6);
        for (const TimedSecond& t : measured)
        {
            const int s = SecondOf(t);
            QVERIFY(s >= 1 && s <= 6);
            const double err = t.dStartMonoMS - st.starts[s];
            QVERIFY2(err >= -0.01 && err <= lateMS,
                     qPrintable(QString("second %1 timed %2 ms off").arg(s).arg(err)));
        }
    }

    // A sentence lost to a checksum moves where a second seems to start: that
    // second is not timed (never early), the others are.
    void aLostSentenceTimesNothingEarly_data()
    {
        QTest::addColumn<QString>("order");
        QTest::addColumn<QByteArray>("broken");
        QTest::newRow("RMC last, its GGA lost") << kRmcLast << QByteArray("GGA");
        QTest::newRow("RMC last, its RMC lost") << kRmcLast << QByteArray("RMC");
        QTest::newRow("RMC first, its RMC lost") << kRmcFirst << QByteArray("RMC");
        QTest::newRow("GGA between, its GGA lost") << kGgaBetween << QByteArray("GGA");
    }
    void aLostSentenceTimesNothingEarly()
    {
        QFETCH(QString, order);
        QFETCH(QByteArray, broken);
        const Stream st =
            MakeStream(8, order, LineModels().at("paced, handed over every 16 ms"), broken);
        const std::vector<TimedSecond> measured = Measure(st);
        QVERIFY(measured.size() >= 4);
        for (const TimedSecond& t : measured)
        {
            QVERIFY(SecondOf(t) != 3 || broken != "RMC"); // no RMC, no date
            const double err = t.dStartMonoMS - st.starts[SecondOf(t)];
            QVERIFY2(err >= -0.01 && err <= 1.1,
                     qPrintable(QString("second %1 timed %2 ms off").arg(SecondOf(t)).arg(err)));
        }
    }

    // For any split of a paced stream into reads (an adapter's lumps, a
    // FIFO, wake-ups of ours, late or early), no second is timed before its
    // burst began, nor later than the longest wait for a read.
    void anyChunkingOfAPacedLine()
    {
#ifndef FSDAQ_HAVE_RAPIDCHECK
        QSKIP("RapidCheck is not installed for this build");
#else
        const bool ok = rc::check("random reads of a paced stream", [] {
            const QString order = *rc::gen::element(kRmcLast, kRmcFirst, kGgaBetween);
            const int maxGap = *rc::gen::inRange(1, 40);
            const unsigned seed = *rc::gen::arbitrary<unsigned>();
            std::mt19937 rng(seed);
            std::uniform_real_distribution<double> gap(0.1, maxGap);
            double next = 0; // the reader's next look, ms from the first burst
            const LineModel line = [&](double s, int n) {
                std::vector<double> at(n);
                next = std::max(next, s);
                for (int i = 0; i < n; ++i)
                {
                    while (next < s + Arrived(i))
                        next += gap(rng);
                    at[i] = next - s;
                }
                return Group(s, at);
            };
            const Stream st = MakeStream(7, order, line);
            const std::vector<TimedSecond> measured = Measure(st);
            RC_ASSERT(measured.size() >= 4u);
            for (const TimedSecond& t : measured)
            {
                const double err = t.dStartMonoMS - st.starts[SecondOf(t)];
                RC_ASSERT(err >= -0.01);
                RC_ASSERT(err <= maxGap + 0.01);
            }
        });
        QVERIFY(ok);
#endif
    }

    // The burst began when its first byte arrived: a paced line's first
    // read is back-dated by its bytes, an adapter's whole burst is not.
    void burstStart_data()
    {
        QTest::addColumn<QVector<double>>("times"); // read times, ms
        QTest::addColumn<QVector<int>>("bytes");
        QTest::addColumn<double>("start");
        QTest::newRow("paced, woke at the first chunk")
            << QVector<double>{104.2, 108.3, 112.5, 116.7} << QVector<int>{4, 4, 4, 4} << 100.0;
        QTest::newRow("paced, woke 50 ms late: 48 bytes at once, then paced")
            << QVector<double>{150.0, 154.2, 158.3} << QVector<int>{48, 4, 4} << 100.0;
        QTest::newRow("usb: the whole burst in one read")
            << QVector<double>{100.0} << QVector<int>{330} << 100.0;
        QTest::newRow("usb: the burst in 64-byte pieces 1 ms apart")
            << QVector<double>{100.0, 101.0, 102.0, 103.0} << QVector<int>{64, 64, 64, 64} << 100.0;
        // A receiver that writes its sentences as it makes them: 340 bytes in
        // 50 ms is not a 9600 baud line, whose first read proves nothing.
        QTest::newRow("usb: sentences written over 50 ms")
            << QVector<double>{100.0, 120.0, 150.0} << QVector<int>{70, 150, 120} << 100.0;
        // The reads after the first took 15 times their wire time (our
        // wake-up at the end was slow): paced, but no more than paced.
        QTest::newRow("paced, a slow wake-up at the end")
            << QVector<double>{104.2, 108.3, 300.0} << QVector<int>{4, 4, 8} << 100.0;
    }
    void burstStart()
    {
        QFETCH(QVector<double>, times);
        QFETCH(QVector<int>, bytes);
        QFETCH(double, start);
        std::vector<Read> burst;
        for (int i = 0; i < times.size(); ++i)
            burst.push_back({times[i], bytes[i]});
        QVERIFY2(qAbs(BurstStartMS(burst, kByteMS) - start) < 0.6,
                 qPrintable(QString::number(BurstStartMS(burst, kByteMS))));
    }

    // A second's UTC is its RMC's plus the receiver's latency, once.
    void fromReceiver()
    {
        const Measurement m = FromReceiver(5000, 120, 777);
        QCOMPARE(m.dUtcMS, 5120.0);
        QCOMPARE(m.dMonoMS, 777.0);
    }

    // A wrong year (or second) in one sentence is outvoted; a late wake-up is not a disagreement.
    void consensusAndLeastDelay()
    {
        const double kYear = 365.0 * 86400000;
        // UTC - mono = 5000 for a true, undelayed second; delays make it smaller.
        const std::vector<Measurement> all{{6000, 1000 + 12},
                                           {7000, 2000 + 3},
                                           {8000 + 5 * kYear, 3000},
                                           {9000, 4000 + 40},
                                           {10000, 5000 + 7}};
        const std::vector<Measurement> agreed = Consensus(all);
        QCOMPARE(int(agreed.size()), 4);
        for (const Measurement& m : agreed)
            QVERIFY(m.dUtcMS < kYear);
        QCOMPARE(LeastDelayed(agreed).dMonoMS, 2003.0);
        QCOMPARE(UtcAt(LeastDelayed(agreed), 2503), 7500.0);
    }

    // Whether two seconds tell the same time; a leap second between them
    // only where UTC has one (the end of a month).
    void agreement_data()
    {
        QTest::addColumn<QDateTime>("first"); // UTC of the first second, at mono 1000
        QTest::addColumn<double>("utcStep");  // UTC of the second one after it
        QTest::addColumn<double>("monoStep"); // monotonic time between them
        QTest::addColumn<int>("leap");        // -2: no agreement
        const QDateTime noon(QDate(2027, 3, 4), QTime(12, 0, 0), Qt::UTC);
        const QDateTime june(QDate(2027, 6, 30), QTime(23, 59, 58), Qt::UTC);
        QTest::newRow("a second later") << noon << 1000.0 << 1000.0 << 0;
        QTest::newRow("300 ms late: the same time") << noon << 1000.0 << 1300.0 << 0;
        QTest::newRow("a second off") << noon << 2000.0 << 1000.0 << -2;
        QTest::newRow("a second off at noon is no leap second") << noon << 1000.0 << 2000.0 << -2;
        QTest::newRow("23:59:58, then 23:59:59 and 23:59:60: the kernel's 23:59:59 twice")
            << june << 1000.0 << 2000.0 << -1;
        QTest::newRow("23:59:58, then 00:00:00 three seconds on") << june << 2000.0 << 3000.0 << -1;
        QTest::newRow("a leap second taken away: 23:59:58, then 00:00:00")
            << june << 2000.0 << 1000.0 << 1;
        QTest::newRow("23:59:58, then 12:00:00 the day after")
            << june << 43202000.0 << 2000.0 << -2;
    }
    void agreement()
    {
        QFETCH(QDateTime, first);
        QFETCH(double, utcStep);
        QFETCH(double, monoStep);
        QFETCH(int, leap);
        const Measurement a{static_cast<double>(first.toMSecsSinceEpoch()), 1000};
        const Measurement b{a.dUtcMS + utcStep, 1000 + monoStep};
        const std::optional<int> seen = LeapBetween(a, b);
        QCOMPARE(seen.value_or(-2), leap);
        QCOMPARE(LeapBetween(b, a).value_or(-2), leap); // in either order
        QCOMPARE(Agree(a, b), leap != -2);
    }

    // Across a leap second the set follows UTC after it: the seconds before
    // are restated one second back, whichever had the least delay.
    void acrossALeapSecond()
    {
        const double m = static_cast<double>(
            QDateTime(QDate(2027, 7, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch());
        // 23:59:58, 23:59:59, 23:59:60 (as 23:59:59), 00:00:00, 00:00:01; the
        // first two arrived sooner than the others.
        const std::vector<Measurement> all{{m - 2000, 1000},
                                           {m - 1000, 2000},
                                           {m - 1000, 3000 + 30},
                                           {m, 4000 + 30},
                                           {m + 1000, 5000 + 30}};
        const std::vector<Measurement> group = Majority(all);
        QCOMPARE(int(group.size()), 5);
        const std::vector<Measurement> scaled = OnLatestScale(group);
        QCOMPARE(scaled[0].dUtcMS, m - 3000);
        QCOMPARE(scaled[4].dUtcMS, m + 1000);
        // 23:59:58 plus five seconds, one of them 23:59:60.
        QCOMPARE(UtcAt(LeastDelayed(scaled), 6000), m + 2000);
    }

    void majority_data()
    {
        QTest::addColumn<QVector<double>>("utc"); // one second each, mono 1000 apart
        QTest::addColumn<int>("size");
        const double y = 365.0 * 86400000;
        QTest::newRow("all agree") << QVector<double>{1000, 2000, 3000} << 3;
        QTest::newRow("3 of 5") << QVector<double>{1000, 2000 + y, 3000, 4000 + y, 5000} << 3;
        QTest::newRow("2 of 4 is no majority")
            << QVector<double>{1000, 2000, 3000 + y, 4000 + y} << 0;
        QTest::newRow("1 of 2 is no majority") << QVector<double>{1000, 2000 + y} << 0;
    }
    void majority()
    {
        QFETCH(QVector<double>, utc);
        QFETCH(int, size);
        std::vector<Measurement> all;
        for (int i = 0; i < utc.size(); ++i)
            all.push_back({utc[i] + 1.8e12, 1000.0 * (i + 1)});
        QCOMPARE(int(Majority(all).size()), size);
    }

    // The trusted second was read from a batch up to seconds after it came:
    // the measured ones may find it late, never more than half a second early.
    void confirmsTrusted_data()
    {
        QTest::addColumn<double>("lateMS"); // how late the trusted second's instant was
        QTest::addColumn<bool>("confirms");
        QTest::newRow("read at once") << 0.0 << true;
        QTest::newRow("read 2.9 s after it came") << 2900.0 << true;
        QTest::newRow("read 3.1 s after: another second") << 3100.0 << false;
        QTest::newRow("400 ms early") << -400.0 << true;
        QTest::newRow("600 ms early: another second") << -600.0 << false;
    }
    void confirmsTrusted()
    {
        QFETCH(double, lateMS);
        QFETCH(bool, confirms);
        const Measurement measured{1.8e12 + 5000, 5000};
        const Measurement trusted{1.8e12 + 1000, 1000 + lateMS};
        QCOMPARE(ConfirmsTrusted(trusted, measured), confirms);
    }

    void checks_data()
    {
        QTest::addColumn<std::vector<Check>>("checks"); // system minus GPS, one per check
        QTest::addColumn<Action>("last");
        QTest::addColumn<double>("correction");
        const auto alone = [](std::initializer_list<double> offsets) {
            std::vector<Check> c;
            for (double o : offsets)
                c.push_back({o, false});
            return c;
        };
        QTest::newRow("100 ms behind: slewed") << alone({-100}) << Action::Slew << 100.0;
        QTest::newRow("60 ms ahead: slewed back") << alone({60}) << Action::Slew << -60.0;
        QTest::newRow("800 ms: capped at one interval") << alone({-800}) << Action::Slew << 300.0;
        QTest::newRow("a wrong date once: not believed")
            << alone({-138461377680.0}) << Action::Wait << 0.0;
        QTest::newRow("two agreeing large offsets: still waiting")
            << alone({5000, 5030}) << Action::Wait << 0.0;
        QTest::newRow("three agreeing large offsets: one step")
            << alone({5000, 5030, 4990}) << Action::Step << -4990.0;
        QTest::newRow("three large offsets that disagree: waiting")
            << alone({5000, 9000, 5000}) << Action::Wait << 0.0;
        QTest::newRow("150 ms apart is not agreeing: waiting")
            << alone({5000, 5150, 5000}) << Action::Wait << 0.0;
        QTest::newRow("a small one in between restarts the count")
            << alone({5000, 5000, 20, 5000}) << Action::Wait << 0.0;
        QTest::newRow("after a step the count starts again")
            << alone({5000, 5000, 5000, 5000}) << Action::Wait << 0.0;
        QTest::newRow("another service disciplines it")
            << std::vector<Check>{{-100, true}} << Action::LeaveAlone << 0.0;
        QTest::newRow("another service disciplined it between: the count starts again")
            << std::vector<Check>{{5000, false}, {5000, false}, {5000, true}, {5000, false}}
            << Action::Wait << 0.0;
    }
    void checks()
    {
        QFETCH(std::vector<Check>, checks);
        QFETCH(Action, last);
        QFETCH(double, correction);
        CheckState state;
        Decision d;
        for (const Check& c : checks)
            d = DecideCheck(state, c.dOffsetMS, c.bElsewhere);
        QCOMPARE(d.action, last);
        QCOMPARE(d.dCorrectionMS, correction);
    }

    // Receivers that break the assumptions a simulator of ours would share:
    // each second is timed from its first write, within a byte or a read,
    // or not at all when the line cannot show where it began.
    void receiversOfOurOwnModel_data()
    {
        using namespace ReceiverModel;
        QTest::addColumn<Receiver>("receiver");
        QTest::addColumn<int>("baud");
        QTest::addColumn<bool>("timed");   // false: the line is full, nothing timed
        QTest::addColumn<QString>("said"); // what a person is told of the line
        const auto on = [](Plan plan, Kind kind, int baud, double tick = 4) {
            return Receiver([=] { return Play(12, kFirstSecond, plan, Line(kind, baud), tick); });
        };
        QTest::newRow("plain: RMC first, paced 9600")
            << on(RmcFirst(120), Kind::Uart, 9600) << 9600 << true << QString();
        QTest::newRow("UART: RMC and GGA at +40 ms, the satellites at +500")
            << on(LateUntimed(40, 500), Kind::Uart, 9600) << 9600 << true << QString();
        QTest::newRow("UART: the satellites at +600")
            << on(LateUntimed(40, 600, 300), Kind::Uart, 9600) << 9600 << true << QString();
        QTest::newRow("USB: RMC and GGA at +40 ms, the satellites at +500")
            << on(LateUntimed(40, 500), Kind::Usb, 9600, 1) << 9600 << true << QString();
        // 473 bytes of satellites from +622 ms end 5 ms before the next
        // second's RMC: they ran into nothing, and nothing else shows where
        // the seconds begin.
        const double dEndsBeforeMS = 120 - 5 - Untimed(473).size() * 10000.0 / 9600;
        QTest::newRow("UART: the satellites late, ending 5 ms before the next RMC")
            << on(LateUntimed(120, 1000 + dEndsBeforeMS, 473), Kind::Uart, 9600) << 9600 << false
            << "run into each other with no silence between them";
        QTest::newRow("UART, 16 ms lumps: the satellites late, ending 5 ms before the next RMC")
            << on(LateUntimed(120, 1000 + dEndsBeforeMS, 473), Kind::Uart, 9600, 16) << 9600
            << false << "run into each other with no silence between them";
        // A fix's 190 bytes five times a second: the line carries 950 of 960.
        QTest::newRow("5 Hz at 9600: the figure is a second's, not a fix's") << Receiver([] {
            using namespace ReceiverModel;
            const Plan plan = [](int, const QDateTime& t) {
                std::vector<Write> w;
                for (int k = 0; k < 5; ++k)
                {
                    const QDateTime f = t.addMSecs(200 * k);
                    const QByteArray fix = Rmc(f) + Gga(f);
                    w.push_back({20.0 + 200 * k, fix + Untimed(190 - fix.size())});
                }
                return w;
            };
            return Play(12, kFirstSecond, plan, Line(Kind::Uart, 9600));
        }) << 9600 << false << "sends 95";
        QTest::newRow("GPRMC without a fix, GNRMC with one, in one second")
            << on(VoidThenFix(80), Kind::Uart, 9600) << 9600 << true << QString();
        QTest::newRow("paced at 90 % of the line: still apart")
            << on(Full(20, 870), Kind::Uart, 9600) << 9600 << true << QString();
        QTest::newRow("USB, 1130 bytes a second in one write at a nominal 9600")
            << on(Full(60, 1130), Kind::Usb, 9600, 1) << 9600 << true << QString();
        QTest::newRow("paced at 96 % of the line: 40 ms free is too little")
            << on(Full(20, 925), Kind::Uart, 9600) << 9600 << false
            << "about as many as 9600 baud carries (960): fewer sentences or a faster baud";
        // A receiver that writes a sentence every 60 ms all second long:
        // nothing shows where one second ends and the next begins.
        QTest::newRow("sentences spread over the whole second, 10 ms apart") << Receiver([] {
            using namespace ReceiverModel;
            const Plan plan = [](int, const QDateTime& t) {
                std::vector<Write> w{{0, Rmc(t) + Gga(t)}};
                for (int k = 0; k < 14; ++k)
                    w.push_back(
                        {164.7 + k * 59.7,
                         ReceiverModel::Sentence("GNGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1")});
                return w;
            };
            return Play(12, kFirstSecond, plan, Line(Kind::Uart, 9600));
        }) << 9600 << false << "run into each other with no silence between them";
        QTest::newRow("full line: 1130 bytes a second at 9600, a buffer that lags")
            << on(Full(60, 1130), Kind::Uart, 9600) << 9600 << false
            << "more than 9600 baud carries (960): fewer sentences or a faster baud";
        QTest::newRow("full line: 1130 bytes a second at 4800, a buffer that lags")
            << on(Full(60, 1130), Kind::Uart, 4800) << 4800 << false
            << "more than 4800 baud carries (480): fewer sentences or a faster baud";
        QTest::newRow("full line: 1130 bytes at 9600, the unsent dropped each second")
            << on(Full(60, 1130), Kind::UartDropsUnsent, 9600) << 9600 << false
            << "about as many as 9600 baud carries (960): fewer sentences or a faster baud";
        QTest::newRow("full line: 1130 bytes at 4800, the unsent dropped each second")
            << on(Full(60, 1130), Kind::UartDropsUnsent, 4800) << 4800 << false
            << "baud carries (480): fewer sentences or a faster baud";
    }
    void receiversOfOurOwnModel()
    {
        QFETCH(Receiver, receiver);
        QFETCH(int, baud);
        QFETCH(bool, timed);
        QFETCH(QString, said);
        const ReceiverModel::Stream st = receiver();
        LineReport line;
        const std::vector<TimedSecond> measured = Measure(st, 10000.0 / baud, &line);
        QCOMPARE(line.bFull, !timed);
        QCOMPARE(DescribeFullLine(line, baud).isEmpty(), said.isEmpty());
        QVERIFY2(DescribeFullLine(line, baud).contains(said),
                 qPrintable(DescribeFullLine(line, baud)));
        if (!timed)
        {
            QVERIFY(measured.empty());
            // Found by a check, the line never says the clock (set before) is not set.
            QVERIFY(DescribeFullLine(line, baud).endsWith("the clock is not set"));
            QVERIFY(!DescribeFullLine(line, baud, true).contains("not set"));
            QVERIFY(DescribeFullLine(line, baud, true).contains(said));
            return;
        }
        // The first second is not seen whole, the last is not closed.
        QVERIFY2(measured.size() >= 9u, qPrintable(QString::number(measured.size())));
        for (const TimedSecond& t : measured)
        {
            const int s = SecondIn(st, t);
            QVERIFY(s > 0);
            const double err = t.dStartMonoMS - st.firstWriteMS[s];
            QVERIFY2(err >= -0.01 && err <= 4.1,
                     qPrintable(QString("second %1 timed %2 ms off").arg(s).arg(err)));
        }
    }

    // Each rule of the timer, a row that fails when the rule is taken away.
    void eachRuleOfTheTimer_data()
    {
        using namespace ReceiverModel;
        QTest::addColumn<Receiver>("receiver");
        QTest::addColumn<int>("measured");  // seconds measured
        QTest::addColumn<double>("lateMS"); // no measured second later than this
        const auto on = [](int seconds, Plan plan, Kind kind, double tick = 4) {
            return Receiver(
                [=] { return Play(seconds, kFirstSecond, plan, Line(kind, 9600), tick); });
        };
        // The first second's start was not seen; one second alone shows no
        // boundary most seconds share.
        QTest::newRow("three seconds: one closed, none measured")
            << on(3, RmcFirst(100), Kind::Uart) << 0 << 0.0;
        QTest::newRow("four seconds: two closed and measured")
            << on(4, RmcFirst(100), Kind::Uart) << 2 << 4.1;
        // Sentences without a time open each second and run straight into
        // its GGA; a late wake-up of ours just before the GGA is no silence.
        QTest::newRow("GSA and GSV open the second; a 60 ms wake-up before the GGA")
            << Receiver([] {
                   using namespace ReceiverModel;
                   const Plan plan = [](int, const QDateTime& t) {
                       return std::vector<Write>{{100, Untimed(150) + Gga(t) + Rmc(t)}};
                   };
                   const ReceiverModel::Stream st =
                       Play(8, kFirstSecond, plan, Line(Kind::Uart, 9600));
                   // The reader sleeps from the last byte before the GGA for 60 ms.
                   ReceiverModel::Stream out;
                   out.firstWriteMS = st.firstWriteMS;
                   out.utc = st.utc;
                   for (const ReceiverModel::Read& r : st.reads)
                   {
                       const int iGga = r.bytes.indexOf("$GPG");
                       if (iGga < 0)
                       {
                           out.reads.push_back(r);
                           continue;
                       }
                       if (iGga > 0)
                           out.reads.push_back({r.dMonoMS, r.bytes.left(iGga)});
                       out.reads.push_back({r.dMonoMS + 60, r.bytes.mid(iGga)});
                   }
                   // What came meanwhile comes with the late read.
                   std::vector<ReceiverModel::Read> merged;
                   for (const ReceiverModel::Read& r : out.reads)
                   {
                       if (!merged.empty() && r.dMonoMS <= merged.back().dMonoMS)
                           merged.back().bytes += r.bytes;
                       else
                           merged.push_back(r);
                   }
                   out.reads = merged;
                   return out;
               })
            << 6 << 4.1;
        QTest::newRow("RMC without a fix: nothing measured") << Receiver([] {
            using namespace ReceiverModel;
            const Plan plan = [](int, const QDateTime& t) {
                return std::vector<Write>{{100, Rmc(t, 'V') + Untimed(200)}};
            };
            return Play(8, kFirstSecond, plan, Line(Kind::Uart, 9600));
        }) << 0 << 0.0;
        QTest::newRow("GNRMC with a fix before GPRMC without: the one with it counts")
            << Receiver([] {
                   using namespace ReceiverModel;
                   const Plan plan = [](int, const QDateTime& t) {
                       return std::vector<Write>{
                           {100, Rmc(t, 'A', "GN") + Rmc(t, 'V', "GP") + Untimed(200)}};
                   };
                   return Play(8, kFirstSecond, plan, Line(Kind::Uart, 9600));
               })
            << 6 << 4.1;
        // Seconds opening with one and with two sentences without a time, by
        // turns: no boundary most seconds share.
        QTest::newRow("leads that tie: nothing measured") << Receiver([] {
            using namespace ReceiverModel;
            const Plan plan = [](int s, const QDateTime& t) {
                const QByteArray lead = s % 2 ? Untimed(60) : Untimed(150);
                return std::vector<Write>{{100, lead + Gga(t) + Rmc(t)}};
            };
            return Play(8, kFirstSecond, plan, Line(Kind::Uart, 9600));
        }) << 0 << 0.0;
        QTest::newRow("a lagging line, four seconds: full, nothing measured")
            << on(5, Full(60, 1130), Kind::Uart) << 0 << 0.0;
    }

    // A full line is judged once three seconds show it, not from two (one
    // second can lose its silence to a stall).
    void aFullLineIsJudgedFromThreeSeconds()
    {
        using namespace ReceiverModel;
        for (int seconds : {4, 5})
        {
            const ReceiverModel::Stream st =
                Play(seconds, kFirstSecond, Full(60, 1130), Line(Kind::Uart, 9600));
            LineReport line;
            Measure(st, kByteMS, &line);
            QCOMPARE(line.iSeconds, seconds - 2);
            QCOMPARE(line.bFull, seconds == 5);
        }
    }
    void eachRuleOfTheTimer()
    {
        QFETCH(Receiver, receiver);
        QFETCH(int, measured);
        QFETCH(double, lateMS);
        const ReceiverModel::Stream st = receiver();
        const std::vector<TimedSecond> got = Measure(st, kByteMS);
        QCOMPARE(int(got.size()), measured);
        for (const TimedSecond& t : got)
        {
            const int s = SecondIn(st, t);
            QVERIFY(s > 0);
            const double err = t.dStartMonoMS - st.firstWriteMS[s];
            QVERIFY2(err >= -0.01 && err <= lateMS,
                     qPrintable(QString("second %1 timed %2 ms off").arg(s).arg(err)));
        }
    }

    void labels_data()
    {
        QTest::addColumn<QByteArray>("field");
        QTest::addColumn<int>("ms");
        QTest::newRow("whole seconds") << QByteArray("120000,") << 43200000;
        QTest::newRow("tenths") << QByteArray("120000.5,") << 43200500;
        QTest::newRow("hundredths") << QByteArray("120000.25,") << 43200250;
        QTest::newRow("six digits: the first three") << QByteArray("120000.123456,") << 43200123;
        QTest::newRow("23:59:60 is a second of its own") << QByteArray("235960.00,") << 86400000;
        QTest::newRow("hour 24") << QByteArray("240000.00,") << -1;
        QTest::newRow("minute 60") << QByteArray("126000.00,") << -1;
        QTest::newRow("second 61") << QByteArray("120061.00,") << -1;
        QTest::newRow("not digits") << QByteArray("12a000.00,") << -1;
        QTest::newRow("empty") << QByteArray(",,,,,,,") << -1;
    }
    void labels()
    {
        QFETCH(QByteArray, field);
        QFETCH(int, ms);
        QCOMPARE(LabelMS(field.constData()), ms);
    }

    // Generated receivers whose latency wavers each second, over a reader
    // that wakes at random: no second is ever timed before its first write,
    // and the seconds the rule waits for set the clock within what it
    // promises.
    void waveringLatency()
    {
#ifndef FSDAQ_HAVE_RAPIDCHECK
        QSKIP("RapidCheck is not installed for this build");
#else
        const bool ok = rc::check("a latency of its own each second", [] {
            const bool bimodal = *rc::gen::arbitrary<bool>();
            const unsigned seed = *rc::gen::arbitrary<unsigned>();
            const bool usb = *rc::gen::arbitrary<bool>();
            const double tick = *rc::gen::inRange(1, 16);
            std::mt19937 rng(seed);
            std::uniform_real_distribution<double> uniform(50, 400);
            std::vector<double> latency(62);
            for (double& l : latency)
                l = bimodal ? (rng() % 2 ? 50 + uniform(rng) / 40 : 300 + uniform(rng) / 40)
                            : uniform(rng);
            using namespace ReceiverModel;
            const ReceiverModel::Stream st =
                Play(62, kFirstSecond, Wavering([&](int s) { return latency[s]; }),
                     Line(usb ? Kind::Usb : Kind::Uart, 9600), tick);
            const std::vector<TimedSecond> measured = Measure(st, kByteMS);
            RC_ASSERT(measured.size() >= 55u);
            std::vector<Measurement> all;
            for (const TimedSecond& t : measured)
            {
                const int s = SecondIn(st, t);
                RC_ASSERT(s > 0);
                RC_ASSERT(t.dStartMonoMS >= st.firstWriteMS[s] - 0.01);
                // GPS/OffsetMS tells the least latency: 50 ms.
                all.push_back(FromReceiver(static_cast<double>(t.rmc.utc.toMSecsSinceEpoch()), 50,
                                           t.dStartMonoMS));
            }
            // Measured as the controller does, a second at a time, until enough.
            std::vector<Measurement> used;
            Enough e;
            for (const Measurement& m : all)
            {
                used.push_back(m);
                e = EnoughSeconds(Majority(used), 5, 10);
                if (e.bEnough)
                    break;
            }
            const Measurement best = LeastDelayed(used);
            const double truthUtc =
                static_cast<double>(kFirstSecond.toMSecsSinceEpoch()) + best.dMonoMS - 1000.0;
            const double errMS = UtcAt(best, best.dMonoMS) - truthUtc;
            // Never ahead: the least latency is the one told. Once the
            // seconds showed the latency wavering, enough were measured to
            // find one near the least (five seconds of one mode of a bimodal
            // receiver look steady: nothing can tell them apart).
            RC_ASSERT(errMS <= 0.01);
            if (e.bWavers)
                RC_ASSERT(errMS >= -200.0);
        });
        QVERIFY(ok);
#endif
    }

    // How many seconds are enough: a steady receiver's five, a wavering one's more.
    void enoughSeconds_data()
    {
        QTest::addColumn<QVector<double>>("delays"); // per second, ms
        QTest::addColumn<bool>("enough");
        QTest::addColumn<bool>("wavers");
        QTest::newRow("steady: five seconds within 2 ms")
            << QVector<double>{3, 4, 2, 3, 4} << true << false;
        QTest::newRow("four seconds are too few") << QVector<double>{3, 4, 2, 3} << false << false;
        QTest::newRow("five seconds 350 ms apart: more")
            << QVector<double>{0, 350, 120, 200, 300} << false << true;
        QTest::newRow("35 seconds 350 ms apart: enough")
            << (QVector<double>(34, 200) << 0.0 << 350.0).mid(0, 35) << true << true;
        QTest::newRow("50 ms apart over five: 10 ms, enough")
            << QVector<double>{0, 50, 20, 30, 40} << true << false;
    }
    void enoughSeconds()
    {
        QFETCH(QVector<double>, delays);
        QFETCH(bool, enough);
        QFETCH(bool, wavers);
        std::vector<Measurement> agreed;
        for (int i = 0; i < delays.size(); ++i)
            agreed.push_back({1.8e12 + 1000.0 * i, 1000.0 * i + delays[i]});
        const Enough e = EnoughSeconds(agreed, 5, 10);
        QCOMPARE(e.bEnough, enough);
        QCOMPARE(e.bWavers, wavers);
    }

    // Physics over a receiver's word: once a check agreed, one that
    // disagrees by more than the clock can have moved since (and by no step
    // the clock shows) is not acted on until it outlasts a receiver's
    // learning of UTC over three checks.
    void physicsOverTheReceiver_data()
    {
        QTest::addColumn<std::vector<TimedCheck>>("checks");
        QTest::addColumn<Action>("last");
        QTest::addColumn<bool>("doubt");
        QTest::addColumn<int>("said"); // checks that begin a doubt (a line each)
        const auto every = [](double fromS, double stepS, std::vector<double> offsets,
                              double stepped = 0) {
            std::vector<TimedCheck> c{{0, 3}};
            for (size_t i = 0; i < offsets.size(); ++i)
                c.push_back({fromS + stepS * i, offsets[i], stepped});
            return c;
        };
        QTest::newRow("after a reset: 1 s off for 150 s, checked each minute")
            << every(60, 60, {-1001, -1001, -1002}) << Action::Wait << true << 1;
        QTest::newRow("and then right again: slewed")
            << every(60, 60, {-1001, -1001, -1002, 4}) << Action::Slew << false << 1;
        QTest::newRow("1 s off for 13 minutes over 14 checks: the clock's after all")
            << every(60, 60, std::vector<double>(14, -1001)) << Action::Step << false << 1;
        QTest::newRow("a minute on, 20 ms more: what a clock can drift")
            << every(60, 60, {23}) << Action::Slew << false << 0;
        QTest::newRow("a minute on, 400 ms: not a clock's drift")
            << every(60, 60, {403}) << Action::Wait << true << 1;
        QTest::newRow("a step by another process the clock shows: acted on as before")
            << every(60, 60, {5003, 5003, 5003}, 5000) << Action::Step << false << 0;
        QTest::newRow("two episodes: each said once")
            << every(60, 60, {-1001, -1001, 2003, 2003}) << Action::Wait << true << 2;
    }
    void physicsOverTheReceiver()
    {
        QFETCH(std::vector<TimedCheck>, checks);
        QFETCH(Action, last);
        QFETCH(bool, doubt);
        QFETCH(int, said);
        CheckState state;
        Decision d;
        int iSaid = 0;
        for (const TimedCheck& c : checks)
        {
            CheckInput in;
            in.dOffsetMS = c.dOffsetMS;
            in.dMonoMS = c.dAtS * 1000;
            in.dWallLessMonoMS = 1.8e12 + c.dSteppedMS;
            bool bBegins = false;
            d = DecideCheck(state, in, false, CheckPolicy(), &bBegins);
            iSaid += bBegins ? 1 : 0;
        }
        QCOMPARE(d.action, last);
        QCOMPARE(d.bDoubt, doubt);
        QCOMPARE(iSaid, said);
    }

    // The set is the first good check: a receiver reset before the first
    // check, a second off, is doubted from that check on, not stepped in at
    // the third nor slewed toward at the first; when it recovers, the clock
    // it agrees with is the one that was set.
    void theSetIsTheFirstGoodCheck_data()
    {
        QTest::addColumn<double>("setOffsetMS");          // the clock's offset left by the set
        QTest::addColumn<std::vector<double>>("offsets"); // checks a minute apart
        QTest::addColumn<Action>("last");
        QTest::addColumn<bool>("doubt");
        QTest::addColumn<double>("moved"); // what the checks had the clock moved, ms
        QTest::newRow("1 s behind from the first check: three checks, not stepped")
            << 0.0 << std::vector<double>{1000, 1000, 1001} << Action::Wait << true << 0.0;
        QTest::newRow("1 s ahead from the first check: not slewed toward")
            << 0.0 << std::vector<double>{-1000, -1000, -1000, -1000} << Action::Wait << true
            << 0.0;
        QTest::newRow("and recovered: the clock that was set is right")
            << 0.0 << std::vector<double>{-1000, -1000, 2} << Action::Slew << false << -2.0;
        QTest::newRow("a would-be set (clock setting off): its offset is the reference")
            << -498.0 << std::vector<double>{-497, -499} << Action::Slew << false << 300.0;
        QTest::newRow("1 s behind for 13 minutes over 14 checks: the clock's after all")
            << 0.0 << std::vector<double>(14, 1001) << Action::Step << false << -1001.0;
    }
    void theSetIsTheFirstGoodCheck()
    {
        QFETCH(double, setOffsetMS);
        QFETCH(std::vector<double>, offsets);
        QFETCH(Action, last);
        QFETCH(bool, doubt);
        QFETCH(double, moved);
        CheckState state;
        CheckInput at;
        at.dOffsetMS = setOffsetMS;
        at.dMonoMS = 7000;
        at.dWallLessMonoMS = 1.8e12;
        SetIsReference(state, at);
        Decision d;
        double dMovedMS = 0;
        for (size_t i = 0; i < offsets.size(); ++i)
        {
            CheckInput in;
            in.dOffsetMS = offsets[i];
            in.dMonoMS = at.dMonoMS + 60000.0 * (i + 1);
            in.dWallLessMonoMS = at.dWallLessMonoMS;
            d = DecideCheck(state, in, false);
            if (d.action == Action::Slew || d.action == Action::Step)
                dMovedMS = d.dCorrectionMS; // the last one's
        }
        QCOMPARE(d.action, last);
        QCOMPARE(d.bDoubt, doubt);
        QCOMPARE(dMovedMS, moved);
    }

    // A check's seconds can only be late: an offset they allow the clock
    // to be right at is not slewed on (a receiver whose latency wavers
    // would have a correct clock slewed a few ms each check); one beyond
    // what they can be late by is.
    void aCheckWithinWhatItsSecondsTellIsNotSlewed_data()
    {
        QTest::addColumn<double>("offset");
        QTest::addColumn<double>("lateBy");
        QTest::addColumn<Action>("action");
        QTest::newRow("ahead by 15 ms, seconds up to 18 ms late") << 15.0 << 18.0 << Action::Wait;
        QTest::newRow("ahead by 3 ms, seconds up to 9 ms late") << 3.0 << 9.0 << Action::Wait;
        QTest::newRow("ahead by 30 ms, seconds up to 9 ms late") << 30.0 << 9.0 << Action::Slew;
        QTest::newRow("behind by 3 ms: no lateness explains it") << -3.0 << 9.0 << Action::Slew;
        QTest::newRow("steady seconds: 2 ms ahead is slewed") << 2.0 << 0.0 << Action::Slew;
    }
    void aCheckWithinWhatItsSecondsTellIsNotSlewed()
    {
        QFETCH(double, offset);
        QFETCH(double, lateBy);
        QFETCH(Action, action);
        CheckState state;
        CheckInput in;
        in.dOffsetMS = offset;
        in.dLateByMS = lateBy;
        QCOMPARE(DecideCheck(state, in, false).action, action);
    }

    // A check whose seconds spread wider than promised is not slewed on.
    void aSpreadCheckIsNotSlewedOn()
    {
        CheckState state;
        CheckInput in;
        in.dOffsetMS = -80;
        in.bSpread = true;
        QCOMPARE(DecideCheck(state, in, false).action, Action::Wait);
        in.bSpread = false;
        QCOMPARE(DecideCheck(state, in, false).action, Action::Slew);
    }

    void durations_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("1 s at 500 ppm") << 2000.0 << "33 min";
        QTest::newRow("under a minute and a half") << 45.0 << "45 s";
        QTest::newRow("hours") << 9000.0 << "2.5 h";
        QTest::newRow("days") << 138461377.68 / 0.0005 / 1000 << "3205.1 days";
    }
    void durations()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(DescribeDurationS(seconds), text);
    }
};

QTEST_GUILESS_MAIN(TestClockDiscipline)
#include "test_clock_discipline.moc"
