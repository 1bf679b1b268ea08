// fsdaq-atp-sim: a simulated ATP spectrometer on a pseudo-terminal.
// It answers the driver's commands with the real framing; see --help.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <QByteArray>

#include "ATPFrame.h"
#include "KELO_Types.h"
#include "Pty.h"
#include "StopSignal.h"
#include "SimSpectrum.h"

namespace ATP = KELO_MISCDEF::ATP;

namespace
{
// Plays the spectrometer's side of the serial protocol on a pseudo-terminal, so that a driver can
// be run against it, including against faults on the line. The loop in main reads bytes, lets the
// scanner cut them into frames, has AtpDevice work out the reply data, and passes the framed reply
// through Distort before writing it. The active Fault lives in the device and can be replaced
// before each command from the control file. Everything runs on one thread, so a sleep for
// integration, a late reply or a vanish holds up the commands behind it.
struct Fault
{
    // none noreply badheader badsum truncate status garbage echo empty late pause
    std::string kind = "none";
    int cmd = -1;   // only this command code (-1: every command)
    int count = -1; // how many replies (-1: unlimited)
    int status = 1; // status byte for 'status'
    int ms = 3000;  // 'late': how long the reply is held back; 'pause': after its header
};

// Reads a fault description such as "late cmd=0x31 count=2 ms=500". The result is built in a local
// and assigned only at the end, so a bad text returns false and leaves the caller's fault as it
// was.
bool ParseFault(const std::string& text, Fault& fault)
{
    std::istringstream in(text);
    Fault f;
    // Blank text is valid and clears the fault, so emptying the control file returns the simulator
    // to normal replies.
    if (!(in >> f.kind))
    {
        fault = Fault();
        return true;
    }
    static const char* const kinds[] = {"none",     "noreply", "badheader", "badsum",
                                        "truncate", "status",  "garbage",   "echo",
                                        "empty",    "late",    "pause"};
    bool known = false;
    for (const char* k : kinds)
        known = known || f.kind == k;
    if (!known)
        return false;
    std::string word;
    while (in >> word)
    {
        const auto eq = word.find('=');
        if (eq == std::string::npos)
            return false;
        const std::string key = word.substr(0, eq);
        // Base 0 lets the number be written in decimal or as 0x hex, which suits command codes.
        // Text that is no number counts as 0.
        const long value = std::strtol(word.c_str() + eq + 1, nullptr, 0);
        if (key == "cmd")
            f.cmd = static_cast<int>(value);
        else if (key == "count")
            f.count = static_cast<int>(value);
        else if (key == "status")
            f.status = static_cast<int>(value);
        else if (key == "ms")
            f.ms = static_cast<int>(value);
        else
            return false;
    }
    fault = f;
    return true;
}

struct Options
{
    // The one option without a usable default: ParseArgs fails while it is empty.
    std::string link;
    std::string pn = "ATP5020P";
    std::string sn = "ATP00001";
    std::string temp = "25.3";
    std::string log;
    std::string control;
    int minMs = 1;
    int maxMs = 10000;
    int startMs = 100;
    // 0 means no pacing and, for the next field, no splitting; both are handed to every write on
    // the line.
    int baud = 0;
    int chunk = 0;
    // Commands answered before the device vanishes; a negative value switches vanishing off. 0
    // acts like 1, as the count is checked after a command has been answered.
    int vanishAfter = -1;
    int vanishForMs = 1000;
    bool integrate = true;
    int flipBitEvery = 0; // every Nth spectrum: one bit of pixel 100 flipped after the checksum
    int oddPixels = 0;    // every oddEvery-th spectrum has this many pixels instead
    int oddEvery = 0;
    bool shotLevels = false; // every spectrum flat at a level of its own
    bool keepLine = false;   // a vanish leaves the line open, the device silent
    // Who the device is after each vanish, in turn: serial number and pixels.
    std::vector<std::pair<std::string, int>> returnAs;
    // Highest power first. With these defaults pixel 1000 lies at 1 - 20 + 420 + 200 = 601 nm.
    float coeffs[4] = {1e-9f, -2e-5f, 0.42f, 200.0f};
    // A real detector's noise grows with its signal (shot noise): a
    // constant one would flatter what averages or compares spectra.
    fsdaqsim::SpectrumConfig spectrum = ShotNoise();
    Fault fault;

