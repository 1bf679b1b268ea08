// The GPS controller against the receiver simulator over a real pty, with the
// clock guard set (FSDAQ_SET_CLOCK=0) and a fake gpio on PATH.
#include <QtTest>

#include <ctime>

#include "GPS/BD357Ctrl.h"
#include "Platform/SystemClock.h"
#include "Run/RunFacts.h"
#include "TestSupport.h"

namespace
{
const QRegularExpression kWouldSet("would set (\\d+)\\.(\\d{3}) ");

// What the controller tells the run record, kept as told.
struct RecordingFacts : Run::Facts
{
    std::vector<Run::ClockFacts> decided;
    std::vector<double> checked; // offsets, system minus GPS
    QStringList checkFailures;
    std::vector<double> steps;
    void PhaseChanged(Run::Phase) override {}
    void DeviceOpened(const Run::DeviceFacts&) override {}
    void DarkTableLoaded(const QString&, int, const QString&) override {}
    void ClockDecided(const Run::ClockFacts& c) override { decided.push_back(c); }
    void ClockChecked(double dOffsetMS) override { checked.push_back(dOffsetMS); }
    void ClockCheckFailed(const QString& qstrWhy) override { checkFailures << qstrWhy; }
    void ClockStepped(double dCorrectionMS, Run::StepBy by) override
    {
        if (by == Run::StepBy::Daemon)
            steps.push_back(dCorrectionMS);
    }
    void ClockSteppedAtRecord(double, Run::StepBy) override {}
    void CaptureStarted(const QString&) override {}
    void RecordTaken(const KELO_MISCDEF::TESK::FS::DataFrame&, double, bool) override {}
    void RecordsLost(qint64) override {}
    void DeviceReopening(bool) override {}
    void DeviceRefused(const QString&) override {}
    void RunEnded() override {}
    void SunJudged(const Run::SunFacts&) override {}
    void PositionRead(const Run::PositionFacts&) override {}
    void GpioFailed(const QString&) override {}
};

struct GpsRig
{
    TestSupport::TempRoot root;
    TestSupport::SimProcess sim;
    BD357Controller ctrl;
    TestSupport::LogCapture log;
    RecordingFacts facts;

    GpsRig() { ctrl.SetRunFacts(&facts); }

