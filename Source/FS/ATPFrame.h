// ATP frame building and checking: pure functions over bytes, no port.
// Frame: AA 55 | L (16-bit, MSB first) | command | parameters/data | checksum,
// where L counts from offset 2 to the end and the checksum is the low byte of
// the sum of the bytes from offset 2 up to the byte before it.
#pragma once

#include <QByteArray>

namespace ATPFrame
{
const int kFramingBytes = 6; // header 2, length 2, command 1, checksum 1

// Low 8 bits of the unsigned sum of `n` bytes.
quint8 Checksum(const char* pBytes, int n);

// Wraps a command code plus parameters into a complete frame.
QByteArray Build(const QByteArray& qbCommand);

// True when bytes 0 and 1 are AA 55 (the caller ensures at least 2 bytes).
bool HasHeader(const QByteArray& qbFrame);

// Whole frame size announced by bytes 2-3: L + 2 (caller ensures 4 bytes).
int AnnouncedLength(const QByteArray& qbFrame);

// Checksum over a complete frame and the one it carries in its last byte.
quint8 ComputedChecksum(const QByteArray& qbFrame);
quint8 CarriedChecksum(const QByteArray& qbFrame);

// Byte i of reply data, 0 past the end.
inline quint8 ByteAt(const QByteArray& qbData, int i)
{
    return (i >= 0 && i < qbData.size()) ? static_cast<quint8>(qbData[i]) : 0;
}

// Text up to the first NUL or the end of the data.
QByteArray TextOf(const QByteArray& qbData);

// Splits complete command frames out of a byte stream (used by device
// simulators): bytes before a header are dropped.
class Scanner
{
public:
    void Feed(const char* pBytes, int n) { m_qbPending.append(pBytes, n); }
    // Next complete frame, or an empty array when none is complete yet.
    QByteArray Next();

private:
    QByteArray m_qbPending;
};
} // namespace ATPFrame
