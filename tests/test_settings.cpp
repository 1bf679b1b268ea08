/*
 * Tests how device settings are read from an INI file, checked and copied into records. Rows start
 * from one accepted text, change an entry or two, and state which loads succeed and what is logged
 * or reported. A test writes that text under a temporary root, calls Initialize on a new
 * configurator, then loads the FS, GPS or sun settings and compares results. Initialize comes
 * before the loads, because it is what takes in the file. The standalone file check is run on the
 * same files, so that its verdict can be compared with the loaders' behaviour.
 */
#include <QtTest>

#include "Settings/SettingsCheck.h"
#include "Settings/SysConfigger.h"
#include "TestSupport.h"

using namespace KELO_MISCDEF;

namespace
{
// The base that the other rows alter, so it must be accepted as it stands. [GPS] has to stay last:
// one test appends a line to the end and expects it in that section. The sun rows search for the
// exact text of the MinSI and Baud lines. OffsetMS, CheckMinutes and the sun and position keys are
// left out, which makes them optional.
const char* const kValid = "[FS]\nModel=WEMBA\nPort=/dev/ttyS1\nUID=ATP00001\nAEMax=0.8\n"
                           "AEMin=0.5\nDepth=65535\nMinSI=1000\n[GPS]\nPort=/dev/ttyS2\n"
                           "Baud=9600\n";

// Returns the base text with one entry changed, given as section/name. A null value removes the
// line, an existing name gets the new value, and a name not found is inserted right under its
// section header. With("GPS/Latitude", "50") puts Latitude=50 between [GPS] and its Port line. It
// starts from the base text on each call, so calls cannot be chained to change two keys.
QString With(const QString& key, const QString& value)
{
    QString text = kValid;
    const QString name = key.section('/', 1);
    // Multiline makes ^ and $ match at each line, so the pattern covers one whole entry and a name
    // must begin its line.
    const QRegularExpression re("^" + name + "=.*$", QRegularExpression::MultilineOption);
    // Replace the entry in its own section only.
    const int section = text.indexOf("[" + key.section('/', 0, 0) + "]");
    // Port occurs in both sections. Starting the search at the header makes GPS/Port find
    // /dev/ttyS2 and pass over the FS entry above it.
    const QRegularExpressionMatch m = re.match(text, section);
    if (!m.hasMatch()) // an optional key the valid file leaves out: add it to its section
        return text.insert(text.indexOf('\n', section) + 1, name + "=" + value + "\n");
    // Null is not the same as empty: QString() drops the entry, while any text, even the word
    // Null, is written. The extra character removed is the line break, so no blank line remains.
    if (value.isNull())
        text.remove(m.capturedStart(), m.capturedLength() + 1);
    else
        text.replace(m.capturedStart(), m.capturedLength(), name + "=" + value);
    return text;
}
} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot named before the suffix, which then runs once per row. QFETCH needs the column names
// and types given in addColumn.
class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void load_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<bool>("fsOk");
        QTest::addColumn<bool>("gpsOk");
        QTest::addColumn<QStringList>("lines"); // expected in this order, and nothing else
        // Builds a row for one bad key. The two sections load independently, so the section
        // holding the key must fail and the other must still succeed: GPS/Baud gives fsOk true and
        // gpsOk false. The log must then hold the short error line followed by the reason.
        const auto refused = [](const QString& key, const QString& value, const char* err,
                                const QString& why) {
            return QVariantList{With(key, value), key.startsWith("GPS"), key.startsWith("FS"),
                                QStringList{err, why}};
        };
        const auto row = [](const char* name, const QVariantList& v) {
            QTest::newRow(name) << v[0].toString() << v[1].toBool() << v[2].toBool()
                                << v[3].toStringList();
        };
        QTest::newRow("all keys valid") << QString(kValid) << true << true << QStringList();
        // All the FS keys are gone, yet only Model is reported: the load stops at the first key it
        // refuses.
        QTest::newRow("no FS section")
            << "[GPS]\nPort=/dev/x\nBaud=9600\n"
            << false << true << QStringList{"FS Model Value Err.", "FS/Model: missing"};
        // The renamed header hides the whole section, so the result is a missing Model, this time
        // with a hint naming the header that was found.
        QTest::newRow("section [Fs]")
            << QString(kValid).replace("[FS]", "[Fs]") << false << true
            << QStringList{"FS Model Value Err.",
                           "FS/Model: missing (the file has a section [Fs]; section names are "
                           "case-sensitive: write [FS])"};
        // The entry is present and holds the word Null, which must be reported just like an absent
        // one.
        row("model Null", refused("FS/Model", "Null", "FS Model Value Err.", "FS/Model: missing"));
        row("model unknown",
            refused("FS/Model", "Spectro9000", "FS Model Value Err.",
                    "FS/Model: 'Spectro9000' is not a known model (WEMBA, NORU1, NORU2, QEP, "
                    "TAMSIAlpha, TAMSIBeta, FLAME)"));
        row("model in the wrong case",
            refused("FS/Model", "Wemba", "FS Model Value Err.",
                    "FS/Model: 'Wemba' is not a known model (WEMBA, NORU1, NORU2, QEP, "
                    "TAMSIAlpha, TAMSIBeta, FLAME)"));
        row("no port", refused("FS/Port", QString(), "FS Port Value Err.", "FS/Port: missing"));
        row("no UID", refused("FS/UID", QString(), "FS UID Value Err.", "FS/UID: missing"));
        // Exactly -1 stands for a value not set and has its own message; another negative such as
        // -0.8 is reported as out of range.
        row("AEMax -1",
            refused("FS/AEMax", "-1", "FS AEMax Value Err.", "FS/AEMax: -1 means not set"));
        row("no AEMin", refused("FS/AEMin", QString(), "FS AEMin Value Err.", "FS/AEMin: missing"));
        row("AEMax text",
            refused("FS/AEMax", "abc", "FS AEMax Value Err.", "FS/AEMax: 'abc' is not a number"));
        row("AEMax negative",
            refused("FS/AEMax", "-0.8", "FS AEMax Value Err.", "FS/AEMax: -0.8 is outside (0, 1]"));
        row("AEMax above 1",
            refused("FS/AEMax", "1.5", "FS AEMax Value Err.", "FS/AEMax: 1.5 is outside (0, 1]"));
        row("AEMin 0",
            refused("FS/AEMin", "0", "FS AEMin Value Err.", "FS/AEMin: 0 is outside (0, 1]"));
        // 0.9 lies within (0, 1], so only the comparison with the base file's AEMax of 0.8 can
        // refuse it. The next row shows that equality is refused too.
        row("AEMin above AEMax", refused("FS/AEMin", "0.9", "FS AEMin Value Err.",
                                         "FS/AEMin: 0.9 is not below FS/AEMax (0.8)"));
        row("AEMin equal AEMax", refused("FS/AEMin", "0.8", "FS AEMin Value Err.",
                                         "FS/AEMin: 0.8 is not below FS/AEMax (0.8)"));
        row("Depth -1",
            refused("FS/Depth", "-1", "FS Depth Value Err.", "FS/Depth: -1 means not set"));
        row("Depth text",
            refused("FS/Depth", "abc", "FS Depth Value Err.", "FS/Depth: 'abc' is not a number"));
        row("Depth 0", refused("FS/Depth", "0", "FS Depth Value Err.",
                               "FS/Depth: 0 is not a whole number from 1 to 2147483647"));
        // 1e12 is read as a number and then refused for its size, so the message shows it written
        // out in full. The upper limit is the largest signed 32-bit integer.
        row("Depth huge",
            refused("FS/Depth", "1e12", "FS Depth Value Err.",
                    "FS/Depth: 1000000000000 is not a whole number from 1 to 2147483647"));
        row("Depth fraction",
            refused("FS/Depth", "655.5", "FS Depth Value Err.",
                    "FS/Depth: 655.5 is not a whole number from 1 to 2147483647"));
        row("no MinSI", refused("FS/MinSI", QString(), "FS MinSI Value Err.", "FS/MinSI: missing"));
        row("MinSI text",
            refused("FS/MinSI", "abc", "FS MinSI Value Err.", "FS/MinSI: 'abc' is not a number"));
        // Qt's text conversion accepts nan and inf as doubles, so they need a refusal of their
        // own. NaN also compares false with any bound, so a test for too low or too high would let
        // it through.
        row("MinSI nan",
            refused("FS/MinSI", "nan", "FS MinSI Value Err.", "FS/MinSI: 'nan' is not a number"));
        row("MinSI inf",
            refused("FS/MinSI", "inf", "FS MinSI Value Err.", "FS/MinSI: 'inf' is not a number"));
        row("MinSI negative", refused("FS/MinSI", "-500", "FS MinSI Value Err.",
                                      "FS/MinSI: -500 is outside 0 to 86400000 ms (one day)"));
        // One day is 24 * 60 * 60 * 1000 = 86400000 ms.
        row("MinSI huge", refused("FS/MinSI", "1e12", "FS MinSI Value Err.",
                                  "FS/MinSI: 1000000000000 is outside 0 to 86400000 ms (one day)"));
        row("no GPS port",
            refused("GPS/Port", QString(), "GPS Port Value Err.", "GPS/Port: missing"));
        row("no GPS baud",
            refused("GPS/Baud", QString(), "GPS Baud Value Err.", "GPS/Baud: missing"));
        row("baud text", refused("GPS/Baud", "abc", "GPS Baud Value Err.",
                                 "GPS/Baud: 'abc' is not a positive whole number"));
        row("baud 0", refused("GPS/Baud", "0", "GPS Baud Value Err.",
                              "GPS/Baud: '0' is not a positive whole number"));
        // The base text has no OffsetMS, so the entry is inserted. 1001 is the first value past
        // the limit; the conversions table holds 1000 as accepted.
        row("OffsetMS just past a second",
            refused("GPS/OffsetMS", "1001", "GPS OffsetMS Value Err.",
                    "GPS/OffsetMS: '1001' is not a whole number from -1000 to 1000"));
        // A week is 7 * 24 * 60 = 10080 minutes, so 10081 is one too many.
        row("CheckMinutes past a week",
            refused("GPS/CheckMinutes", "10081", "GPS CheckMinutes Value Err.",
                    "GPS/CheckMinutes: '10081' is not a whole number from 0 to 10080"));
    }
    // Runs both loads on one configurator, FS first, which fixes the order of the logged lines.
    // The capture is created before Initialize so that anything logged there counts as well.
    void load()
    {
        QFETCH(QString, ini);
        QFETCH(bool, fsOk);
        QFETCH(bool, gpsOk);
        QFETCH(QStringList, lines);
        TestSupport::TempRoot root; // a fresh file per row: no cached settings
        root.WriteSettings(ini);
        TestSupport::LogCapture log;
        KELO_SysConfigger cfg;
        cfg.Initialize();
        KELO_RUNPARAMS::OneFSContext fs;
        // A marker that no row's file contains, so a partly filled record would show after a
        // failed load.
        fs.strSN = "untouched";
        MISC_DETECTOR::GPSInfo gps;
        QCOMPARE(cfg.LoadSettings_FS(fs), fsOk);
        QCOMPARE(cfg.LoadSettings_GPS(gps), gpsOk);
        if (!fsOk)
            QCOMPARE(fs.strSN, std::string("untouched")); // a failed load changes nothing
        // Compares the whole list, so an extra, missing or reordered line fails the row, and an
        // accepted file must log nothing.
        QCOMPARE(log.Lines(), lines);
    }

    // No usable file: its own line, then the first key's.
    void unusableFile_data()
    {
        QTest::addColumn<QString>("make");
        QTest::addColumn<QString>("why");
        QTest::newRow("absent") << "none"
                                << "not found";
        QTest::newRow("a directory") << "dir"
                                     << "is a directory";
    }
    void unusableFile()
    {
        QFETCH(QString, make);
        QFETCH(QString, why);
        TestSupport::TempRoot root;
        const QString path = root.Path("Setting/DeviceSettings.ini");
        // A directory takes the settings file's own path. For the absent row nothing is created
        // there.
        if (make == "dir")
            QVERIFY(QDir().mkpath(path));
        TestSupport::LogCapture log;
        KELO_SysConfigger cfg;
        cfg.Initialize();
        KELO_RUNPARAMS::OneFSContext fs;
        QVERIFY(!cfg.LoadSettings_FS(fs));
        // The reason is given once, for the file. The Model error follows without a "missing"
        // line, unlike a readable file that lacks the key.
        QCOMPARE(log.Lines(),
                 (QStringList{"Settings file " + path + " " + why, "FS Model Value Err."}));
    }

    // Follows each entry of the base text into its record field, so that swapped or dropped fields
    // show up. QCOMPARE wants the same type on both sides, hence the casts and the f suffixes.
    void validValuesLandInRecords()
    {
        TestSupport::TempRoot root;
        root.WriteSettings(kValid);
        KELO_SysConfigger cfg;
        cfg.Initialize();
        KELO_RUNPARAMS::OneFSContext fs;
        MISC_DETECTOR::GPSInfo gps;
        QVERIFY(cfg.LoadSettings_FS(fs));
        QVERIFY(cfg.LoadSettings_GPS(gps));
        QCOMPARE(int(fs.ucDeviceModel), int(TESK::WEMBA));
        QCOMPARE(fs.strInterface, std::string("/dev/ttyS1"));
        QCOMPARE(fs.strSN, std::string("ATP00001"));
        QCOMPARE(fs.fMaxFactor, 0.8f);
        QCOMPARE(fs.fMinFactor, 0.5f);
        QCOMPARE(fs.lDepth, 65535);
        QCOMPARE(fs.dMinSamplingInterval, 1000.0);
        // The base text has no entry for this number; a loaded record must still carry 1.
        QCOMPARE(int(fs.ucDeviceNumber), 1);
        QCOMPARE(gps.qstrInterfaceName, QString("/dev/ttyS2"));
        QCOMPARE(gps.iBaud, 9600);
    }

    // Values at the accepted edge of a range, next to the refused ones in the load table, and
    // texts that must be converted. The expected value is a double so that one column serves all
    // the keys.
    void conversions_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::addColumn<double>("expected");
        QTest::newRow("AEMax 1 accepted") << "FS/AEMax"
                                          << "1" << 1.0;
        QTest::newRow("OffsetMS 1000 accepted") << "GPS/OffsetMS"
                                                << "1000" << 1000.0;
        QTest::newRow("CheckMinutes a week accepted") << "GPS/CheckMinutes"
                                                      << "10080" << 10080.0;
        QTest::newRow("CheckMinutes 0 accepted") << "GPS/CheckMinutes"
                                                 << "0" << 0.0;
        // QEP is fourth in the list of known models in the refusal message, so it is 3 counting
        // from 0.
        QTest::newRow("QEP -> 3") << "FS/Model"
                                  << "QEP" << 3.0;
        QTest::newRow("MinSI 0 accepted") << "FS/MinSI"
                                          << "0" << 0.0;
        QTest::newRow("baud with blanks") << "GPS/Baud"
                                          << " 4800 " << 4800.0;
    }
    void conversions()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(double, expected);
        TestSupport::TempRoot root;
        root.WriteSettings(With(key, value));
        KELO_SysConfigger cfg;
        cfg.Initialize();
        KELO_RUNPARAMS::OneFSContext fs;
        MISC_DETECTOR::GPSInfo gps;
        QVERIFY(cfg.LoadSettings_FS(fs));
        QVERIFY(cfg.LoadSettings_GPS(gps));
        // Picks the field that belongs to the key and widens it to double. A key not named here
        // falls through to the baud rate, so a row for a new key needs its own branch. AEMax is a
        // float: 1 converts exactly, but 0.8 would become about 0.80000001 and fail the
        // comparison.
        const double got = key == "FS/Model"           ? fs.ucDeviceModel
                           : key == "FS/AEMax"         ? static_cast<double>(fs.fMaxFactor)
                           : key == "FS/Depth"         ? fs.lDepth
                           : key == "FS/MinSI"         ? fs.dMinSamplingInterval
                           : key == "GPS/OffsetMS"     ? gps.iOffsetMS
                           : key == "GPS/CheckMinutes" ? gps.iCheckMinutes
                                                       : gps.iBaud;
        QCOMPARE(got, expected);
    }

    // The schedule by the sun: absent is off; given, each value is judged,
    // and a position comes whole or not at all.
    void sunSettings_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("gated");
        QTest::addColumn<bool>("position");
        QTest::addColumn<QString>("why");
        QTest::newRow("absent: capture for ever")
            << QString(kValid) << true << false << false << "";
        QTest::newRow("limit 5, no position")
            << With("FS/SunMinElevation", "5") << true << true << false << "";
        // With sets one key, so the other two are added by replacing a known line with itself plus
        // the new entry. If the base text's Baud or MinSI line changes, these replacements find
        // nothing and the keys are silently left out.
        QTest::newRow("limit below the horizon, a place")
            << With("GPS/Longitude", "-70.5")
                   .replace("Baud=9600\n", "Baud=9600\nLatitude=-33.4\n")
                   .replace("MinSI=1000\n", "MinSI=1000\nSunMinElevation=-6\n")
            << true << true << true << "";
        QTest::newRow("limit past the zenith")
            << With("FS/SunMinElevation", "91") << false << false << false
            << "FS/SunMinElevation: '91' is not a number from -20 to 90";
        QTest::newRow("limit a word")
            << With("FS/SunMinElevation", "dusk") << false << false << false
            << "FS/SunMinElevation: 'dusk' is not a number from -20 to 90";
        // The value itself is in range; the refusal is for the missing other half of the position.
        QTest::newRow("latitude alone") << With("GPS/Latitude", "50") << false << false << false
                                        << "GPS/Latitude is given without GPS/Longitude";
        // Latitude is supplied so that the pair is complete and the range of Longitude is what
        // refuses it.
        QTest::newRow("longitude past the date line")
            << With("GPS/Longitude", "181").replace("Baud=9600\n", "Baud=9600\nLatitude=1\n")
            << false << false << false << "GPS/Longitude: '181' is not a number from -180 to 180";
    }
    // The reason is read from LastRefusal and compared only when the load fails. Rows with a
    // position share the fixed numbers below, so a further one must use the same place and limit.
    void sunSettings()
    {
        QFETCH(QString, ini);
        QFETCH(bool, ok);
        QFETCH(bool, gated);
        QFETCH(bool, position);
        QFETCH(QString, why);
        TestSupport::TempRoot root;
        root.WriteSettings(ini);
        TestSupport::LogCapture log;
        KELO_SysConfigger cfg;
        cfg.Initialize();
        Settings::SunSettings sun;
        sun.dMinElevationDeg = 42; // a failed load changes nothing
        QCOMPARE(cfg.LoadSettings_Sun(sun), ok);
        QCOMPARE(sun.bGated, gated);
        QCOMPARE(sun.bPositionGiven, position);
        if (!ok)
        {
            QCOMPARE(sun.dMinElevationDeg, 42.0);
            QCOMPARE(cfg.LastRefusal(), why);
        }
        else if (position)
        {
            QCOMPARE(sun.dLatitudeDeg, -33.4);
            QCOMPARE(sun.dLongitudeDeg, -70.5);
            QCOMPARE(sun.dMinElevationDeg, -6.0);
        }
    }

    // A key nothing reads is named with the key a person most likely meant;
    // the check refuses the file for it, the loads do not.
    void unknownKeys_data()
    {
        QTest::addColumn<QString>("ini");
        QTest::addColumn<QString>("said");
        QTest::newRow("none") << QString(kValid) << "";
        QTest::newRow("a letter short")
            << With("GPS/CheckMinute", "1")
            << "unknown key GPS/CheckMinute (did you mean GPS/CheckMinutes?)";
        QTest::newRow("another case") << With("GPS/OffsetMs", "40")
                                      << "unknown key GPS/OffsetMs (did you mean GPS/OffsetMS?)";
        // The suggestion must come from the other section, so the search cannot stop at the
        // section where the key was written.
        QTest::newRow("the right name in the wrong section")
            << With("FS/Latitude", "50") << "unknown key FS/Latitude (did you mean GPS/Latitude?)";
        QTest::newRow("two letters swapped in a long name")
            << With("FS/SunMinElevatoin", "5")
            << "unknown key FS/SunMinElevatoin (did you mean FS/SunMinElevation?)";
        // Five letters are missing from a name typed with three, so counting spelling differences
        // would hardly find it; the start of the name has to count.
        QTest::newRow("an abbreviation")
            << With("GPS/Lat", "50") << "unknown key GPS/Lat (did you mean GPS/Latitude?)";
        QTest::newRow("a long one cut short")
            << With("FS/SunMinElev", "5")
            << "unknown key FS/SunMinElev (did you mean FS/SunMinElevation?)";
        QTest::newRow("its words in another order")
            << With("FS/MinSunElevation", "5")
            << "unknown key FS/MinSunElevation (did you mean FS/SunMinElevation?)";
        // Nothing resembles this name, so the message ends without a suggestion.
        QTest::newRow("nothing near") << With("FS/Colour", "blue") << "unknown key FS/Colour";
        // Debug stands above the first header and belongs to no named section, so it is reported
        // in the form [General] Debug.
        QTest::newRow("before any section")
            << "Debug=1\n" + QString(kValid) << "unknown key [General] Debug";
    }
    // One expected text drives three checks: the description of the unknown keys, the verdict of
    // the file check and its problem list. Both loads must succeed on every row, even where the
    // check refuses the file.
    void unknownKeys()
    {
        QFETCH(QString, ini);
        QFETCH(QString, said);
        TestSupport::TempRoot root;
        root.WriteSettings(ini);
        const QString path = root.Path("Setting/DeviceSettings.ini");
        KELO_SysConfigger cfg;
        cfg.Initialize();
        KELO_RUNPARAMS::OneFSContext fs;
        MISC_DETECTOR::GPSInfo gps;
        QVERIFY(cfg.LoadSettings_FS(fs));
        QVERIFY(cfg.LoadSettings_GPS(gps));
        QCOMPARE(Settings::DescribeUnknownKeys(cfg.UnknownKeys()), said);
        const Settings::CheckResult check = Settings::CheckSettingsFile(path);
        QCOMPARE(check.bAccepted, said.isEmpty());
        // A list holding one empty string is not an empty list, so the row without unknown keys
        // needs its own case.
        QCOMPARE(check.qstrlProblems, said.isEmpty() ? QStringList() : QStringList{said});
    }

    // With two faults in one file, the check must report both: first the loader's reason, without
    // the short error line that goes to the log, then the unknown key.
    void checkNamesTheLoadersReason()
    {
        TestSupport::TempRoot root;
        // The added line lands at the end of the text, under [GPS], and is therefore reported as
        // GPS/Colour.
        root.WriteSettings(With("FS/MinSI", "abc") + "Colour=blue\n");
        const Settings::CheckResult check =
            Settings::CheckSettingsFile(root.Path("Setting/DeviceSettings.ini"));
        QVERIFY(!check.bAccepted);
        QCOMPARE(check.qstrlProblems,
                 (QStringList{"FS/MinSI: 'abc' is not a number", "unknown key GPS/Colour"}));
    }

    // Uses the same configurator and path throughout. The first load puts 65535 in the record, so
    // 4095 can only come from the rewritten file, and values kept from the first Initialize would
    // fail the test.
    void initializeTwiceRereadsTheFile()
    {
        TestSupport::TempRoot root;
        root.WriteSettings(kValid);
        KELO_SysConfigger cfg;
        cfg.Initialize();
        KELO_RUNPARAMS::OneFSContext fs;
        QVERIFY(cfg.LoadSettings_FS(fs));
        root.WriteSettings(With("FS/Depth", "4095"));
        cfg.Initialize();
        QVERIFY(cfg.LoadSettings_FS(fs));
        QCOMPARE(fs.lDepth, 4095);
    }
};

// Supplies main with a QCoreApplication, so no display is needed. The .moc file is included
// because the Q_OBJECT class is defined in a source file, and its generated code must be compiled
// together with it.
QTEST_GUILESS_MAIN(TestSettings)
#include "test_settings.moc"
