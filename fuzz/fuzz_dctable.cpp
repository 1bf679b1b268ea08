// Fuzz target: any text as the dark-current table file, then dark subtraction
// at every kind of integration time.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

#include "Calibration/MakeDarkCurrentTable.h"
#include "Capture/MainGrabber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    // Runs once per process and before any MakeDCT exists, so FSDAQ_ROOT already names the
    // temporary directory when the table is loaded; later inputs reuse the same directory.
    static const bool ready = [] {
        qputenv("FSDAQ_ROOT", dir.path().toUtf8());
        qputenv("QT_LOGGING_RULES", "*.debug=false");
        return QDir(dir.path()).mkpath("Data");
    }();
    (void)ready;
    QFile f(dir.path() + "/Data/DCTable.txt");
    // Truncate removes the previous input, so a short table is never followed by the tail of a
    // longer one.
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    f.close();

    MakeDCT table;
    table.LoadTable();
    std::vector<KELO_MISCDEF::TESK::FS::DataFrame> rows;
    table.GetDCTable(rows);
    CMainGrabber engine;
    engine.SetDarkTable(rows);
    KELO_MISCDEF::TESK::FS::DeviceAttribute attr{};
    attr.iPixels = 4096;
    engine.SetDeviceAttr(attr);
    KELO_MISCDEF::TESK::FS::DataFrame df;
    // Table and pixel count stay as set above; the loop itself changes only the integration time
    // before each subtraction.
    for (unsigned e : {0u, 9u, 55u, 150u, 999u, 1000u, 70000u})
    {
        df.usExposureTimeInMS = e;
        engine.RemoveBackground(df);
    }
    return 0;
}
