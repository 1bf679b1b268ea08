/*
 * Feeds hand-built NMEA 0183 byte streams to the parser and compares the resulting nmea_t with
 * values worked out from the text. Sentence() frames a body with its checksum and line end, and
 * Parse() runs the bytes through a freshly initialised parser, so the tests share no parser state.
 * Two table-driven tests cover single fields and the step from parsed data to a position through
 * GpsPosition::FromFix. The rest cover delivery in pieces, the process locale, and the distance
 * and speed helpers.
 */
#include <QtTest>

#include <cmath>
#include <cstring>
#include <limits>

#include "GPS/GpsPosition.h"
#include "GPS/nmea.h"
#include "TestSupport.h"

namespace
{
// A sentence with its checksum and CR LF.
QByteArray Sentence(const QByteArray& body)
{
    // The checksum is the XOR of the characters between '$' and '*', both excluded, so body must
    // hold neither sign.
    quint8 crc = 0;
    for (char c : body)
        crc ^= static_cast<quint8>(c);
    // Padding to two digits matters for sums below 16: a sum of 7 must go out as "07", because a
    // single hex digit makes the sentence invalid, as the "one hex digit" row shows.
    return "$" + body + "*" + QByteArray::number(crc, 16).rightJustified(2, '0').toUpper() + "\r\n";
}

// Coordinates are degrees times 100 plus minutes: 4830.000 is 48 degrees 30 minutes, so 48.5, and
// 01115.000 is 11 + 15/60 = 11.25.
const QByteArray kGga = "GPGGA,123519,4830.000,N,01115.000,E,1,08,0.9,545.4,M,46.9,M,,";

// The length goes along with the pointer, so a stream may contain NUL bytes. The result shows the
// state after the last byte; what an earlier sentence set may have been overwritten by a later
// one.
nmea_t Parse(const QByteArray& stream)
{
    nmea_t n;
    // n is an uninitialised local, so this must come first. Rows that expect 0 for a dropped
    // sentence also rely on the fields starting at 0.
    nmea_init(&n);
    nmea_process(&n, stream.constData(), stream.size());
    return n;
}
} // namespace

class TestNmea : public QObject
{
    Q_OBJECT
private slots:
    void ggaExample()
    {
        const nmea_t n = Parse(Sentence(kGga));
        // QCOMPARE wants the same type on both sides, hence the int casts around the small integer
        // fields.
        QCOMPARE(int(n.hours), 12);
        QCOMPARE(int(n.minutes), 35);
        QCOMPARE(int(n.seconds), 19);
        QCOMPARE(n.latitude, 48.5);
        QCOMPARE(n.longitude, 11.25);
        QCOMPARE(int(n.fix), 1);
        QCOMPARE(int(n.sats_in_use), 8);
        QCOMPARE(n.altitude, 545.4);
        QCOMPARE(n.geo_sep, 46.9);
    }

