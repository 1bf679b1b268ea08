#include "ATPLink.h"

#include <QDebug>
#include <QSerialPort>

#include "ATPFrame.h"

int KELO_ATPLink::SendCommand(QByteArray qbCommand)
{
    const QByteArray frame = ATPFrame::Build(qbCommand);
    const qint64 written = m_pSerialPort->write(frame);
    if (written != frame.size())
    {
        qDebug() << "Err:write Failed.Exit Code:1" << written;
        return 1;
    }
    return 0;
}

void KELO_ATPLink::WaitAndAppend(QByteArray& qbData, int iWaitMS)
{
    // waitForReadyRead reports false while bytes are already buffered.
    if (m_pSerialPort->bytesAvailable() == 0)
        m_pSerialPort->waitForReadyRead(iWaitMS);
    qbData.append(m_pSerialPort->readAll());
}

int KELO_ATPLink::RecvData(QByteArray& qbData)
{
    qbData.clear();
    qbData.append(m_pSerialPort->readAll());

    int iCounter = 0;
    while (qbData.size() <= 3)
    {
        WaitAndAppend(qbData, m_timing.iHeaderWaitMS);
        if (iCounter > m_timing.iHeaderWakeups)
        {
            qDebug() << "Err:RecvData Failed,Not Enough Data.Exit Code:1" << qbData.size();
            return 1;
        }
        ++iCounter;
    }

    if (!ATPFrame::HasHeader(qbData))
    {
        qDebug() << "Err:RecvData Failed,Wrong Header.Exit Code:2" << qbData.size();
        return 2;
    }

    const int iFrameLength = ATPFrame::AnnouncedLength(qbData);
    iCounter = 0;
    while (qbData.size() < iFrameLength)
    {
        WaitAndAppend(qbData, m_timing.iBodyWaitMS);
        if (iCounter > m_timing.iBodyWakeups)
        {
            qDebug() << "Err:RecvData Failed,Incomplete Data.Exit Code:3" << qbData.size();
            return 3;
        }
        ++iCounter;
    }
    if (qbData.size() > iFrameLength)
        qbData.truncate(iFrameLength);

    const quint8 computed = ATPFrame::ComputedChecksum(qbData);
    const quint8 carried = ATPFrame::CarriedChecksum(qbData);
    if (computed != carried)
    {
        // Logged, but the frame is used anyway.
        qDebug() << "Err:RecvData Failed,Incorrect Check Sum.Exit Code:4"
                 << "Total Recv:" << qbData.size() << "Check Sum:" << computed << "Not Equal To"
                 << carried;
    }
    return 0;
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
