// An in-memory line for the ATP driver: every command written releases the
// next reply piece of the input (one length byte, then that many bytes);
// once the input is used up the line closes, as an unplugged cable does.
#pragma once

#include <QIODevice>

#include <algorithm>

class ReplyFeed : public QIODevice
{
public:
    explicit ReplyFeed(const QByteArray& input) : m_input(input)
    {
        open(QIODevice::ReadWrite | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return m_ready.size() - m_readPos + QIODevice::bytesAvailable();
    }
    bool waitForReadyRead(int) override { return false; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 n = std::min<qint64>(maxSize, m_ready.size() - m_readPos);
        std::copy_n(m_ready.constData() + m_readPos, n, data);
        m_readPos += static_cast<int>(n);
        return n;
    }
    qint64 writeData(const char*, qint64 size) override
    {
        if (m_inputPos >= m_input.size())
        {
            close();
            return -1;
        }
        const int len = static_cast<quint8>(m_input[m_inputPos++]);
        m_ready = m_input.mid(m_inputPos, len);
        m_readPos = 0;
        m_inputPos += len;
        return size;
    }

private:
    QByteArray m_input;
    int m_inputPos = 0;
    QByteArray m_ready;
    int m_readPos = 0;
};