    static fsdaqsim::SpectrumConfig ShotNoise()
    {
        fsdaqsim::SpectrumConfig c;
        c.gain = 2.0;
        return c;
    }
};

const char* const kUsage =
    "usage: fsdaq-atp-sim --link PATH [options]\n"
    "  --pixels N        pixel count (default 2048; above 4096 allowed)\n"
    "  --pn TEXT --sn TEXT   part and serial number\n"
    "  --min-ms N --max-ms N integration-time limits (default 1, 10000)\n"
    "  --start-ms N      integration time at power-up (default 100)\n"
    "  --coeffs c0,c1,c2,c3  wavelength calibration floats, highest power first: pixel i\n"
    "                    is at c0*i^3 + c1*i^2 + c2*i + c3 nm (c3 the constant term)\n"
    "  --temp TEXT[,TEXT...]  temperature reply (default 25.3); several are answered in turn\n"
    "  --scene bright|dim|dark   light on the detector (default bright)\n"
    "  --dark LEVEL --dark-rate R --seed N\n"
    "  --gain E --read-noise R   the detector's own noise (the default): shot noise\n"
    "                    (Poisson) at E electrons a count (default 2), read noise of R\n"
    "                    counts (default 8)\n"
    "  --noise SIGMA     Gaussian noise of SIGMA counts whatever the signal, instead of\n"
    "                    shot noise (0: exact counts)\n"
    "  --clouds S        the light dims to 10 % and back every S seconds (passing clouds)\n"
    "  --baud N          pace replies as a line at N baud (default: no pacing)\n"
    "  --chunk N         write replies in N-byte pieces at line speed (a small UART FIFO)\n"
    "  --no-integrate    answer shots at once instead of after the integration time\n"
    "  --fault SPEC      KIND [cmd=C] [count=N] [status=S] [ms=M]; KIND: none noreply\n"
    "                    badheader badsum truncate status garbage, echo (the command frame\n"
    "                    comes back, as on a loop-back line), empty (a frame without data),\n"
    "                    late (the reply held back M ms, default 3000), pause (the\n"
    "                    reply's 4 header bytes, then M ms of silence, then the rest)\n"
    "  --late CMD MS COUNT   the next COUNT replies to command CMD (e.g. 0x31) held back MS\n"
    "  --flip-bit N      every Nth spectrum has one bit of pixel 100 flipped on the line\n"
    "                    (the checksum is the one computed before: a line error)\n"
    "  --control FILE    a fault SPEC read before each command (changes take effect at once)\n"
    "  --vanish-after N  close the line after N commands, reopen it after --vanish-for MS\n"
    "  --return-as SN:PIXELS[,SN:PIXELS...]  come back from each vanish as that device\n"
    "                    (serial number and pixel count), one per vanish; the line\n"
    "                    vanishes again N commands after each return while any is left\n"
    "  --odd-pixels N:K  every Kth spectrum has N pixels (a valid frame of another size)\n"
    "  --shot-levels     every spectrum flat at a level of its own (40000 + its number,\n"
    "                    wrapping after 10000; 20000 + it once returned as another\n"
    "                    device), so that a record mixing two, or of the other, shows it\n"
    "  --keep-line       a vanish leaves the line open and the device silent for\n"
    "                    --vanish-for MS (0: at once), as a board's own serial port does\n"
    "                    when the spectrometer on its cable is changed\n"
    "  --log FILE        append every received frame in hex\n";

// Returns false both for a bad argument and for a missing link path; main then prints the usage.
// Later options override earlier ones, which matters where two of them write the same field.
bool ParseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        // Steps the loop index along with the value it hands out, so the for loop does not see
        // that value as an option. At the end of the list it returns null and leaves the index
        // alone.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--help" || a == "-h")
            return false;
        // The three switches come before the general fetch of a value; behind it, each would
        // swallow the argument that follows.
        if (a == "--no-integrate")
        {
            o.integrate = false;
            continue;
        }
        if (a == "--shot-levels")
        {
            o.shotLevels = true;
            continue;
        }
        if (a == "--keep-line")
        {
            o.keepLine = true;
            continue;
        }
        if (!(v = next()))
        {
            std::cerr << "missing value for " << a << "\n";
            return false;
        }
        if (a == "--link")
            o.link = v;
        else if (a == "--pixels")
            o.spectrum.pixels = std::atoi(v);
        else if (a == "--pn")
            o.pn = v;
        else if (a == "--sn")
            o.sn = v;
        else if (a == "--min-ms")
            o.minMs = std::atoi(v);
        else if (a == "--max-ms")
            o.maxMs = std::atoi(v);
        else if (a == "--start-ms")
            o.startMs = std::atoi(v);
        else if (a == "--temp")
            o.temp = v;
        else if (a == "--dark")
            o.spectrum.darkOffset = std::atof(v);
        else if (a == "--dark-rate")
            o.spectrum.darkRate = std::atof(v);
        else if (a == "--noise")
        {
            o.spectrum.noiseSigma = std::atof(v);
            // A gain of 0 turns the shot noise off, so the fixed sigma takes its place. A --gain
            // given after --noise sets it again.
            o.spectrum.gain = 0;
        }
        else if (a == "--gain")
            o.spectrum.gain = std::atof(v);
        else if (a == "--read-noise")
            o.spectrum.readNoise = std::atof(v);
        else if (a == "--clouds")
            o.spectrum.cloudPeriodS = std::atof(v);
        else if (a == "--seed")
            o.spectrum.seed = std::strtoull(v, nullptr, 10);
        else if (a == "--baud")
            o.baud = std::atoi(v);
        else if (a == "--chunk")
            o.chunk = std::atoi(v);
        else if (a == "--log")
            o.log = v;
        else if (a == "--control")
            o.control = v;
        else if (a == "--vanish-after")
            o.vanishAfter = std::atoi(v);
        else if (a == "--vanish-for")
            o.vanishForMs = std::atoi(v);
        else if (a == "--scene")
        {
            if (!fsdaqsim::ParseScene(v, o.spectrum.scene))
                return false;
        }
        else if (a == "--fault")
        {
            if (!ParseFault(v, o.fault))
                return false;
        }
        else if (a == "--flip-bit")
            o.flipBitEvery = std::atoi(v);
        else if (a == "--odd-pixels")
        {
            // The interval has to be positive because the shot number is later taken modulo it.
            // "1000:5" gives every fifth spectrum 1000 pixels.
            if (std::sscanf(v, "%d:%d", &o.oddPixels, &o.oddEvery) != 2 || o.oddEvery <= 0)
                return false;
        }
        else if (a == "--return-as")
        {
            std::stringstream list(v);
            std::string item;
            while (std::getline(list, item, ','))
            {
                // Splits at the last colon, so a serial number may contain colons itself.
                const auto colon = item.rfind(':');
                if (colon == std::string::npos)
                    return false;
                o.returnAs.emplace_back(item.substr(0, colon), std::atoi(item.c_str() + colon + 1));
            }
        }
        else if (a == "--late")
        {
            // The only option with three values: the command is already in v, and these two
            // follow. If the first is missing the second is not asked for, so one test on count
            // covers both.
            const char* ms = next();
            const char* count = ms ? next() : nullptr;
            if (!count)
                return false;
            // Writes the same fault as --fault. Given later, it replaces kind, command, delay and
            // count but leaves the status; a --fault given later replaces the whole fault.
            o.fault.kind = "late";
            o.fault.cmd = static_cast<int>(std::strtol(v, nullptr, 0));
            o.fault.ms = std::atoi(ms);
            o.fault.count = std::atoi(count);
        }
        else if (a == "--coeffs")
        {
            // All four numbers must be there, since a shorter list would mix the given
            // coefficients with the defaults.
            if (std::sscanf(v, "%f,%f,%f,%f", &o.coeffs[0], &o.coeffs[1], &o.coeffs[2],
                            &o.coeffs[3]) != 4)
                return false;
        }
        else
        {
            std::cerr << "unknown option " << a << "\n";
            return false;
        }
    }
    return !o.link.empty();
}

