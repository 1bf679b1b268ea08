// fsdaq-gps-sim: a simulated NMEA GPS receiver on a pseudo-terminal.
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "Pty.h"
#include "StopSignal.h"

namespace
{
struct Options
{
    std::string link;
    bool startNow = true;
    std::time_t start = 0;
    std::string talker = "GP";
    char status = 'A';
    bool rmc = true;
    bool gga = true;
    int rate = 1;
    int corrupt = 0;
    bool lfOnly = false;
    double silentFor = 0;
    double linkAfter = 0;
    int baud = 0;
    int bogusYear = -1;
    int bogusGroups = 0;
    long groups = -1;
    double offsetMs = 0;   // the receiver's clock ahead of the host's
    double driftPpm = 0;   // and running away from it
    bool rmcFirst = false; // u-blox order: RMC before GGA
};

const char* const kUsage =
    "usage: fsdaq-gps-sim --link PATH [options]\n"
    "  --start now|YYYY-MM-DDTHH:MM:SS   UTC time of the first group (default now)\n"
    "  --talker XX       talker prefix: GP, GN, GL, GA, GB, BD, GQ, ... (default GP)\n"
    "  --status A|V      RMC status letter (default A)\n"
    "  --no-rmc --no-gga leave out that sentence\n"
    "  --rate N          N groups per second, simulated time still 1 s per group\n"
    "  --corrupt N       every Nth sentence carries a wrong checksum\n"
    "  --lf-only         end sentences with LF only\n"
    "  --silent-for S    say nothing for the first S seconds\n"
    "  --link-after S    publish the port only after S seconds (a late receiver)\n"
    "  --baud N          pace bytes as a line at N baud\n"
    "  --bogus-year YY --bogus-groups N   the first N groups carry year YY (e.g. 80)\n"
    "  --groups N        stop after N groups\n"
    "  --offset-ms N     the receiver's time runs N ms ahead of the host's (may be negative)\n"
    "  --drift-ppm P     and drifts away from it by P parts per million\n"
    "  --rmc-first       send RMC before GGA in each group (u-blox order)\n"
    "With --start now and --rate 1 each group starts exactly at its (receiver) second.\n";

bool ParseStart(const std::string& text, Options& o)
{
    if (text == "now")
    {
        o.startNow = true;
        return true;
    }
    struct tm tm = {};
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
        return false;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    o.start = timegm(&tm);
    o.startNow = false;
    return true;
}

bool ParseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--no-rmc")
            o.rmc = false;
        else if (a == "--rmc-first")
            o.rmcFirst = true;
        else if (a == "--no-gga")
            o.gga = false;
        else if (a == "--lf-only")
            o.lfOnly = true;
        else if (i + 1 >= argc)
            return false;
        else
        {
            const std::string v = argv[++i];
            if (a == "--link")
                o.link = v;
            else if (a == "--start")
            {
                if (!ParseStart(v, o))
                    return false;
            }
            else if (a == "--talker" && v.size() == 2 &&
                     std::isupper(static_cast<unsigned char>(v[0])) &&
                     std::isupper(static_cast<unsigned char>(v[1])))
                o.talker = v;
            else if (a == "--offset-ms")
                o.offsetMs = std::atof(v.c_str());
            else if (a == "--drift-ppm")
                o.driftPpm = std::atof(v.c_str());
            else if (a == "--status" && (v == "A" || v == "V"))
                o.status = v[0];
            else if (a == "--rate")
                o.rate = std::max(1, std::atoi(v.c_str()));
            else if (a == "--corrupt")
                o.corrupt = std::atoi(v.c_str());
            else if (a == "--silent-for")
                o.silentFor = std::atof(v.c_str());
            else if (a == "--link-after")
                o.linkAfter = std::atof(v.c_str());
            else if (a == "--baud")
                o.baud = std::atoi(v.c_str());
            else if (a == "--bogus-year")
                o.bogusYear = std::atoi(v.c_str());
            else if (a == "--bogus-groups")
                o.bogusGroups = std::atoi(v.c_str());
            else if (a == "--groups")
                o.groups = std::atol(v.c_str());
            else
                return false;
        }
    }
    return !o.link.empty();
}

class SentenceWriter
{
public:
    explicit SentenceWriter(const Options& o) : m_o(o) {}

