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
} // namespace

Q_DECLARE_METATYPE(std::vector<Check>)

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
};

QTEST_GUILESS_MAIN(TestClockDiscipline)
#include "test_clock_discipline.moc"
