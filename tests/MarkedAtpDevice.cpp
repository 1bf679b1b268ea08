/*
 * Plays the device's end of a pseudo-terminal: a thread reads command frames from the master side
 * while the driver under test opens the slave side by its path. Commands queue up and are worked
 * one at a time; each reply is built at once but written only when its exposure and hold have
 * passed. Stray frames wait in a list of their own, ordered by time, so they can cut in while a
 * reply is pending. The shot list is shared with the test's thread and guarded by the mutex; the
 * device number and exposure belong to the device thread alone.
 */
#include "MarkedAtpDevice.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <QDateTime>

#include "FS/ATPFrame.h"

namespace ATP = KELO_MISCDEF::ATP;

namespace TestSupport
{
namespace
{
// Steady time, so a change of the wall clock during a test cannot move a reply.
qint64 NowNS()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// High byte first: 1000 becomes 0x03 0xE8. Bits above the lowest 16 are lost.
QByteArray Word(int v)
{
    QByteArray b;
    b.append(static_cast<char>((v >> 8) & 0xFF));
    b.append(static_cast<char>(v & 0xFF));
    return b;
}

QByteArray Frame(int iCommand, const QByteArray& data)
{
    return ATPFrame::Build(QByteArray(1, static_cast<char>(iCommand)) + data);
}
} // namespace

// Undoes the marks Spectrum writes, so the counts must be unaltered. The shot number is split over
// two pixels: 4464 and 1 give 4464 + 65536 = 70000.
ShotMarks MarksOf(const KELO_MISCDEF::TESK::FS::DataFrame& frame)
{
    ShotMarks m;
    m.iDevice = frame.lData[0];
    m.iShot = frame.lData[1] + frame.lData[2] * 65536;
    m.iAskedMS = frame.lData[3];
    return m;
}

MarkedAtpDevice::MarkedAtpDevice(Options options) : m_o(std::move(options))
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(m_master);
    unlockpt(m_master);
    m_qstrSlave = QString::fromLocal8Bit(ptsname(m_master));
    // Raw on the device's side until the driver opens it itself.
    const int slave = ::open(ptsname(m_master), O_RDWR | O_NOCTTY);
    struct termios tio;
    tcgetattr(slave, &tio);
    // Otherwise the terminal layer could echo replies back to the model as if they were commands,
    // and translate some of their bytes.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    ::close(slave);
    // Started last, because Run uses the master descriptor.
    m_thread = std::thread([this] { Run(); });
}

// The thread must have ended before its descriptor is closed. Run waits at most 20 ms at a time
// and Write checks the flag too, so the join is short.
MarkedAtpDevice::~MarkedAtpDevice()
{
    m_bStop = true;
    m_thread.join();
    ::close(m_master);
}

// Returns a copy, which the caller can walk while the device goes on adding shots.
std::vector<MarkedAtpDevice::Shot> MarkedAtpDevice::Shots() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vecShots;
}

int MarkedAtpDevice::ShotsTaken() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_vecShots.size());
}

// With a full scale of 20 ms, 10 ms gives 500 + 32000 = 32500 and 40 ms is capped at 65000; the
// ripple of up to 15 still fits 16 bits. At least four pixels are needed to carry all the marks.
QByteArray MarkedAtpDevice::Spectrum(int iShot, int iAskedMS) const
{
    // Flat light that fills the detector in iFullScaleMS, the marks in front.
    const int iLevel = static_cast<int>(
        std::min<qint64>(65000, 500 + 64000LL * iAskedMS / std::max(m_o.iFullScaleMS, 1)));
    QByteArray b(1, '\0');
    b.reserve(1 + 2 * m_o.iPixels);
    const int marks[4] = {m_iDevice, iShot & 0xFFFF, iShot >> 16, iAskedMS};
    for (int i = 0; i < m_o.iPixels; ++i)
        b.append(Word(i < 4 ? marks[i] : iLevel + i % 16));
    return b;
}

