#include "ATPFrame.h"

#include <algorithm>
#include <cstring>

namespace ATPFrame
{
quint8 Checksum(const char* pBytes, int n)
{
    // Eight bytes at a time: the even and the odd bytes of each word add up
    // in four 16-bit lanes each. A lane gains at most 2 x 255 a word, so 128
    // words fit before a lane could carry into its neighbour; then the lanes
    // are folded. Only the low byte of the sum is kept.
    const quint64 kLowBytes = 0x00FF00FF00FF00FFULL;
    const int words = n / 8;
    unsigned sum = 0;
    for (int first = 0; first < words; first += 128)
    {
        const int end = std::min(words, first + 128);
        quint64 lanes = 0;
        for (int w = first; w < end; ++w)
        {
            quint64 word;
            std::memcpy(&word, pBytes + 8 * w, 8);
            lanes += (word & kLowBytes) + ((word >> 8) & kLowBytes);
        }
        for (int lane = 0; lane < 4; ++lane)
            sum += static_cast<unsigned>(lanes >> (16 * lane)) & 0xFFFF;
    }
    int i = 8 * words;
    for (; i < n; ++i)
        sum += static_cast<quint8>(pBytes[i]);
    return static_cast<quint8>(sum & 0xFF);
}

QByteArray Build(const QByteArray& qbCommand)
{
    const int iSize = qbCommand.size() + 3;
    QByteArray frame;
    frame.reserve(iSize + 2);
    frame.append(static_cast<char>(0xAA));
    frame.append(static_cast<char>(0x55));
    frame.append(static_cast<char>((iSize / 256) & 0xFF));
    frame.append(static_cast<char>(iSize % 256));
    frame.append(qbCommand);
    frame.append(static_cast<char>(Checksum(frame.constData() + 2, frame.size() - 2)));
    return frame;
}

bool HasHeader(const QByteArray& qbFrame)
{
    return static_cast<quint8>(qbFrame[0]) == 0xAA && static_cast<quint8>(qbFrame[1]) == 0x55;
}

int AnnouncedLength(const QByteArray& qbFrame)
{
    return static_cast<quint8>(qbFrame[2]) * 256 + static_cast<quint8>(qbFrame[3]) + 2;
}

quint8 ComputedChecksum(const QByteArray& qbFrame)
{
    const int n = qbFrame.size() - 3;
    return n > 0 ? Checksum(qbFrame.constData() + 2, n) : 0;
}

quint8 CarriedChecksum(const QByteArray& qbFrame)
{
    return qbFrame.isEmpty() ? 0 : static_cast<quint8>(qbFrame[qbFrame.size() - 1]);
}

QByteArray TextOf(const QByteArray& qbData)
{
    const int nul = qbData.indexOf('\0');
    return nul < 0 ? qbData : qbData.left(nul);
}

QByteArray Scanner::Next()
{
    for (;;)
    {
        const int start = m_qbPending.indexOf("\xAA\x55");
        if (start < 0)
        {
            // keep a trailing AA that may start the next header
            const bool keepLast =
                !m_qbPending.isEmpty() && static_cast<quint8>(m_qbPending.back()) == 0xAA;
            m_qbPending = keepLast ? m_qbPending.right(1) : QByteArray();
            return QByteArray();
        }
        m_qbPending.remove(0, start);
        if (m_qbPending.size() < 4)
            return QByteArray();
        const int len = AnnouncedLength(m_qbPending);
        if (len < kFramingBytes)
        {
            m_qbPending.remove(0, 2); // not a plausible frame: resync
            continue;
        }
        if (m_qbPending.size() < len)
            return QByteArray();
        QByteArray frame = m_qbPending.left(len);
        m_qbPending.remove(0, len);
        return frame;
    }
}
} // namespace ATPFrame
