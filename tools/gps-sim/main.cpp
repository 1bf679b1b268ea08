// fsdaq-gps-sim: a simulated NMEA GPS receiver on a pseudo-terminal.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    int rate = 1;    // epochs per second, each with its own time (a 5 or 10 Hz receiver)
    int speedup = 0; // >0: that many 1-second groups per real second (simulated time)
    int corrupt = 0;
    bool lfOnly = false;
    bool usbBurst = false;   // the whole burst in one write (CDC-ACM, buffering adapters)
    double latencyMs = 0;    // each burst starts this long after its epoch
    std::string defaultDate; // DDMMYY sent while without a fix
    double fixAfter = -1;    // status V until then (s), A afterwards
    int badYearEvery = 0;    // every Nth RMC carries a year 5 years off
    int decimals = 2;        // digits after the seconds
    double silentFor = 0;
    double linkAfter = 0;
    int baud = 0;
    int bogusYear = -1;
    int bogusGroups = 0;
    long groups = -1;
    double offsetMs = 0; // the receiver's clock ahead of the host's
    double driftPpm = 0; // and running away from it
    // The sentences of each second, in the order sent.
    std::vector<std::string> order = {"GGA", "GSA", "GSV", "GSV", "RMC"};
    int rmcEvery = 1;        // the RMC only in every Nth second (GGA alone in between)
    int lumpsMs = 0;         // a paced line handed over every N ms (a USB-serial adapter's timer)
    int lumpsBytes = 0;      // ... or K bytes at a time (a UART's FIFO)
    int stallMs = 0;         // the delivery holds the second half of a burst this long
    int stallEvery = 1;      // in every Nth burst
    bool leapSecond = false; // 23:59:60 at the end of the month the stream starts in
    // Where the receiver is (degrees north and east, metres above sea level).
    double latitude = 48.5;
    double longitude = 11.25;
    double altitude = 545.4;
};

const char* const kUsage =
    "usage: fsdaq-gps-sim --link PATH [options]\n"
    "  --start now|YYYY-MM-DDTHH:MM:SS   UTC time of the first group (default now)\n"
    "  --talker XX       talker prefix: GP, GN, GL, GA, GB, BD, GQ, ... (default GP)\n"
    "  --status A|V      RMC status letter (default A)\n"
    "  --no-rmc --no-gga leave out that sentence\n"
    "  --rate HZ         epochs per second (1, 5, 10, ...), each with its own time\n"
    "  --speedup N       N groups per real second, simulated time 1 s per group (not a\n"
    "                    real receiver: for floods and fast date tests)\n"
    "  --burst paced|usb paced: bytes at --baud; usb: each burst in one write\n"
    "  --latency MS      each burst starts MS after its second (GPS/OffsetMS measures it)\n"
    "  --default-date DDMMYY  the date sent without a fix (status V)\n"
    "  --fix-after S     status V (no fix) for the first S seconds, then A\n"
    "  --bad-year-every N  every Nth RMC carries a year 5 years ahead\n"
    "  --decimals N      digits after the seconds in time fields (0..6, default 2)\n"
    "  --corrupt N       every Nth sentence carries a wrong checksum\n"
    "  --line-ending crlf|lf  (--lf-only: lf)\n"
    "  --silent-for S    say nothing for the first S seconds\n"
    "  --link-after S    publish the port only after S seconds (a late receiver)\n"
    "  --baud N          pace bytes as a line at N baud\n"
    "  --bogus-year YY --bogus-groups N   the first N groups carry year YY (e.g. 80)\n"
    "  --groups N        stop after N groups\n"
    "  --offset-ms N     the receiver's time runs N ms ahead of the host's (may be negative)\n"
    "  --drift-ppm P     and drifts away from it by P parts per million\n"
    "  --rmc-first       send RMC before GGA in each group (u-blox order)\n"
    "  --position LAT,LON,ALT  where the receiver is: degrees north and east (negative:\n"
    "                    south, west), metres above sea level (default 48.5,11.25,545.4)\n"
    "  --order O         the sentences of each second: rmc-last (GGA,GSA,GSV,GSV,RMC, the\n"
    "                    default), rmc-first (RMC,GGA,GSA,GSV,GSV), gga-between\n"
    "                    (GSA,GSV,GGA,GSV,RMC: the second opens with sentences without a\n"
    "                    time) or a list of RMC, GGA, GSA, GSV\n"
    "  --rmc-every N     the RMC in every Nth second only, GGA alone in the others\n"
    "  --lumps-ms N      the paced line (--baud) reaches the reader every N ms, as a\n"
    "                    USB-serial adapter's timer hands it over (16 is usual)\n"
    "  --lumps-bytes K   ... or K bytes at a time, as a UART's FIFO does\n"
    "  --stall-ms S      the second half of a burst is held S ms, then handed over\n"
    "  --stall-every N   in every Nth burst (default: every burst)\n"
    "  --leap-second     a leap second (23:59:60) at the end of the month the stream\n"
    "                    starts in; the seconds after it are one second behind\n"
    "Each epoch goes out at its (receiver) time plus --latency, unless --speedup is given.\n";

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