// Gives the reply's data and, for a shot, its exposure in pllWorkNS and its number in piShot. Both
// stay 0 for other commands, which is how Run tells them apart.
QByteArray MarkedAtpDevice::Answer(int iCommand, const QByteArray& params, qint64* pllWorkNS,
                                   int* piShot)
{
    const int word = ATPFrame::ByteAt(params, 0) * 256 + ATPFrame::ByteAt(params, 1);
    *pllWorkNS = 0;
    *piShot = 0;
    switch (iCommand)
    {
    case ATP::GET_PN_NUMBER:
        return "ATP5020P";
    case ATP::GET_SN_NUMBER:
        return SerialOf(m_iDevice);
    case ATP::GET_INTEGRATION_TIME:
        return Word(m_iExposureMS);
    case ATP::GET_MAX_INTEGRATION_TIME:
        return Word(10000);
    case ATP::GET_MIN_INTEGRATION_TIME:
        return Word(1);
    case ATP::SET_INTEGRATION_TIME:
        // The same limits as the two range answers above; a value outside them leaves the exposure
        // as it was.
        if (word < 1 || word > 10000)
            return QByteArray(1, '\x01');
        m_iExposureMS = word;
        return QByteArray(1, '\0');
    case ATP::SYNC_GET_DATA:
    {
        // Held through the call to Spectrum, which therefore must not lock this mutex itself.
        // Numbers start at 1, leaving 0 for unasked frames. The shot is listed when taken, with
        // its end time worked out ahead.
        std::lock_guard<std::mutex> lock(m_mutex);
        *piShot = static_cast<int>(m_vecShots.size()) + 1;
        m_vecShots.push_back(
            {*piShot, m_iDevice, word, QDateTime::currentMSecsSinceEpoch() + word});
        *pllWorkNS = static_cast<qint64>(word) * 1000000;
        return Spectrum(*piShot, word);
    }
    case ATP::GET_TEC_TEMP:
        return "25.3";
    case ATP::GET_WAVELENGTH_CALIBRATION_COEF:
    {
        QByteArray b(16, '\0');
        for (float c : {0.0f, 0.0f, 0.2f, 400.0f})
        {
            char bytes[4];
            std::memcpy(bytes, &c, 4); // little-endian hosts only, as the tests run
            b.append(bytes, 4);
        }
        return b;
    }
    default:
        return QByteArray(1, '\x01');
    }
}

// Repeats because a write may take only part of the bytes. A stop can leave a frame cut short.
void MarkedAtpDevice::Write(const QByteArray& bytes)
{
    for (int done = 0; done < bytes.size() && !m_bStop;)
    {
        const ssize_t w = ::write(m_master, bytes.constData() + done, bytes.size() - done);
        if (w > 0)
            done += static_cast<int>(w);
        else
            ::poll(nullptr, 0, 2);
    }
}

