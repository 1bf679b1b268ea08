// How close the clock set comes to GPS time, against receivers that do not
// share the controller's assumptions. The receiver simulator runs on the
// host's clock, so the error of a set is simply the value set minus the
// host's time when it was set. Per receiver model, as the line delivers it:
//   paced    bytes at 9600 baud, as a UART receiver sends them
//   lumps16  a paced line handed over every 16 ms (a USB-serial adapter's timer)
//   fifo14   a paced line handed over 14 bytes at a time (a UART's FIFO)
//   usb      each second's burst in one piece (CDC-ACM receivers)
//   stall600 paced, the second half of each burst held 600 ms
// with the sentences in three orders: RMC first, RMC last, and a second that
// opens with sentences without a time (GGA between them); each with a 120 ms
// latency after the second that GPS/OffsetMS is told about, started at
// random phases. The periodic check against 5 and 10 Hz receivers (paced at
// 115200 baud, in 16 ms lumps, usb; one with the RMC once a second and GGA
// alone between). With --busy two threads spin on other cores' worth of work
// throughout.
// Prints clock_set_err_p50_ms_<kind> / _p99_ and clock_check_err_*; never
// touches the clock.
//   clock_precision [--runs N] [--busy] [--kinds paced-rmc-last,usb-rmc-first,...]
#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "GPS/BD357Ctrl.h"
#include "TestSupport.h"

namespace
{
qint64 g_llSetAtMS = -1;    // host time when the set line was written
qint64 g_llWouldSetMS = -1; // the value in it
const int kLatencyMS = 120;

void Handler(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    static const QRegularExpression re("would set (\\d+)\\.(\\d{3}) ");
    const QRegularExpressionMatch m = re.match(msg);
    if (!m.hasMatch())
        return;
    g_llSetAtMS = QDateTime::currentMSecsSinceEpoch();
    g_llWouldSetMS = m.captured(1).toLongLong() * 1000 + m.captured(2).toLongLong();
}

double Percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return std::nan("");
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

struct Kind
{
    const char* name;
    QStringList simArgs;
    int baud;
    int rate;
    // The tests' own receiver model (fsdaq-receiver-model --kind ...), told
    // this latency, instead of the simulator.
    bool model = false;
    int offsetMS = kLatencyMS;
};

QString Program(const Kind& k)
{
    return k.model ? QStringLiteral(FSDAQ_RECEIVER_MODEL) : QStringLiteral(FSDAQ_GPS_SIM);
}

QStringList KindArgs(const Kind& k)
{
    if (k.model)
        return k.simArgs;
    return k.simArgs +
           QStringList{"--latency", QString::number(kLatencyMS), "--rate", QString::number(k.rate)};
}

BD357Controller* NewController(const TestSupport::TempRoot& root, const Kind& k)
{
    auto* ctrl = new BD357Controller;
    KELO_MISCDEF::MISC_DETECTOR::GPSInfo info;
    info.qstrInterfaceName = root.Path("gps");
    info.iBaud = k.baud;
    info.iCheckMinutes = 0;
    info.iOffsetMS = k.offsetMS;
    ctrl->Initialize(info);
    ctrl->SetDisciplineProbe([] { return true; }); // checks measure, nothing is slewed
    return ctrl;
}

// One start of the GPS side: the error of the value set, ms (NaN: none).
double OneStart(const Kind& k, std::mt19937& rng, double* pToClockS)
{
    TestSupport::TempRoot root;
    TestSupport::SimProcess sim;
    if (!sim.Start(Program(k), QStringList{"--link", root.Path("gps")} + KindArgs(k),
                   root.Path("gps")))
        return std::nan("");
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000)); // random phase
    std::unique_ptr<BD357Controller> ctrl(NewController(root, k));
    g_llWouldSetMS = -1;
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    // A receiver whose line is full never sets the clock: given up after 70 s.
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        for (int i = 0; i < 700 && !done; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctrl->StopContinuousUpdating();
    });
    ctrl->SyncDateOnce();
    done = true;
    stopper.join();
    if (g_llWouldSetMS < 0)
        return std::nan("");
    *pToClockS = static_cast<double>(g_llSetAtMS - start) / 1000.0;
    return static_cast<double>(g_llWouldSetMS - g_llSetAtMS);
}

// One periodic check: the offset measured, which is the error (system = GPS).
double OneCheck(const Kind& k, std::mt19937& rng)
{
    TestSupport::TempRoot root;
    TestSupport::SimProcess sim;
    if (!sim.Start(Program(k), QStringList{"--link", root.Path("gps")} + KindArgs(k),
                   root.Path("gps")))
        return std::nan("");
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
    std::unique_ptr<BD357Controller> ctrl(NewController(root, k));
    ctrl->Slot_CheckClock();
    return ctrl->LastOffsetMS();
}

