#include "ATPLink.h"

#include <QDebug>
#include <QSerialPort>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <poll.h>
#include <unistd.h>

#include "ATPFrame.h"
#include "KELO_Types.h"

namespace
{
const int kHeaderBytes = 4; // AA 55 and the length
// The first read of a reply takes all the kernel holds, up to a spectrum
// of 4096 pixels: the header and what came with it in one system call.
const int kFirstReadRoom = 8 * 1024 + 64;
// A command is a few bytes: it leaves at once or the line is gone.
const int kWriteWaitMS = 1000;
// A frame's last read may take this much past it: when it takes less than
// it could, the kernel held nothing more, and the next command need not ask.
const int kPastFrameRoom = 64;
// How long a read that emptied the line stands for a look before the next
// command: the time a record takes between two exchanges, well under a
// millisecond. Never before a shot: a stale spectrum would be taken for the
// shot's own, where a stale frame of another command is dropped by its code.
const qint64 kDrainedLookUs = 1000;
// A shot's answer may begin this much before its exposure would end by our
// clock: the device's crystal, the command's own wire time. A copy or an
// unasked frame that comes a few milliseconds after the command is far
// sooner than any exposure but the shortest.
const qint64 kEarlySlackNS = 1000000;
const int kEarlySlackPerMille = 20;
} // namespace

int ATPLinkTiming::WorkBeforeReplyFromEnvironment()
{
    return qEnvironmentVariable("FSDAQ_ATP_ANSWERS_AT_ONCE") == QLatin1String("1") ? 0 : 1000;
}

const int KELO_ATPLink::kFenceCommand = KELO_MISCDEF::ATP::GET_INTEGRATION_TIME;

bool KELO_ATPLink::LineEmpty(bool bCarried, bool bShot) const
{
    // One question to the kernel: the common case has nothing to discard,
    // and a poll, a read and a flush would each cost a system call. Any
    // event (input, a hang-up, an error) takes the long way, where the port
    // object reads and learns of a lost device.
    QSerialPort* pPort = qobject_cast<QSerialPort*>(m_pSerialPort);
    if (!pPort || !pPort->isOpen() || pPort->error() != QSerialPort::NoError ||
        pPort->bytesAvailable() != 0)
        return false;
    // The last exchange's read found nothing more a moment ago: the look
    // that read was.
    if (!bCarried && !bShot && m_intake.DrainedWithin(kDrainedLookUs))
        return true;
    struct pollfd pfd = {static_cast<int>(pPort->handle()), POLLIN, 0};
    return ::poll(&pfd, 1, 0) == 0;
}

qint64 KELO_ATPLink::DiscardStaleInput(bool bShot)
{
    // A late reply of an earlier exchange, or the rest of a bad frame, must
    // not be taken for the answer to this command.
    // Bytes read past the last frame came unasked too.
    const QByteArray qbCarried = m_qbAfterFrame;
    const qint64 llCarried = qbCarried.size();
    m_qbAfterFrame.clear();
    if (LineEmpty(llCarried > 0, bShot))
    {
        if (llCarried > 0)
        {
            qDebug() << "Discarded" << llCarried << "stale bytes";
            if (HoldsSpectrumFrame(qbCarried))
                NoteSecondSpectrum();
        }
        m_bLineFresh = true;
        return llCarried;
    }
    if (m_pSerialPort->bytesAvailable() == 0)
        m_pSerialPort->waitForReadyRead(0);
    const QByteArray qbRead = m_pSerialPort->readAll();
    qint64 llStale = llCarried + qbRead.size();
    if (llStale > 0 && HoldsSpectrumFrame(qbCarried + qbRead))
        NoteSecondSpectrum();
    if (QSerialPort* pPort = qobject_cast<QSerialPort*>(m_pSerialPort))
    {
        pPort->clear(QSerialPort::Input);
        pPort->clearError();
    }
    if (llStale > 0)
        qDebug() << "Discarded" << llStale << "stale bytes";
    return llStale;
}

qint64 KELO_ATPLink::WriteDirect(const QByteArray& frame)
{
    // A command of a few bytes goes straight to the descriptor: the port
    // object would first poll for room on a line that always has it.
    QSerialPort* pPort = qobject_cast<QSerialPort*>(m_pSerialPort);
    if (!pPort || pPort->bytesToWrite() != 0)
        return 0;
    for (;;)
    {
        const ssize_t n = ::write(static_cast<int>(pPort->handle()), frame.constData(),
                                  static_cast<size_t>(frame.size()));
        if (n >= 0)
            return n;
        if (errno == EINTR)
            continue;
        // Full, or the line gone: the port object writes it, and learns of
        // a lost device, which the reply's wait then sees at once.
        return 0;
    }
}

