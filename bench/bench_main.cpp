// Speed and pacing of the hot paths. Run: build/bench/fsdaq_bench
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QSerialPort>

#include <algorithm>
#include <random>

#include "AtpTestDevice.h"
#include "Calibration/MakeDarkCurrentTable.h"
#include "Capture/MainGrabber.h"
#include "Capture/SignalLevel.h"
#include "FS/DataFileProcessor.h"
#include "GPS/BD357Ctrl.h"
#include "GPS/nmea.h"
#include "KELO_SDK/KELO_Math_HDRONLY.h"
#include "NmeaStream.h"
#include "SimSpectrum.h"
#include "ScriptedDriver.h"

using namespace KELO_MISCDEF;
using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
DataFrame RandomFrame()
{
    // The fixed seed gives the same frame in each run, so timings can be compared between builds.
    std::mt19937 rng(5);
    DataFrame df;
    for (int i = 0; i < 4096; ++i)
        df.lData[i] = static_cast<int>(rng() % 60000);
    df.usExposureTimeInMS = 150;
    return df;
}

void BM_HeapSort4096(benchmark::State& state)
{
    const DataFrame src = RandomFrame();
    for (auto _ : state)
    {
        // The sort works in place, so each iteration needs a fresh copy; otherwise all but the
        // first would sort sorted data. The copy is part of the time.
        DataFrame df = src;
        KELO_MATH::HeapSort(df.lData, 4096);
        // Using a result keeps the compiler from dropping the work as unused.
        benchmark::DoNotOptimize(df.lData[0]);
    }
}
BENCHMARK(BM_HeapSort4096)->Unit(benchmark::kMicrosecond);

void BM_BrightestMean4096(benchmark::State& state)
{
    const DataFrame src = RandomFrame();
    for (auto _ : state)
        benchmark::DoNotOptimize(KELO_LEVEL::BrightestMean(src.lData, 4096));
}
BENCHMARK(BM_BrightestMean4096)->Unit(benchmark::kMicrosecond);

// A frame as the simulated detector gives it: a smooth curve with lines,
// the dark level and noise, at `timeMs` (bright scene).
DataFrame SimulatedFrame(int pixels, double timeMs, fsdaqsim::Scene scene, std::uint64_t seed)
{
    fsdaqsim::SpectrumConfig c;
    c.pixels = pixels;
    c.scene = scene;
    c.noiseSigma = 3.0;
    // The seed fixes the noise: the same arguments give the same frame.
    c.seed = seed;
    fsdaqsim::SimSpectrum sim(c);
    const std::vector<double> v = sim.Shot(timeMs);
    DataFrame df;
    // Fractions are cut off, not rounded. pixels must not exceed the frame's array; the benchmarks
    // here go up to 4096.
    for (int i = 0; i < pixels; ++i)
        df.lData[i] = static_cast<int>(v[static_cast<size_t>(i)]);
    df.usExposureTimeInMS = static_cast<KELO_U32>(timeMs);
    return df;
}

