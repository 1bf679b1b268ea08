// Reading a serial line into a buffer the caller has sized, with as few
// wake-ups as the line allows. A reply of a few kilobytes at 115200 baud
// arrives as dozens of small pieces; waking for each one costs a board on a
// battery more than the whole rest of a record. Once bytes flow, the wait
// sleeps out the wire time of what is still missing, in naps no longer than
// the largest frame's (the kernel keeps a line's input for us meanwhile).
// A frame that arrives far faster than the line's speed (a device sending in
// bursts) is read as it comes instead: a nap would hold it back.
#pragma once

#include <QElapsedTimer>
#include <QtGlobal>

class QIODevice;

class LineIntake
{
public:
    explicit LineIntake(QIODevice* pPort = nullptr) : m_pPort(pPort) {}
    void SetPort(QIODevice* pPort) { m_pPort = pPort; }

    // A new frame begins: what its bytes tell of the line's real speed starts
    // afresh. bLineFresh: a command just went out whole on a line found
    // empty, so nothing can be there yet and the first look waits instead
    // of reading (the write proved the line up).
    void BeginFrame(bool bLineFresh = false);
    // Reads what the port holds or the kernel has ready, without waiting,
    // into pDst (at most iMax bytes). Bytes read; *pbBroken is set when a
    // read failed with an error (the line is gone).
    int Pull(char* pDst, int iMax, bool* pbBroken);
    // Fills pBuffer[iHave, iWant). Ends when full, after llSilenceMS without
    // a byte, at a stop, or when the line breaks. Returns the bytes held.
    // bPaced: once bytes flow, nap through the wire time of the rest
    // instead of waking for each piece; unless the frame's bytes came far
    // faster than the line's speed (a device that sends in bursts, a USB
    // bridge): then the rest is not held back to that speed either.
    // A read error ends this Fill only: whether a line is gone is learnt
    // anew by each, so a port re-opened after an unplug starts sound.
    // iRoom (when larger than iWant): what the buffer can take, so that one
    // read takes all the kernel holds (a header and what follows it).
    // bNapFirst: the caller has just read this frame's bytes; the first step
    // naps through the wire time of the rest instead of reading at once.
    int Fill(char* pBuffer, int iHave, int iWant, qint64 llSilenceMS, bool bPaced, int iRoom = 0,
             bool bNapFirst = false);
    // A read of the kernel's input took all it held (it returned less than
    // asked) no more than llUs microseconds ago, and nothing was read since:
    // the line was empty then, as a poll would have found it.
    bool DrainedWithin(qint64 llUs) const
    {
        return m_drained.isValid() && m_drained.nsecsElapsed() < llUs * 1000;
    }
    // When the current frame's first byte was read (NowNS), -1 before it was.
    qint64 FirstByteNS() const { return m_llFirstByteNS; }
    // A monotonic clock in nanoseconds, the one FirstByteNS counts on.
    static qint64 NowNS();
    // Milliseconds n bytes take on the line (0 when its speed is unknown).
    double WireMS(int iBytes) const;
    // Times the intake's thread resumed from a wait or a nap so far: what a
    // board on a battery pays for (benchmarks, tests).
    qint64 Wakeups() const { return m_llWakeups; }

private:
    // The serial port's descriptor, or -1 for any other device.
    int Handle() const;
    // The port is closed or has reported the loss of its device: an
    // unplugged line stays silent, no need to wait it out.
    bool PortGone() const;
    // Waits at most llMS for input. False when none came (or a stop).
    bool WaitForBytes(qint64 llMS);
    // Sleeps llMS unless a stop comes first.
    void Nap(qint64 llMS);
    // The frame's bytes so far came faster than the line's nominal speed.
    bool Bursting() const;

    QIODevice* m_pPort;
    QElapsedTimer m_sinceFirstByte; // of the current frame
    QElapsedTimer m_drained;        // since a read found the kernel's input empty
    qint64 m_llFirstByteNS = -1;
    qint64 m_llFrameBytes = 0;
    qint64 m_llWakeups = 0;
    bool m_bLineFresh = false; // the current frame's first look waits
};