// Empty text gives an empty list. An empty item between two commas is kept, while one after a
// trailing comma is not.
std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    std::stringstream list(text);
    std::string item;
    while (std::getline(list, item, ','))
        items.push_back(item);
    return items;
}

// Holds what the simulated spectrometer remembers between commands: identity, integration time,
// shot count and active fault. Answer returns only the data behind the command byte; main adds
// that byte and the framing. The options are kept by reference and must outlive the device.
class AtpDevice
{
public:
    explicit AtpDevice(const Options& o)
        : m_o(o), m_sn(o.sn), m_config(o.spectrum), m_spectrum(o.spectrum),
          m_temps(SplitList(o.temp)), m_exposureMs(o.startMs), m_fault(o.fault)
    {
        // Keeps at least one entry, because Answer takes the reply number modulo the size of this
        // list.
        if (m_temps.empty())
            m_temps.push_back(o.temp);
    }

    // Another spectrometer takes this one's place on the line.
    void Become(const std::string& sn, int pixels)
    {
        // Only the serial number, the pixel count and the spectrum built from them change. The
        // integration time, the shot count, the temperature turn and the fault carry over from the
        // previous device.
        m_sn = sn;
        // Measured against the serial number from the start, not the last one used, so coming back
        // as the first device counts as not being another.
        m_returned = sn != m_o.sn;
        m_config.pixels = pixels;
        m_spectrum = fsdaqsim::SimSpectrum(m_config);
    }