bool ParseOrder(const std::string& text, Options& o)
{
    if (text == "rmc-last")
        o.order = {"GGA", "GSA", "GSV", "GSV", "RMC"};
    else if (text == "rmc-first")
        o.order = {"RMC", "GGA", "GSA", "GSV", "GSV"};
    else if (text == "gga-between")
        o.order = {"GSA", "GSV", "GGA", "GSV", "RMC"};
    else
    {
        o.order.clear();
        size_t from = 0;
        while (from <= text.size())
        {
            const size_t comma = std::min(text.find(',', from), text.size());
            const std::string name = text.substr(from, comma - from);
            if (name != "RMC" && name != "GGA" && name != "GSA" && name != "GSV")
                return false;
            o.order.push_back(name);
            from = comma + 1;
        }
    }
    return !o.order.empty();
}

bool ParseArgs(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i)
    {
        const std::string a = argv[i];
        if (a == "--no-rmc")
            o.rmc = false;
        else if (a == "--rmc-first")
            o.order = {"RMC", "GGA", "GSA", "GSV", "GSV"};
        else if (a == "--leap-second")
            o.leapSecond = true;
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
            else if (a == "--speedup")
                o.speedup = std::max(1, std::atoi(v.c_str()));
            else if (a == "--burst" && (v == "paced" || v == "usb"))
                o.usbBurst = v == "usb";
            else if (a == "--latency")
                o.latencyMs = std::atof(v.c_str());
            else if (a == "--position")
            {
                if (std::sscanf(v.c_str(), "%lf,%lf,%lf", &o.latitude, &o.longitude, &o.altitude) !=
                        3 ||
                    std::fabs(o.latitude) > 90 || std::fabs(o.longitude) > 180)
                    return false;
            }
            else if (a == "--default-date" && v.size() == 6)
                o.defaultDate = v;
            else if (a == "--fix-after")
                o.fixAfter = std::atof(v.c_str());
            else if (a == "--bad-year-every")
                o.badYearEvery = std::atoi(v.c_str());
            else if (a == "--decimals")
                o.decimals = std::clamp(std::atoi(v.c_str()), 0, 6);
            else if (a == "--line-ending" && (v == "crlf" || v == "lf"))
                o.lfOnly = v == "lf";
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
            else if (a == "--order")
            {
                if (!ParseOrder(v, o))
                    return false;
            }
            else if (a == "--rmc-every")
                o.rmcEvery = std::max(1, std::atoi(v.c_str()));
            else if (a == "--lumps-ms")
                o.lumpsMs = std::max(0, std::atoi(v.c_str()));
            else if (a == "--lumps-bytes")
                o.lumpsBytes = std::max(0, std::atoi(v.c_str()));
            else if (a == "--stall-ms")
                o.stallMs = std::max(0, std::atoi(v.c_str()));
            else if (a == "--stall-every")
                o.stallEvery = std::max(1, std::atoi(v.c_str()));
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

struct Epoch
{
    long long ms = 0; // UTC of the epoch, ms since the epoch
    long index = 0;   // epochs sent before it
    bool fix = true;
    bool leap = false; // 23:59:60 (ms then holds 23:59:59 and the fraction)
};

// NMEA's degrees and minutes, "ddmm.mmmm,N" (`degreeDigits` 2) or
// "dddmm.mmmm,E" (3), the hemisphere from the sign.
std::string Coordinate(double degrees, int degreeDigits, char positive, char negative)
{
    const double a = std::fabs(degrees);
    int whole = static_cast<int>(a);
    // Minutes to four decimals, carried into the degrees when they round to 60.
    long tenThousandths = std::lround((a - whole) * 60.0 * 10000.0);
    if (tenThousandths >= 600000)
    {
        tenThousandths -= 600000;
        ++whole;
    }
    char out[64];
    std::snprintf(out, sizeof out, "%0*d%02ld.%04ld,%c", degreeDigits, whole,
                  tenThousandths / 10000, tenThousandths % 10000,
                  degrees < 0 ? negative : positive);
    return out;
}

std::string TimeField(const struct tm& tm, int millis, int decimals, bool leap)
{
    char hms[32];
    std::snprintf(hms, sizeof hms, "%02d%02d%02d", tm.tm_hour, tm.tm_min, leap ? 60 : tm.tm_sec);
    std::string out = hms;
    if (decimals > 0)
    {
        char frac[16];
        std::snprintf(frac, sizeof frac, "%06d", millis * 1000);
        out += "." + std::string(frac, static_cast<size_t>(decimals));
    }
    return out;
}

std::string Group(const Options& o, SentenceWriter& w, const Epoch& e, long& rmcCount)
{
    const std::time_t t = static_cast<std::time_t>(e.ms / 1000);
    struct tm tm;
    gmtime_r(&t, &tm);
    const std::string hms = TimeField(tm, static_cast<int>(e.ms % 1000), o.decimals, e.leap);
    int year = (e.index < o.bogusGroups && o.bogusYear >= 0) ? o.bogusYear : tm.tm_year % 100;
    ++rmcCount;
    if (o.badYearEvery > 0 && rmcCount % o.badYearEvery == 0)
        year = (year + 5) % 100;
    char dmy[32];
    std::snprintf(dmy, sizeof dmy, "%02d%02d%02d", tm.tm_mday, tm.tm_mon + 1, year);
    const std::string date = !e.fix && !o.defaultDate.empty() ? o.defaultDate : std::string(dmy);
    const std::string& tk = o.talker;
    const bool withRmc = o.rmc && e.index % o.rmcEvery == 0;
    const std::string where =
        Coordinate(o.latitude, 2, 'N', 'S') + "," + Coordinate(o.longitude, 3, 'E', 'W');
    char altitude[32];
    std::snprintf(altitude, sizeof altitude, "%.1f", o.altitude);
    std::string out;
    int gsv = 0;
    for (const std::string& name : o.order)
    {
        if (name == "RMC" && withRmc)
            out += e.fix
                       ? w.Make(tk + "RMC," + hms + ",A," + where + ",0.02,31.66," + date + ",,,A")
                       : w.Make(tk + "RMC," + hms + ",V,,,,,,," + date + ",,,N");
        else if (name == "GGA" && o.gga)
            out += e.fix ? w.Make(tk + "GGA," + hms + "," + where + ",1,08,0.9," + altitude +
                                  ",M,46.9,M,,")
                         : w.Make(tk + "GGA," + hms + ",,,,,0,00,99.9,,,,,,");
        else if (name == "GSA")
            out += w.Make(tk + "GSA,A,3,04,05,09,12,24,,,,,,,,2.5,1.3,2.1");
        else if (name == "GSV" && gsv++ % 2 == 0)
            out += w.Make(tk + "GSV,2,1,08,01,40,083,46,02,17,308,41,12,07,344,39,14,22,228,45");
        else if (name == "GSV")
            out += w.Make(tk + "GSV,2,2,08,15,55,123,42,17,31,051,44,19,12,190,38,24,65,270,47");
    }
    return out;
}

// The first UTC midnight of a month after `ms`, ms since the epoch.
long long NextMonthStartMs(long long ms)
{
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    struct tm tm;
    gmtime_r(&t, &tm);
    tm.tm_mday = 1;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_mon += 1; // timegm normalises December + 1
    return static_cast<long long>(timegm(&tm)) * 1000;
}

// When each byte of a burst reaches the reader, ns after the burst began:
// the receiver sends at its baud rate (or, a USB receiver, all at once) and
// the line hands the bytes over as it does.
std::vector<long long> DeliveryNs(const Options& o, size_t n, long long startNs, bool stall)
{
    std::vector<long long> at(n, 0);
    if (o.usbBurst || o.baud <= 0)
        return at;
    const double byteNs = 10e9 / o.baud;
    const auto arrived = [&](size_t i) { return static_cast<long long>((i + 1) * byteNs); };
    const size_t chunk = std::max<size_t>(1, static_cast<size_t>(o.baud) / 10 / 200);
    for (size_t i = 0; i < n; ++i)
    {
        if (o.lumpsMs > 0)
        {
            // The adapter's timer runs on its own: every N ms it hands over what came.
            const long long tick = o.lumpsMs * 1000000LL;
            const long long abs = startNs + arrived(i);
            at[i] = (abs + tick - 1) / tick * tick - startNs;
        }
        else if (o.lumpsBytes > 0)
        {
            // A FIFO raises its interrupt when full, and after 4 quiet bytes for the rest.
            const size_t k = static_cast<size_t>(o.lumpsBytes);
            const size_t full = (i / k + 1) * k;
            at[i] =
                full <= n ? arrived(full - 1) : arrived(n - 1) + static_cast<long long>(4 * byteNs);
        }
        else
            at[i] = arrived(std::min(n, (i / chunk + 1) * chunk) - 1);
    }
    if (stall && o.stallMs > 0)
        for (size_t i = n / 2; i < n; ++i)
            at[i] = std::max(at[i], arrived(n / 2) + o.stallMs * 1000000LL);
    return at;
}

// Writes a burst as the line delivers it. False when a stop was asked.
bool Deliver(fsdaqsim::PtyEndpoint& pty, const std::string& burst, const Options& o, bool stall)
{
    const auto start = std::chrono::steady_clock::now();
    const long long startNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch()).count();
    const std::vector<long long> at = DeliveryNs(o, burst.size(), startNs, stall);
    size_t from = 0;
    while (from < burst.size())
    {
        size_t to = from + 1;
        while (to < burst.size() && at[to] == at[from])
            ++to;
        std::this_thread::sleep_until(start + std::chrono::nanoseconds(at[from]));
        if (fsdaqsim::StopRequested() || !pty.WriteAll(burst.data() + from, to - from, 0))
            return false;
        from = to;
    }
    return true;
}

