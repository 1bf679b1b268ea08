// A shipping container of a data file's whole records: the records' bytes
// rearranged so that a general compressor squeezes them close to what the
// noise of the spectra leaves.
//
// Version 2 (written now): each record is first told by what the records
// before it predict. A spectrum is the one before it in shape, scaled by
// the light and the integration time, so each pixel is predicted from the
// sum of the same pixel in up to four records before it times a scale the
// container carries (one a record: the light and the exposure change it);
// what the noise leaves is mostly a few bits. The other words (integration
// time, temperature, time) are told by their change from the record before.
// The remainders, zigzagged (small of either sign -> small), are laid byte
// plane by byte plane as in version 1.
//
// Version 1 (still read at the archive): the records' own bytes by plane.
#pragma once

#include <QByteArray>

namespace RecordPack
{
constexpr int kRecordBytes = 16400;
constexpr int kWords = kRecordBytes / 4;
constexpr int kFirstPixelWord = 1; // words 1 .. 4096: the pixel counts
constexpr int kPixelWords = 4096;
constexpr int kHistory = 4;     // records before one that predict it
constexpr int kScaleShift = 24; // a scale is a fixed-point number of 24 fraction bits
// |scale| stays below this so that the sum of four pixels times it holds in 64 bits.
constexpr qint64 kScaleLimit = qint64(1) << 29;

// Records (a whole number of them) -> version 2's payload before
// compression: the records' scales (int64 little-endian, one a record), then
// the zigzagged remainders of every word by plane: byte b of word w of
// record r at ((b * kWords) + w) * records + r.
QByteArray Predicted(const QByteArray& qbRecords);

// The header line of a container of records [llFirst, llFirst + llCount):
// "FSDAQZ2 first=F records=N record_bytes=16400 sha256=HEX\n".
QByteArray Header(qint64 llFirst, qint64 llCount, const QByteArray& qbRecords, int iVersion = 2);

// "hh_mm_ss.000000000-000001440.fsz" for records [first, end) of "hh_mm_ss.dat".
QString ContainerName(const QString& qstrDataFile, qint64 llFirst, qint64 llEnd);
} // namespace RecordPack