int KELO_ATPLink::SendCommand(QByteArray qbCommand)
{
    if (!m_pSerialPort->isOpen())
    {
        qDebug() << "Err:write Failed.Exit Code:1" << -1;
        return 1;
    }
    m_bLineFresh = false;
    const bool bShot = !qbCommand.isEmpty() &&
                       static_cast<quint8>(qbCommand[0]) == KELO_MISCDEF::ATP::SYNC_GET_DATA;
    // Bytes nobody asked for may be the head of more on their way.
    if (DiscardStaleInput(bShot) > 0)
        m_bFenceNeeded = true;
    if (m_bFenceNeeded && MakeLineClear() != 0)
    {
        // Sent now, the command's answer could be an older exchange's.
        qDebug() << "Err:SendCommand Failed,An Earlier Reply May Still Come.Exit Code:1";
        return 1;
    }
    // What comes from now on is no longer evidence about the shot before.
    // A shot sent right behind the one before (no reply between) may still
    // see that one's second spectrum: refused as too soon here, it is
    // evidence about the shot before.
    m_bPreviousShotOpen = bShot && m_bShotAnswered;
    if (bShot)
        m_bShotAnswered = false;
    return WriteFrame(ATPFrame::Build(qbCommand));
}

int KELO_ATPLink::WriteFrame(const QByteArray& frame)
{
    m_llSentNS = LineIntake::NowNS();
    const qint64 llDirect = WriteDirect(frame);
    if (llDirect == frame.size())
        return 0; // on an emptied line, m_bLineFresh stays: the reply's first look waits
    m_bLineFresh = false;
    qint64 written = llDirect + m_pSerialPort->write(frame.mid(static_cast<int>(llDirect)));
    // A serial port sends from its event loop or a wait; this thread has no
    // event loop, and the reply waits below watch the descriptor directly.
    if (written == frame.size() && m_pSerialPort->bytesToWrite() > 0 &&
        !m_pSerialPort->waitForBytesWritten(kWriteWaitMS))
        written = frame.size() - m_pSerialPort->bytesToWrite();
    if (written != frame.size())
    {
        qDebug() << "Err:write Failed.Exit Code:1" << written;
        return 1;
    }
    return 0;
}

int KELO_ATPLink::MakeLineClear()
{
    // A command whose reply has a code of its own: every reply of an earlier
    // exchange comes before its reply and is dropped by its code. One fence
    // a command: a device that holds replies longer than a fence waits is
    // fenced again at the next, whose answer the late fence's reply cannot
    // be (the device answers in order, so that one is dropped there too).
    ++m_llFencesSent;
    QByteArray qbFence(1, static_cast<char>(kFenceCommand));
    qbFence.append("\x00\x01", 2);
    if (WriteFrame(ATPFrame::Build(qbFence)) != 0)
        return 1;
    QByteArray qbReply;
    const int iResult = Receive(qbReply, 0, kFenceCommand);
    // What follows the fence's reply is newer than every earlier exchange:
    // unasked, and dropped here.
    m_bLineFresh = false;
    DiscardStaleInput(true);
    if (iResult != 0)
        return 1;
    m_bFenceNeeded = false;
    return 0;
}

