// A shipping container of a data file's whole records: the records' bytes
// rearranged so that like bytes sit together (each byte of each 4-byte word,
// record after record), which a general compressor then squeezes close to
// what the noise of the spectra leaves.
#pragma once

#include <QByteArray>

namespace RecordPack
{
constexpr int kRecordBytes = 16400;
constexpr int kWords = kRecordBytes / 4;

// Records (a whole number of them) -> the rearranged bytes: byte b of word w
// of record r goes to ((b * kWords) + w) * records + r.
QByteArray Transpose(const QByteArray& qbRecords);

// The header line of a container of records [llFirst, llFirst + llCount):
// "FSDAQZ1 first=F records=N record_bytes=16400 sha256=HEX\n".
QByteArray Header(qint64 llFirst, qint64 llCount, const QByteArray& qbRecords);

// "hh_mm_ss.000000000-000001440.fsz" for records [first, end) of "hh_mm_ss.dat".
QString ContainerName(const QString& qstrDataFile, qint64 llFirst, qint64 llEnd);
} // namespace RecordPack
