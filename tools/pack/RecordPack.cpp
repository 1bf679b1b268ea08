/*
 * Turns fixed-size records into a layout meant to compress well, and builds the text header and
 * file name that go with it. Predicted walks the records in order, scales the sum of up to
 * kHistory earlier records to fit the current pixels, and keeps only the scale and the zigzagged
 * remainders. The scales come first, eight bytes a record, then the remainders as byte planes. The
 * order matters, since each prediction rests on the records before it.
 */
#include "RecordPack.h"

#include <QCryptographicHash>
#include <QFileInfo>

#include <cmath>
#include <cstring>
#include <vector>

namespace RecordPack
{
namespace
{
quint32 Word(const char* pRecord, int iWord)
{
    quint32 v;
    std::memcpy(&v, pRecord + 4 * iWord, 4); // the records are little-endian, as this board
    return v;
}

// Moves the sign into the lowest bit, so small differences either way have zero high bytes: 0, -1,
// 1, -2 become 0, 1, 2, 3.
quint32 Zigzag(quint32 u)
{
    const qint32 s = static_cast<qint32>(u);
    return (u << 1) ^ static_cast<quint32>(s >> 31);
}

// The scale that best carries `sum` (the history's pixels) to `pixels`, in
// least squares; any scale restores exactly, a good one leaves little.
qint64 Scale(const qint64* sum, const qint32* pixels)
{
    double sp = 0, pp = 0;
    for (int i = 0; i < kPixelWords; ++i)
    {
        sp += static_cast<double>(sum[i]) * pixels[i];
        pp += static_cast<double>(sum[i]) * sum[i];
    }
    // A history of zeros would divide by zero; scale 0 predicts zero.
    if (pp <= 0)
        return 0;
    const double q = std::ldexp(sp / pp, kScaleShift);
    const double limit = static_cast<double>(kScaleLimit - 1);
    return static_cast<qint64>(std::llround(std::fmax(-limit, std::fmin(limit, q))));
}

// Groups equal bytes of all records together: with 100 records, byte 1 of word 2 in record 7 lands
// at (kWords + 2) * 100 + 7.
void PutPlanes(char* pOut, qint64 llRecords, qint64 r, const quint32* words)
{
    for (int w = 0; w < kWords; ++w)
        for (int b = 0; b < 4; ++b)
            pOut[(static_cast<qint64>(b) * kWords + w) * llRecords + r] =
                static_cast<char>(words[w] >> (8 * b));
}
} // namespace

QByteArray Predicted(const QByteArray& qbRecords)
{
    const qint64 llRecords = qbRecords.size() / kRecordBytes;
    QByteArray out(8 * llRecords + llRecords * kRecordBytes, Qt::Uninitialized);
    char* pScales = out.data();
    char* pPlanes = out.data() + 8 * llRecords;
    const char* in = qbRecords.constData();
    std::vector<qint64> sum(kPixelWords, 0); // the history's pixels, summed
    std::vector<qint32> pixels(kPixelWords);
    std::vector<quint32> rest(kWords);
    for (qint64 r = 0; r < llRecords; ++r)
    {
        const char* rec = in + r * kRecordBytes;
        for (int i = 0; i < kPixelWords; ++i)
            pixels[i] = static_cast<qint32>(Word(rec, kFirstPixelWord + i));
        // The first record has no history, so its pixels are predicted as 0 and kept whole.
        const qint64 q = r == 0 ? 0 : Scale(sum.data(), pixels.data());
        for (int b = 0; b < 8; ++b)
            pScales[8 * r + b] = static_cast<char>(static_cast<quint64>(q) >> (8 * b));
        const qint64 half = qint64(1) << (kScaleShift - 1);
        for (int i = 0; i < kPixelWords; ++i)
        {
            const qint64 predicted = (sum[i] * q + half) >> kScaleShift; // arithmetic: floor
            // The difference wraps modulo 2^32, so adding the prediction back the same way
            // restores the pixel.
            rest[kFirstPixelWord + i] =
                Zigzag(static_cast<quint32>(static_cast<quint64>(pixels[i] - predicted)));
        }
        const char* before = r > 0 ? rec - kRecordBytes : nullptr;
        for (int w : {0, kWords - 3, kWords - 2, kWords - 1})
            rest[w] = Zigzag(Word(rec, w) - (before ? Word(before, w) : 0u));
        PutPlanes(pPlanes, llRecords, r, rest.data());
        // The history moves on: this record in, the one kHistory before out.
        const char* gone = r >= kHistory ? rec - kHistory * kRecordBytes : nullptr;
        for (int i = 0; i < kPixelWords; ++i)
            sum[i] += static_cast<qint64>(pixels[i]) -
                      (gone ? static_cast<qint32>(Word(gone, kFirstPixelWord + i)) : 0);
    }
    return out;
}

QByteArray Header(qint64 llFirst, qint64 llCount, const QByteArray& qbRecords, int iVersion)
{
    return QByteArray("FSDAQZ") + QByteArray::number(iVersion) +
           " first=" + QByteArray::number(llFirst) + " records=" + QByteArray::number(llCount) +
           " record_bytes=" + QByteArray::number(kRecordBytes) +
           " sha256=" + QCryptographicHash::hash(qbRecords, QCryptographicHash::Sha256).toHex() +
           "\n";
}

// Records 0 to 500 of /d/run.dat give /d/run.000000000-000000500.fsz; the padding keeps names in
// record order.
QString ContainerName(const QString& qstrDataFile, qint64 llFirst, qint64 llEnd)
{
    const QFileInfo fi(qstrDataFile);
    return fi.path() + "/" + fi.completeBaseName() +
           QString(".%1-%2.fsz").arg(llFirst, 9, 10, QChar('0')).arg(llEnd, 9, 10, QChar('0'));
}
} // namespace RecordPack
