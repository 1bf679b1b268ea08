// Which receiver date-times may set the clock: one RMC, plausible, rollover
// corrected; and streams cut mid-second around midnight in both orders.
#include <QtTest>

#include "GPS/TimeRules.h"
#include "GPS/nmea.h"

using GpsTime::Verdict;

// Lets Verdict travel through QVariant, which the QtTest data tables use to hold their cells.
// Without it addColumn<Verdict> and QFETCH(Verdict, ...) would not compile.
Q_DECLARE_METATYPE(GpsTime::Verdict)

namespace
{
// The build date is handed to each judgement as an argument, so the expected dates below are fixed
// and don't move with the day the test is compiled or run.
const QDate kBuild(2026, 12, 15);

// Wraps a body as a full NMEA sentence. The checksum is the XOR of the characters between $ and *,
// written as two upper-case hex digits, so a value of 5 is padded to 05. The closing \r\n matters
// as well: midnightCutsGiveOneSentencesTime takes the newline as the mark of a complete sentence.
QByteArray Sentence(const QByteArray& body)
{
    quint8 crc = 0;
    for (char c : body)
        crc ^= static_cast<quint8>(c);
    return "$" + body + "*" + QByteArray::number(crc, 16).rightJustified(2, '0').toUpper() + "\r\n";
}

// One second's group as a receiver sends it; `rmcFirst` is u-blox's order.
QByteArray Group(const QDateTime& t, bool rmcFirst)
{
    const QByteArray hms = t.toString("hhmmss").toLatin1() + ".00";
    // Only the RMC carries the date, with a two-digit year; the GGA carries the time alone. That
    // split is what lets a cut stream pair a new time with an old date.
    const QByteArray dmy = t.toString("ddMMyy").toLatin1();
    const QByteArray gga =
        Sentence("GNGGA," + hms + ",4830.0000,N,01115.0000,E,1,08,0.9,545.4,M,46.9,M,,");
    const QByteArray gsa = Sentence("GNGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1");
    const QByteArray rmc =
        Sentence("GNRMC," + hms + ",A,4830.0000,N,01115.0000,E,0.02,31.66," + dmy + ",,,A");
    return rmcFirst ? rmc + gga + gsa : gga + gsa + rmc;
}
} // namespace