// One capture pass without the shot: dark subtraction, level check, record
// write, on a realistic spectrum with a dark table measured in the dark (not
// the input itself). Each iteration starts from the measured frame again
// (a 16 KB copy, part of the figure) and alternates between an integration
// time on a dark row and one between two rows.
void BM_CapturePass(benchmark::State& state)
{
    const int pixels = static_cast<int>(state.range(0));
    TestSupport::TempRoot root;
    KELO_RUNPARAMS::OneFSContext p;
    p.ucDeviceModel = TESK::WEMBA;
    p.lDepth = 65535;
    p.fMinFactor = 0.5f;
    p.fMaxFactor = 0.8f;
    ScriptedController ctrl;
    // Set before Initialize(), so the hook is in place when the controller sets up its driver.
    ctrl.configure = [pixels](ScriptedDriver& d) { d.iPixels = pixels; };
    ctrl.SetContext(p);
    ctrl.Initialize();
    DataFileProcessor saver;
    saver.GenerateFilePath();
    CMainGrabber engine;
    engine.SetRunParams(p);
    engine.SetController(&ctrl);
    TESK::FS::DeviceAttribute attr{};
    attr.iPixels = pixels;
    attr.iMinIntegrationTimeInMS = 1;
    attr.iMaxIntegrationTimeInMS = 60000;
    engine.SetDeviceAttr(attr);
    std::vector<DataFrame> table;
    // One dark frame for each row's integration time. Each row has its own seed, 100 plus the row,
    // so the noise differs from row to row and from the measured frames with seeds 7 and 8.
    for (int row = 0; row < MakeDCT::kRows; ++row)
        table.push_back(SimulatedFrame(pixels, MakeDCT::RowTime(row), fsdaqsim::Scene::Dark,
                                       100 + static_cast<std::uint64_t>(row)));
    engine.SetDarkTable(table);
    // Both frames are made before the loop, so the simulation is not part of the figure.
    const DataFrame onRow = SimulatedFrame(pixels, 20, fsdaqsim::Scene::Bright, 7);
    const DataFrame betweenRows = SimulatedFrame(pixels, 150, fsdaqsim::Scene::Dim, 8);
    DataFrame df;
    bool bOnRow = true;
    for (auto _ : state)
    {
        df = bOnRow ? onRow : betweenRows;
        bOnRow = !bOnRow;
        engine.RemoveBackground(df);
        engine.CheckExposureTime(df);
        saver.WriteData(df);
    }
    // ctrl is a local object here, not a heap one as in BM_PacingEngine, so the engine lets go of
    // the pointer before either is destroyed.
    engine.SetController(nullptr);
}
BENCHMARK(BM_CapturePass)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The signal level alone on a realistic spectrum (a rising curve is the
// worst case of a heap of the brightest values).
void BM_BrightestMeanSpectrum(benchmark::State& state)
{
    const int pixels = static_cast<int>(state.range(0));
    // The same frame as onRow in BM_CapturePass (20 ms, bright, seed 7), so this figure can be set
    // against the whole pass at the same pixel count.
    const DataFrame df = SimulatedFrame(pixels, 20, fsdaqsim::Scene::Bright, 7);
    for (auto _ : state)
        benchmark::DoNotOptimize(KELO_LEVEL::BrightestMean(df.lData, pixels));
}
BENCHMARK(BM_BrightestMeanSpectrum)->Arg(2048)->Arg(4096)->Unit(benchmark::kMicrosecond);

// The record write alone: open, append 16400 bytes, close.
void BM_WriteRecord(benchmark::State& state)
{
    TestSupport::TempRoot root;
    DataFileProcessor saver;
    saver.GenerateFilePath();
    // Made once outside the loop, so that only the write is timed.
    const DataFrame df = RandomFrame();
    for (auto _ : state)
        saver.WriteData(df);
}
BENCHMARK(BM_WriteRecord)->Unit(benchmark::kMicrosecond);

// Receiving and decoding one 4096-pixel reply over a pty.
void BM_AtpReply4096(benchmark::State& state)
{
    // Answers each command with the standard answer for 4096 pixels, so the driver's setup and the
    // shots are served by the same function.
    TestSupport::ScriptedAtpDevice dev([](int cmd, const QByteArray&) {
        return TestSupport::ScriptedAtpDevice::Reply(cmd, AtpTest::StandardAnswer(cmd, 4096));
    });
    KELO_ATPControl_Serial_Qt drv;
    drv.Initialize(false, dev.PortPath().toStdString(), "");
    DataFrame df;
    // A nonzero result is a failed shot; its time says nothing about decoding, so the benchmark is
    // marked as failed.
    for (auto _ : state)
        if (drv.SingleShot(df) != 0)
            state.SkipWithError("shot failed");
}
// Wall time counts here, because waiting for bytes from the pty uses hardly any CPU time.
BENCHMARK(BM_AtpReply4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A 1 ms shot of 4096 pixels at 115200 baud against its wire time.
void BM_AtpPaced115200(benchmark::State& state)
{
    // Declared before the simulator and the driver, so it is destroyed after both: they use a path
    // inside it.
    TestSupport::TempRoot root;
    TestSupport::SimProcess sim;
    if (!sim.Start(FSDAQ_ATP_SIM,
                   {"--link", root.Path("atp"), "--pixels", "4096", "--baud", "115200",
                    "--no-integrate", "--start-ms", "1"},
                   root.Path("atp")))
        return state.SkipWithError("no simulator");
    KELO_ATPControl_Serial_Qt drv;
    drv.Initialize(false, root.Path("atp").toStdString(), "");
    // Two bytes per pixel and seven more are 8199 bytes; at ten bits each on the line (start,
    // eight data, stop) and 115200 baud that takes about 0.712 s.
    const double wire = (2 * 4096 + 7) * 10.0 / 115200.0;
    DataFrame df;
    double worst = 0;
    for (auto _ : state)
    {
        QElapsedTimer t;
        t.start();
        drv.SingleShot(df);
        // Keeps the slowest shot as a multiple of the wire time: 0.75 s gives about 1.05, and 1.0
        // would be the speed of the line itself.
        worst = std::max(worst, t.nsecsElapsed() / 1e9 / wire);
    }
    state.counters["wire_s"] = wire;
    state.counters["worst_ratio"] = worst;
}
// The count is fixed because each shot takes most of a second; the library would otherwise choose
// it.
BENCHMARK(BM_AtpPaced115200)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_NmeaThroughput(benchmark::State& state)
{
    // 2000 seconds of five sentences make 10000 sentences, built before the timing starts.
    const std::string stream = NmeaStream(2000);
    nmea_t n;
    // The parser is set up once and carries its state from one iteration to the next, as with one
    // long stream.
    nmea_init(&n);
    for (auto _ : state)
    {
        nmea_process(&n, stream.data(), stream.size());
        benchmark::DoNotOptimize(n.hours);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * stream.size());
    // The rate is bytes per second, and inverting it gives seconds per byte: 200 MB/s becomes
    // 5e-9, which the console prints as 5n.
    state.counters["ns_per_byte"] =
        benchmark::Counter(static_cast<double>(stream.size()) * state.iterations(),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NmeaThroughput)->Unit(benchmark::kMicrosecond);

// Start-to-start periods of 300 passes at MinSI = 100 against the simulator.
void BM_Pacing100ms(benchmark::State& state)
{
    for (auto _ : state)
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        if (!sim.Start(FSDAQ_ATP_SIM, {"--link", root.Path("atp")}, root.Path("atp")))
            return state.SkipWithError("no simulator");
        BD357Controller gps;
        DataFileProcessor saver;
        CMainGrabber engine;
        KELO_RUNPARAMS::OneFSContext p;
        p.ucDeviceModel = TESK::WEMBA;
        p.strInterface = root.Path("atp").toStdString();
        p.lDepth = 65535;
        p.fMinFactor = 0.5f;
        p.fMaxFactor = 0.8f;
        p.dMinSamplingInterval = 100;
        engine.SetRunParams(p);
        engine.SetContext(gps, saver);
        QThread worker;
        engine.moveToThread(&worker);
        worker.start();
        QEventLoop wait;
        // Connected before Initialize(), so the signal finds its receiver. Emitted in the worker
        // thread, it is queued to this one and ends the loop once exec() runs.
        QObject::connect(&engine, &CMainGrabber::Signal_InitFinished, &wait, &QEventLoop::quit);
        engine.Initialize();
        wait.exec();
        // Stands in for a receiver: this benchmark never initializes the GPS controller but gives
        // the start signal by hand.
        emit gps.Signal_StartCapture();
        std::vector<DataFrame> recs;
        // Polls the growing data file twice a second and reads it whole each time. 302 records at
        // 100 ms take about 30 s.
        while (recs.size() < 302)
        {
            QThread::msleep(500);
            QFile f(saver.FullFileName());
            f.open(QIODevice::ReadOnly);
            const QByteArray b = f.readAll();
            // The division drops a record that is only partly written: 33000 bytes give 2 records,
            // 32800 bytes. The 16400 must stay equal to the size of DataFrame, or the copy below
            // would shift the fields.
            recs.resize(b.size() / 16400);
            memcpy(recs.data(), b.constData(), recs.size() * 16400);
        }
        // Stop, quit, then wait: the worker must have ended before the engine and the thread
        // object are destroyed, since destroying a running QThread aborts the program.
        engine.StopCapture();
        worker.quit();
        worker.wait();
        std::vector<double> err;
        // Starts at 2, which leaves out the period between the first two records; 302 records give
        // 300 periods.
        for (size_t i = 2; i < recs.size(); ++i)
            err.push_back(std::abs(recs[i].dTimes - recs[i - 1].dTimes - 100.0));
        std::sort(err.begin(), err.end());
        // With 300 sorted errors the median is entry 150 and the 99th percentile entry 297.
        state.counters["median_abs_err_ms"] = err[err.size() / 2];
        state.counters["p99_abs_err_ms"] = err[err.size() * 99 / 100];
    }
}
BENCHMARK(BM_Pacing100ms)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The engine's own pacing: pass start to pass start at MinSI = 100 with a
// scripted driver whose shots take exactly 12 ms (the daemon's jitter alone).
void BM_PacingEngine(benchmark::State& state)
{
    for (auto _ : state)
    {
        TestSupport::TempRoot root;
        constexpr int kPasses = 302;
        static qint64 starts[kPasses];
        static std::atomic<int> n{0};
        // A static is initialized only once, so the count has to be reset for each iteration.
        n = 0;
        QElapsedTimer mono;
        mono.start();
        auto* ctrl = new ScriptedController;
        ctrl->configure = [&](ScriptedDriver& d) {
            d.iPixels = 2048;
            d.iMin = 1;
            d.iMax = 60000;
            d.iExposure = 12;
            // 40000 of 65535 is 61 percent, inside the 0.5 to 0.8 window set below.
            d.levels = {40000};
            // In microseconds: 12000 is the 12 ms of the exposure above.
            d.iShotUS = 12000;
            d.onShotStart = [&] {
                const int i = n.load();
                // The engine goes on making passes until it is stopped, and those beyond the array
                // must not be stored.
                if (i < kPasses)
                {
                    starts[i] = mono.nsecsElapsed();
                    // Raised only after the time is stored. The main thread polls this atomic, so
                    // once it reads kPasses all the start times are visible to it.
                    n = i + 1;
                }
            };
        };
        KELO_RUNPARAMS::OneFSContext p;
        p.ucDeviceModel = TESK::WEMBA;
        p.lDepth = 65535;
        p.fMinFactor = 0.5f;
        p.fMaxFactor = 0.8f;
        p.dMinSamplingInterval = 100;
        ctrl->SetContext(p);
        ctrl->Initialize();
        BD357Controller gps;
        DataFileProcessor saver;
        CMainGrabber engine;
        engine.SetRunParams(p);
        engine.SetContext(gps, saver);
        engine.SetController(ctrl);
        TESK::FS::DeviceAttribute attr{};
        attr.iPixels = 2048;
        attr.iMinIntegrationTimeInMS = 1;
        attr.iMaxIntegrationTimeInMS = 60000;
        engine.SetDeviceAttr(attr);
        QThread worker;
        engine.moveToThread(&worker);
        worker.start();
        // Queued, so StartGrab runs in the worker's event loop and this thread is free to poll the
        // count.
        QMetaObject::invokeMethod(&engine, "StartGrab", Qt::QueuedConnection);
        while (n.load() < kPasses)
            QThread::msleep(200);
        engine.StopCapture();
        worker.quit();
        worker.wait();
        std::vector<double> err;
        // Nanoseconds to milliseconds, then the distance from 100: a period of 100.4 ms counts as
        // 0.4. Passes 12 to 301 give 290 periods.
        for (int i = 12; i < kPasses; ++i) // after auto exposure
            err.push_back(std::abs((starts[i] - starts[i - 1]) / 1e6 - 100.0));
        std::sort(err.begin(), err.end());
        state.counters["median_abs_err_ms"] = err[err.size() / 2];
        state.counters["p99_abs_err_ms"] = err[err.size() * 99 / 100];
    }
}
BENCHMARK(BM_PacingEngine)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// From the receiver's first sentence to the start signal, 9600 baud, 1 group/s.
void BM_GpsTimeToStart(benchmark::State& state)
{
    for (auto _ : state)
    {
        TestSupport::TempRoot root;
        TestSupport::SimProcess sim;
        BD357Controller gps;
        QElapsedTimer t;
        // Started before the simulator, so no sentence can come before it; the simulator's own
        // start is part of the figure.
        t.start();
        if (!sim.Start(FSDAQ_GPS_SIM, {"--link", root.Path("gps"), "--baud", "9600"},
                       root.Path("gps")))
            return state.SkipWithError("no simulator");
        KELO_MISCDEF::MISC_DETECTOR::GPSInfo info;
        info.qstrInterfaceName = root.Path("gps");
        info.iBaud = 9600;
        gps.Initialize(info);
        gps.SyncDateOnce();
        state.counters["seconds_to_start"] = t.elapsed() / 1000.0;
    }
}
BENCHMARK(BM_GpsTimeToStart)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
} // namespace

int main(int argc, char** argv)
{
    // Set first, so that whatever reads the environment later already finds the value.
    qputenv("FSDAQ_SET_CLOCK", "0");
    // The event loop in BM_Pacing100ms and the queued calls between threads need an application
    // object, so it is made before the benchmarks run.
    QCoreApplication app(argc, argv);
    // Diagnostic lines would dominate the timings: drop them.
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    // Takes the library's own options, such as a filter, out of the argument list.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
