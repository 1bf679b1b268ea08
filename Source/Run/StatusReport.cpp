/*
 * Builds the daemon's status as JSON text, either for a running daemon or for one that refused its
 * settings. For a running one, Text first lets Refresh renew the kept parts whose inputs changed,
 * then View copies the run's state into a StatusView, the ship facts are added, and the verdict is
 * judged from that view. Only then is the document written, with the kept parts spliced in as
 * ready JSON. NaN stands for an unknown number throughout, so the helpers round, compare and pass
 * it on without turning it into a value.
 */
#include "StatusReport.h"

#include <QCoreApplication>

#include <cmath>

#include "../FS/KELO_Types.h"
#include "../Platform/ProcessCheck.h"
#include "JsonWriter.h"
#include "Sidecar.h"

namespace Run
{
namespace
{
// `dScale` is the reciprocal of the step kept: 1000 keeps three decimals (12.34567 becomes
// 12.346), 10 keeps one. NaN comes out as NaN.
double Rounded(double d, double dScale)
{
    return std::round(d * dScale) / dScale;
}

// Turns infinities into NaN as well, so that a view holds one kind of unknown.
double FiniteOrNaN(double d)
{
    return std::isfinite(d) ? d : RunState::kNaN;
}

// Equal, or both not a number: an unknown stays unknown.
bool Same(double a, double b)
{
    // NaN never equals itself; without the second test a part holding an unknown number would look
    // changed at every status and be built again each time.
    return a == b || (std::isnan(a) && std::isnan(b));
}

// Every field the clock's part is made of (ClockJson).
bool SameClock(bool bHaveClock, const ClockFacts& a, const std::vector<RunState::ClockStep>& steps,
               const RunState& s)
{
    const ClockFacts& b = s.clock;
    // The step counts are compared here so that the loop below can index both vectors with one
    // `i`. A field added to ClockJson must be compared here too, or the kept text goes stale.
    if (bHaveClock != s.bHaveClock || a.outcome != b.outcome || a.qstrWhy != b.qstrWhy ||
        a.qdtReceiverUTC != b.qdtReceiverUTC || a.llSetToMS != b.llSetToMS ||
        !Same(a.dOffsetMS, b.dOffsetMS) || steps.size() != s.vecClockSteps.size())
        return false;
    for (size_t i = 0; i < steps.size(); ++i)
    {
        const RunState::ClockStep& x = steps[i];
        const RunState::ClockStep& y = s.vecClockSteps[i];
        if (x.llAtMS != y.llAtMS || !Same(x.dCorrectionMS, y.dCorrectionMS) ||
            x.llRecordIndex != y.llRecordIndex || x.by != y.by)
            return false;
    }
    return true;
}

// Every field the position's part is made of (PositionJson).
bool SamePosition(bool bHavePosition, const PositionFacts& a, const RunState& s)
{
    // The read time counts as well: a new fix at the very same place still renews the text.
    const PositionFacts& b = s.position;
    return bHavePosition == s.bHavePosition && Same(a.dLatitudeDeg, b.dLatitudeDeg) &&
           Same(a.dLongitudeDeg, b.dLongitudeDeg) && Same(a.dAltitudeM, b.dAltitudeM) &&
           a.iSatellites == b.iSatellites && Same(a.dHdop, b.dHdop) && a.llReadMS == b.llReadMS;
}

// Json::Raw is told what kind of value the kept text is. Only an object or null is told apart
// here, so a part that could be an array or a number would be mislabelled.
rapidjson::Type TypeOf(const QJsonValue& v)
{
    return v.isObject() ? rapidjson::kObjectType : rapidjson::kNullType;
}

template <class W> void Key(W& w, const char* pszKey)
{
    w.Key(pszKey);
}

// What every status begins with: when, which daemon on which host, its state.
template <class W> void WriteHead(W& w, const StatusView& v, qint64 llPid)
{
    // The caller has already opened the object; these members go straight into it.
    Key(w, "written_utc");
    Json::Time(w, v.dWrittenMS);
    Key(w, "pid");
    w.Int64(llPid);
    Key(w, "host");
    Json::Text(w, Platform::HostName());
    Key(w, "state");
    Json::Text(w, v.qstrState);
}

// {"healthy": bool, "warnings": [...], "notes": [...], "unreachable": text
// or null}: the verdict written into the status itself, so that whoever
// reads it (the archive's fleet view) judges by the daemon's own rules
// rather than a copy of them. "unreachable" repeats the warning or note that
// says the archive is out of reach: the archive sees when a later ship
// disproves it.
template <class W> void WriteHealth(W& w, const Health& h)
{
    // Opens an object of its own, so the caller must have written the key just before.
    w.StartObject();
    Key(w, "healthy");
    w.Bool(h.Healthy());
    Key(w, "warnings");
    Json::Texts(w, h.warnings);
    Key(w, "notes");
    Json::Texts(w, h.notes);
    Key(w, "unreachable");
    Json::TextOrNull(w, h.qstrUnreachable);
    w.EndObject();
}
} // namespace

double DaysLeft(const RunState& s, const StatusClock& now)
{
    // Measured on the monotonic clock, so setting the wall clock during a run does not distort the
    // rate.
    const double dSeconds = static_cast<double>(now.llNowMono - s.llCaptureStartMono) / 1000.0;
    // Past this line both the count and the time are above zero, so the rate is too and the last
    // division has a nonzero divisor.
    if (s.phase != Phase::Capturing || s.llWritten < 2 || dSeconds <= 0 || now.llFreeBytes < 0)
        return RunState::kNaN;
    // For example, 1000 records in 500 s are 2 a second, or 172800 a day, times the size of one
    // DataFrame. Free space of ten times that product gives 10 days.
    const double dBytesPerDay = static_cast<double>(s.llWritten) / dSeconds * 86400.0 *
                                sizeof(KELO_MISCDEF::TESK::FS::DataFrame);
    return static_cast<double>(now.llFreeBytes) / dBytesPerDay;
}

QByteArray RefusedStatusText(const QString& qstrWhy, qint64 llNowMS)
{
    // Fields not set here keep StatusView's defaults, and the health is judged from this same
    // view.
    StatusView v;
    v.qstrState = QStringLiteral("settings refused");
    v.qstrWhy = qstrWhy;
    v.dWrittenMS = static_cast<double>(llNowMS);
    rapidjson::StringBuffer buffer;
    Json::Pretty w(buffer);
    w.StartObject();
    WriteHead(w, v, QCoreApplication::applicationPid());
    Key(w, "why");
    Json::Text(w, v.qstrWhy);
    Key(w, "health");
    WriteHealth(w, JudgeStatus(v, llNowMS));
    w.EndObject();
    return QByteArray(buffer.GetString(), static_cast<int>(buffer.GetSize()));
}

// Call Refresh with the same state first: the clock and dark texts are copied from the members it
// fills.
StatusView StatusWriter::View(const RunState& s, const StatusClock& now) const
{
    StatusView v;
    v.qstrState = PhaseName(s.phase);
    v.dWrittenMS = static_cast<double>(now.llNowMS);
    v.dDaemonStartedMS = static_cast<double>(s.llDaemonStartMS);
    // A start time of 0 means no capture has begun; the view then keeps its default.
    if (s.llCaptureStartMS > 0)
        v.dCaptureStartedMS = static_cast<double>(s.llCaptureStartMS);
    v.dMinSamplingMS = s.dMinSamplingMS;
    v.dIntegrationMS = s.iIntegrationMS;
    // A negative time means no record yet. Otherwise 2345 ms since the last one gives an age of
    // 2.345 s.
    if (s.llLastRecordMono >= 0)
        v.dLastRecordAgeS = FiniteOrNaN(
            Rounded(static_cast<double>(now.llNowMono - s.llLastRecordMono) / 1000.0, 1000));
    v.bWritesFailing = s.bWriteFailing;
    v.dRecordsLost = static_cast<double>(s.llLost);
    v.dClockCheckIntervalS = static_cast<double>(s.llCheckIntervalMS) / 1000.0;
    if (s.llCheckAtMS > 0)
        v.dClockCheckedMS = static_cast<double>(s.llCheckAtMS);
    if (!s.qstrCheckFailure.isEmpty())
        v.qstrClockCheckFailing = s.qstrCheckFailure;
    v.dClockOffsetS = FiniteOrNaN(s.dCheckOffsetMS / 1000.0);
    v.qstrClockOutcome = m_qstrClockOutcome;
    v.qstrClockWhy = m_qstrClockWhy;
    v.qstrDarkState = m_qstrDarkState;
    v.qstrDarkWhy = m_qstrDarkWhy;
    // Two decimals; the NaN of an unknown rate passes through both helpers.
    v.dDaysLeft = FiniteOrNaN(Rounded(DaysLeft(s, now), 100));
    if (!s.qstrGpioProblem.isEmpty())
        v.qstrGpio = s.qstrGpioProblem;
    if (!s.qstrDeviceRefused.isEmpty())
        v.qstrDeviceRefused = s.qstrDeviceRefused;
    v.bDeviceReopening = s.bReopening;
    return v;
}

// The process id is read once, so a writer made before a fork would go on reporting the parent's.
StatusWriter::StatusWriter() : m_llPid(QCoreApplication::applicationPid()) {}

void StatusWriter::Refresh(const RunState& s)
{
    if (!m_dark.bValid || m_dark.inputs != s.dark)
    {
        m_dark.inputs = s.dark;
        m_dark.text = Json::CompactText(s.dark);
        m_dark.type = rapidjson::kObjectType;
        // As a reader of the file takes them (ViewOfStatus).
        m_qstrDarkState = QString();
        // An absent state leaves the string null, while a present one that is not text is made
        // non-null, so the two stay distinct.
        if (s.dark.contains("state"))
        {
            const QString qstrState = s.dark["state"].toString();
            m_qstrDarkState = qstrState.isNull() ? QStringLiteral("") : qstrState;
            m_qstrDarkWhy = s.dark["why"].toString();
        }
        m_dark.bValid = true;
    }
    ClockInputs& c = m_clock.inputs;
    if (!m_clock.bValid || !SameClock(c.bHaveClock, c.clock, c.steps, s))
    {
        // `c` refers to the kept inputs, so this assignment is what the next comparison runs
        // against.
        c = {s.bHaveClock, s.clock, s.vecClockSteps};
        m_clock.json = ClockJson(s);
        m_clock.text = Json::CompactText(m_clock.json);
        m_clock.type = rapidjson::kObjectType;
        // Outcome and reason are taken from the object the text was made from, so the verdict and
        // the written clock agree.
        m_qstrClockOutcome = m_clock.json["outcome"].toString();
        m_qstrClockWhy = m_clock.json["why"].toString();
        m_clock.bValid = true;
    }
    PositionInputs& p = m_position.inputs;
    if (!m_position.bValid || !SamePosition(p.bHavePosition, p.position, s))
    {
        p = {s.bHavePosition, s.position};
        const QJsonValue position = PositionJson(s);
        m_position.text = Json::CompactText(position);
        m_position.type = TypeOf(position);
        m_position.bValid = true;
    }
    // The spectrometer whose spectra the run records; null before one answered.
    DeviceInputs& d = m_device.inputs;
    const DeviceFacts& f = s.device;
    // The have-device flag is compared too, so a device that appears or goes away switches the
    // text between object and null.
    if (!m_device.bValid || d.bHaveDevice != s.bHaveDevice ||
        d.qstrPartNumber != f.qstrPartNumber || d.qstrSerialNumber != f.qstrSerialNumber ||
        d.iPixels != f.iPixels)
    {
        d = {s.bHaveDevice, f.qstrPartNumber, f.qstrSerialNumber, f.iPixels};
        rapidjson::StringBuffer buffer;
        Json::Compact w(buffer);
        if (s.bHaveDevice)
        {
            w.StartObject();
            Key(w, "part_number");
            Json::Text(w, f.qstrPartNumber);
            Key(w, "serial_number");
            Json::Text(w, f.qstrSerialNumber);
            Key(w, "pixels");
            w.Int(f.iPixels);
            w.EndObject();
        }
        else
            w.Null();
        m_device.text.assign(buffer.GetString(), buffer.GetSize());
        m_device.type = s.bHaveDevice ? rapidjson::kObjectType : rapidjson::kNullType;
        m_device.bValid = true;
    }
}

QByteArray StatusWriter::Text(const RunState& s, const StatusClock& now, const ShipFacts& ship)
{
    // The order matters: View reads what Refresh keeps, and the health must be judged after the
    // ship facts are in the view.
    Refresh(s);
    StatusView v = View(s, now);
    TakeShipFacts(&v, ship);
    const Health health = JudgeStatus(v, now.llNowMS);

    // 4096 bytes is only the starting capacity; the buffer grows when the text is longer.
    rapidjson::StringBuffer buffer(nullptr, 4096);
    Json::Pretty w(buffer);
    w.StartObject();
    WriteHead(w, v, m_llPid);
    Key(w, "daemon_started_utc");
    Json::Time(w, v.dDaemonStartedMS);
    Key(w, "model");
    Json::Text(w, s.qstrModel);
    Key(w, "min_sampling_ms");
    Json::Number(w, v.dMinSamplingMS);
    Key(w, "data_file");
    Json::Text(w, s.qstrDataFile);
    Key(w, "capture_started_utc");
    Json::Time(w, v.dCaptureStartedMS);
    Key(w, "records_written");
    w.Int64(s.llWritten);
    Key(w, "records_lost");
    Json::Number(w, v.dRecordsLost);
    Key(w, "records_waiting");
    w.Int64(s.llWaiting);
    Key(w, "writes_failing");
    w.Bool(v.bWritesFailing);
    Key(w, "last_record_utc");
    Json::Time(w, s.dLastRecordMS);
    Key(w, "last_record_age_s");
    Json::Number(w, v.dLastRecordAgeS);
    Key(w, "integration_ms");
    Json::Number(w, v.dIntegrationMS);
    Key(w, "signal_level_percent");
    // One decimal: a level of 45000 at a depth of 65535 gives 68.7. A depth of 0 or less gives
    // unknown instead of a division by zero.
    Json::Number(w, s.dDepth > 0 ? Rounded(s.dLevel / s.dDepth * 100.0, 10) : RunState::kNaN);
    // 1000.0 in a record means "not read".
    Key(w, "temperature_c");
    // A NaN temperature fails the comparison and stays unknown too.
    Json::Number(w, s.dTemperature < 1000.0 ? s.dTemperature : RunState::kNaN);
    Key(w, "device");
    Json::Raw(w, m_device.text, m_device.type);
    Key(w, "device_reopening");
    w.Bool(v.bDeviceReopening);
    Key(w, "device_refused");
    Json::TextOrNull(w, v.qstrDeviceRefused);
    Key(w, "dark");
    Json::Raw(w, m_dark.text, m_dark.type);
    Key(w, "clock");
    Json::Raw(w, m_clock.text, m_clock.type);
    Key(w, "position");
    Json::Raw(w, m_position.text, m_position.type);
    Key(w, "clock_offset_s");
    Json::Number(w, v.dClockOffsetS);
    Key(w, "clock_checked_utc");
    Json::Time(w, v.dClockCheckedMS);
    Key(w, "clock_check_interval_s");
    Json::Number(w, v.dClockCheckIntervalS);
    Key(w, "clock_check_failing");
    Json::TextOrNull(w, v.qstrClockCheckFailing);
    Key(w, "free_bytes");
    // 0 is a real answer, a full disk; only a negative count means unknown.
    Json::Number(w, now.llFreeBytes >= 0 ? static_cast<double>(now.llFreeBytes) : RunState::kNaN);
    Key(w, "gpio");
    Json::TextOrNull(w, v.qstrGpio);
    Key(w, "days_left");
    Json::Number(w, v.dDaysLeft);
    // What fsdaq-ship last did.
    Key(w, "last_shipped_utc");
    Json::TextOrNull(w, v.qstrShippedUtc);
    Key(w, "backlog_bytes");
    Json::Number(w, ship.dBacklogBytes);
    Key(w, "ship_result");
    Json::TextOrNull(w, v.qstrShipResult);
    Key(w, "ship_last_attempt_utc");
    Json::TextOrNull(w, v.qstrShipAttemptUtc);
    Key(w, "ship_failing_since_utc");
    Json::TextOrNull(w, v.qstrShipFailingSinceUtc);
    Key(w, "ship_error");
    Json::TextOrNull(w, v.qstrShipError);
    Key(w, "health");
    WriteHealth(w, health);
    w.EndObject();
    // Put into the buffer, not through the writer, because the JSON document is already closed; it
    // must come before the size is read below.
    buffer.Put('\n'); // a file a person may print
    return QByteArray(buffer.GetString(), static_cast<int>(buffer.GetSize()));
}
} // namespace Run
