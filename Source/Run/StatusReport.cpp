#include "StatusReport.h"

#include <QCoreApplication>
#include <QFileInfo>

#include <cmath>

#include "../FS/KELO_Types.h"
#include "../Platform/ProcessCheck.h"
#include "Health.h"
#include "Sidecar.h"

namespace Run
{
namespace
{
double Rounded(double d, double dScale)
{
    return std::round(d * dScale) / dScale;
}

// The spectrometer whose spectra the run records; null before one answered.
QJsonValue DeviceInUse(const RunState& s)
{
    if (!s.bHaveDevice)
        return QJsonValue();
    return QJsonObject{{"part_number", s.device.qstrPartNumber},
                       {"serial_number", s.device.qstrSerialNumber},
                       {"pixels", s.device.iPixels}};
}
} // namespace

double DaysLeft(const RunState& s, const StatusClock& now)
{
    const double dSeconds = static_cast<double>(now.llNowMono - s.llCaptureStartMono) / 1000.0;
    if (s.phase != Phase::Capturing || s.llWritten < 2 || dSeconds <= 0 || now.llFreeBytes < 0)
        return RunState::kNaN;
    const double dBytesPerDay = static_cast<double>(s.llWritten) / dSeconds * 86400.0 *
                                sizeof(KELO_MISCDEF::TESK::FS::DataFrame);
    return static_cast<double>(now.llFreeBytes) / dBytesPerDay;
}

QJsonObject RefusedStatusJson(const QString& qstrWhy, qint64 llNowMS)
{
    QJsonObject o{
        {"written_utc", IsoUtc(static_cast<double>(llNowMS))},
        {"pid", static_cast<double>(QCoreApplication::applicationPid())},
        {"host", Platform::HostName()},
        {"state", QStringLiteral("settings refused")},
        {"why", qstrWhy},
    };
    o["health"] = HealthJson(JudgeStatus(o, llNowMS));
    return o;
}

QJsonObject StatusJson(const RunState& s, const StatusClock& now)
{
    const double dAgeS = s.llLastRecordMono >= 0
                             ? static_cast<double>(now.llNowMono - s.llLastRecordMono) / 1000.0
                             : RunState::kNaN;
    const double dLevelPercent = s.dDepth > 0 ? s.dLevel / s.dDepth * 100.0 : RunState::kNaN;
    return {
        {"written_utc", IsoUtc(static_cast<double>(now.llNowMS))},
        {"pid", static_cast<double>(QCoreApplication::applicationPid())},
        {"host", Platform::HostName()},
        {"state", PhaseName(s.phase)},
        {"daemon_started_utc", IsoUtc(static_cast<double>(s.llDaemonStartMS))},
        {"model", s.qstrModel},
        {"min_sampling_ms", s.dMinSamplingMS},
        {"data_file", s.qstrDataFile},
        {"capture_started_utc",
         s.llCaptureStartMS > 0 ? IsoUtc(static_cast<double>(s.llCaptureStartMS)) : QJsonValue()},
        {"records_written", static_cast<double>(s.llWritten)},
        {"records_lost", static_cast<double>(s.llLost)},
        {"writes_failing", s.bWriteFailing},
        {"last_record_utc", IsoUtc(s.dLastRecordMS)},
        {"last_record_age_s", FiniteOrNull(Rounded(dAgeS, 1000))},
        {"integration_ms", s.iIntegrationMS},
        {"signal_level_percent", FiniteOrNull(Rounded(dLevelPercent, 10))},
        // 1000.0 in a record means "not read".
        {"temperature_c", s.dTemperature < 1000.0 ? FiniteOrNull(s.dTemperature) : QJsonValue()},
        {"device", DeviceInUse(s)},
        {"device_reopening", s.bReopening},
        {"device_refused",
         s.qstrDeviceRefused.isEmpty() ? QJsonValue() : QJsonValue(s.qstrDeviceRefused)},
        {"dark", s.dark},
        {"clock", ClockJson(s)},
        {"position", PositionJson(s)},
        {"clock_offset_s", FiniteOrNull(s.dCheckOffsetMS / 1000.0)},
        {"clock_checked_utc",
         s.llCheckAtMS > 0 ? IsoUtc(static_cast<double>(s.llCheckAtMS)) : QJsonValue()},
        {"clock_check_interval_s", static_cast<double>(s.llCheckIntervalMS) / 1000.0},
        {"clock_check_failing",
         s.qstrCheckFailure.isEmpty() ? QJsonValue() : QJsonValue(s.qstrCheckFailure)},
        {"free_bytes",
         now.llFreeBytes >= 0 ? QJsonValue(static_cast<double>(now.llFreeBytes)) : QJsonValue()},
        {"gpio", s.qstrGpioProblem.isEmpty() ? QJsonValue() : QJsonValue(s.qstrGpioProblem)},
        {"days_left", FiniteOrNull(Rounded(DaysLeft(s, now), 100))},
    };
}
} // namespace Run
