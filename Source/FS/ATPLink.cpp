#include "ATPLink.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QSerialPort>

#include <algorithm>

#include "../Platform/StopSignal.h"
#include "ATPFrame.h"

namespace
{
// Long waits are taken in slices so that a stop request is seen promptly.
const qint64 kStopCheckMS = 100;
} // namespace

void KELO_ATPLink::DiscardStaleInput()
{
    // A late reply of an earlier exchange, or the rest of a bad frame, must
    // not be taken for the answer to this command.
    if (m_pSerialPort->bytesAvailable() == 0)
        m_pSerialPort->waitForReadyRead(0);
    qint64 llStale = m_pSerialPort->readAll().size();
    if (QSerialPort* pPort = qobject_cast<QSerialPort*>(m_pSerialPort))
    {
        pPort->clear(QSerialPort::Input);
        pPort->clearError();
    }
    if (llStale > 0)
        qDebug() << "Discarded" << llStale << "stale bytes";
}

int KELO_ATPLink::SendCommand(QByteArray qbCommand)
{
    if (!m_pSerialPort->isOpen())
    {
        qDebug() << "Err:write Failed.Exit Code:1" << -1;
        return 1;
    }
    DiscardStaleInput();
    const QByteArray frame = ATPFrame::Build(qbCommand);
    const qint64 written = m_pSerialPort->write(frame);
    if (written != frame.size())
    {
        qDebug() << "Err:write Failed.Exit Code:1" << written;
        return 1;
    }
    return 0;
}

bool KELO_ATPLink::WaitAndAppend(QByteArray& qbData, qint64 iWaitMS)
{
    // waitForReadyRead reports false while bytes are already buffered.
    if (m_pSerialPort->bytesAvailable() == 0)
        m_pSerialPort->waitForReadyRead(static_cast<int>(std::max<qint64>(iWaitMS, 0)));
    const QByteArray qbNew = m_pSerialPort->readAll();
    qbData.append(qbNew);
    return !qbNew.isEmpty();
}

bool KELO_ATPLink::LineBroken() const
{
    if (!m_pSerialPort->isOpen())
        return true;
    const QSerialPort* pPort = qobject_cast<const QSerialPort*>(m_pSerialPort);
    return pPort && (pPort->error() == QSerialPort::ResourceError ||
                     pPort->error() == QSerialPort::ReadError);
}

bool KELO_ATPLink::CollectUntil(QByteArray& qbData, int iWanted, qint64 iSilenceMS)
{
    QElapsedTimer silence;
    silence.start();
    while (qbData.size() < iWanted)
    {
        const qint64 left = iSilenceMS - silence.elapsed();
        if (left <= 0 || Platform::StopRequested())
            return false; // a stop must not wait out a silent device
        if (WaitAndAppend(qbData, std::min<qint64>(left, kStopCheckMS)))
            silence.restart();
        else if (LineBroken())
            return false; // an unplugged line stays silent: no need to wait it out
    }
    return true;
}

int KELO_ATPLink::CollectFrame(QByteArray& qbData, qint64 llHeaderSilenceMS)
{
    if (!CollectUntil(qbData, 4, llHeaderSilenceMS))
    {
        qDebug() << "Err:RecvData Failed,Not Enough Data.Exit Code:1" << qbData.size();
        return 1;
    }
    if (!ATPFrame::HasHeader(qbData))
    {
        qDebug() << "Err:RecvData Failed,Wrong Header.Exit Code:2" << qbData.size();
        return 2;
    }
    const int iFrameLength = ATPFrame::AnnouncedLength(qbData);
    if (!CollectUntil(qbData, iFrameLength, m_timing.iBodySilenceMS))
    {
        qDebug() << "Err:RecvData Failed,Incomplete Data.Exit Code:3" << qbData.size();
        return 3;
    }
    // A frame shorter than the framing carries no checksum; ParseData refuses it.
    if (iFrameLength < ATPFrame::kFramingBytes)
        return 0;
    const QByteArray qbFrame = qbData.left(iFrameLength);
    const quint8 computed = ATPFrame::ComputedChecksum(qbFrame);
    const quint8 carried = ATPFrame::CarriedChecksum(qbFrame);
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

void KELO_ATPLink::NoteForeign(int iGot, int iWanted)
{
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

int KELO_ATPLink::RecvData(QByteArray& qbData, int iDeviceWorkMS, int iCommand)
{
    qbData.clear();
    qbData.append(m_pSerialPort->readAll());

    const int iWorkMS = std::min(std::max(iDeviceWorkMS, 0), m_timing.iMaxDeviceWorkMS);
    const qint64 llHeaderMS = static_cast<qint64>(iWorkMS) + m_timing.iHeaderSilenceMS;
    // A device that only ever answers something else must not hold us for ever.
    const int kMaxForeignFrames = 8;
    for (int iForeign = 0;; ++iForeign)
    {
        const int iResult = CollectFrame(qbData, llHeaderMS);
        if (iResult != 0)
            return iResult;
        const int iFrameLength = ATPFrame::AnnouncedLength(qbData);
        const int iGot = ATPFrame::ByteAt(qbData, 4);
        if (iCommand < 0 || iGot == iCommand || iFrameLength < ATPFrame::kFramingBytes)
        {
            if (qbData.size() > iFrameLength)
                qbData.truncate(iFrameLength);
            EndForeignEpisode();
            return 0;
        }
        // A late reply of an earlier exchange: not this command's answer.
        NoteForeign(iGot, iCommand);
        qbData.remove(0, iFrameLength);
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
    qbData = qbData.mid(5, qbData.size() - 6);
    return 0;
}