    std::string Make(const std::string& body)
    {
        unsigned char crc = 0;
        for (char c : body)
            crc ^= static_cast<unsigned char>(c);
        ++m_count;
        if (m_o.corrupt > 0 && m_count % m_o.corrupt == 0)
            crc ^= 0x5A;
        char tail[8];
        std::snprintf(tail, sizeof tail, "*%02X", crc);
        return "$" + body + tail + (m_o.lfOnly ? "\n" : "\r\n");
    }

private:
    const Options& m_o;
    long m_count = 0;
};

std::string Group(const Options& o, SentenceWriter& w, std::time_t t, long index)
{
    struct tm tm;
    gmtime_r(&t, &tm);
    char hms[32], dmy[32];
    std::snprintf(hms, sizeof hms, "%02d%02d%02d.00", tm.tm_hour, tm.tm_min, tm.tm_sec);
    const int year = (index < o.bogusGroups && o.bogusYear >= 0) ? o.bogusYear : tm.tm_year % 100;
    std::snprintf(dmy, sizeof dmy, "%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, year);
    const std::string& tk = o.talker;
    const std::string rmc = o.rmc ? w.Make(tk + "RMC," + hms + "," + o.status +
                                           ",4830.0000,N,01115.0000,E,0.02,31.66," + dmy + ",,,A")
                                  : std::string();
    std::string out = o.rmcFirst ? rmc : std::string();
    if (o.gga)
        out += w.Make(tk + "GGA," + hms + ",4830.0000,N,01115.0000,E,1,08,0.9,545.4,M,46.9,M,,");
    out += w.Make(tk + "GSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1");
    out += w.Make(tk + "GSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45");
    out += w.Make(tk + "GSV,2,2,08,15,55,123,42,17,31,051,44,19,12,190,38,24,65,270,47");
    if (!o.rmcFirst)
        out += rmc;
    return out;
}

// The receiver's own clock: the host's plus an offset, drifting away from it.
class ReceiverClock
{
public:
    ReceiverClock(double offsetMs, double driftPpm)
        : m_offsetNs(offsetMs * 1e6), m_drift(driftPpm * 1e-6), m_t0(HostNs())
    {
    }
    // Sleeps until the receiver's next whole second and returns it.
    std::time_t SleepUntilNextSecond() const
    {
        const double receiverNs = ReceiverNs(HostNs());
        const long long second = static_cast<long long>(std::floor(receiverNs / 1e9)) + 1;
        // Host time at which the receiver's clock reads `second`.
        const double hostNs = m_t0 + (second * 1e9 - m_offsetNs - m_t0) / (1 + m_drift);
        std::this_thread::sleep_until(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(static_cast<long long>(hostNs)))));
        return static_cast<std::time_t>(second);
    }

private:
    static double HostNs()
    {
        return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    }
    double ReceiverNs(double hostNs) const
    {
        return hostNs + m_offsetNs + (hostNs - m_t0) * m_drift;
    }

    double m_offsetNs;
    double m_drift;
    double m_t0;
};

void SleepSeconds(double s)
{
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(static_cast<long long>(s * 1000));
    while (!fsdaqsim::StopRequested() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}
} // namespace

int main(int argc, char** argv)
{
    Options o;
    if (!ParseArgs(argc, argv, o))
    {
        std::cerr << kUsage;
        return 2;
    }
    fsdaqsim::InstallStopHandlers();

    SleepSeconds(o.linkAfter);
    fsdaqsim::PtyEndpoint pty;
    std::string error;
    if (!pty.Open(o.link, &error))
    {
        std::cerr << "fsdaq-gps-sim: " << error << "\n";
        return 1;
    }
    std::cout << "fsdaq-gps-sim: " << o.link << " -> " << pty.DevicePath() << std::endl;
    SleepSeconds(o.silentFor);

    SentenceWriter writer(o);
    const auto period = std::chrono::microseconds(1000000 / o.rate);
    auto next = std::chrono::steady_clock::now();
    const std::time_t first = o.startNow ? std::time(nullptr) : o.start;
    const bool realTime = o.startNow && o.rate == 1;
    const ReceiverClock clock(o.offsetMs, o.driftPpm);
    for (long index = 0; !fsdaqsim::StopRequested() && (o.groups < 0 || index < o.groups); ++index)
    {
        std::time_t t = first + index;
        if (realTime)
            t = clock.SleepUntilNextSecond(); // each group starts at its own second
        else
        {
            std::this_thread::sleep_until(next);
            next += period;
        }
        const std::string group = Group(o, writer, t, index);
        // Nobody reading: a real line drops what the UART cannot hold.
        if (pty.Unread() > 4096)
            pty.DiscardUnread();
        pty.WriteAll(group.data(), group.size(), o.baud);
    }
    pty.Close();
    return 0;
}
