/*
 * Turns a RunState into the JSON that describes a data file, so that its records can be read
 * without this program. SidecarJson puts the object together from one helper per section, and
 * works on a copy of the state, so it needs no lock. The dark table is the exception:
 * DescribeDarkTable and DarkState make their parts when the table is loaded, and the results are
 * carried in the state. A missing number generally becomes null through FiniteOrNull, while
 * sections and keys that do not apply are left out.
 */
#include "Sidecar.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSysInfo>

#include <cmath>

#include "../Calibration/DarkTableIdentity.h"
#include "../FS/KELO_Types.h"
#include "IsoTime.h"
#include "Software.h"

namespace Run
{
namespace
{
// One entry of the record's layout; `iOffset` is in bytes from the start of the record, `iCount`
// in elements of `pszType`.
QJsonObject Field(const char* pszName, int iOffset, const char* pszType, int iCount,
                  const char* pszMeaning)
{
    return {{"name", pszName},
            {"offset", iOffset},
            {"type", pszType},
            {"count", iCount},
            {"meaning", pszMeaning}};
}

QJsonObject DeviceJson(const RunState& s)
{
    QJsonObject o{{"model", s.qstrModel}};
    // The model comes from the settings, so it is given even when no device was opened.
    if (!s.bHaveDevice)
        return o;
    const DeviceFacts& d = s.device;
    o["part_number"] = d.qstrPartNumber;
    o["serial_number"] = d.qstrSerialNumber;
    o["pixels"] = d.iPixels;
    o["min_integration_ms"] = d.iMinIntegrationMS;
    o["max_integration_ms"] = d.iMaxIntegrationMS;
    QJsonArray wavelengths;
    // Rounded to three decimals, because widening a float shows its error: 350.1 would be written
    // as 350.1000061. A value that is not finite stays in the array as null, so that index and
    // pixel still agree.
    for (float f : d.vecWavelengthNM)
        wavelengths.append(FiniteOrNull(std::round(static_cast<double>(f) * 1000.0) / 1000.0));
    o["wavelengths_nm"] = wavelengths;
    return o;
}

const char* OutcomeName(ClockFacts::Outcome outcome)
{
    switch (outcome)
    {
    case ClockFacts::Outcome::Set:
        return "set";
    case ClockFacts::Outcome::Refused:
        return "refused";
    // Shares the return after the switch, which gives a name for every path.
    case ClockFacts::Outcome::NotSet:
        break;
    }
    return "not set";
}

QJsonObject EndJson(const RunState& s, qint64 llNowMS)
{
    // The stop time is the moment of writing, handed in by the caller. The counts go in as
    // doubles, which are exact up to 2^53.
    QJsonObject o{{"stopped_utc", IsoUtc(static_cast<double>(llNowMS))},
                  {"records_written", static_cast<double>(s.llWritten)},
                  {"records_lost", static_cast<double>(s.llLost)},
                  {"first_record_utc", IsoUtc(s.dFirstRecordMS)},
                  {"last_record_utc", IsoUtc(s.dLastRecordMS)}};
    // A run the sun ended ("sun below 5.0°"); a stop or a new device says no reason.
    if (!s.qstrEndReason.isEmpty())
        o["reason"] = s.qstrEndReason;
    // Only when there were any: up to this many records may follow the
    // written ones in the data file (the stop could not wait for their write).
    if (s.llInWriteAtStop > 0)
        o["records_in_write_at_stop"] = static_cast<double>(s.llInWriteAtStop);
    return o;
}

// The schedule by the sun the run was taken under: its limit and the place
// the sun was judged for.
QJsonValue SunJson(const RunState& s)
{
    if (!s.bSunGated)
        return QJsonValue();
    const SunFacts& sun = s.sun;
    return QJsonObject{{"min_elevation_deg", FiniteOrNull(sun.dMinElevationDeg)},
                       {"latitude_deg", FiniteOrNull(sun.dLatitudeDeg)},
                       {"longitude_deg", FiniteOrNull(sun.dLongitudeDeg)},
                       {"position_from", sun.qstrPositionFrom.isEmpty()
                                             ? QJsonValue()
                                             : QJsonValue(sun.qstrPositionFrom)}};
}
} // namespace

QJsonObject ClockJson(const RunState& s)
{
    // Until ClockDecided was called there are no facts to show, and the defaults in ClockFacts
    // must not pass for a decision.
    if (!s.bHaveClock)
        return {{"outcome", "not set"}, {"why", "no usable date-time from the GPS receiver yet"}};
    const ClockFacts& c = s.clock;
    QJsonObject o{{"outcome", OutcomeName(c.outcome)}};
    if (!c.qstrWhy.isEmpty())
        o["why"] = c.qstrWhy;
    if (c.qdtReceiverUTC.isValid())
        o["receiver_utc"] = c.qdtReceiverUTC.toUTC().toString(Qt::ISODateWithMs);
    // Also given for "not set", where it is the time that would have been set: a reader has to
    // look at "outcome" first.
    if (c.outcome != ClockFacts::Outcome::Refused)
        o["set_to_utc"] = IsoUtc(static_cast<double>(c.llSetToMS));
    // Offsets are kept in ms and written in seconds: 1500 becomes 1.5. An unmeasured offset is NaN
    // and its key is left out.
    if (std::isfinite(c.dOffsetMS))
        o["offset_before_s"] = c.dOffsetMS / 1000.0;
    QJsonArray steps;
    // "before_record" counts the records ahead of the step: with 40, it lies before the record at
    // byte 40 * record_bytes.
    for (const RunState::ClockStep& step : s.vecClockSteps)
        steps.append(QJsonObject{{"at_utc", IsoUtc(static_cast<double>(step.llAtMS))},
                                 {"by_s", step.dCorrectionMS / 1000.0},
                                 {"before_record", static_cast<double>(step.llRecordIndex)},
                                 {"by", step.by == StepBy::Daemon ? "fsdaq" : "another process"}});
    if (!steps.isEmpty())
        o["steps"] = steps;
    return o;
}

QString SidecarPath(const QString& qstrDataFile)
{
    QString qstrPath = qstrDataFile;
    // "x.dat" gives "x.json"; a name with another ending keeps it, so "x.bin" gives "x.bin.json".
    // The comparison is case-sensitive.
    if (qstrPath.endsWith(QLatin1String(".dat")))
        qstrPath.chop(4);
    return qstrPath + QStringLiteral(".json");
}

QJsonObject RecordFormat()
{
    using KELO_MISCDEF::TESK::FS::DataFrame;
    // The size follows the struct, but the offsets below are written by hand and must be changed
    // together with DataFrame. They leave (16388 - 4) / 4 = 4096 values for lData, and 16392 is a
    // multiple of 8, so dTimes needs no padding before it.
    return {
        {"record_bytes", static_cast<int>(sizeof(DataFrame))},
        {"byte_order", "little-endian"},
        {"header", "none: the file is a plain sequence of records"},
        {"fields",
         QJsonArray{
             Field("usExposureTimeInMS", 0, "uint32", 1, "integration time, ms"),
             Field("lData", 4, "int32", KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE,
                   "pixel values after dark subtraction; only the first device.pixels are "
                   "measured"),
             Field("fTemperature", 16388, "float32", 1,
                   "detector temperature, deg C; 1000.0 when not read"),
             Field("dTimes", 16392, "float64", 1, "shot time, ms since 1970-01-01T00:00:00Z"),
         }},
    };
}

QJsonValue DescribeDarkTable(const QString& qstrPath, int iRowsLoaded)
{
    QFile file(qstrPath);
    // A table that cannot be opened gives a plain string instead of an object, so readers must
    // expect both shapes.
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("missing");
    // Read once as a whole, so that the pixel count, the hash and the identity check all speak of
    // the same bytes.
    const QByteArray qbTable = file.readAll();
    // A row is the integration time and then one value per pixel.
    const int iPixelsPerRow = qbTable.left(qbTable.indexOf('\n')).count(',');
    // The device the table was measured with, when its identity file says so.
    const Calibration::IdentityFile identity = Calibration::ReadIdentity(qstrPath, qbTable);
    // Stays null unless the identity file is valid, so a table of unknown origin names no device.
    QJsonValue madeFor;
    if (identity.state == Calibration::IdentityFile::State::Valid)
        madeFor = QJsonObject{{"serial_number", identity.identity.qstrSerialNumber},
                              {"pixels", identity.identity.iPixels},
                              {"made_utc", identity.identity.qstrMadeUtc}};
    return QJsonObject{{"path", QFileInfo(qstrPath).absoluteFilePath()},
                       {"rows", iRowsLoaded},
                       {"pixels_per_row", iPixelsPerRow},
                       {"sha256", Calibration::Sha256Hex(qbTable)},
                       {"made_for", madeFor}};
}

QJsonObject DarkState(int iRowsLoaded, const QString& qstrProblem)
{
    // The row count is looked at first: 0 rows are "missing" whatever the problem says. 28 rows
    // without a problem are "applied", and the same 28 with one are "partial".
    const QString qstrState = iRowsLoaded <= 0 ? QStringLiteral("missing")
                              : qstrProblem.isEmpty() && iRowsLoaded >= 28
                                  ? QStringLiteral("applied")
                                  : QStringLiteral("partial");
    QJsonObject o{{"state", qstrState}};
    if (qstrState != QLatin1String("applied"))
        o["why"] = qstrProblem.isEmpty() ? QStringLiteral("the table has no rows") : qstrProblem;
    return o;
}

QJsonValue PositionJson(const RunState& s)
{
    if (!s.bHavePosition)
        return QJsonValue();
    const PositionFacts& p = s.position;
    return QJsonObject{{"latitude_deg", FiniteOrNull(p.dLatitudeDeg)},
                       {"longitude_deg", FiniteOrNull(p.dLongitudeDeg)},
                       {"altitude_m", FiniteOrNull(p.dAltitudeM)},
                       {"satellites", p.iSatellites >= 0 ? QJsonValue(p.iSatellites)
                                                         : QJsonValue(QJsonValue::Null)},
                       {"hdop", FiniteOrNull(p.dHdop)},
                       {"read_utc", IsoUtc(static_cast<double>(p.llReadMS))}};
}

QJsonObject SidecarJson(const RunState& s, bool bFinal, qint64 llNowMS)
{
    QJsonObject o{
        {"software", QJsonObject{{"name", "fsdaq"},
                                 {"version", SoftwareVersion()},
                                 {"build_date", SoftwareBuildDate()}}},
        {"host", QSysInfo::machineHostName()},
        {"data_file", QFileInfo(s.qstrDataFile).fileName()},
        {"capture_started_utc", IsoUtc(static_cast<double>(s.llCaptureStartMS))},
        {"settings_file", s.qstrSettingsPath},
        {"settings", s.settings},
        {"device", DeviceJson(s)},
        {"dark_table", s.darkTable.isUndefined() ? QJsonValue("missing") : s.darkTable},
        {"dark", s.dark},
        {"clock", ClockJson(s)},
        {"position", PositionJson(s)},
        {"record_format", RecordFormat()},
    };
    if (s.bSunGated)
        o["sun_schedule"] = SunJson(s);
    // A sidecar without "end" belongs to a run still going or one that did not end in order.
    if (bFinal)
        o["end"] = EndJson(s, llNowMS);
    return o;
}

QJsonValue FiniteOrNull(double d)
{
    // JSON has no NaN or infinity. A default QJsonValue is null, so the key stays in the object
    // and shows that the value is unknown.
    return std::isfinite(d) ? QJsonValue(d) : QJsonValue();
}

} // namespace Run
