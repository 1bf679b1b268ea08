// The run's sidecar: "hh_mm_ss.json" beside "hh_mm_ss.dat", saying which
// software, settings, device, dark table and clock made the records, and how
// to read them without any other document.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include "IsoTime.h"
#include "RunState.h"

namespace Run
{
// "/d/2024_03_05/14_07_09.dat" -> "/d/2024_03_05/14_07_09.json"
QString SidecarPath(const QString& qstrDataFile);

// Size, byte order and fields of one record.
QJsonObject RecordFormat();

// The dark table file as the sidecar shows it: path, rows loaded, pixels
// per row, SHA-256 of the file and the device it was made for (serial number,
// pixels, when; null for a table without an identity file), or "missing".
QJsonValue DescribeDarkTable(const QString& qstrPath, int iRowsLoaded);

// "applied" with all rows, "partial" with some (exposures past them are stored
// without subtraction), "missing" without any; `qstrProblem` says why.
QJsonObject DarkState(int iRowsLoaded, const QString& qstrProblem);

// How the clock was set (or why not), as the sidecar and the status file show it.
QJsonObject ClockJson(const RunState& s);

// Where the board is (null before a fix was read), as the sidecar and the status file show it.
QJsonValue PositionJson(const RunState& s);

// The sidecar; with `bFinal` it carries the run's end (counts, first and last record).
QJsonObject SidecarJson(const RunState& s, bool bFinal, qint64 llNowMS);

// The number, or null when it is not finite (JSON has no NaN).
QJsonValue FiniteOrNull(double d);
} // namespace Run