// Checks the time rules by two routes: judge and leapSeconds pass bare date and time fields to
// GpsTime::Judge, while the stream tests feed sentences through the nmea parser and ask
// GpsTime::FromRmc about the state it is left in. QtTest runs each test once per row of the slot
// with the same name plus _data. No receiver or system clock is involved.
class TestTimeRules : public QObject
{
    Q_OBJECT
private slots:
    void judge_data()
    {
        QTest::addColumn<int>("yy");
        QTest::addColumn<int>("month");
        QTest::addColumn<int>("day");
        QTest::addColumn<bool>("fix");
        QTest::addColumn<Verdict>("verdict");
        QTest::addColumn<QDate>("date"); // the date the clock may be set to
        // The build day itself is the earliest date accepted here, so the lower bound is
        // inclusive.
        QTest::newRow("the build day") << 26 << 12 << 15 << true << Verdict::Plausible << kBuild;
        QTest::newRow("the build day without a fix")
            << 26 << 12 << 15 << false << Verdict::NoFix << QDate();
        // Receivers' default dates: never moved into the future as a rollover.
        QTest::newRow("2000-01-01 without a fix")
            << 0 << 1 << 1 << false << Verdict::NoFix << QDate();
        // With a fix the same dates are what a rollover looks like, and the
        // window around the build decides.
        QTest::newRow("2000-01-01 with a fix")
            << 0 << 1 << 1 << true << Verdict::Corrected << QDate(2039, 4, 2);
        QTest::newRow("2010-01-01 without a fix")
            << 10 << 1 << 1 << false << Verdict::NoFix << QDate();
        // A rollover is 1024 weeks, or 7168 days. One added to 2010-01-01 gives 2029-08-17,
        // already past the build, so no second one is added.
        QTest::newRow("2010-01-01 with a fix")
            << 10 << 1 << 1 << true << Verdict::Corrected << QDate(2029, 8, 17);
        QTest::newRow("1999-08-22 without a fix")
            << 99 << 8 << 22 << false << Verdict::NoFix << QDate();
        // One rollover gives 2019-04-07, still before the build, so a second is needed to reach
        // 2038-11-21.
        QTest::newRow("1999-08-22 with a fix")
            << 99 << 8 << 22 << true << Verdict::Corrected << QDate(2038, 11, 21);
        QTest::newRow("a true rollover: 2007-07-29 is 2027-03-14")
            << 7 << 7 << 29 << true << Verdict::Corrected << QDate(2027, 3, 14);
        // The missing fix decides before any correction is tried, so a date that would correct
        // well is still refused.
        QTest::newRow("the same date without a fix")
            << 7 << 7 << 29 << false << Verdict::NoFix << QDate();
        // A date reported after the build is taken as it stands, even this far ahead.
        QTest::newRow("30 years on")
            << 56 << 12 << 15 << true << Verdict::Plausible << QDate(2056, 12, 15);
        // Lands on 2026-12-16, one day after the build: a corrected date close to the lower bound.
        QTest::newRow("one rollover early")
            << 7 << 5 << 2 << true << Verdict::Corrected << QDate(2007, 5, 2).addDays(7168);
        // Year 87 has to be read as 1987. Two rollovers from there give 2026-12-31, just past the
        // build, while one would stop in 2007.
        QTest::newRow("two rollovers early (19yy)")
            << 87 << 10 << 1 << true << Verdict::Corrected << QDate(1987, 10, 1).addDays(2 * 7168);
        // From 1980-01-06 two rollovers reach only 2019-04-07. A third would give 2038-11-21, a
        // date accepted above, so this row holds that the correction stops at two.
        QTest::newRow("1980 default date stays refused")
            << 80 << 1 << 6 << true << Verdict::Implausible << QDate();
        // 2005-12-15 plus one rollover is 2025-07-31, before the build; plus two it is 2045-03-16.
        // That is refused too, though an uncorrected 2056 passes above: corrected dates are held
        // to a nearer limit.
        QTest::newRow("garbage year before the build")
            << 5 << 12 << 15 << true << Verdict::Implausible << QDate();
        QTest::newRow("far future") << 70 << 1 << 1 << true << Verdict::Implausible << QDate();
        QTest::newRow("month 0") << 26 << 0 << 1 << true << Verdict::Invalid << QDate();
        // 2028 is a leap year, so February has 29 days and the 30th still doesn't exist. Such a
        // date must be Invalid, not carried over into March.
        QTest::newRow("30 February") << 28 << 2 << 30 << true << Verdict::Invalid << QDate();
    }
    void judge()
    {
        QFETCH(int, yy);
        QFETCH(int, month);
        QFETCH(int, day);
        QFETCH(bool, fix);
        QFETCH(Verdict, verdict);
        QFETCH(QDate, date);
        const GpsTime::Judged j = GpsTime::Judge(yy, month, day, 10, 20, 30, 412, fix, kBuild);
        QCOMPARE(j.verdict, verdict);
        // Refused rows expect a null QDate, so a refusal must also leave utc without a date that a
        // caller could set by mistake.
        QCOMPARE(j.utc.date(), date);
        if (date.isValid())
        {
            // A rollover shifts whole days only; the time of day must come through to the
            // millisecond.
            QCOMPARE(j.utc.time(), QTime(10, 20, 30, 412));
            QCOMPARE(j.utc.timeSpec(), Qt::UTC);
        }
        // The description of a correction must quote the date as the receiver reported it, so that
        // the original value is not lost.
        if (verdict == Verdict::Corrected)
            QVERIFY(GpsTime::Describe(j).contains(j.reported.toString(Qt::ISODateWithMs)));
    }

