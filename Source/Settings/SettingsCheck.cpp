#include "SettingsCheck.h"

#include "../Platform/QuietLog.h"
#include "SysConfigger.h"

namespace Settings
{
CheckResult CheckSettingsFile(const QString& qstrPath)
{
    CheckResult r;
    KELO_SysConfigger cfg(qstrPath);
    cfg.Initialize();
    KELO_MISCDEF::KELO_RUNPARAMS::OneFSContext fs;
    KELO_MISCDEF::MISC_DETECTOR::GPSInfo gps;
    SunSettings sun;
    {
        // The loader's own lines are for the daemon's log; the check says why once.
        const Platform::ScopedQuietLog quiet(true);
        if (!cfg.LoadSettings_FS(fs) || !cfg.LoadSettings_GPS(gps) || !cfg.LoadSettings_Sun(sun))
            r.qstrlProblems << cfg.LastRefusal();
    }
    // The daemon starts with a key it does not know (and names it); a file
    // meant for many masts is held to more: what nothing reads is a mistake.
    for (const UnknownKey& k : cfg.UnknownKeys())
        r.qstrlProblems << DescribeUnknownKeys({k});
    r.bAccepted = r.qstrlProblems.isEmpty();
    return r;
}
} // namespace Settings