    bool Start(const QStringList& args, bool waitForLink = true)
    {
        const QString link = root.Path("gps");
        if (!waitForLink)
        {
            TestSupport::StartProgram(sim.Process(), FSDAQ_GPS_SIM,
                                      QStringList{"--link", link} + args);
            return sim.Process().waitForStarted(5000);
        }
        return sim.Start(FSDAQ_GPS_SIM, QStringList{"--link", link} + args, link);
    }
    // The tests' own receiver model instead of the simulator.
    bool StartModel(const QStringList& args)
    {
        const QString link = root.Path("gps");
        return sim.Start(FSDAQ_RECEIVER_MODEL, QStringList{"--link", link} + args, link);
    }
    void Open(int iOffsetMS = 0)
    {
        KELO_MISCDEF::MISC_DETECTOR::GPSInfo info;
        info.qstrInterfaceName = root.Path("gps");
        info.iBaud = 9600;
        info.iOffsetMS = iOffsetMS;
        ctrl.Initialize(info);
    }
    // Runs the synchronisation, giving up after `ms` (the wait has no time-out of its own).
    bool Sync(int ms)
    {
        std::atomic<bool> done{false};
        std::thread stopper([&] {
            for (int i = 0; i < ms / 50 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            ctrl.StopContinuousUpdating();
        });
        QSignalSpy started(&ctrl, &BD357Controller::Signal_StartCapture);
        ctrl.SyncDateOnce();
        done = true;
        stopper.join();
        return started.count() == 1;
    }
    // The value that would have been set, ms since the epoch (-1: none).
    qint64 WouldSetMS() const
    {
        for (const QString& l : log.Lines())
        {
            const QRegularExpressionMatch m = kWouldSet.match(l);
            if (m.hasMatch())
                return m.captured(1).toLongLong() * 1000 + m.captured(2).toLongLong();
        }
        return -1;
    }
    qint64 WouldSet() const
    {
        const qint64 ms = WouldSetMS();
        return ms < 0 ? -1 : ms / 1000;
    }
    // The value that would have been set less the host's time when it was
    // said, ms: the simulator runs on the host's clock.
    qint64 SetErrorMS() const { return WouldSetMS() - log.TimeOf("would set"); }
    int BatchesBeforeSet() const
    {
        int n = 0;
        for (const QString& l : log.Lines())
        {
            if (l.contains("would set"))
                break;
            n += QRegularExpression("^\\d+ \\n$").match(l).hasMatch() ? 1 : 0;
        }
        return n;
    }
};
} // namespace

class TestGpsController : public QObject
{
    Q_OBJECT
private slots:
    void setsTheReceiversUtcTime_data()
    {
        QTest::addColumn<QByteArray>("tz");
        QTest::newRow("UTC board") << QByteArray("UTC");
        QTest::newRow("board in Tokyo") << QByteArray("Asia/Tokyo");
        QTest::newRow("board in New York") << QByteArray("America/New_York");
    }
    void setsTheReceiversUtcTime()
    {
        QFETCH(QByteArray, tz);
        qputenv("TZ", tz);
        tzset();
        GpsRig rig;
        QVERIFY(rig.Start({}));
        rig.Open();
        QVERIFY(rig.Sync(30000));
        // The second measured carried on to the moment of the set, to the millisecond.
        QVERIFY2(qAbs(rig.SetErrorMS()) <= 300, qPrintable(QString::number(rig.SetErrorMS())));
        const qint64 set = rig.WouldSet();
        // The trusted second, then the seconds measured after it.
        const qint64 trusted = rig.ctrl.DateTimeUTC().toSecsSinceEpoch();
        QVERIFY2(set >= trusted && set - trusted <= 12, qPrintable(QString::number(set - trusted)));
        // The run record hears what was set, and why the clock was left alone.
        QCOMPARE(int(rig.facts.decided.size()), 1);
        const Run::ClockFacts& c = rig.facts.decided.front();
        QCOMPARE(int(c.outcome), int(Run::ClockFacts::Outcome::NotSet));
        QCOMPARE(c.qstrWhy, QString("FSDAQ_SET_CLOCK=0"));
        QCOMPARE(c.llSetToMS, rig.WouldSetMS());
        QCOMPARE(c.qdtReceiverUTC, rig.ctrl.DateTimeUTC());
        // System minus GPS just before: the host's clock is the receiver's.
        QVERIFY2(qAbs(c.dOffsetMS) <= 300, qPrintable(QString::number(c.dOffsetMS)));
        QCOMPARE(rig.ctrl.DateTimeLocal().toSecsSinceEpoch(),
                 rig.ctrl.DateTimeUTC().toSecsSinceEpoch() + 28800);
        // No batch is thrown away by its number: the first with a usable RMC is trusted.
        QCOMPARE(rig.BatchesBeforeSet(), 1);
        QCOMPARE(rig.root.GpioLog(), QString("write 4 1\n"));
        QVERIFY(rig.log.Contains("system(gpio write 4 1)"));
        QVERIFY(!rig.ctrl.IsPortOpen()); // nothing piles up once the clock is set
        qunsetenv("TZ");
        tzset();
    }

    void fixedStartTime()
    {
        GpsRig rig;
        QVERIFY(rig.Start({"--start", "2031-05-06T07:08:09", "--rate", "10"}));
        rig.Open();
        QElapsedTimer t;
        t.start();
        QVERIFY(rig.Sync(30000));
        const qint64 start =
            QDateTime(QDate(2031, 5, 6), QTime(7, 8, 9), Qt::UTC).toSecsSinceEpoch();
        const qint64 set = rig.WouldSet();
        QVERIFY(set >= start && set <= start + t.elapsed() / 1000 + 1);
        QVERIFY(rig.log.Contains(Platform::DescribeEpochMS(rig.WouldSetMS())));
    }

