// fsdaq-receiver-model: the receiver model of ReceiverModel.h on a
// pseudo-terminal, in real time on the host's clock. Each byte reaches the
// device side when the model's line delivers it; second s of the model is
// the host's UTC second it names.
//   fsdaq-receiver-model --link PATH --kind KIND [--off-from S --off-for N]
// Kinds: plain (RMC first, paced 9600, 120 ms), lag-9600 and drop-9600 (1130
// bytes a second: a buffer that lags, one that drops the unsent), late-uart
// and late-usb (RMC and GGA at +40 ms, the satellites at +500), late-end-5ms
// (RMC and GGA at +120 ms, satellites that end 5 ms before the next), uniform
// (latency 50..400 ms each second), bimodal (50 or 300 ms), void-then-fix
// (GPRMC V beside GNRMC A). --off-from/--off-for: seconds S..S+N-1 report a
// time one second behind, with a fix (a receiver reset before it has the
// leap-second count).
#include <QCoreApplication>
#include <QDateTime>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "Pty.h"
#include "ReceiverModel.h"
#include "StopSignal.h"

using namespace ReceiverModel;

namespace
{
struct Receiver
{
    Plan plan;
    Kind kind = Kind::Uart;
    int iBaud = 9600;
};

bool Choose(const std::string& kind, Receiver* r)
{
    static std::mt19937 rng(std::random_device{}());
    if (kind == "plain")
        r->plan = RmcFirst(120);
    else if (kind == "lag-9600" || kind == "drop-9600")
    {
        r->plan = Full(60, 1130);
        r->kind = kind == "lag-9600" ? Kind::Uart : Kind::UartDropsUnsent;
    }
    else if (kind == "late-uart" || kind == "late-usb")
    {
        r->plan = LateUntimed(40, 500);
        r->kind = kind == "late-uart" ? Kind::Uart : Kind::Usb;
    }
    else if (kind == "late-end-5ms")
    {
        // 473 bytes of satellites that end 5 ms before the next second's RMC.
        r->plan = LateUntimed(120, 1115 - Untimed(473).size() * 10000.0 / 9600, 473);
    }
    else if (kind == "uniform")
        r->plan =
            Wavering([](int) { return std::uniform_real_distribution<double>(50, 400)(rng); });
    else if (kind == "bimodal")
        r->plan = Wavering([](int) { return rng() % 2 ? 50.0 : 300.0; });
    else if (kind == "void-then-fix")
        r->plan = VoidThenFix(80);
    else
        return false;
    return true;
}

double NowMS()
{
    return static_cast<double>(QDateTime::currentMSecsSinceEpoch());
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::string link, kind = "plain";
    int iOffFrom = -1, iOffFor = 0;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string a = argv[i];
        if (a == "--link")
            link = argv[i + 1];
        else if (a == "--kind")
            kind = argv[i + 1];
        else if (a == "--off-from")
            iOffFrom = std::atoi(argv[i + 1]);
        else if (a == "--off-for")
            iOffFor = std::atoi(argv[i + 1]);
    }
    Receiver r;
    if (link.empty() || !Choose(kind, &r))
    {
        std::fprintf(stderr, "usage: fsdaq-receiver-model --link PATH --kind KIND\n");
        return 2;
    }
    const Plan plan = r.plan;
    const Plan told = [=](int s, const QDateTime& utc) {
        const bool bOff = s >= iOffFrom && s < iOffFrom + iOffFor;
        return plan(s, bOff ? utc.addSecs(-1) : utc);
    };
    fsdaqsim::InstallStopHandlers();
    fsdaqsim::PtyEndpoint pty;
    std::string error;
    if (!pty.Open(link, &error))
    {
        std::fprintf(stderr, "fsdaq-receiver-model: %s\n", error.c_str());
        return 1;
    }
    // Model time 1000 * (s + 1) is the start of the host's UTC second `first` + s.
    const qint64 llFirstMS = (QDateTime::currentMSecsSinceEpoch() / 1000 + 1) * 1000;
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(llFirstMS, Qt::UTC);
    Line line(r.kind, r.iBaud);
    size_t uSent = 0;
    int iNextSecond = 0;
    while (!fsdaqsim::StopRequested())
    {
        const double dModelMS = NowMS() - static_cast<double>(llFirstMS) + 1000.0;
        // Seconds are planned a second ahead: the line model takes writes in order.
        while (1000.0 * (iNextSecond + 1) <= dModelMS + 1000.0)
        {
            std::vector<Write> writes = told(iNextSecond, first.addSecs(iNextSecond));
            std::sort(writes.begin(), writes.end(),
                      [](const Write& a, const Write& b) { return a.dAtMS < b.dAtMS; });
            for (size_t i = 0; i < writes.size(); ++i)
                line.Write(1000.0 * (iNextSecond + 1) + writes[i].dAtMS, writes[i].bytes, i == 0);
            ++iNextSecond;
        }
        // A drop of unsent sentences may cut what was planned but not yet delivered.
        uSent = std::min(uSent, line.Bytes().size());
        std::string out;
        while (uSent < line.Bytes().size() && line.Bytes()[uSent].dAtMS <= dModelMS)
            out += line.Bytes()[uSent++].c;
        if (!out.empty() && !pty.WriteAll(out.data(), out.size(), 0))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return 0;
}