    // The reply data (after the command byte) for one command frame.
    QByteArray Answer(int cmd, const QByteArray& params)
    {
        // The first two parameter bytes as one number, high byte first: 0x03 0xE8 is 3 * 256 + 232
        // = 1000. Setting the time and taking a shot use it; the other commands ignore it.
        const int word = ATPFrame::ByteAt(params, 0) * 256 + ATPFrame::ByteAt(params, 1);
        switch (cmd)
        {
        case ATP::GET_PN_NUMBER:
            return QByteArray::fromStdString(m_o.pn);
        case ATP::GET_SN_NUMBER:
            return QByteArray::fromStdString(m_sn);
        case ATP::GET_INTEGRATION_TIME:
            return Word(m_exposureMs);
        case ATP::GET_MAX_INTEGRATION_TIME:
            return Word(m_o.maxMs);
        case ATP::GET_MIN_INTEGRATION_TIME:
            return Word(m_o.minMs);
        case ATP::SET_INTEGRATION_TIME:
            // Both limits are allowed values. A time outside them is answered with status 1, and
            // the old time stays in force.
            if (word < m_o.minMs || word > m_o.maxMs)
                return QByteArray(1, '\x01');
            m_exposureMs = word;
            return QByteArray(1, '\x00');
        case ATP::SYNC_GET_DATA:
            // The shot uses the time sent with this command. It does not touch m_exposureMs, so a
            // later query still returns the time that was set.
            return Shot(word);
        case ATP::GET_TEC_TEMP:
            return QByteArray::fromStdString(m_temps[m_tempReplies++ % m_temps.size()]);
        case ATP::GET_WAVELENGTH_CALIBRATION_COEF:
            return Calibration();
        default:
            return QByteArray(1, '\x01');
        }
    }