    // A receiver whose bursts start a second after their second, told so by
    // GPS/OffsetMS: the latency is added once, the trusted second (read from
    // a batch at most a fifth of a second after it came) is confirmed by the
    // first seconds measured, and the set is true.
    void latencyIsAddedOnce()
    {
        GpsRig rig;
        QVERIFY(rig.Start({"--burst", "usb", "--latency", "1000", "--rate", "5"}));
        rig.Open(1000);
        QVERIFY(rig.Sync(40000));
        QVERIFY2(qAbs(rig.SetErrorMS()) <= 300, qPrintable(QString::number(rig.SetErrorMS())));
        QVERIFY2(!rig.log.Contains("do not confirm"), qPrintable(rig.log.Lines().join(" | ")));
    }

    // A leap second while the clock is being set: the seconds after
    // 23:59:60 are UTC one second behind the ones before, and the set
    // follows UTC after it (or, when it straddles the leap, measures again).
    void leapSecondDuringTheSet_data()
    {
        QTest::addColumn<int>("leapInS"); // from the receiver's start
        QTest::addColumn<bool>("said");   // the leap second falls in the measured seconds
        // The first batch with a usable RMC is trusted within about a
        // second; the next seconds are measured for about six more.
        QTest::newRow("about the trusted second") << 2 << false;
        QTest::newRow("as the next seconds are measured") << 3 << true;
        QTest::newRow("amid the next seconds measured") << 5 << true;
        QTest::newRow("after the set") << 14 << false;
    }
    void leapSecondDuringTheSet()
    {
        QFETCH(int, leapInS);
        QFETCH(bool, said);
        // The receiver's UTC runs a whole number of seconds ahead of the
        // host's so that a month ends `leapInS` seconds from now.
        const QDate today = QDateTime::currentDateTimeUtc().date();
        const QDate next = QDate(today.year(), today.month(), 1).addMonths(2);
        const qint64 monthEndMS = QDateTime(next, QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
        const qint64 aheadMS =
            monthEndMS - leapInS * 1000LL - QDateTime::currentMSecsSinceEpoch() / 1000 * 1000;
        GpsRig rig;
        QVERIFY(rig.Start(
            {"--baud", "9600", "--leap-second", "--offset-ms", QString::number(aheadMS)}));
        rig.Open();
        QVERIFY2(rig.Sync(40000), qPrintable(rig.log.Lines().join(" | ")));
        // UTC when the set was said: the receiver's count of seconds, one
        // less once the leap second is behind.
        const qint64 receiverMS = rig.log.TimeOf("would set") + aheadMS;
        const qint64 utcMS = receiverMS >= monthEndMS ? receiverMS - 1000 : receiverMS;
        QVERIFY2(qAbs(rig.WouldSetMS() - utcMS) <= 300,
                 qPrintable(QString("%1 ms off, %2 ms after the leap second: ")
                                .arg(rig.WouldSetMS() - utcMS)
                                .arg(receiverMS - monthEndMS) +
                            rig.log.Lines().join(" | ")));
        const QString name = next.addDays(-1).toString(Qt::ISODate) + "T23:59:60Z";
        QVERIFY(rig.log.Count("GPS: leap second " + name) <= 1);
        if (said)
            QCOMPARE(rig.log.Count("GPS: leap second " + name), 1);
    }

    // A receiver without a fix sends its default date with status V: no clock
    // from it, never a "rollover" into the future; the wait says why.
    void noFixNoClock_data()
    {
        QTest::addColumn<QString>("defaultDate");
        QTest::newRow("2000-01-01") << "010100";
        QTest::newRow("2010-01-01") << "010110";
        QTest::newRow("1999-08-22") << "220899";
        QTest::newRow("today's date, status V") << QString();
    }
    void noFixNoClock()
    {
        QFETCH(QString, defaultDate);
        GpsRig rig;
        GpsTiming t;
        t.iReportEveryMS = 1500;
        rig.ctrl.SetTiming(t);
        QStringList args{"--rate", "10", "--status", "V"};
        if (!defaultDate.isEmpty())
            args << "--default-date" << defaultDate;
        QVERIFY(rig.Start(args));
        rig.Open();
        QVERIFY(!rig.Sync(5000));
        QCOMPARE(rig.WouldSet(), qint64(-1));
        QCOMPARE(rig.root.GpioLog(), QString());
        QVERIFY(!rig.log.Contains("rollover"));
        QVERIFY2(rig.log.Contains("GPS: no fix yet ("), qPrintable(rig.log.Lines().join(" | ")));
    }

    // The fix comes after a while: the clock is set from the first seconds with one.
    void fixArrivesLater()
    {
        GpsRig rig;
        QVERIFY(rig.Start({"--rate", "10", "--default-date", "010100", "--fix-after", "3"}));
        rig.Open();
        QVERIFY(rig.Sync(30000));
        QVERIFY(qAbs(rig.WouldSet() - std::time(nullptr)) <= 2);
    }

    // One sentence in three carries another year: the clock is set to the
    // seconds that agree, whichever the batch's last RMC was.
    void aWrongYearNowAndThen()
    {
        for (int run = 0; run < 3; ++run)
        {
            GpsRig rig;
            QVERIFY(rig.Start({"--rate", "5", "--bad-year-every", "3"}));
            rig.Open();
            QVERIFY2(rig.Sync(40000),
                     qPrintable(rig.log.Lines().mid(0, 40).join(" | ").replace("\n", "")));
            QVERIFY2(qAbs(rig.WouldSet() - std::time(nullptr)) <= 2,
                     qPrintable(rig.log.Lines().join(" | ")));
        }
    }

    // SIGTERM while the next seconds are measured: nothing set, nothing raised, nothing started.
    void aStopIsNotAClockSet()
    {
        GpsRig rig;
        GpsTiming t;
        t.iMeasureSeconds = 100; // measuring when the stop comes (10 s at 10 Hz)
        t.iMeasureWaitMS = 60000;
        rig.ctrl.SetTiming(t);
        QVERIFY(rig.Start({"--rate", "10"}));
        rig.Open();
        QVERIFY(!rig.Sync(6000));
        QCOMPARE(rig.WouldSet(), qint64(-1));
        QCOMPARE(rig.root.GpioLog(), QString());
    }

    // Date and time come from one RMC: without RMC nothing is set, and RMC
    // alone (a common receiver setting) is enough.
    void sentencesASetNeeds_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("sets");
        QTest::newRow("no RMC never sets") << QStringList{"--no-rmc"} << false;
        QTest::newRow("RMC only sets") << QStringList{"--no-gga"} << true;
        QTest::newRow("BeiDou talker") << QStringList{"--talker", "BD"} << true;
        QTest::newRow("RMC before GGA") << QStringList{"--rmc-first"} << true;
    }
    void sentencesASetNeeds()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, sets);
        GpsRig rig;
        QVERIFY(rig.Start(args + QStringList{"--start", "2031-05-06T23:59:50", "--rate", "10"}));
        rig.Open();
        QCOMPARE(rig.Sync(sets ? 20000 : 4000), sets);
        if (!sets)
        {
            QCOMPARE(rig.WouldSet(), qint64(-1));
            QCOMPARE(rig.root.GpioLog(), QString());
            return;
        }
        // Never midnight of the date alone, never a day off around midnight.
        const qint64 start =
            QDateTime(QDate(2031, 5, 6), QTime(23, 59, 50), Qt::UTC).toSecsSinceEpoch();
        QVERIFY2(rig.WouldSet() >= start && rig.WouldSet() <= start + 60,
                 qPrintable(QString::number(rig.WouldSet() - start)));
    }

    // After a week-number rollover old receivers send dates 1024 weeks early.
    void weekRolloverIsCorrected()
    {
        GpsRig rig;
        const QDate truth = GpsTime::BuildDate().addDays(1);
        const QDate reported = truth.addDays(-7168);
        QVERIFY(
            rig.Start({"--start", reported.toString(Qt::ISODate) + "T10:00:00", "--rate", "10"}));
        rig.Open();
        QVERIFY(rig.Sync(20000));
        QVERIFY(rig.log.Contains("is a week-number rollover: corrected to " +
                                 truth.toString(Qt::ISODate)));
        const QDate set = QDateTime::fromSecsSinceEpoch(rig.WouldSet(), Qt::UTC).date();
        QCOMPARE(set, truth);
    }

    // The port is bounded while nobody reads it (the engine not ready yet).
    void unreadInputStaysBounded()
    {
        GpsRig rig;
        QVERIFY(rig.Start({"--speedup", "200"})); // ~100 kB/s, far above any real receiver
        rig.Open();
        QTest::qWait(3000);
        QVERIFY2(rig.ctrl.PendingBytes() <= 16384,
                 qPrintable(QString::number(rig.ctrl.PendingBytes())));
    }

    // While waiting, one line a minute (shortened here) says why.
    void saysWhyTheClockIsNotSet_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("line");
        QTest::newRow("silent receiver")
            << QStringList{"--silent-for", "30"} << "No data from the GPS receiver on ";
        QTest::newRow("no RMC") << QStringList{"--no-rmc", "--rate", "10"}
                                << "bytes in the last minute, no valid RMC (0 checksum failures)";
        QTest::newRow("every checksum bad")
            << QStringList{"--corrupt", "1", "--rate", "10"} << "no valid RMC (";
    }
    void saysWhyTheClockIsNotSet()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, line);
        GpsRig rig;
        GpsTiming t;
        t.iReportEveryMS = 1500;
        rig.ctrl.SetTiming(t);
        QVERIFY(rig.Start(args));
        rig.Open();
        QVERIFY(!rig.Sync(4000));
        QVERIFY2(rig.log.Count(line) >= 1 && rig.log.Count(line) <= 3,
                 qPrintable(rig.log.Lines().join(" | ")));
    }

    // The running clock is measured against GPS and slewed, never stepped.
    void clockCheckMeasuresAndSlews_data()
    {
        QTest::addColumn<int>("offsetMs");
        QTest::addColumn<QString>("line");
        QTest::newRow("100 ms behind GPS") << 100 << "would slew by +0.";
        QTest::newRow("60 ms ahead of GPS") << -60 << "would slew by -0.";
        QTest::newRow("800 ms behind: several intervals")
            << 800 << "is more than one check interval can slew: slewing +0.300 s";
        QTest::newRow("2 s behind: not believed at once")
            << 2000 << "over 1 s: not acted on until 3 checks in a row agree (1 so far)";
    }
    void clockCheckMeasuresAndSlews()
    {
        QFETCH(int, offsetMs);
        QFETCH(QString, line);
        GpsRig rig;
        rig.ctrl.SetDisciplineProbe([] { return false; });
        QVERIFY(rig.Start({"--baud", "9600", "--offset-ms", QString::number(offsetMs)}));
        rig.Open();
        rig.ctrl.Slot_CheckClock();
        // Judged by the lines this check wrote: a later check (its timer runs
        // in the event loop of a slow machine) may already have moved the
        // controller's last offset.
        static const QRegularExpression reOffset("^Clock offset from GPS: ([-+])(\\d+\\.\\d{3}) s");
        QRegularExpressionMatch m;
        for (const QString& l : rig.log.Lines())
            if ((m = reOffset.match(l)).hasMatch())
                break;
        QVERIFY2(m.hasMatch(), qPrintable(rig.log.Lines().join(" | ")));
        const double measuredMs = (m.captured(1) == "-" ? -1 : 1) * m.captured(2).toDouble() * 1000;
        QVERIFY2(qAbs(measuredMs + offsetMs) <= 50, qPrintable(m.captured(0)));
        // The run record hears the same offset: the board behind GPS is negative.
        QVERIFY(!rig.facts.checked.empty());
        QVERIFY2(qAbs(rig.facts.checked.front() - measuredMs) < 1,
                 qPrintable(QString::number(rig.facts.checked.front())));
        if (qAbs(offsetMs) <= 300) // the slew is what was measured, to the ms
        {
            const QString wanted = QString("would slew by %1%2 s")
                                       .arg(m.captured(1) == "-" ? "+" : "-", m.captured(2));
            QString first;
            for (const QString& l : rig.log.Lines())
                if (l.contains("would slew by"))
                {
                    first = l;
                    break;
                }
            QVERIFY2(first.contains(wanted), qPrintable(first + " / wanted " + wanted));
        }
        QVERIFY2(rig.log.Contains(line), qPrintable(rig.log.Lines().join(" | ")));
        QVERIFY(!rig.ctrl.IsPortOpen());
    }

    // A large offset that three checks in a row confirm is stepped once.
    void confirmedLargeOffsetIsSteppedOnce()
    {
        GpsRig rig;
        rig.ctrl.SetDisciplineProbe([] { return false; });
        GpsTiming t;
        t.iMeasureSeconds = 2;
        rig.ctrl.SetTiming(t);
        QVERIFY(rig.Start({"--rate", "5", "--offset-ms", "-5000"}));
        rig.Open();
        for (int i = 0; i < 3; ++i)
            rig.ctrl.Slot_CheckClock();
        QCOMPARE(rig.log.Count("not acted on until 3 checks in a row agree"), 2);
        QVERIFY2(rig.log.Contains("3 checks in a row agree; too large to slew"),
                 qPrintable(rig.log.Lines().join(" | ")));
        QVERIFY(!rig.log.Contains("would slew"));
        const qint64 stepped = rig.WouldSetMS();
        QVERIFY2(qAbs(stepped - (QDateTime::currentMSecsSinceEpoch() - 5000)) < 1000,
                 qPrintable(QString::number(stepped)));
        // With FSDAQ_SET_CLOCK=0 no step was made: the run record hears of none.
        QVERIFY(rig.facts.steps.empty());
    }

    // After a reset a receiver can report its time a second off, with a fix,
    // until it has the leap-second count: a clock checked a minute before
    // cannot have moved so far. Not acted on, said once.
    void aReceiverASecondOffAfterAResetIsNotBelieved()
    {
        GpsRig rig;
        rig.ctrl.SetDisciplineProbe([] { return false; });
        QElapsedTimer since;
        since.start();
        QVERIFY(rig.StartModel({"--kind", "plain", "--off-from", "10", "--off-for", "150"}));
        rig.Open(120);
        // The receiver's first seconds are right: the check is acted on
        // (slewed toward, or found within what its seconds can tell).
        rig.ctrl.Slot_CheckClock();
        QVERIFY2(rig.log.Contains("would slew by") || rig.log.Contains("not slewed"),
                 qPrintable(rig.log.Lines().join(" | ")));
        const int iSlews = rig.log.Count("would slew by");
        QTest::qWait(static_cast<int>(std::max<qint64>(0, 12000 - since.elapsed())));
        for (int i = 0; i < 3; ++i)
            rig.ctrl.Slot_CheckClock();
        QVERIFY2(rig.log.Count("Clock offset from GPS: +") == 3,
                 qPrintable(rig.log.Lines().join(" | ")));
        QCOMPARE(rig.log.Count("the receiver's error, not acted on unless it holds for 12.5 min "
                               "over 3 checks"),
                 1);
        QCOMPARE(rig.log.Count("would slew by"), iSlews); // none toward the receiver's error
        QVERIFY(!rig.log.Contains("stepping once"));
        QVERIFY(!rig.log.Contains("would set"));
    }

    // GPS/CheckMinutes=0: the clock is set once and never checked.
    void noChecksWhenSwitchedOff()
    {
        GpsRig rig;
        QVERIFY(rig.Start({"--rate", "10"}));
        KELO_MISCDEF::MISC_DETECTOR::GPSInfo info;
        info.qstrInterfaceName = rig.root.Path("gps");
        info.iBaud = 9600;
        info.iCheckMinutes = 0;
        rig.ctrl.Initialize(info);
        QVERIFY(rig.Sync(20000));
        QTest::qWait(1500);
        QVERIFY(!rig.log.Contains("Clock offset from GPS"));
        QVERIFY(!rig.log.Contains("Clock check"));
    }

    void clockCheckLeavesADisciplinedClockAlone()
    {
        GpsRig rig;
        rig.ctrl.SetDisciplineProbe([] { return true; });
        QVERIFY(rig.Start({"--baud", "9600"}));
        rig.Open();
        rig.ctrl.Slot_CheckClock();
        QVERIFY(rig.log.Contains("Clock offset from GPS: "));
        QVERIFY(rig.log.Contains("another service disciplines it"));
        QVERIFY(!rig.log.Contains("would slew"));
    }

    // A check that cannot measure says why, in the log and to the run record.
    void clockCheckFailing_data()
    {
        QTest::addColumn<QStringList>("args"); // empty: no receiver at all
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("why");
        QTest::newRow("no receiver") << QStringList() << "Clock check: GPS receiver on "
                                     << "GPS receiver not available";
        QTest::newRow("a receiver without a fix")
            << QStringList{"--rate", "5", "--status", "V"}
            << "Clock check: no valid RMC with a fix from the GPS receiver on "
            << "no RMC with a fix";
    }
    void clockCheckFailing()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, line);
        QFETCH(QString, why);
        GpsRig rig;
        GpsTiming t;
        t.iMeasureWaitMS = 3000;
        rig.ctrl.SetTiming(t);
        if (!args.isEmpty())
            QVERIFY(rig.Start(args));
        rig.Open();
        rig.log.Clear();
        rig.ctrl.Slot_CheckClock();
        QVERIFY2(rig.log.Contains(line), qPrintable(rig.log.Lines().join(" | ")));
        QCOMPARE(rig.facts.checkFailures, QStringList{why});
        QVERIFY(rig.facts.checked.empty());
    }

    void implausibleDatesAreRefused_data()
    {
        QTest::addColumn<QString>("year");
        QTest::newRow("year 80 is 2080") << "80";
        QTest::newRow("before the build date") << "05";
    }
    void implausibleDatesAreRefused()
    {
        QFETCH(QString, year);
        GpsRig rig;
        QVERIFY(rig.Start({"--rate", "10", "--bogus-year", year, "--bogus-groups", "40"}));
        rig.Open();
        QVERIFY(rig.Sync(30000));
        QVERIFY(rig.log.Contains("is implausible"));
        const QDate set = QDateTime::fromSecsSinceEpoch(rig.WouldSet(), Qt::UTC).date();
        QVERIFY(qAbs(set.year() - QDate::currentDate().year()) <= 1); // the real date, later on
        // The run record hears of the refused date, then of the set.
        QVERIFY(rig.facts.decided.size() >= 2);
        const Run::ClockFacts& refused = rig.facts.decided.front();
        QCOMPARE(int(refused.outcome), int(Run::ClockFacts::Outcome::Refused));
        QCOMPARE(refused.qdtReceiverUTC.date().year() % 100, year.toInt());
        QVERIFY(refused.qstrWhy.contains("is implausible"));
        QCOMPARE(int(rig.facts.decided.back().outcome), int(Run::ClockFacts::Outcome::NotSet));
    }

    void lateReceiverStillSetsTheClock_data()
    {
        QTest::addColumn<QString>("option");
        QTest::newRow("silent at first") << "--silent-for";
        QTest::newRow("port appears late") << "--link-after";
    }
    void lateReceiverStillSetsTheClock()
    {
        QFETCH(QString, option);
        GpsRig rig;
        const bool lateLink = option == "--link-after";
        QVERIFY(rig.Start({option, "2.5", "--rate", "10"}, !lateLink));
        rig.Open();
        if (lateLink)
            QVERIFY(rig.log.Contains("Err:open Failed.Exit Code:2"));
        QElapsedTimer t;
        t.start();
        QVERIFY(rig.Sync(30000));
        QVERIFY(t.elapsed() >= 2000);
        QVERIFY(rig.WouldSet() > 0);
    }
};

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    TestGpsController test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, TestSupport::TestArguments(argc, argv, test));
}
#include "test_gps_controller.moc"
