// ISO times as the run record writes them ("2026-12-16T08:50:00.123Z"),
// made without the C library's or Qt's formatting: the status file writes
// several every few seconds.
#pragma once

#include <QJsonValue>
#include <QtGlobal>

namespace Run
{
constexpr int kIsoUtcChars = 24;

// The UTC time `llMS` ms after the epoch, in Qt's ISODateWithMs form, into
// `pszOut` (at least kIsoUtcChars + 1 chars, NUL-terminated). Years 1970 to
// 9999 only: false, and nothing written, outside them.
bool FormatIsoUtc(qint64 llMS, char* pszOut);

// "2026-12-15T13:45:01.123Z": the millisecond the time falls in (record
// times carry microseconds); null for a time that is not a number.
QJsonValue IsoUtc(double dMS);
} // namespace Run
