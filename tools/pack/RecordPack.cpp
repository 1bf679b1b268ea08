/*
 * Lays out the parts of a container: the records' bytes in compressible order, the text header
 * that names and hashes them, and a file name built from the record range.
 */
#include "RecordPack.h"

#include <QCryptographicHash>
#include <QFileInfo>

namespace RecordPack
{
QByteArray Transpose(const QByteArray& qbRecords)
{
    const qint64 llRecords = qbRecords.size() / kRecordBytes;
    QByteArray out(qbRecords.size(), Qt::Uninitialized);
    const char* in = qbRecords.constData();
    char* o = out.data();
    for (qint64 r = 0; r < llRecords; ++r)
    {
        const char* rec = in + r * kRecordBytes;
        // With 2 records, byte 1 of word 3 of record 1 is read from rec[13] and lands at (1 * 4100
        // + 3) * 2 + 1 = 8207.
        for (int w = 0; w < kWords; ++w)
            for (int b = 0; b < 4; ++b)
                o[(static_cast<qint64>(b) * kWords + w) * llRecords + r] = rec[4 * w + b];
    }
    return out;
}

QByteArray Header(qint64 llFirst, qint64 llCount, const QByteArray& qbRecords)
{
    // The hash is of the records in their original order, so pass the bytes from before Transpose.
    return QByteArray("FSDAQZ1 first=") + QByteArray::number(llFirst) +
           " records=" + QByteArray::number(llCount) +
           " record_bytes=" + QByteArray::number(kRecordBytes) +
           " sha256=" + QCryptographicHash::hash(qbRecords, QCryptographicHash::Sha256).toHex() +
           "\n";
}

QString ContainerName(const QString& qstrDataFile, qint64 llFirst, qint64 llEnd)
{
    const QFileInfo fi(qstrDataFile);
    return fi.path() + "/" + fi.completeBaseName() +
           QString(".%1-%2.fsz").arg(llFirst, 9, 10, QChar('0')).arg(llEnd, 9, 10, QChar('0'));
}
} // namespace RecordPack