    // A leap second is a valid UTC second, counted as the kernel counts it
    // (23:59:59 twice); 60 anywhere else is not a second.
    void leapSeconds_data()
    {
        QTest::addColumn<QDate>("date");
        QTest::addColumn<QTime>("time"); // hours and minutes; the seconds are 60
        QTest::addColumn<bool>("leap");
        QTest::newRow("30 June 23:59:60") << QDate(2027, 6, 30) << QTime(23, 59) << true;
        QTest::newRow("31 December 23:59:60") << QDate(2027, 12, 31) << QTime(23, 59) << true;
        // Any month's end will do, not just June and December. 2027 is not a leap year, so 28
        // February is one.
        QTest::newRow("28 February 23:59:60") << QDate(2027, 2, 28) << QTime(23, 59) << true;
        QTest::newRow("29 June: not a month's end") << QDate(2027, 6, 29) << QTime(23, 59) << false;
        QTest::newRow("30 June 12:59:60") << QDate(2027, 6, 30) << QTime(12, 59) << false;
    }
    void leapSeconds()
    {
        QFETCH(QDate, date);
        QFETCH(QTime, time);
        QFETCH(bool, leap);
        const GpsTime::Judged j = GpsTime::Judge(date.year() - 2000, date.month(), date.day(),
                                                 time.hour(), time.minute(), 60, 250, true, kBuild);
        QCOMPARE(j.bLeapSecond, leap);
        QCOMPARE(j.verdict, leap ? Verdict::Plausible : Verdict::Invalid);
        if (!leap)
            return;
        // Second 60 is folded onto 23:59:59 with its milliseconds kept, so utc alone can't tell
        // the two seconds apart; bLeapSecond and LeapSecondName do.
        QCOMPARE(j.utc, QDateTime(date, QTime(23, 59, 59, 250), Qt::UTC));
        QCOMPARE(GpsTime::LeapSecondName(j), date.toString(Qt::ISODate) + "T23:59:60Z");
        // An ordinary 23:59:59 on the same day yields the same utc but must get no leap second
        // name.
        QCOMPARE(GpsTime::LeapSecondName(GpsTime::Judge(27, 6, 30, 23, 59, 59, 250, true, kBuild)),
                 QString());
        // 61 is never a second.
        QCOMPARE(GpsTime::Judge(date.year() - 2000, date.month(), date.day(), 23, 59, 61, 0, true,
                                kBuild)
                     .verdict,
                 Verdict::Invalid);
    }

