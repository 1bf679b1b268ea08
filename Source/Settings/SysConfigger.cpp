#include "SysConfigger.h"

#include <QDebug>
#include <QFileInfo>

#include <cmath>

#include "../Platform/DataRoot.h"

using namespace KELO_MISCDEF;

namespace
{
// A key whose value equals its "missing" default is rejected, so a value of
// -1 written in the file is refused like an absent key.
const char* const kNull = "Null";
const double kOneDayMS = 86400000.0;

// The entry's text as written (a value with commas reads as a list).
QString RawText(const QVariant& v)
{
    return v.type() == QVariant::StringList ? v.toStringList().join(',') : v.toString();
}

// Reads a numeric key. False (after the key's line and the reason) when it is
// missing, -1, or not a finite number.
bool ReadNumber(QSettings& s, const char* pszKey, const char* pszErr, double* pd)
{
    const QVariant v = s.value(pszKey);
    const QString text = RawText(v).trimmed();
    bool bOk = false;
    const double d = text.toDouble(&bOk);
    if (!v.isValid() || (bOk && d == -1))
    {
        qDebug() << pszErr;
        qDebug().noquote() << QString("%1: %2").arg(pszKey,
                                                    v.isValid() ? "-1 means not set" : "missing");
        return false;
    }
    if (!bOk || !std::isfinite(d))
    {
        qDebug() << pszErr;
        qDebug().noquote() << QString("%1: '%2' is not a number").arg(pszKey, text);
        return false;
    }
    *pd = d;
    return true;
}

// The key's line and why the value cannot work.
bool Refuse(const char* pszErr, const QString& qstrWhy)
{
    qDebug() << pszErr;
    qDebug().noquote() << qstrWhy;
    return false;
}

// An optional whole-number key within [iMin, iMax]; absent leaves *piValue.
bool ReadOptionalInt(QSettings& s, const char* pszKey, const char* pszErr, int iMin, int iMax,
                     int* piValue)
{
    const QVariant v = s.value(pszKey);
    if (!v.isValid())
        return true;
    const QString text = RawText(v).trimmed();
    bool bOk = false;
    const int i = text.toInt(&bOk, 10);
    if (!bOk || i < iMin || i > iMax)
        return Refuse(pszErr, QString("%1: '%2' is not a whole number from %3 to %4")
                                  .arg(pszKey, text)
                                  .arg(iMin)
                                  .arg(iMax));
    *piValue = i;
    return true;
}

// A missing, unreadable or malformed file gets its own line; the first key
// then reports as missing.
bool FileReadable(const QString& path, const QSettings& s)
{
    const QFileInfo info(path);
    QString qstrWhy;
    if (!info.exists())
        qstrWhy = "not found";
    else if (info.isDir())
        qstrWhy = "is a directory";
    else if (!info.isReadable())
        qstrWhy = "cannot be read";
    else if (s.status() != QSettings::NoError)
        qstrWhy = "is not a valid INI file";
    if (qstrWhy.isEmpty())
        return true;
    qDebug().noquote() << "Settings file" << path << qstrWhy;
    return false;
}
} // namespace

KELO_SysConfigger::KELO_SysConfigger(QObject* /*parent*/)
    : QObject(nullptr),
      m_qstrDeviceSettingsFilePath(Platform::DataPath("/Setting/DeviceSettings.ini")),
      m_qsDeviceSettings(nullptr)
{
}

KELO_SysConfigger::~KELO_SysConfigger()
{
    delete m_qsDeviceSettings;
}

void KELO_SysConfigger::Initialize()
{
    delete m_qsDeviceSettings;
    m_qsDeviceSettings = new QSettings(m_qstrDeviceSettingsFilePath, QSettings::IniFormat);
}

