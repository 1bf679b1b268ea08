// One request/reply exchange over an ATP serial line.
#pragma once

#include <QByteArray>

class QSerialPort;

// Reply waits. Defaults are the device's real timing; tests shorten them.
struct ATPLinkTiming
{
    int iHeaderWaitMS = 1000; // one wait for the first 4 bytes
    int iHeaderWakeups = 150; // give up when the counter exceeds this
    int iBodyWaitMS = 5000;   // one wait for the rest of the frame
    int iBodyWakeups = 200;
};

class KELO_ATPLink
{
public:
    explicit KELO_ATPLink(QSerialPort* pPort = nullptr) : m_pSerialPort(pPort) {}

    void SetPort(QSerialPort* pPort) { m_pSerialPort = pPort; }
    void SetTiming(const ATPLinkTiming& timing) { m_timing = timing; }
    const ATPLinkTiming& Timing() const { return m_timing; }

    // Frames and writes a command code plus parameters. 0 or 1.
    int SendCommand(QByteArray qbCommand);
    // Collects one reply frame (header and checksum included). 0, 1, 2 or 3.
    int RecvData(QByteArray& qbData);
    // Strips the framing in place, leaving the reply data. 0 or 1.
    int ParseData(QByteArray& qbData);

private:
    void WaitAndAppend(QByteArray& qbData, int iWaitMS);

    QSerialPort* m_pSerialPort;
    ATPLinkTiming m_timing;
};