// Each pass sends what is due, takes up the next command if none is in work, and otherwise sleeps
// until the next event or input.
void MarkedAtpDevice::Run()
{
    ATPFrame::Scanner scanner;
    std::deque<std::pair<QByteArray, qint64>> commands; // taken in order
    std::vector<Timed> outOfTurn;                       // copies and frames unasked
    bool bReplyDue = false;
    qint64 llReplyAtNS = 0;
    QByteArray reply;
    int iReplyCommand = 0;
    ShotPlan replyPlan;
    QByteArray armedCopy; // sent again once the next shot's command has come
    int iArmedCopyMS = -1;
    QByteArray armedLateCopy; // sent again late in the next shot's exposure
    int iArmedLateCopyPerMille = -1;
    char buf[4096];
    while (!m_bStop)
    {
        qint64 now = NowNS();
        if (bReplyDue && now >= llReplyAtNS)
        {
            Write(reply);
            bReplyDue = false;
            // Read again because the write may have taken time; the delays below count from its
            // end.
            now = NowNS();
            // Side effects come after the reply is out, so a swap shows only from the next serial
            // number on.
            if (iReplyCommand == ATP::SYNC_GET_DATA)
            {
                if (replyPlan.iCopyAfterNextMS >= 0)
                {
                    armedCopy = reply;
                    iArmedCopyMS = replyPlan.iCopyAfterNextMS;
                }
                if (replyPlan.iCopyAtNextPerMille >= 0)
                {
                    armedLateCopy = reply;
                    iArmedLateCopyPerMille = replyPlan.iCopyAtNextPerMille;
                }
                if (replyPlan.iUnaskedAfterMS >= 0)
                    outOfTurn.push_back({now + replyPlan.iUnaskedAfterMS * 1000000LL,
                                         Frame(ATP::SYNC_GET_DATA, Spectrum(0, m_iExposureMS))});
            }
            else if (iReplyCommand == ATP::GET_TEC_TEMP && m_o.iUnaskedAfterTemperatureMS >= 0)
                outOfTurn.push_back({now + m_o.iUnaskedAfterTemperatureMS * 1000000LL,
                                     Frame(ATP::SYNC_GET_DATA, Spectrum(0, m_iExposureMS))});
            else if (iReplyCommand == ATP::GET_SN_NUMBER &&
                     ++m_iSerialReplies == m_o.iSwapAfterSerialReply)
                m_iDevice = 3 - m_iDevice; // the other one, of the same size, in its place
        }
        // New strays are appended in any order, and the code below relies on the earliest being in
        // front.
        std::stable_sort(outOfTurn.begin(), outOfTurn.end(),
                         [](const Timed& a, const Timed& b) { return a.llAtNS < b.llAtNS; });
        while (!outOfTurn.empty() && outOfTurn.front().llAtNS <= now)
        {
            Write(outOfTurn.front().bytes);
            outOfTurn.erase(outOfTurn.begin());
        }
        // A command that comes during an exposure waits here, which keeps replies in command
        // order.
        if (!bReplyDue && !commands.empty())
        {
            const QByteArray f = commands.front().first;
            const qint64 llArrived = commands.front().second;
            commands.pop_front();
            qint64 llWorkNS = 0;
            int iShot = 0;
            // The command is byte 4, and the parameters run from byte 5 up to the last byte, which
            // is left out: an 8-byte frame has two.
            const QByteArray data =
                Answer(static_cast<quint8>(f[4]), f.mid(5, f.size() - 6), &llWorkNS, &iShot);
            // The plan is called on this thread, not the test's.
            replyPlan = iShot > 0 && m_o.plan ? m_o.plan(iShot) : ShotPlan();
            iReplyCommand = static_cast<quint8>(f[4]);
            reply = Frame(iReplyCommand, data);
            // The exposure begins once the device takes the command.
            const qint64 llBeganNS = std::max(now, llArrived);
            // A 500 ms shot held for 200 ms is answered 700 ms after it began. Only the time is
            // noted, so the loop stays free to read commands and send strays.
            llReplyAtNS = llBeganNS + llWorkNS + replyPlan.iHoldMS * 1000000LL;
            bReplyDue = true;
            if (iShot > 0 && !armedLateCopy.isEmpty())
            {
                // At 990 per mille of a 500 ms exposure the copy goes out after 495 ms.
                outOfTurn.push_back(
                    {llBeganNS + llWorkNS * iArmedLateCopyPerMille / 1000, armedLateCopy});
                armedLateCopy.clear();
            }
            if (iShot > 0 && replyPlan.iUnaskedInExposurePerMille >= 0)
                outOfTurn.push_back(
                    {llBeganNS + llWorkNS * replyPlan.iUnaskedInExposurePerMille / 1000,
                     Frame(ATP::SYNC_GET_DATA, Spectrum(0, static_cast<int>(llWorkNS / 1000000)))});
            // Back to the top so that new strays are sorted before the wait below looks at the
            // front one.
            continue;
        }
        // The 20 ms cap bounds how long a stop goes unnoticed.
        qint64 llNext = now + 20000000;
        if (bReplyDue)
            llNext = std::min(llNext, llReplyAtNS);
        if (!outOfTurn.empty())
            llNext = std::min(llNext, outOfTurn.front().llAtNS);
        // Clamped because ppoll refuses a negative timeout.
        const qint64 llWaitNS = std::max<qint64>(llNext - NowNS(), 0);
        struct pollfd pfd = {m_master, POLLIN, 0};
        const struct timespec ts = {static_cast<time_t>(llWaitNS / 1000000000),
                                    static_cast<long>(llWaitNS % 1000000000)};
        if (::ppoll(&pfd, 1, &ts, nullptr) <= 0)
            continue;
        // A hang-up makes ppoll return at once, so without the pause this loop would spin.
        if (!(pfd.revents & POLLIN))
        {
            ::poll(nullptr, 0, 2); // no reader on the line yet (or any more)
            continue;
        }
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0)
            continue;
        // The scanner keeps a partial frame for the next read, and one read may complete several.
        scanner.Feed(buf, static_cast<int>(n));
        for (QByteArray f = scanner.Next(); !f.isEmpty(); f = scanner.Next())
        {
            const qint64 llArrived = NowNS();
            commands.emplace_back(f, llArrived);
            // Timed from the command's arrival, even if that command still has to queue; the late
            // copy waits until the exposure begins.
            if (!armedCopy.isEmpty() && static_cast<quint8>(f[4]) == ATP::SYNC_GET_DATA)
            {
                outOfTurn.push_back({llArrived + iArmedCopyMS * 1000000LL, armedCopy});
                armedCopy.clear();
            }
        }
    }
}
} // namespace TestSupport
