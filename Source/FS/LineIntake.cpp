#include "LineIntake.h"

#include <QElapsedTimer>
#include <QSerialPort>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <unistd.h>

#include "../Platform/StopAwareWait.h"
#include "../Platform/StopSignal.h"

namespace
{
// Bytes a nap may let pile up: what the terminal layer holds for a reader
// (4 KB, less the byte it keeps free). Past it a pseudo-terminal's writer
// waits and a line with flow control holds the device back; only a UART
// without it queues more in its driver. A longer nap would slow the line
// down, not save a wake-up.
const int kNapBytes = 4095;
const qint64 kMaxNapMS = 1000;
// The last piece of a reply comes after its own wire time: a little slack
// saves one more wake-up for it.
const qint64 kNapSlackMS = 2;
// Bytes that were waiting when we first looked make a line look faster than
// it is by the time it took us to look: a burst is a frame well ahead of the
// line's speed, not a few milliseconds of it.
const double kBurstLeadMS = 10.0;
// A descriptor that polls readable but yields nothing (a hang-up Qt does not
// report as an error) must not turn the wait into a spin.
const qint64 kEmptyWakeNapMS = 10;
// A device that is not a serial port (tests, fuzzing): its own wait, in slices.
const int kForeignWaitSliceMS = 250;
} // namespace

int LineIntake::Handle() const
{
    const QSerialPort* pPort = qobject_cast<const QSerialPort*>(m_pPort);
    return pPort && pPort->isOpen() ? static_cast<int>(pPort->handle()) : -1;
}

int LineIntake::Pull(char* pDst, int iMax, bool* pbBroken)
{
    int got = 0;
    m_drained.invalidate(); // known again only from a read of the kernel's own
    // What the port object already holds comes first: it came first.
    if (m_pPort->bytesAvailable() > 0)
        got = static_cast<int>(std::max<qint64>(m_pPort->read(pDst, iMax), 0));
    const int fd = Handle();
    if (fd < 0)
    {
        // Not a serial port (tests, fuzzing): its own buffering.
        while (got < iMax && m_pPort->waitForReadyRead(0))
        {
            const qint64 n = m_pPort->read(pDst + got, iMax - got);
            if (n <= 0)
                break;
            got += static_cast<int>(n);
        }
        return got;
    }
    // The kernel's bytes straight into the caller's buffer: one read for
    // what a nap let pile up, where the port object would take them 512
    // bytes at a time and copy them twice.
    while (got < iMax)
    {
        const ssize_t n = ::read(fd, pDst + got, static_cast<size_t>(iMax - got));
        if (n > 0)
        {
            // Less than asked: the kernel had no more (a raw line's read
            // gives all it holds), so no second read to learn it.
            if (n < iMax - got)
                m_drained.start();
            got += static_cast<int>(n);
            break;
        }
        // A raw line with nothing to read answers 0 or EAGAIN; anything else
        // (EIO after a hang-up, an unplugged adapter) is a broken line.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            *pbBroken = true;
        else
            m_drained.start();
        break;
    }
    return got;
}

bool LineIntake::PortGone() const
{
    if (!m_pPort->isOpen())
        return true;
    const QSerialPort* pPort = qobject_cast<const QSerialPort*>(m_pPort);
    return pPort && (pPort->error() == QSerialPort::ResourceError ||
                     pPort->error() == QSerialPort::ReadError);
}

double LineIntake::WireMS(int iBytes) const
{
    const QSerialPort* pPort = qobject_cast<const QSerialPort*>(m_pPort);
    const qint32 baud = pPort ? pPort->baudRate(QSerialPort::Input) : 0;
    if (baud <= 0)
        return 0.0;
    return iBytes * 10.0 * 1000.0 / baud; // start, 8 data and stop bits
}

qint64 LineIntake::NowNS()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void LineIntake::BeginFrame(bool bLineFresh)
{
    m_sinceFirstByte.invalidate();
    m_llFirstByteNS = -1;
    m_llFrameBytes = 0;
    m_bLineFresh = bLineFresh;
}

bool LineIntake::Bursting() const
{
    return m_sinceFirstByte.isValid() &&
           WireMS(static_cast<int>(std::min<qint64>(m_llFrameBytes, 1 << 20))) >
               static_cast<double>(m_sinceFirstByte.elapsed()) + kBurstLeadMS;
}

bool LineIntake::WaitForBytes(qint64 llMS)
{
    const int fd = Handle();
    ++m_llWakeups;
    if (fd < 0)
        return m_pPort->waitForReadyRead(
            static_cast<int>(std::min<qint64>(llMS, kForeignWaitSliceMS)));
    return Platform::WaitForInput(fd, llMS) == Platform::WaitEnd::Readable;
}

void LineIntake::Nap(qint64 llMS)
{
    ++m_llWakeups;
    Platform::NapUnlessStopped(llMS);
}

int LineIntake::Fill(char* pBuffer, int iHave, int iWant, qint64 llSilenceMS, bool bPaced,
                     int iRoom, bool bNapFirst)
{
    QElapsedTimer silence;
    silence.start();
    bool bWokeEmpty = false;
    bool bBroken = false; // this Fill's own: a re-opened port starts sound
    const int iLimit = std::max(iRoom, iWant);
    // Otherwise the first look reads rather than waits: a hung-up line
    // shows only to a read (its poll stays quiet).
    bool bWaitFirst = m_bLineFresh && Handle() >= 0 && m_pPort->bytesAvailable() == 0;
    m_bLineFresh = false;
    bool bNap = bNapFirst && bPaced;
    while (iHave < iWant && !Platform::StopInterrupts())
    {
        const int got = bWaitFirst || bNap ? 0 : Pull(pBuffer + iHave, iLimit - iHave, &bBroken);
        bWaitFirst = false;
        if (got > 0 || bNap)
        {
            bNap = false;
            if (got > 0)
            {
                iHave += got;
                silence.restart();
                bWokeEmpty = false;
                if (!m_sinceFirstByte.isValid())
                {
                    m_sinceFirstByte.start();
                    m_llFirstByteNS = NowNS();
                }
                m_llFrameBytes += got;
            }
            const double wire = bPaced && !Bursting() ? WireMS(iWant - iHave) : 0.0;
            if (iHave < iWant && wire > 0.0)
            {
                const qint64 cap = std::min<qint64>(kMaxNapMS, std::llround(WireMS(kNapBytes)));
                const qint64 nap = std::min<qint64>(std::llround(std::ceil(wire)) + kNapSlackMS,
                                                    std::max<qint64>(cap, 1));
                Nap(nap);
                continue;
            }
        }
        else if (bWokeEmpty)
            Nap(kEmptyWakeNapMS);
        if (iHave >= iWant || bBroken || PortGone())
            break;
        const qint64 left = llSilenceMS - silence.elapsed();
        if (left <= 0)
            break;
        bWokeEmpty = WaitForBytes(left);
    }
    return iHave;
}