    // A stream cut anywhere in the second after midnight: the date-time is
    // always one RMC's, never the new time with the old date or the reverse.
    // A time carried from the last measured second to the moment of setting
    // must not pass a month's last second unseen (a leap second may be there).
    void carriedPastAMonthStart_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("crosses");
        QTest::newRow("into the new year") << "2026-12-31T23:59:59.000" << "2027-01-01T00:00:00.190" << true;
        QTest::newRow("into July") << "2027-06-30T23:59:58.500" << "2027-07-01T00:00:00.100" << true;
        // Passing midnight is not enough; the month has to change.
        QTest::newRow("mid-month midnight") << "2026-12-15T23:59:59.000" << "2026-12-16T00:00:00.190" << false;
        QTest::newRow("before the month's end") << "2026-12-31T23:59:58.000" << "2026-12-31T23:59:59.900" << false;
        // Starting exactly on the month's first instant is not a crossing, since the last second
        // of the old month is already behind.
        QTest::newRow("after the month's start") << "2027-01-01T00:00:00.000" << "2027-01-01T00:00:01.200" << false;
    }
    void carriedPastAMonthStart()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, crosses);
        // The added Z makes Qt read the text as UTC. Without it the times would be local, and the
        // month's start would shift with the machine's time zone.
        const auto ms = [](const QString& t)
        { return static_cast<double>(QDateTime::fromString(t + "Z", Qt::ISODateWithMs).toMSecsSinceEpoch()); };
        QCOMPARE(GpsTime::CrossesMonthStart(ms(from), ms(to)), crosses);
    }

    void midnightCutsGiveOneSentencesTime_data()
    {
        QTest::addColumn<bool>("rmcFirst");
        QTest::addColumn<int>("cut"); // bytes of the second group that arrived
        // A group is 191 bytes long. With the RMC first that sentence ends at byte 70, so cuts
        // from 80 on complete it; with the GGA first it fills the last 70 bytes, so only cuts of
        // 200 and more do. Beyond the end, left() returns the whole group.
        for (bool rmcFirst : {false, true})
            for (int cut : {0, 30, 80, 120, 200, 260, 400})
                QTest::newRow(qPrintable(
                    QString("%1, cut at %2").arg(rmcFirst ? "RMC first" : "GGA first").arg(cut)))
                    << rmcFirst << cut;
    }
    void midnightCutsGiveOneSentencesTime()
    {
        QFETCH(bool, rmcFirst);
        QFETCH(int, cut);
        const QDateTime before(QDate(2027, 1, 1), QTime(23, 59, 59), Qt::UTC);
        const QDateTime after = before.addSecs(1);
        const QByteArray second = Group(after, rmcFirst);
        const QByteArray stream = Group(before, rmcFirst) + second.left(cut);
        nmea_t n;
        nmea_init(&n);
        nmea_process(&n, stream.constData(), static_cast<size_t>(stream.size()));
        const GpsTime::Judged j = GpsTime::FromRmc(n, kBuild);
        QCOMPARE(j.verdict, Verdict::Plausible);
        // Whichever RMC came last, its date and time belong together.
        QVERIFY2(j.utc == before || j.utc == after, qPrintable(j.utc.toString(Qt::ISODate)));
        // The newline is searched for from the RMC's own position, because one that ends an
        // earlier GGA or GSA proves nothing about the RMC.
        const bool secondRmcComplete = second.left(cut).contains("RMC") &&
                                       second.left(cut).indexOf('\n', second.indexOf("RMC")) > 0;
        // An unfinished RMC must leave the earlier one in force. With the GGA first and a cut at
        // 80, the new time 00:00:00 has arrived but the date is still 1 January; joining them
        // would set the clock almost a day back.
        QCOMPARE(j.utc, secondRmcComplete ? after : before);
    }

    // What says "no fix": the RMC's status, its mode indicator, a GGA of the same second.
    void fixFromTheSentences_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<Verdict>("verdict");
        const QByteArray rmcA =
            Sentence("GPRMC,102030.00,A,4830.0000,N,01115.0000,E,0.02,31.66,151226,,,A");
        QTest::newRow("status A, mode A") << rmcA << Verdict::Plausible;
        QTest::newRow("status A, no mode (NMEA 2.2)")
            << Sentence("GPRMC,102030.00,A,4830.0000,N,01115.0000,E,0.02,31.66,151226,,")
            << Verdict::Plausible;
        // The date is present and valid, so the refusal has to be NoFix and not Invalid.
        QTest::newRow("status V") << Sentence("GPRMC,102030.00,V,,,,,,,151226,,,N")
                                  << Verdict::NoFix;
        QTest::newRow("status A, mode N")
            << Sentence("GPRMC,102030.00,A,4830.0000,N,01115.0000,E,0.02,31.66,151226,,,N")
            << Verdict::NoFix;
        // The RMC claims a fix, but a GGA with the same time stamp and quality 0 overrules it. The
        // next row holds that the order of the two makes no difference.
        QTest::newRow("GGA of the same second with quality 0")
            << Sentence("GPGGA,102030.00,,,,,0,00,,,,,,") + rmcA << Verdict::NoFix;
        QTest::newRow("GGA of the same second, RMC first")
            << rmcA + Sentence("GPGGA,102030.00,,,,,0,00,,,,,,") << Verdict::NoFix;
        // One second apart, the GGA says nothing about this RMC and must not veto it.
        QTest::newRow("GGA quality 0 of the second before")
            << Sentence("GPGGA,102029.00,,,,,0,00,,,,,,") + rmcA << Verdict::Plausible;
        QTest::newRow("GGA of the same second with a fix")
            << Sentence("GPGGA,102030.00,4830.0000,N,01115.0000,E,1,08,0.9,545.4,M,46.9,M,,") + rmcA
            << Verdict::Plausible;
        // The parser keeps the last date it saw: the RMC after midnight
        // without one would get the day before's.
        QTest::newRow("a time with an empty date, after an RMC with a date")
            << rmcA + Sentence("GPRMC,000001.00,A,4830.0000,N,01115.0000,E,0.02,31.66,,,,A")
            << Verdict::Invalid;
    }
    void fixFromTheSentences()
    {
        QFETCH(QByteArray, stream);
        QFETCH(Verdict, verdict);
        nmea_t n;
        nmea_init(&n);
        nmea_process(&n, stream.constData(), static_cast<size_t>(stream.size()));
        QCOMPARE(GpsTime::FromRmc(n, kBuild).verdict, verdict);
    }

    // A GGA gives a time but no date, so there is nothing to judge: the verdict is Invalid, even
    // though its quality 0 also says there is no fix.
    void noRmcNoDateTime()
    {
        nmea_t n;
        nmea_init(&n);
        const QByteArray gga = Sentence("GPGGA,123519,,,,,0,00,,,,,,");
        nmea_process(&n, gga.constData(), static_cast<size_t>(gga.size()));
        QCOMPARE(GpsTime::FromRmc(n, kBuild).verdict, Verdict::Invalid);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include has to follow
// the class, as Q_OBJECT is used in a .cpp file.
QTEST_GUILESS_MAIN(TestTimeRules)
#include "test_time_rules.moc"
