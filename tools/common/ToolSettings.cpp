/*
 * Builds one Settings from two sources, the later overriding the earlier: the settings file, then
 * the command line. KELO_SysConfigger reads the file first; a half it reports as not loaded is
 * filled key by key through QSettings, while its fsLoaded or gpsLoaded flag stays false. A bad
 * option ends Load at once with an error, and the options before it have already changed the
 * output.
 */
#include "ToolSettings.h"

#include <QSettings>

#include "Platform/DataRoot.h"
#include "Settings/SysConfigger.h"

namespace FieldTool
{
bool Load(const QStringList& args, bool gpsSide, Settings& out, QString& error)
{
    KELO_SysConfigger cfg;
    cfg.Initialize();
    out.fsLoaded = cfg.LoadSettings_FS(out.fs);
    out.gpsLoaded = cfg.LoadSettings_GPS(out.gps);
    // An incomplete file still names the device: take what it has.
    QSettings ini(Platform::DataPath("/Setting/DeviceSettings.ini"), QSettings::IniFormat);
    if (!out.fsLoaded)
    {
        // Only a present key replaces the model. The port and serial number below are assigned
        // regardless, so an absent key leaves them empty.
        if (ini.contains("FS/Model"))
            out.fs.ucDeviceModel = static_cast<KELO_MISCDEF::KELO_U8>(
                KELO_MISCDEF::TESK::GetIndex(ini.value("FS/Model").toString().toStdString()));
        out.fs.strInterface = ini.value("FS/Port").toString().toStdString();
        out.fs.strSN = ini.value("FS/UID").toString().toStdString();
    }
    if (!out.gpsLoaded)
    {
        out.gps.qstrInterfaceName = ini.value("GPS/Port").toString();
        out.gps.iBaud = ini.value("GPS/Baud", 9600).toInt();
    }
    for (int i = 0; i < args.size(); ++i)
    {
        const QString& a = args[i];
        // Tested before the option's name, because each option takes a value: a lone unknown flag
        // at the end is reported as missing its value.
        if (i + 1 >= args.size())
        {
            error = "missing value for " + a;
            return false;
        }
        const QString v = args[++i];
        // Each side takes only the options it uses: a flag the other side
        // reads would be accepted and silently change nothing.
        if (a == "--model" && !gpsSide)
        {
            const int iModel = KELO_MISCDEF::TESK::GetIndex(v.toStdString());
            // Tested while still an int: the cast to the device model's type below could hide a
            // negative index.
            if (iModel < 0)
            {
                error = QString("'%1' is not a known model (WEMBA, NORU1, NORU2, QEP, TAMSIAlpha, "
                                "TAMSIBeta, FLAME)")
                            .arg(v);
                return false;
            }
            out.fs.ucDeviceModel = static_cast<KELO_MISCDEF::KELO_U8>(iModel);
        }
        else if (a == "--port" && gpsSide)
            out.gps.qstrInterfaceName = v;
        else if (a == "--port")
            out.fs.strInterface = v.toStdString();
        else if (a == "--uid" && !gpsSide)
            out.fs.strSN = v.toStdString();
        else if (a == "--baud" && gpsSide)
            out.gps.iBaud = v.toInt();
        else if (a == "--timeout")
            out.timeoutSeconds = v.toInt();
        else
        {
            error = "unknown option " + a +
                    (gpsSide ? " (for the GPS receiver)" : " (for the spectrometer)");
            return false;
        }
    }
    return true;
}

QString ModelName(int iModel)
{
    // The position is the model value, so WEMBA is 4; the bound 7 below must change with this
    // list.
    static const char* const kNames[] = {"TAMSIAlpha", "TAMSIBeta", "FLAME", "QEP",
                                         "WEMBA",      "NORU1",     "NORU2"};
    const QString name = (iModel >= 0 && iModel < 7) ? kNames[iModel] : "unknown";
    return QString("%1 (%2)").arg(name).arg(iModel);
}
} // namespace FieldTool