int KELO_ATPLink::CollectFrame(QByteArray& qbData, qint64 llHeaderSilenceMS)
{
    // A frame may begin with bytes read past the one before.
    int iHave = m_qbAfterFrame.size();
    m_llFrameBeganNS = iHave > 0 ? m_llAfterFrameNS : -1;
    qbData.resize(std::max(kFirstReadRoom, iHave));
    std::copy(m_qbAfterFrame.constBegin(), m_qbAfterFrame.constEnd(), qbData.begin());
    m_qbAfterFrame.clear();
    m_intake.BeginFrame(m_bLineFresh && iHave == 0);
    m_bLineFresh = false;
    // Paced: once the first byte is in, the rest of the header is a few
    // bytes' wire time away, not worth a wake-up each.
    iHave =
        m_intake.Fill(qbData.data(), iHave, kHeaderBytes, llHeaderSilenceMS, true, qbData.size());
    if (m_llFrameBeganNS < 0)
        m_llFrameBeganNS = m_intake.FirstByteNS();
    // Bytes read past a frame came no sooner than the frame's first.
    m_llAfterFrameNS = m_llFrameBeganNS;
    if (iHave < kHeaderBytes)
    {
        qbData.resize(iHave);
        qDebug() << "Err:RecvData Failed,Not Enough Data.Exit Code:1" << iHave;
        return 1;
    }
    if (!ATPFrame::HasHeader(qbData))
    {
        // The rest of what was read goes with the next command's stale input, as ever.
        m_qbAfterFrame = qbData.mid(kHeaderBytes, iHave - kHeaderBytes);
        qDebug() << "Err:RecvData Failed,Wrong Header.Exit Code:2" << std::min(iHave, kHeaderBytes);
        return 2;
    }
    const int iFrameLength = ATPFrame::AnnouncedLength(qbData);
    if (iFrameLength < iHave)
    {
        // What came after this frame is the next one's (a reply behind a
        // late one), or stale: kept for the next look, which decides.
        m_qbAfterFrame = qbData.mid(std::max(iFrameLength, 0), iHave - std::max(iFrameLength, 0));
        iHave = std::max(iFrameLength, 0);
    }
    if (iFrameLength > iHave)
    {
        const bool bJustRead = iHave > kHeaderBytes; // the rest is on its way: nap first
        qbData.resize(iFrameLength + kPastFrameRoom);
        iHave = m_intake.Fill(qbData.data(), iHave, iFrameLength, m_timing.iBodySilenceMS, true,
                              qbData.size(), bJustRead);
        if (iHave < iFrameLength)
        {
            qbData.resize(iHave);
            qDebug() << "Err:RecvData Failed,Incomplete Data.Exit Code:3" << iHave;
            return 3;
        }
        // Read past the frame: the next one's, or stale, as above.
        if (iHave > iFrameLength)
            m_qbAfterFrame = qbData.mid(iFrameLength, iHave - iFrameLength);
    }
    qbData.truncate(iFrameLength);
    // A frame shorter than the framing carries no checksum; ParseData refuses it.
    if (iFrameLength < ATPFrame::kFramingBytes)
        return 0;
    const quint8 computed = ATPFrame::ComputedChecksum(qbData);
    const quint8 carried = ATPFrame::CarriedChecksum(qbData);
    if (computed != carried)
    {
        // A flipped bit on the line: nothing of this frame may be stored.
        qDebug() << "Err:RecvData Failed,Incorrect Check Sum.Exit Code:4"
                 << "Total Recv:" << iFrameLength << "Check Sum:" << computed << "Not Equal To"
                 << carried;
        return 4;
    }
    return 0;
}

bool KELO_ATPLink::HoldsSpectrumFrame(const QByteArray& qbBytes)
{
    // The head of a spectrum's frame: AA 55, its length, its code. A piece
    // without a head (the tail of a frame cut short) is looked at as well:
    // only a spectrum's reply is long enough to leave more than a header's
    // worth behind.
    const int kCode = KELO_MISCDEF::ATP::SYNC_GET_DATA;
    for (int i = qbBytes.indexOf("\xAA\x55"); i >= 0; i = qbBytes.indexOf("\xAA\x55", i + 1))
    {
        if (i + 4 >= qbBytes.size() || ATPFrame::ByteAt(qbBytes, i + 4) == kCode)
            return true;
    }
    return qbBytes.size() > 64;
}

void KELO_ATPLink::NoteSecondSpectrum()
{
    if (!m_bShotAnswered)
        return;
    m_bShotAnswered = false; // once a shot
    ++m_llShotsInDoubt;
    // Bounded: a caller that never takes them (a probe, a test) keeps the latest.
    if (m_vecInDoubt.size() >= 16)
        m_vecInDoubt.erase(m_vecInDoubt.begin());
    m_vecInDoubt.push_back(m_llShotsAnswered);
    qDebug() << "Err:RecvData: a second spectrum came after a shot's answer: which was its own "
                "cannot be told";
}

std::vector<qint64> KELO_ATPLink::TakeShotsInDoubt()
{
    std::vector<qint64> vecTaken;
    vecTaken.swap(m_vecInDoubt);
    return vecTaken;
}

void KELO_ATPLink::NoteForeign(int iGot, int iWanted)
{
    if (iGot == KELO_MISCDEF::ATP::SYNC_GET_DATA)
        NoteSecondSpectrum();
    ++m_llForeignDropped;
    if (m_llForeignInEpisode++ == 0)
        qDebug().noquote() << QString(
                                  "Err:RecvData: a reply to command 0x%1 came while waiting for "
                                  "0x%2: dropped")
                                  .arg(iGot, 2, 16, QLatin1Char('0'))
                                  .arg(iWanted, 2, 16, QLatin1Char('0'));
}

void KELO_ATPLink::EndForeignEpisode()
{
    if (m_llForeignInEpisode > 1)
        qDebug() << "Replies to other commands dropped in that episode:" << m_llForeignInEpisode;
    m_llForeignInEpisode = 0;
}

bool KELO_ATPLink::BeganTooSoon(int iDeviceWorkMS) const
{
    if (m_llSentNS < 0 || m_llFrameBeganNS < 0)
        return false;
    const qint64 llWorkNS =
        static_cast<qint64>(iDeviceWorkMS) * m_timing.iWorkBeforeReplyPerMille * 1000;
    const qint64 llSlackNS = kEarlySlackNS + llWorkNS / 1000 * kEarlySlackPerMille;
    return m_llFrameBeganNS - m_llSentNS < llWorkNS - llSlackNS;
}