    // Each row gives a stream, the name of one field and its expected value as a double.
    // sentences() maps the name to the member. Where a sentence must be dropped, the expected 0 is
    // the value left by initialisation, so the text carries a nonzero value there. The row with a
    // NUL passes an explicit length of 9, since a plain C string would end at the NUL.
    void sentences_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<QString>("field");
        QTest::addColumn<double>("value");
        const QByteArray gga = Sentence(kGga);
        QByteArray badDigit = gga;
        // size - 3 is the last checksum digit, just before CR LF. Swapping to '0', or to '1' if it
        // was '0' already, guarantees a different digit whatever the sum is.
        badDigit[badDigit.size() - 3] = badDigit[badDigit.size() - 3] == '0' ? '1' : '0';
        QTest::newRow("changed checksum digit publishes nothing") << badDigit << "hours" << 0.0;
        QTest::newRow("lower-case hex")
            << Sentence("GNGGA,010203,,,,,0,00,,,,,,").toLower().replace("$gngga", "$GNGGA")
            << "seconds" << 3.0;
        QTest::newRow("RMC status V: date still published")
            << Sentence("GPRMC,123519,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")
            << "date" << 23.0;
        QTest::newRow("RMC V is not valid")
            << Sentence("GPRMC,123519,V,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")
            << "is_valid" << 0.0;
        // The W after 003.1 turns the variation into -3.1.
        QTest::newRow("RMC A is valid, variation west negative")
            << Sentence("GNRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")
            << "variation" << -3.1;
        // The year stays as the two digits sent: 060580 gives 80, with no century added.
        QTest::newRow("RMC year") << Sentence("GPRMC,000001,A,,,,,0,0,060580,,") << "year" << 80.0;
        QTest::newRow("GNGSV only sats in view")
            << Sentence("GNGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00")
            << "sats_in_view" << 11.0;
        // GSA has twelve satellite slots. Five are filled and seven empty here, so the three
        // dilutions that follow are position 2.5, horizontal 1.3 and vertical 2.1.
        QTest::newRow("GSA dops") << Sentence("GPGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1")
                                  << "dop_v" << 2.1;
        QTest::newRow("GLONASS talker")
            << Sentence("GLGGA,123519,4830.000,N,01115.000,E,1,08,0.9,545.4,M,46.9,M,,") << "hours"
            << 12.0;
        QTest::newRow("BeiDou GGA") << Sentence("BDGGA,073519,,,,,0,00,,,,,,") << "hours" << 7.0;
        QTest::newRow("BeiDou GB RMC")
            << Sentence("GBRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W")
            << "date" << 23.0;
        // The checksum is computed over the lower-case text and therefore matches; it is the
        // talker alone that gets the sentence ignored.
        QTest::newRow("lower-case talker ignored")
            << Sentence("gpGGA,123519,,,,,0,00,,,,,,") << "hours" << 0.0;
        // Corrupt fields never become a time.
        QTest::newRow("NUL in a time: XOR unchanged, dropped")
            << Sentence(QByteArray("GPGGA,08\0", 9) + "3559.00,,,,,0,00,,,,,,") << "hours" << 0.0;
        // The literal is split after \x01 because a hex escape takes in every hex digit that
        // follows; unsplit, 3559 would become part of the escape. The control bytes in the
        // latitude and altitude rows are split likewise.
        QTest::newRow("control byte in a field") << Sentence("GPGGA,08\x01"
                                                             "3559,,,,,0,00,,,,,,")
                                                 << "hours" << 0.0;
        // Written out by hand, since Sentence() would add the checksum.
        QTest::newRow("no checksum")
            << QByteArray("$GPGGA,123519,,,,,0,00,,,,,,\r\n") << "hours" << 0.0;
        // Index 29 is the first checksum digit: '$' is at 0, the 27 body characters end at 27 and
        // '*' is at 28.
        QTest::newRow("one hex digit")
            << Sentence("GPGGA,123519,,,,,0,00,,,,,,").remove(29, 1) // "*5" + CR LF
            << "hours" << 0.0;
        QTest::newRow("empty date after a course")
            << Sentence("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,,003.1,W") << "month"
            << 0.0;
        // The third character of the date is the letter O, not a zero.
        QTest::newRow("non-digit in a date")
            << Sentence("GPRMC,123519,A,,,,,0,0,23O394,,") << "date" << 0.0;
        QTest::newRow("short time") << Sentence("GPGGA,1235,,,,,0,00,,,,,,") << "hours" << 0.0;
        QTest::newRow("RMC time with fraction")
            << Sentence("GNRMC,092303.412,A,,,,,0,0,151226,,") << "rmc_millis" << 412.0;
        QTest::newRow("RMC time and date from one sentence")
            << Sentence("GNRMC,092303.4,A,,,,,0,0,151226,,") << "rmc_datetime_ok" << 1.0;
        QTest::newRow("huge satellite count clamps")
            << Sentence("GPGGA,123519,,,,,1,999999999999,,,,,,") << "sats_in_use" << 255.0;
        QTest::newRow("VTG ignored")
            << Sentence("GPVTG,054.7,T,034.4,M,005.5,N,010.2,K") << "speed" << 0.0;
        QByteArray lf = Sentence(kGga);
        lf.replace("\r\n", "\n");
        QTest::newRow("LF alone ends a sentence") << lf << "hours" << 12.0;
        QTest::newRow("LF alone, two sentences")
            << lf + Sentence("GPRMC,092303.4,A,,,,,0,0,151226,,").replace("\r\n", "\n")
            << "rmc_datetime_ok" << 1.0;
        // Milliseconds come from the first three decimals: .123456 gives 123. Six decimals are
        // still accepted and seven are not, as the next rows pin down.
        QTest::newRow("time with 6 decimals")
            << Sentence("GNRMC,083557.123456,A,,,,,0,0,151226,,") << "rmc_millis" << 123.0;
        QTest::newRow("time with 6 zero decimals")
            << Sentence("GNRMC,083557.000000,A,,,,,0,0,151226,,") << "rmc_datetime_ok" << 1.0;
        QTest::newRow("time with 7 decimals dropped")
            << Sentence("GNRMC,083557.1234567,A,,,,,0,0,151226,,") << "rmc_datetime_ok" << 0.0;
        QTest::newRow("time '123519.' dropped")
            << Sentence("GPGGA,123519.,,,,,0,00,,,,,,") << "hours" << 0.0;
        QTest::newRow("date of seven digits dropped")
            << Sentence("GPRMC,123519,A,,,,,0,0,1512260,,") << "rmc_datetime_ok" << 0.0;
        // Puts a 0 between the two correct digits and the line end, so a parser that stopped
        // reading after two digits would wrongly accept it.
        QTest::newRow("checksum of three hex digits dropped")
            << Sentence(kGga).replace("\r\n", "0\r\n") << "hours" << 0.0;
        QTest::newRow("control byte in the latitude drops the sentence")
            << Sentence("GPGGA,123519,48\x02"
                        "30.000,N,01115.000,E,1,08,0.9,545.4,M,46.9,M,,")
            << "hours" << 0.0;
        QTest::newRow("control byte in the altitude drops the sentence")
            << Sentence("GPGGA,123519,4830.000,N,01115.000,E,1,08,0.9,54\x03"
                        "5.4,M,46.9,M,,")
            << "hours" << 0.0;
        // rmc_mode holds the character itself, so the expected double is its character code;
        // without the field it is 0.
        QTest::newRow("RMC mode indicator N")
            << Sentence("GPRMC,123519,A,,,,,0,0,151226,,,N") << "rmc_mode" << double('N');
        QTest::newRow("RMC without a mode indicator")
            << Sentence("GPRMC,123519,A,,,,,0,0,151226,,") << "rmc_mode" << 0.0;
        // hours_gt_23 is no member of nmea_t but a flag computed in sentences(). It checks that an
        // empty time leaves no out-of-range hour behind.
        QTest::newRow("empty GGA time publishes no time")
            << Sentence("GPGGA,,4830.000,N,01115.000,E,1,08,0.9,545.4,M,46.9,M,,") << "hours_gt_23"
            << 0.0;
        // The fraction is cut off, not rounded: 59.99 stays 59 and never becomes 60.
        QTest::newRow("fraction of a second dropped")
            << Sentence("GPGGA,235959.99,,,,,0,00,,,,,,") << "seconds" << 59.0;
        QTest::newRow("garbage before the first sentence")
            << QByteArray("\x01\xff,,*zz\r") + gga << "minutes" << 35.0;
    }
    void sentences()
    {
        QFETCH(QByteArray, stream);
        QFETCH(QString, field);
        QFETCH(double, value);
        const nmea_t n = Parse(stream);
        // No row expects -1, so a field name without a branch below fails instead of passing by
        // accident. A new field name in the table needs its own branch here.
        double got = -1;
        if (field == "hours")
            got = n.hours;
        else if (field == "minutes")
            got = n.minutes;
        else if (field == "seconds")
            got = n.seconds;
        else if (field == "date")
            got = n.date;
        else if (field == "year")
            got = n.year;
        else if (field == "is_valid")
            got = n.is_valid;
        else if (field == "variation")
            got = n.variation;
        else if (field == "sats_in_view")
            got = n.sats_in_view;
        else if (field == "dop_v")
            got = n.dop_v;
        else if (field == "speed")
            got = n.speed;
        else if (field == "month")
            got = n.month;
        else if (field == "rmc_millis")
            got = n.rmc_millis;
        else if (field == "rmc_datetime_ok")
            got = n.rmc_datetime_ok;
        else if (field == "sats_in_use")
            got = n.sats_in_use;
        else if (field == "rmc_mode")
            got = n.rmc_mode;
        else if (field == "hours_gt_23")
            got = n.hours > 23 ? 1 : 0;
        QCOMPARE(got, value);
    }

    // Where the board is, from what the receiver sent: the latest GGA with a
    // fix, the latest GSA's dilution.
    void positionOfTheFix_data()
    {
        QTest::addColumn<QByteArray>("stream");
        QTest::addColumn<bool>("found");
        QTest::addColumn<double>("lat");
        QTest::addColumn<double>("lon");
        QTest::addColumn<double>("alt");
        QTest::addColumn<int>("sats");
        QTest::addColumn<double>("hdop"); // NaN: none
        const double none = std::numeric_limits<double>::quiet_NaN();
        const QByteArray gsa = Sentence("GPGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1");
        // The GGA carries its own dilution of 0.9, yet 1.3 is expected: the value must come from
        // the GSA.
        QTest::newRow("north and east, with a GSA")
            << Sentence(kGga) + gsa << true << 48.5 << 11.25 << 545.4 << 8 << 1.3;
        // 4108.0100 S is -(41 + 8.01/60) = -41.1335, and 07118.6180 W is -(71 + 18.618/60) =
        // -71.3103.
        QTest::newRow("south and west")
            << Sentence("GNGGA,123519,4108.0100,S,07118.6180,W,2,11,0.7,893.0,M,20.1,M,,") + gsa
            << true << -41.133500 << -71.310300 << 893.0 << 11 << 1.3;
        // There is no GSA, so the dilution is unknown even though the GGA itself says 1.1.
        QTest::newRow("below sea level")
            << Sentence("GPGGA,123519,3130.000,N,03530.000,E,1,06,1.1,-415.0,M,20.0,M,,") << true
            << 31.5 << 35.5 << -415.0 << 6 << none;
        // Receivers that leave fields empty (a Septentrio PolaRx2, a Saab R4):
        // unknown, not sea level, not 0 satellites.
        QTest::newRow("a fix without altitude")
            << Sentence("GPGGA,123519,4830.000,N,01115.000,E,1,07,1.0,,M,,M,,") << true << 48.5
            << 11.25 << none << 7 << none;
        // An unknown satellite count is -1, which keeps it apart from a real count of 0; an
        // unknown altitude is NaN.
        QTest::newRow("a fix without altitude or satellite count")
            << Sentence("GPGGA,123519,4830.000,N,01115.000,E,1,,,,,,,,") << true << 48.5 << 11.25
            << none << -1 << none;
        // With found false, the columns after it are only fillers; the test returns before
        // fetching them.
        QTest::newRow("GGA without a fix") << Sentence("GPGGA,123519,,,,,0,00,99.9,,,,,,") + gsa
                                           << false << 0.0 << 0.0 << 0.0 << 0 << none;
        // A later GGA without a fix withdraws the earlier position, so a stale one is not
        // reported.
        QTest::newRow("a fix, then a GGA without one")
            << Sentence(kGga) + Sentence("GPGGA,123520,,,,,0,00,99.9,,,,,,") << false << 0.0 << 0.0
            << 0.0 << 0 << none;
        QTest::newRow("RMC alone: no altitude or satellites to tell")
            << Sentence("GPRMC,123519,A,4830.000,N,01115.000,E,0.0,0.0,151226,,,A") << false << 0.0
            << 0.0 << 0.0 << 0 << none;
    }

    void positionOfTheFix()
    {
        QFETCH(QByteArray, stream);
        QFETCH(bool, found);
        const nmea_t n = Parse(stream);
        Run::PositionFacts p;
        // A marker that a successful call replaces with the 1234 passed in, so the test can tell
        // whether FromFix wrote to p.
        p.llReadMS = -1;
        QCOMPARE(GpsPosition::FromFix(n, 1234, &p), found);
        if (!found)
        {
            QCOMPARE(p.llReadMS, qint64(-1)); // untouched
            return;
        }
        QFETCH(double, lat);
        QFETCH(double, lon);
        QFETCH(double, alt);
        QFETCH(int, sats);
        QFETCH(double, hdop);
        // The degrees come from a division by 60, so a fixed tolerance is used; 1e-9 degrees is
        // about a tenth of a millimetre on the ground.
        QVERIFY2(std::fabs(p.dLatitudeDeg - lat) < 1e-9,
                 qPrintable(QString::number(p.dLatitudeDeg, 'f', 9)));
        QVERIFY2(std::fabs(p.dLongitudeDeg - lon) < 1e-9,
                 qPrintable(QString::number(p.dLongitudeDeg, 'f', 9)));
        // alt is NaN in the rows without an altitude, so this relies on QCOMPARE treating two NaNs
        // as equal.
        QCOMPARE(p.dAltitudeM, alt);
        QCOMPARE(p.iSatellites, sats);
        QCOMPARE(std::isnan(p.dHdop), std::isnan(hdop));
        if (!std::isnan(hdop))
            QCOMPARE(p.dHdop, hdop);
        QCOMPARE(p.llReadMS, qint64(1234));
    }

    void gsaFiveIds()
    {
        const nmea_t n = Parse(Sentence("GPGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1"));
        // Unused slots must read 0. The parentheses around the expected list keep the preprocessor
        // from splitting it at its commas.
        QCOMPARE(QList<int>(n.satellites_ids, n.satellites_ids + 12),
                 (QList<int>{4, 5, 9, 12, 24, 0, 0, 0, 0, 0, 0, 0}));
        QCOMPARE(int(n.fix_mode), 3);
    }

    // Input may be cut anywhere, as from a serial port: feeding single bytes must leave the same
    // result as one call with the whole stream.
    void byteAtATimeEqualsWhole()
    {
        QByteArray stream;
        for (int i = 0; i < 3; ++i)
            stream += Sentence(kGga) +
                      Sentence("GNRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W") +
                      Sentence("GPGSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1") +
                      Sentence("GNGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00");
        const nmea_t whole = Parse(stream);
        nmea_t bytes;
        nmea_init(&bytes);
        for (char c : stream)
            nmea_process(&bytes, &c, 1);
        // A raw byte compare of everything laid out before member p, any padding included; p and
        // what follows it are not compared.
        QCOMPARE(std::memcmp(&whole, &bytes, offsetof(nmea_t, p)), 0);
        // Two structs that had parsed nothing would also be equal, so this proves that the RMC
        // date 230394 got through.
        QCOMPARE(int(whole.month), 3);
    }

    void decimalsIgnoreTheProcessLocale()
    {
        // German uses a decimal comma, so a locale-dependent conversion would stop at the point
        // and read 545.4 as 545.
        setlocale(LC_NUMERIC, "de_DE.UTF-8"); // may not exist; then this is a plain check
        const nmea_t n = Parse(Sentence(kGga));
        // Restored before the compare, because a failing QCOMPARE returns at once and would leave
        // the locale set for later tests.
        setlocale(LC_NUMERIC, "C");
        QCOMPARE(n.altitude, 545.4);
    }

    void distanceAndBearing()
    {
        // With neither output wanted the function returns 0; either pointer alone may be null, as
        // the calls with only &b show.
        QCOMPARE(int(nmea_distance_bearing(0, 0, 0, 1, nullptr, nullptr)), 0);
        double d = 0, b = 0;
        QCOMPARE(int(nmea_distance_bearing(0, 0, 0, 1, &d, &b)), 1);
        // One degree of longitude at the equator on a sphere of radius 6371 km is 6371000 * pi /
        // 180, about 111195 m. The arguments are latitude and longitude of the start, then of the
        // end.
        QVERIFY(qAbs(d - 111195) < 100);
        QVERIFY(qAbs(b - 90) < 1e-9);
        nmea_distance_bearing(1, 0, 0, 0, nullptr, &b);
        QVERIFY(qAbs(b - 180) < 1e-9);
        nmea_distance_bearing(0, 1, 0, 0, nullptr, &b);
        QVERIFY(qAbs(b - 270) < 1e-9); // negative bearings wrap into [0, 360)
    }

    void speedUnits()
    {
        // The input is in knots: 10 * 1.852 = 18.52 km/h, while nautical miles per hour come back
        // unchanged.
        QVERIFY(qAbs(nmea_to_speed(10, nmea_speed_kph) - 18.52) < 1e-9);
        QCOMPARE(nmea_to_speed(10, nmea_speed_smph), 10.0);
        // A unit value the function does not handle must give 0, not the unconverted 10.
        QCOMPARE(nmea_to_speed(10, static_cast<nmea_speed_t>(15)), 0.0);
    }
};

// Supplies main() with a QCoreApplication, so no display is needed. The moc include has to follow
// the class, since Q_OBJECT is used in a .cpp and its generated code needs the full definition.
QTEST_GUILESS_MAIN(TestNmea)
#include "test_nmea.moc"
