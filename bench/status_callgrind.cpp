// Writes the status file of a capturing run N times; run under callgrind to
// count the instructions one write costs (see status-instructions.sh).
#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

#include "Run/RunBook.h"

// Feeds a run book one made-up run, from device and dark table through the clock to a capture
// under way, then calls WriteStatus as often as the first argument says. The setup runs once
// whatever the count, so with 0 or no argument only its cost is left to subtract.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int writes = argc > 1 ? std::atoi(argv[1]) : 0;
    // Declared before the book, so destroyed after it: the directory is removed only once the book
    // is gone.
    QTemporaryDir dir;
    QDir().mkpath(dir.path() + "/Data");
    Run::RunBook book(dir.path() + "/Data/status.json");

    Run::DeviceFacts device;
    device.qstrPartNumber = "ATP2000";
    device.qstrSerialNumber = "ATP00001";
    device.iPixels = 2048;
    device.iMinIntegrationMS = 1;
    device.iMaxIntegrationMS = 60000;
    // Evenly spaced: pixel 0 at 200.0 nm, pixel 2047 at 200 + 0.4 * 2047 = 1018.8 nm.
    for (int i = 0; i < device.iPixels; ++i)
        device.vecWavelengthNM.push_back(200.0f + 0.4f * i);
    book.DeviceOpened(device);
    book.DarkTableLoaded(dir.path() + "/DCTable.txt", 28, {});
    Run::ClockFacts clock;
    clock.outcome = Run::ClockFacts::Outcome::NotSet;
    clock.qstrWhy = "FSDAQ_SET_CLOCK=0";
    clock.qdtReceiverUTC = QDateTime::currentDateTimeUtc();
    clock.llSetToMS = clock.qdtReceiverUTC.toMSecsSinceEpoch();
    clock.dOffsetMS = 12.5;
    book.ClockDecided(clock);
    book.SetClockCheckInterval(600000);
    book.ClockChecked(3.0);
    book.CaptureStarted(dir.path() + "/Data/2026-12-16/2026-12-16_00-00-00.dat");
    book.PhaseChanged(Run::Phase::Capturing);
    KELO_MISCDEF::TESK::FS::DataFrame frame{};
    frame.dTimes = static_cast<double>(QDateTime::currentMSecsSinceEpoch());
    frame.fTemperature = 24.5f;
    frame.usExposureTimeInMS = 120;
    for (int i = 0; i < 5; ++i)
        book.RecordTaken(frame, 40000.0, true);

    // No new facts are fed in between writes.
    for (int i = 0; i < writes; ++i)
        book.WriteStatus();
    std::printf("%d writes\n", writes);
    return 0;
}