void KELO_ATPLink::NoteEarly(int iDeviceWorkMS)
{
    if (m_bPreviousShotOpen)
    {
        m_bShotAnswered = true; // the shot before is the one in doubt
        NoteSecondSpectrum();
        m_bPreviousShotOpen = false;
    }
    ++m_llEarlyRefused;
    if (m_llEarlyInEpisode++ == 0)
        qDebug().noquote() << QString("Err:RecvData: a reply began %1 ms after its command, "
                                      "whose work takes %2 ms: an older exchange's or unasked, "
                                      "refused")
                                  .arg((m_llFrameBeganNS - m_llSentNS) / 1000000.0, 0, 'f', 1)
                                  .arg(iDeviceWorkMS);
}

void KELO_ATPLink::EndEarlyEpisode()
{
    if (m_llEarlyInEpisode > 1)
        qDebug() << "Replies refused as too soon in that episode:" << m_llEarlyInEpisode;
    m_llEarlyInEpisode = 0;
}

int KELO_ATPLink::RecvData(QByteArray& qbData, int iDeviceWorkMS, int iCommand)
{
    const qint64 llOddBefore = m_llForeignDropped + m_llEarlyRefused;
    const int iResult = Receive(qbData, iDeviceWorkMS, iCommand);
    // Given up, or answered behind a frame nobody asked for here: something
    // of an older exchange may still be on its way.
    if (iResult != 0 || m_llForeignDropped + m_llEarlyRefused != llOddBefore)
        m_bFenceNeeded = true;
    return iResult;
}

int KELO_ATPLink::Receive(QByteArray& qbData, int iDeviceWorkMS, int iCommand)
{
    // No reply can begin before the device's work (a shot's integration) is
    // done, but nothing is assumed of when it does: the wait sleeps until the
    // line turns readable, so a reply is taken (and a spectrum stamped) when
    // it comes, whether it comes on time or late. One that comes sooner is
    // not this command's answer: a copy of an earlier reply, a frame unasked.
    const int iWorkMS = std::min(std::max(iDeviceWorkMS, 0), m_timing.iMaxDeviceWorkMS);
    const qint64 llHeaderMS = static_cast<qint64>(iWorkMS) + m_timing.iHeaderSilenceMS;
    // A device that only ever answers something else must not hold us for ever.
    const int kMaxForeignFrames = 8;
    bool bRefusedHere = false;
    for (int iForeign = 0;; ++iForeign)
    {
        const int iResult = CollectFrame(qbData, llHeaderMS);
        if (iResult != 0)
            return iResult;
        const int iGot = ATPFrame::ByteAt(qbData, 4);
        if (iCommand < 0 || iGot == iCommand || qbData.size() < ATPFrame::kFramingBytes)
        {
            if (iWorkMS > 0 && BeganTooSoon(iWorkMS))
            {
                // Not this shot's: its own answer may still come, in order.
                NoteEarly(iWorkMS);
                bRefusedHere = true;
                if (iForeign + 1 >= kMaxForeignFrames)
                    return 5;
                continue;
            }
            EndForeignEpisode();
            if (iWorkMS > 0 && !bRefusedHere)
                EndEarlyEpisode(); // a shot answered with nothing refused before
            if (iCommand == KELO_MISCDEF::ATP::SYNC_GET_DATA)
            {
                ++m_llShotsAnswered;
                m_bShotAnswered = true;
            }
            else if (!(iCommand < 0 && qbData.size() > ATPFrame::kFramingBytes &&
                       ATPFrame::ByteAt(qbData, 4) == KELO_MISCDEF::ATP::SYNC_GET_DATA))
            {
                // A later reply with no spectrum before it: the shot's own
                // answer, in order, came before this; it was the one taken.
                m_bShotAnswered = false;
            }
            return 0;
        }
        // A late reply of an earlier exchange: not this command's answer.
        NoteForeign(iGot, iCommand);
        if (iForeign + 1 >= kMaxForeignFrames)
        {
            qDebug() << "Err:RecvData Failed,Only Replies To Other Commands.Exit Code:5";
            return 5;
        }
    }
}

int KELO_ATPLink::ParseData(QByteArray& qbData)
{
    if (qbData.size() <= 5)
    {
        qDebug() << "Err:ParseData Failed,Not Enough Data.Exit Code:1" << qbData.size();
        return 1;
    }
    // In place: a spectrum's reply is kilobytes.
    qbData.chop(1);
    qbData.remove(0, 5);
    return 0;
}
