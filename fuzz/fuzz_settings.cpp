// Fuzz target: any bytes as the settings file, read by both loads. A load
// that succeeds must hand over values the daemon can work with.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "Settings/SysConfigger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    // Must be done before the first KELO_SysConfigger is built, so that it reads the file written
    // below; the static makes it happen once.
    static const bool ready = [] {
        qputenv("FSDAQ_ROOT", dir.path().toUtf8());
        qputenv("QT_LOGGING_RULES", "*.debug=false");
        return QDir(dir.path()).mkpath("Setting");
    }();
    (void)ready;
    QFile f(dir.path() + "/Setting/DeviceSettings.ini");
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    f.close();

    KELO_SysConfigger cfg;
    cfg.Initialize();
    KELO_MISCDEF::KELO_RUNPARAMS::OneFSContext fs;
    // Refusing the bytes is a valid outcome; only a load that reports success has its values
    // checked.
    if (cfg.LoadSettings_FS(fs))
    {
        // The factors must lie above 0 and at most 1, with the minimum strictly smaller: 0.5 and
        // 0.9 pass, 0.9 and 0.9 trap. A NaN factor fails the comparisons and traps too.
        const bool sound = fs.lDepth > 0 && fs.fMinFactor > 0 && fs.fMinFactor < fs.fMaxFactor &&
                           fs.fMaxFactor <= 1 && std::isfinite(fs.dMinSamplingInterval) &&
                           fs.dMinSamplingInterval >= 0 && fs.dMinSamplingInterval <= 86400000;
        if (!sound)
            __builtin_trap();
    }
    KELO_MISCDEF::MISC_DETECTOR::GPSInfo gps;
    if (cfg.LoadSettings_GPS(gps) && gps.iBaud <= 0)
        __builtin_trap();
    return 0;
}