void Report(const char* what, const char* kind, const std::vector<double>& errors)
{
    std::vector<double> abs;
    for (double e : errors)
        if (std::isfinite(e))
            abs.push_back(std::fabs(e));
    std::printf("%s_p50_ms_%s %.1f ms\n", what, kind, Percentile(abs, 0.5));
    std::printf("%s_p99_ms_%s %.1f ms\n", what, kind, Percentile(abs, 0.99));
    if (abs.size() < errors.size())
        std::printf("%s_failed_%s %zu of %zu\n", what, kind, errors.size() - abs.size(),
                    errors.size());
    std::fflush(stdout);
}
} // namespace

int main(int argc, char** argv)
{
    qputenv("FSDAQ_SET_CLOCK", "0");
    QCoreApplication app(argc, argv);
    int runs = 20;
    bool busy = false;
    QStringList only;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--runs" && i + 1 < args.size())
            runs = args[++i].toInt();
        else if (args[i] == "--busy")
            busy = true;
        else if (args[i] == "--kinds" && i + 1 < args.size())
            only = args[++i].split(',');
    }
    // Both cores busy: the controller's thread is preempted mid-burst.
    std::atomic<bool> stop{false};
    std::vector<std::thread> spinners;
    for (int i = 0; busy && i < 2; ++i)
        spinners.emplace_back([&stop] {
            volatile unsigned long x = 0;
            while (!stop)
                x = x + 1;
        });
    qInstallMessageHandler(Handler);
    std::mt19937 rng(42);
    const QStringList paced{"--baud", "9600"};
    const QStringList lumps{"--baud", "9600", "--lumps-ms", "16"};
    const QStringList fifo{"--baud", "9600", "--lumps-bytes", "14"};
    const QStringList usb{"--burst", "usb"};
    const QStringList stall{"--baud", "9600", "--stall-ms", "600"};
    const QStringList first{"--order", "rmc-first"};
    const QStringList between{"--order", "gga-between"};
    const std::vector<Kind> starts{
        {"paced-rmc-last", paced, 9600, 1},
        {"paced-rmc-first", paced + first, 9600, 1},
        {"paced-gga-between", paced + between, 9600, 1},
        {"lumps16-rmc-last", lumps, 9600, 1},
        {"lumps16-rmc-first", lumps + first, 9600, 1},
        {"lumps16-gga-between", lumps + between, 9600, 1},
        {"fifo14-rmc-last", fifo, 9600, 1},
        {"usb-rmc-last", usb, 9600, 1},
        {"usb-rmc-first", usb + first, 9600, 1},
        {"stall600-rmc-last", stall, 9600, 1},
        {"stall600-rmc-first", stall + first, 9600, 1},
        // The tests' receiver model: what the simulator above cannot be.
        {"model-plain", {"--kind", "plain"}, 9600, 1, true, 120},
        {"model-late-uart", {"--kind", "late-uart"}, 9600, 1, true, 40},
        {"model-late-usb", {"--kind", "late-usb"}, 9600, 1, true, 40},
        {"model-uniform", {"--kind", "uniform"}, 9600, 1, true, 50},
        {"model-bimodal", {"--kind", "bimodal"}, 9600, 1, true, 50},
        {"model-void-then-fix", {"--kind", "void-then-fix"}, 9600, 1, true, 80},
        {"model-lag-9600", {"--kind", "lag-9600"}, 9600, 1, true, 60},
        {"model-drop-9600", {"--kind", "drop-9600"}, 9600, 1, true, 60},
    };
    const std::vector<Kind> checks{
        {"paced-5hz", {"--baud", "115200"}, 115200, 5},
        {"paced-10hz", {"--baud", "115200"}, 115200, 10},
        {"lumps16-10hz", {"--baud", "115200", "--lumps-ms", "16"}, 115200, 10},
        {"paced-5hz-rmc-every-5", {"--baud", "115200", "--rmc-every", "5"}, 115200, 5},
        {"usb-5hz", usb, 9600, 5},
        {"usb-10hz", usb, 9600, 10},
    };
    const char* load = busy ? "busy" : "quiet";
    for (const Kind& k : starts)
    {
        if (!only.isEmpty() && !only.contains(k.name))
            continue;
        std::vector<double> errors, toClock;
        for (int r = 0; r < runs; ++r)
        {
            double s = 0;
            errors.push_back(OneStart(k, rng, &s));
            toClock.push_back(s);
        }
        Report(QString("clock_set_err_%1").arg(load).toLatin1().constData(), k.name, errors);
        std::printf("time_to_clock_s_%s %.1f s\n", k.name, Percentile(toClock, 0.5));
    }
    for (const Kind& k : checks)
    {
        if (!only.isEmpty() && !only.contains(k.name))
            continue;
        std::vector<double> errors;
        for (int r = 0; r < runs; ++r)
            errors.push_back(OneCheck(k, rng));
        Report(QString("clock_check_err_%1").arg(load).toLatin1().constData(), k.name, errors);
    }
    stop = true;
    for (std::thread& t : spinners)
        t.join();
    return 0;
}
