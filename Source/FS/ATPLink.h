// One request/reply exchange over an ATP serial line.
#pragma once

#include <QByteArray>

class QIODevice;

// Reply deadlines, counted as silence on the line (how the kernel splits the
// bytes into reads is not the device's business). Tests shorten them.
struct ATPLinkTiming
{
    int iHeaderSilenceMS = 2000;  // no reply begun: added to the device's own work
    int iBodySilenceMS = 2000;    // a frame in progress streams at line speed
    int iMaxDeviceWorkMS = 65535; // the longest integration time a shot can ask for
};

class KELO_ATPLink
{
public:
    // The line: a QSerialPort on the device, any QIODevice in tests and fuzzing.
    explicit KELO_ATPLink(QIODevice* pPort = nullptr) : m_pSerialPort(pPort) {}

    void SetPort(QIODevice* pPort) { m_pSerialPort = pPort; }
    void SetTiming(const ATPLinkTiming& timing) { m_timing = timing; }
    const ATPLinkTiming& Timing() const { return m_timing; }

    // Discards stale input, then frames and writes a command code plus parameters. 0 or 1.
    int SendCommand(QByteArray qbCommand);
    // Collects one reply frame (header and checksum included). 0, 1, 2 or 3.
    // `iDeviceWorkMS`: how long the device works before it answers (a shot's
    // integration time); the header deadline is that plus the header silence.
    int RecvData(QByteArray& qbData, int iDeviceWorkMS = 0);
    // Strips the framing in place, leaving the reply data. 0 or 1.
    int ParseData(QByteArray& qbData);

private:
    // Waits at most iWaitMS for bytes; true when any arrived.
    bool WaitAndAppend(QByteArray& qbData, qint64 iWaitMS);
    // Reads until qbData holds `iWanted` bytes or the line was silent for
    // `iSilenceMS`. True when it holds them.
    bool CollectUntil(QByteArray& qbData, int iWanted, qint64 iSilenceMS);
    void DiscardStaleInput();
    bool LineBroken() const;

    QIODevice* m_pSerialPort;
    ATPLinkTiming m_timing;
};