// The receiver's own clock: the host's plus an offset, drifting away from it.
class ReceiverClock
{
public:
    ReceiverClock(double offsetMs, double driftPpm)
        : m_offsetNs(offsetMs * 1e6), m_drift(driftPpm * 1e-6), m_t0(HostNs())
    {
    }
    // Sleeps until `latencyMs` after the receiver's next epoch (`rate` a
    // second) and returns the epoch's time in ms.
    long long SleepUntilNextEpoch(int rate, double latencyMs) const
    {
        const double periodNs = 1e9 / rate;
        const double receiverNs = ReceiverNs(HostNs()) - latencyMs * 1e6;
        const long long epoch = static_cast<long long>(std::floor(receiverNs / periodNs)) + 1;
        const double epochNs = static_cast<double>(epoch) * periodNs;
        // Host time at which the receiver's clock reads the epoch, plus the latency.
        const double hostNs =
            m_t0 + (epochNs + latencyMs * 1e6 - m_offsetNs - m_t0) / (1 + m_drift);
        std::this_thread::sleep_until(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(static_cast<long long>(hostNs)))));
        return static_cast<long long>(std::llround(epochNs / 1e6));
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
    const auto period = std::chrono::microseconds(1000000 / std::max(1, o.speedup));
    auto next = std::chrono::steady_clock::now();
    const ReceiverClock clock(o.offsetMs, o.driftPpm);
    const auto started = std::chrono::steady_clock::now();
    long long firstEpochMs = -1;
    long rmcCount = 0;
    long long leapAt = -1; // with --leap-second: the midnight it comes before
    for (long index = 0; !fsdaqsim::StopRequested() && (o.groups < 0 || index < o.groups); ++index)
    {
        Epoch e;
        e.index = index;
        if (o.speedup > 0)
        {
            // Simulated time: one second per group, as fast as asked.
            std::this_thread::sleep_until(next);
            next += period;
            e.ms = (o.startNow ? std::time(nullptr) : o.start) * 1000LL + index * 1000LL;
            if (o.startNow && index > 0)
                e.ms = firstEpochMs + index * 1000LL;
            if (index == 0)
                firstEpochMs = e.ms;
        }
        else
        {
            // Real time: each epoch goes out at its own instant (plus the latency).
            const long long epochMs = clock.SleepUntilNextEpoch(o.rate, o.latencyMs);
            if (firstEpochMs < 0)
                firstEpochMs = epochMs;
            e.ms = o.startNow ? epochMs : o.start * 1000LL + (epochMs - firstEpochMs);
        }
        if (o.leapSecond)
        {
            // The receiver knows of the leap second: 23:59:60, then UTC one second behind.
            if (leapAt < 0)
                leapAt = NextMonthStartMs(e.ms);
            if (e.ms >= leapAt)
            {
                e.leap = e.ms < leapAt + 1000;
                e.ms -= 1000;
            }
        }
        const double upS =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Without --fix-after the status holds for ever; with it, no fix until then.
        e.fix = o.fixAfter >= 0 ? upS >= o.fixAfter : o.status == 'A';
        const std::string group = Group(o, writer, e, rmcCount);
        // Nobody reading: a real line drops what the UART cannot hold.
        if (pty.Unread() > 4096)
            pty.DiscardUnread();
        if (!Deliver(pty, group, o, o.stallMs > 0 && index % o.stallEvery == o.stallEvery - 1))
            break;
    }
    pty.Close();
    return 0;
}