bool KELO_SysConfigger::LoadSettings_FS(KELO_RUNPARAMS::OneFSContext& struOFSC)
{
    QSettings& s = *m_qsDeviceSettings;
    if (!FileReadable(m_qstrDeviceSettingsFilePath, s))
    {
        qDebug() << "FS Model Value Err.";
        return false;
    }

    const QString qstrModel = s.value("FS/Model", kNull).toString();
    if (qstrModel == kNull)
    {
        qDebug() << "FS Model Value Err.";
        return false;
    }
    m_struOneFSContext.ucDeviceModel =
        static_cast<KELO_U8>(TESK::GetIndex(qstrModel.toUtf8().toStdString()));

    const QString qstrPort = s.value("FS/Port", kNull).toString();
    if (qstrPort == kNull)
    {
        qDebug() << "FS Port Value Err.";
        return false;
    }
    m_struOneFSContext.strInterface = qstrPort.toUtf8().toStdString();

    const QString qstrUID = s.value("FS/UID", kNull).toString();
    if (qstrUID == kNull)
    {
        qDebug() << "FS UID Value Err.";
        return false;
    }
    m_struOneFSContext.strSN = qstrUID.toUtf8().toStdString();

    double dMax = 0;
    if (!ReadNumber(s, "FS/AEMax", "FS AEMax Value Err.", &dMax))
        return false;
    if (!(dMax > 0 && dMax <= 1))
        return Refuse("FS AEMax Value Err.", QString("FS/AEMax: %1 is outside (0, 1]").arg(dMax));
    m_struOneFSContext.fMaxFactor = static_cast<float>(dMax);

    double dMin = 0;
    if (!ReadNumber(s, "FS/AEMin", "FS AEMin Value Err.", &dMin))
        return false;
    if (!(dMin > 0 && dMin <= 1))
        return Refuse("FS AEMin Value Err.", QString("FS/AEMin: %1 is outside (0, 1]").arg(dMin));
    if (dMin >= dMax)
        return Refuse("FS AEMin Value Err.",
                      QString("FS/AEMin: %1 is not below FS/AEMax (%2)").arg(dMin).arg(dMax));
    m_struOneFSContext.fMinFactor = static_cast<float>(dMin);

    double dDepth = 0;
    if (!ReadNumber(s, "FS/Depth", "FS Depth Value Err.", &dDepth))
        return false;
    if (!(dDepth >= 1 && dDepth <= 2147483647.0) || dDepth != std::floor(dDepth))
        return Refuse("FS Depth Value Err.",
                      QString("FS/Depth: %1 is not a whole number from 1 to 2147483647")
                          .arg(dDepth, 0, 'g', 17));
    m_struOneFSContext.lDepth = static_cast<KELO_S32>(dDepth);

    double dMinSI = 0;
    if (!ReadNumber(s, "FS/MinSI", "FS MinSI Value Err.", &dMinSI))
        return false;
    if (!(dMinSI >= 0 && dMinSI <= kOneDayMS))
        return Refuse(
            "FS MinSI Value Err.",
            QString("FS/MinSI: %1 is outside 0 to 86400000 ms (one day)").arg(dMinSI, 0, 'g', 17));
    m_struOneFSContext.dMinSamplingInterval = dMinSI;

    struOFSC = m_struOneFSContext;
    return true;
}

bool KELO_SysConfigger::LoadSettings_GPS(MISC_DETECTOR::GPSInfo& struGPSC)
{
    QSettings& s = *m_qsDeviceSettings;
    if (!FileReadable(m_qstrDeviceSettingsFilePath, s))
    {
        qDebug() << "GPS Port Value Err.";
        return false;
    }

    const QString qstrPort = s.value("GPS/Port", kNull).toString();
    if (qstrPort == kNull)
    {
        qDebug() << "GPS Port Value Err.";
        return false;
    }
    m_struGPSContext.qstrInterfaceName = qstrPort;

    const QString qstrBaud = s.value("GPS/Baud", kNull).toString();
    if (qstrBaud == kNull)
    {
        qDebug() << "GPS Baud Value Err.";
        return false;
    }
    bool bOk = false;
    const int iBaud = qstrBaud.trimmed().toInt(&bOk, 10);
    if (!bOk || iBaud <= 0)
        return Refuse("GPS Baud Value Err.",
                      QString("GPS/Baud: '%1' is not a positive whole number").arg(qstrBaud));
    m_struGPSContext.iBaud = iBaud;

    // Optional keys: absent means the default, so older files stay valid.
    if (!ReadOptionalInt(s, "GPS/OffsetMS", "GPS OffsetMS Value Err.", -1000, 1000,
                         &m_struGPSContext.iOffsetMS) ||
        !ReadOptionalInt(s, "GPS/CheckMinutes", "GPS CheckMinutes Value Err.", 0, 10080,
                         &m_struGPSContext.iCheckMinutes))
        return false;

    struGPSC = m_struGPSContext;
    return true;
}
