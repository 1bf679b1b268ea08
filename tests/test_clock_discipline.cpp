// The clock decisions without a receiver or a clock: bursts and their
// start, agreement between seconds, the least-delayed second, and what a
// periodic check does with an offset.
#include <QtTest>

#include "GPS/ClockDiscipline.h"

using namespace ClockDiscipline;

Q_DECLARE_METATYPE(ClockDiscipline::Action)

namespace
{
const double kByteMS = 10000.0 / 9600; // one byte at 9600 baud
const double kGapMS = 10;
} // namespace

class TestClockDiscipline : public QObject
{
    Q_OBJECT
private slots:
    void burstBoundaries_data()
    {
        QTest::addColumn<double>("gapMS");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<bool>("starts");
        QTest::newRow("paced line, next bytes at once") << 5.0 << 4 << false;
        QTest::newRow("1 Hz: silence, then the first bytes") << 600.0 << 4 << true;
        QTest::newRow("our stall of 50 ms mid-burst: the bytes sent meanwhile")
            << 50.0 << 48 << false;
        QTest::newRow("our stall of 300 ms mid-burst") << 300.0 << 285 << false;
        QTest::newRow("USB, 5 Hz: a whole burst after 200 ms") << 200.0 << 330 << true;
        QTest::newRow("USB, 10 Hz: a whole burst after 100 ms") << 100.0 << 330 << true;
        QTest::newRow("USB, 1 Hz: a whole burst after 660 ms") << 660.0 << 330 << true;
        QTest::newRow("10 Hz RMC only at 9600: 27 ms quiet") << 27.0 << 4 << true;
    }
    void burstBoundaries()
    {
        QFETCH(double, gapMS);
        QFETCH(int, bytes);
        QFETCH(bool, starts);
        QCOMPARE(StartsBurst(1000, Read{1000 + gapMS, bytes}, kByteMS, kGapMS), starts);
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
            << QVector<double>{100.0, 101.0, 102.0, 103.0} << QVector<int>{64, 64, 64, 64}
            << 100.0 - 64 * kByteMS * (3.0 / (192 * kByteMS));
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
        QVERIFY(!Agree({6000, 1000}, {8000, 2000}));      // a second off
        QVERIFY(Agree({6000, 1000}, {7000, 2000 + 300})); // 300 ms late: same time
    }

    void checks_data()
    {
        QTest::addColumn<QVector<double>>("offsets"); // system minus GPS, one per check
        QTest::addColumn<bool>("disciplined");
        QTest::addColumn<Action>("last");
        QTest::addColumn<double>("correction");
        QTest::newRow("100 ms behind: slewed")
            << QVector<double>{-100} << false << Action::Slew << 100.0;
        QTest::newRow("60 ms ahead: slewed back")
            << QVector<double>{60} << false << Action::Slew << -60.0;
        QTest::newRow("800 ms: capped at one interval")
            << QVector<double>{-800} << false << Action::Slew << 300.0;
        QTest::newRow("a wrong date once: not believed")
            << QVector<double>{-138461377680.0} << false << Action::Wait << 0.0;
        QTest::newRow("two agreeing large offsets: still waiting")
            << QVector<double>{5000, 5030} << false << Action::Wait << 0.0;
        QTest::newRow("three agreeing large offsets: one step")
            << QVector<double>{5000, 5030, 4990} << false << Action::Step << -4990.0;
        QTest::newRow("three large offsets that disagree: waiting")
            << QVector<double>{5000, 9000, 5000} << false << Action::Wait << 0.0;
        QTest::newRow("a small one in between restarts the count")
            << QVector<double>{5000, 5000, 20, 5000} << false << Action::Wait << 0.0;
        QTest::newRow("another service disciplines it")
            << QVector<double>{-100} << true << Action::LeaveAlone << 0.0;
    }
    void checks()
    {
        QFETCH(QVector<double>, offsets);
        QFETCH(bool, disciplined);
        QFETCH(Action, last);
        QFETCH(double, correction);
        CheckState state;
        Decision d;
        for (double offset : offsets)
            d = DecideCheck(state, offset, disciplined);
        QCOMPARE(d.action, last);
        QCOMPARE(d.dCorrectionMS, correction);
    }
};

QTEST_GUILESS_MAIN(TestClockDiscipline)
#include "test_clock_discipline.moc"
