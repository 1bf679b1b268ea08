// How close the first clock set comes to GPS time: the controller against the
// receiver simulator at 9600 baud, whose groups start exactly at each UTC
// second, started at random phases. Prints clock_set_err_p50_ms,
// clock_set_err_p99_ms and time_to_clock_s, then clock_drift_err_ms: how far
// the periodic check's offset is from a drift the simulator was given.
// Never touches the clock.
#include <QCoreApplication>
#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "GPS/BD357Ctrl.h"
#include "TestSupport.h"

namespace
{
qint64 g_llSetAtMS = -1;    // host time when the set line was written
qint64 g_llWouldSetMS = -1; // the value in it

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
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}
} // namespace

int main(int argc, char** argv)
{
    qputenv("FSDAQ_SET_CLOCK", "0");
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    std::mt19937 rng(42);
    std::vector<double> errors, toClock;
    qInstallMessageHandler(Handler);
    for (int r = 0; r < runs; ++r)
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        if (!sim.Start(FSDAQ_GPS_SIM, {"--link", root.Path("gps"), "--baud", "9600"},
                       root.Path("gps")))
            return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000)); // random phase
        BD357Controller ctrl;
        KELO_MISCDEF::MISC_DETECTOR::GPSInfo info;
        info.qstrInterfaceName = root.Path("gps");
        info.iBaud = 9600;
        info.iCheckMinutes = 0;
        ctrl.Initialize(info);
        g_llWouldSetMS = -1;
        const qint64 start = QDateTime::currentMSecsSinceEpoch();
        ctrl.SyncDateOnce();
        if (g_llWouldSetMS < 0)
            return 1;
        // The simulator's time is the host's: the error is set value minus host time.
        errors.push_back(std::fabs(static_cast<double>(g_llWouldSetMS - g_llSetAtMS)));
        toClock.push_back(static_cast<double>(g_llSetAtMS - start) / 1000.0);
    }
    std::printf("clock_set_err_p50_ms %.1f ms\n", Percentile(errors, 0.5));
    std::printf("clock_set_err_p99_ms %.1f ms\n", Percentile(errors, 0.99));
    std::printf("time_to_clock_s %.2f s\n", Percentile(toClock, 0.5));

    // Drift: a receiver clock running 1000 ppm fast; after ~20 s the periodic
    // check must measure the system clock that much behind GPS.
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        const qint64 t0 = QDateTime::currentMSecsSinceEpoch();
        if (!sim.Start(FSDAQ_GPS_SIM,
                       {"--link", root.Path("gps"), "--baud", "9600", "--drift-ppm", "1000"},
                       root.Path("gps")))
            return 1;
        std::this_thread::sleep_for(std::chrono::seconds(20));
        BD357Controller ctrl;
        KELO_MISCDEF::MISC_DETECTOR::GPSInfo info;
        info.qstrInterfaceName = root.Path("gps");
        info.iBaud = 9600;
        ctrl.Initialize(info);
        ctrl.SetDisciplineProbe([] { return false; });
        ctrl.Slot_CheckClock();
        const double expected = -(QDateTime::currentMSecsSinceEpoch() - t0) * 1e-3;
        std::printf("clock_drift_err_ms %.1f ms\n", std::fabs(ctrl.LastOffsetMS() - expected));
    }
    return 0;
}