    Fault& CurrentFault() { return m_fault; }

private:
    static QByteArray Word(int v)
    {
        // High byte first, the order in which Answer reads its parameter. Only the low 16 bits are
        // sent, so values have to stay within 0 to 65535.
        QByteArray b;
        b.append(static_cast<char>((v >> 8) & 0xFF));
        b.append(static_cast<char>(v & 0xFF));
        return b;
    }

    QByteArray Shot(int ms)
    {
        // Blocks for the exposure as a detector would, before any byte of the reply exists. The
        // driver has to allow for this time in its timeout.
        if (m_o.integrate && ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        ++m_shots;
        std::vector<double> counts = m_spectrum.Shot(ms);
        // Cuts the spectrum, or extends it by repeating its last pixel. The frame is built from
        // the new size, so it is valid and merely carries an unexpected number of pixels.
        if (m_o.oddEvery > 0 && m_shots % m_o.oddEvery == 0)
            counts.resize(static_cast<size_t>(std::max(m_o.oddPixels, 0)),
                          counts.empty() ? 0.0 : counts.back());
        // Comes after the resize, so the added pixels get the flat level too. The third shot reads
        // 40003 throughout, or 20003 from another device, so one wrong pixel reveals mixed data.
        if (m_o.shotLevels)
            std::fill(counts.begin(), counts.end(),
                      (m_returned ? 20000.0 : 40000.0) + static_cast<double>(m_shots % 10000));
        // The status byte goes ahead of the pixels, each of which then takes two bytes with its
        // fraction cut off.
        QByteArray b(1, '\x00');
        b.reserve(1 + 2 * static_cast<int>(counts.size()));
        for (double c : counts)
            b.append(Word(static_cast<int>(c)));
        return b;
    }

    QByteArray Calibration() const
    {
        // The four coefficients follow 16 zero bytes, which makes 32 bytes of data in all.
        QByteArray b(16, '\x00');
        for (float c : m_o.coeffs)
        {
            quint32 bits;
            std::memcpy(&bits, &c, sizeof bits);
            // Low byte first, unlike the 16-bit words of the other replies: 200.0f has the bits
            // 0x43480000 and goes out as 00 00 48 43.
            for (int k = 0; k < 4; ++k)
                b.append(static_cast<char>((bits >> (8 * k)) & 0xFF));
        }
        return b;
    }

    const Options& m_o;
    std::string m_sn;
    fsdaqsim::SpectrumConfig m_config;
    fsdaqsim::SimSpectrum m_spectrum;
    std::vector<std::string> m_temps;
    size_t m_tempReplies = 0;
    long m_shots = 0;
    bool m_returned = false; // became another device after a vanish
    int m_exposureMs;
    Fault m_fault;
};

std::string Hex(const QByteArray& b)
{
    return b.toHex(' ').toUpper().toStdString();
}

// Applies the current fault to a reply; returns the bytes to send, and in
// *pPauseMS a silence to keep after the first 4 of them (0: none).
QByteArray Distort(Fault& f, int cmd, QByteArray frame, const QByteArray& request, int* pPauseMS)
{
    *pPauseMS = 0;
    // A count of 0 means the fault is used up, and a command filter of -1 lets each command
    // through. Replies that do not match leave the count alone, so "count=2" is spent on two
    // matching ones.
    if (f.kind == "none" || f.count == 0 || (f.cmd >= 0 && f.cmd != cmd))
        return frame;
    // A negative count is never lowered, which makes the fault last until it is replaced.
    if (f.count > 0)
        --f.count;
    // The device has already carried out the command by now. An integration time whose reply is
    // dropped here has still been set.
    if (f.kind == "noreply")
        return QByteArray();
    if (f.kind == "echo")
        return request;
    if (f.kind == "empty")
        return ATPFrame::Build(QByteArray(1, static_cast<char>(cmd)));
    if (f.kind == "late")
        std::this_thread::sleep_for(std::chrono::milliseconds(f.ms));
    if (f.kind == "pause")
        *pPauseMS = f.ms;
    if (f.kind == "badheader")
        frame[0] = static_cast<char>(0xAB);
    else if (f.kind == "badsum")
        frame[frame.size() - 1] = static_cast<char>(frame.back() ^ 0xFF);
    else if (f.kind == "truncate")
        frame.truncate(frame.size() / 2);
    else if (f.kind == "garbage")
        frame.prepend(QByteArray("\x13\x37\x00\xFF\x42garbage\x01\x02", 14));
    else if (f.kind == "status" && frame.size() > 5)
    {
        // Overwrites the first byte behind the command code. That is the status in replies that
        // have one; in a text reply, such as the serial number, it is the first character.
        frame[5] = static_cast<char>(f.status);
        // The checksum covers the frame from byte 2 up to the byte before the last. It is computed
        // again so that the frame stays valid and the reader meets the changed status, not a
        // checksum error.
        frame[frame.size() - 1] =
            static_cast<char>(ATPFrame::Checksum(frame.constData() + 2, frame.size() - 3));
    }
    return frame;
}

// A device gone from a line that stays: what is sent meanwhile is lost.
void DropInputFor(int fd, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char buf[256];
    while (!fsdaqsim::StopRequested() && std::chrono::steady_clock::now() < until)
    {
        // Waits in slices of 20 ms so that a stop request or the end of the period is noticed
        // soon, even with no input.
        struct pollfd pfd = {fd, POLLIN, 0};
        // If poll reports the descriptor but nothing can be read, as after the other side has
        // closed it, the pause keeps the loop from spinning.
        if (::poll(&pfd, 1, 20) > 0 && ::read(fd, buf, sizeof buf) <= 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void PollControlFile(const std::string& path, std::string& lastText, Fault& fault)
{
    if (path.empty())
        return;
    std::ifstream in(path);
    // A file that is not there, or not there yet, leaves the present fault in force.
    if (!in)
        return;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    // Unchanged text must not be parsed again, as that would refill a count that is running down.
    // Writing the same text twice therefore does not start the fault anew.
    if (text == lastText)
        return;
    // Remembered before parsing, so a faulty text is reported once and not at every command. The
    // previous fault stays active meanwhile.
    lastText = text;
    if (!ParseFault(text, fault))
        std::cerr << "fsdaq-atp-sim: bad control line: " << text << "\n";
}
} // namespace

int main(int argc, char** argv)
{
    // Asked for, the usage is an answer (exit 0, on standard output); given
    // with a wrong argument, a refusal.
    if (std::any_of(argv + 1, argv + argc, [](const char* a) {
            return !std::strcmp(a, "--help") || !std::strcmp(a, "-h");
        }))
    {
        std::cout << kUsage;
        return 0;
    }
    Options o;
    if (!ParseArgs(argc, argv, o))
    {
        std::cerr << kUsage;
        return 2;
    }
    fsdaqsim::InstallStopHandlers();

    fsdaqsim::PtyEndpoint pty;
    std::string error;
    if (!pty.Open(o.link, &error))
    {
        std::cerr << "fsdaq-atp-sim: " << error << "\n";
        return 1;
    }
    // The flush by endl matters when the output goes to a pipe: whoever started the simulator
    // learns at once that the line is ready.
    std::cout << "fsdaq-atp-sim: " << o.link << " -> " << pty.DevicePath() << std::endl;

    AtpDevice device(o);
    ATPFrame::Scanner scanner;
    std::string controlText;
    int commands = 0;
    long spectra = 0;
    // Vanishes left: one per identity to return as, or one.
    size_t vanishes = o.vanishAfter >= 0 ? std::max<size_t>(o.returnAs.size(), 1) : 0;
    size_t returns = 0;
    std::vector<char> buf(4096);

    while (!fsdaqsim::StopRequested())
    {
        struct pollfd pfd = {pty.Fd(), POLLIN, 0};
        // The timeout of 100 ms bounds how long a stop request can go unseen on an idle line.
        if (::poll(&pfd, 1, 100) <= 0)
            continue;
        const ssize_t n = ::read(pty.Fd(), buf.data(), buf.size());
        if (n <= 0)
            continue;
        scanner.Feed(buf.data(), static_cast<int>(n));
        // One read can deliver several commands, so frames are taken until the scanner has no
        // complete one left.
        for (QByteArray frame = scanner.Next(); !frame.isEmpty(); frame = scanner.Next())
        {
            if (!o.log.empty())
            {
                // Opened and closed for each frame, so the entry is in the file before the command
                // is answered.
                std::ofstream log(o.log, std::ios::app);
                log << Hex(frame) << "\n";
            }
            // Read before the reply is made, so that a fault written just ahead of a command
            // already applies to it.
            PollControlFile(o.control, controlText, device.CurrentFault());
            const int cmd = static_cast<quint8>(frame[4]);
            // Byte 4 is the command code and the last byte the checksum; the parameters are the
            // size - 6 bytes in between.
            const QByteArray params = frame.mid(5, frame.size() - 6);
            QByteArray reply = QByteArray(1, static_cast<char>(cmd)) + device.Answer(cmd, params);
            int iPauseMS = 0;
            QByteArray bytes =
                Distort(device.CurrentFault(), cmd, ATPFrame::Build(reply), frame, &iPauseMS);
            // The conditions run in order, so spectra counts data replies only, and only while
            // flipping is on. Pixel 100 starts at 5 + 1 + 2 * 100 = 206, behind the frame's first
            // five bytes, the status and 100 pixels. The top bit of its high byte shifts the value
            // by 32768, and the checksum is left as built.
            if (cmd == ATP::SYNC_GET_DATA && o.flipBitEvery > 0 &&
                ++spectra % o.flipBitEvery == 0 && bytes.size() > 5 + 1 + 2 * 100 + 1)
                bytes[5 + 1 + 2 * 100] = static_cast<char>(bytes[5 + 1 + 2 * 100] ^ 0x80);
            // A reply cut to 4 bytes or fewer has nothing left to send after the pause, so it goes
            // out in one piece below.
            if (iPauseMS > 0 && bytes.size() > 4)
            {
                pty.WriteAll(bytes.constData(), 4, o.baud, o.chunk);
                std::this_thread::sleep_for(std::chrono::milliseconds(iPauseMS));
                bytes.remove(0, 4);
            }
            if (!bytes.isEmpty())
                pty.WriteAll(bytes.constData(), bytes.size(), o.baud, o.chunk);

            ++commands;
            if (vanishes > 0 && commands >= o.vanishAfter)
            {
                --vanishes;
                // Starts the count for the next vanish, so with --vanish-after 5 and two
                // identities the second vanish comes 5 commands after the first return.
                commands = 0;
                // Let the last reply reach the reader before the line goes dead.
                for (int i = 0; i < 100 && pty.Unread() > 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (o.keepLine)
                    DropInputFor(pty.Fd(), o.vanishForMs);
                else
                {
                    pty.Close();
                    std::this_thread::sleep_for(std::chrono::milliseconds(o.vanishForMs));
                    // The same link path is opened again, so the driver finds the device where it
                    // was. If that fails there is no line left to serve and the program ends with
                    // 1.
                    if (!pty.Open(o.link, &error))
                    {
                        std::cerr << "fsdaq-atp-sim: " << error << "\n";
                        return 1;
                    }
                }
                // Drops a command that was half received before the vanish, as its bytes would
                // otherwise be joined to the first ones of the new session.
                scanner = ATPFrame::Scanner();
                // Without a list of identities the same device comes back, with its state intact.
                if (returns < o.returnAs.size())
                {
                    device.Become(o.returnAs[returns].first, o.returnAs[returns].second);
                    ++returns;
                }
                // Leaves the frame loop, because the frames still waiting belonged to the scanner
                // just replaced.
                break;
            }
        }
    }
    pty.Close();
    return 0;
}
