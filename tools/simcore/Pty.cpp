/*
 * Plays a serial device through a pseudo-terminal whose slave side is reachable under a chosen
 * symlink. Open creates the pair, puts the line in raw mode and makes the link; WriteAll then
 * sends bytes into the master, paced like a UART if asked, and Close removes link and descriptors.
 * The endpoint also keeps its own slave descriptor, through which it counts or drops what the
 * reader has not yet taken.
 */
#include "Pty.h"

#include "StopSignal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace fsdaqsim
{
PtyEndpoint::~PtyEndpoint()
{
    Close();
}

bool PtyEndpoint::Open(const std::string& link, std::string* error)
{
    Close();
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (m_master < 0 || grantpt(m_master) != 0 || unlockpt(m_master) != 0)
    {
        // The error text is built before Close, whose system calls may change errno.
        if (error)
            *error = std::string("posix_openpt: ") + std::strerror(errno);
        Close();
        return false;
    }
    // Never block on a full line: callers decide whether to wait or drop.
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    m_slavePath = ptsname(m_master);
    // Holding the slave open keeps the line from hanging up when a reader closes its end.
    m_slaveKeep = ::open(m_slavePath.c_str(), O_RDWR | O_NOCTTY);
    if (m_slaveKeep >= 0)
    {
        struct termios tio;
        if (tcgetattr(m_slaveKeep, &tio) == 0)
        {
            // Raw mode turns off echo and newline translation, so binary data passes unchanged.
            cfmakeraw(&tio);
            tcsetattr(m_slaveKeep, TCSANOW, &tio);
        }
    }
    m_link = link;
    ::unlink(m_link.c_str());
    // symlink fails if the name exists, hence the unlink before it.
    if (::symlink(m_slavePath.c_str(), m_link.c_str()) != 0)
    {
        if (error)
            *error = "symlink " + m_link + ": " + std::strerror(errno);
        Close();
        return false;
    }
    return true;
}

void PtyEndpoint::Close()
{
    if (!m_link.empty())
        ::unlink(m_link.c_str());
    m_link.clear();
    if (m_slaveKeep >= 0)
        ::close(m_slaveKeep);
    if (m_master >= 0)
        ::close(m_master);
    // With the link cleared and both descriptors at -1, a second Close does nothing.
    m_slaveKeep = m_master = -1;
}

bool PtyEndpoint::WriteAll(const void* data, size_t n, int baud, int chunkBytes)
{
    const char* p = static_cast<const char*>(data);
    // Pieces of a set size (a small UART FIFO) still arrive at line speed.
    if (chunkBytes > 0 && baud <= 0)
        baud = 115200;
    // Paced writes go out in small chunks, each after its wire time.
    const size_t chunk = chunkBytes > 0 ? static_cast<size_t>(chunkBytes)
                         : baud > 0     ? std::max<size_t>(1, baud / 10 / 200)
                                        : n;
    // A byte costs 10 bits on the wire, and a chunk is about 5 ms of line time: at 115200 baud
    // 115200 / 10 / 200 = 57 bytes, at 9600 baud 4. With neither baud nor chunk size set,
    // everything goes out at once.
    auto next = std::chrono::steady_clock::now();
    while (n > 0)
    {
        const size_t len = std::min(chunk, n);
        if (baud > 0)
        {
            // Deadlines add up from the previous one, not from the current time, so late wakeups
            // do not slow the overall rate.
            next +=
                std::chrono::nanoseconds(static_cast<long long>(len) * 10 * 1000000000LL / baud);
            std::this_thread::sleep_until(next);
        }
        size_t done = 0;
        while (done < len)
        {
            const ssize_t w = ::write(m_master, p + done, len - done);
            if (w < 0)
            {
                if (errno == EINTR)
                    continue;
                if (errno == EAGAIN)
                {
                    if (StopRequested())
                        return false; // nobody reads the line: do not block a stop
                    struct pollfd pfd = {m_master, POLLOUT, 0};
                    ::poll(&pfd, 1, 100);
                    continue;
                }
                // After a false return, part of the data may already have been sent.
                return false;
            }
            done += static_cast<size_t>(w);
        }
        p += len;
        n -= len;
    }
    return true;
}

void PtyEndpoint::DiscardUnread()
{
    // What the master wrote is the slave's input, so the input queue is the one to flush.
    if (m_slaveKeep >= 0)
        tcflush(m_slaveKeep, TCIFLUSH);
}

int PtyEndpoint::Unread() const
{
    // Zero also stands for a closed endpoint or a failed query.
    int n = 0;
    if (m_slaveKeep < 0 || ioctl(m_slaveKeep, FIONREAD, &n) != 0)
        return 0;
    return n;
}
} // namespace fsdaqsim
