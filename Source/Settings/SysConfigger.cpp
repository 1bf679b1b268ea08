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
// The key's line and why the value cannot work; the why is kept for the status.
bool Refuse(const char* pszErr, const QString& qstrWhy, QString* pqstrWhy)
{
    qDebug() << pszErr;
    qDebug().noquote() << qstrWhy;
    *pqstrWhy = qstrWhy;
    return false;
}

// Reads a numeric key. False (after the key's line and the reason) when it is
// missing, -1, or not a finite number.
bool ReadNumber(QSettings& s, const char* pszKey, const char* pszErr, double* pd, QString* pqstrWhy)
{
    const QVariant v = s.value(pszKey);
    const QString text = RawText(v).trimmed();
    bool bOk = false;
    const double d = text.toDouble(&bOk);
    if (!v.isValid() || (bOk && d == -1))
        return Refuse(pszErr,
                      QString("%1: %2").arg(pszKey, v.isValid() ? "-1 means not set" : "missing"),
                      pqstrWhy);
    if (!bOk || !std::isfinite(d))
        return Refuse(pszErr, QString("%1: '%2' is not a number").arg(pszKey, text), pqstrWhy);
    *pd = d;
    return true;
}

// A text key; "Null" or absent is refused like a missing key. A missing key
// in a file whose section name differs only in case gets that said.
bool ReadText(QSettings& s, const char* pszKey, const char* pszErr, QString* pqstrValue,
              QString* pqstrWhy)
{
    const QString qstrValue = s.value(pszKey, kNull).toString();
    if (qstrValue != kNull)
    {
        *pqstrValue = qstrValue;
        return true;
    }
    const QString qstrKey = QString::fromLatin1(pszKey);
    const QString qstrGroup = qstrKey.section('/', 0, 0);
    QString qstrWhy = QString("%1: missing").arg(qstrKey);
    for (const QString& qstrOther : s.childGroups())
        if (qstrOther != qstrGroup && qstrOther.compare(qstrGroup, Qt::CaseInsensitive) == 0)
            qstrWhy += QString(" (the file has a section [%1]; section names are case-sensitive: "
                               "write [%2])")
                           .arg(qstrOther, qstrGroup);
    return Refuse(pszErr, qstrWhy, pqstrWhy);
}

// An optional number within [dMin, dMax]; absent leaves *pd and *pbGiven.
bool ReadOptionalNumber(QSettings& s, const char* pszKey, const char* pszErr, double dMin,
                        double dMax, double* pd, bool* pbGiven, QString* pqstrWhy)
{
    const QVariant v = s.value(pszKey);
    if (!v.isValid())
        return true;
    const QString text = RawText(v).trimmed();
    bool bOk = false;
    const double d = text.toDouble(&bOk);
    if (!bOk || !std::isfinite(d) || d < dMin || d > dMax)
        return Refuse(
            pszErr,
            QString("%1: '%2' is not a number from %3 to %4").arg(pszKey, text).arg(dMin).arg(dMax),
            pqstrWhy);
    *pd = d;
    *pbGiven = true;
    return true;
}

QString KnownModels()
{
    return QStringLiteral("WEMBA, NORU1, NORU2, QEP, TAMSIAlpha, TAMSIBeta, FLAME");
}

// An optional whole-number key within [iMin, iMax]; absent leaves *piValue.
bool ReadOptionalInt(QSettings& s, const char* pszKey, const char* pszErr, int iMin, int iMax,
                     int* piValue, QString* pqstrWhy)
{
    const QVariant v = s.value(pszKey);
    if (!v.isValid())
        return true;
    const QString text = RawText(v).trimmed();
    bool bOk = false;
    const int i = text.toInt(&bOk, 10);
    if (!bOk || i < iMin || i > iMax)
        return Refuse(pszErr,
                      QString("%1: '%2' is not a whole number from %3 to %4")
                          .arg(pszKey, text)
                          .arg(iMin)
                          .arg(iMax),
                      pqstrWhy);
    *piValue = i;
    return true;
}

// A missing, unreadable or malformed file gets its own line; the first key
// then reports as missing.
bool FileReadable(const QString& path, const QSettings& s, QString* pqstrWhy)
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
    *pqstrWhy = QString("settings file %1 %2").arg(path, qstrWhy);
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

KELO_SysConfigger::KELO_SysConfigger(const QString& qstrPath)
    : QObject(nullptr), m_qstrDeviceSettingsFilePath(qstrPath), m_qsDeviceSettings(nullptr)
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
    QString* pWhy = &m_qstrRefusal;
    if (!FileReadable(m_qstrDeviceSettingsFilePath, s, pWhy))
    {
        qDebug() << "FS Model Value Err.";
        return false;
    }

    QString qstrModel;
    if (!ReadText(s, "FS/Model", "FS Model Value Err.", &qstrModel, pWhy))
        return false;
    const KELO_S32 iModel = TESK::GetIndex(qstrModel.toUtf8().toStdString());
    if (iModel < 0)
        return Refuse(
            "FS Model Value Err.",
            QString("FS/Model: '%1' is not a known model (%2)").arg(qstrModel, KnownModels()),
            pWhy);
    m_struOneFSContext.ucDeviceModel = static_cast<KELO_U8>(iModel);

    QString qstrPort;
    if (!ReadText(s, "FS/Port", "FS Port Value Err.", &qstrPort, pWhy))
        return false;
    m_struOneFSContext.strInterface = qstrPort.toUtf8().toStdString();

    QString qstrUID;
    if (!ReadText(s, "FS/UID", "FS UID Value Err.", &qstrUID, pWhy))
        return false;
    m_struOneFSContext.strSN = qstrUID.toUtf8().toStdString();

    double dMax = 0;
    if (!ReadNumber(s, "FS/AEMax", "FS AEMax Value Err.", &dMax, pWhy))
        return false;
    if (!(dMax > 0 && dMax <= 1))
        return Refuse("FS AEMax Value Err.", QString("FS/AEMax: %1 is outside (0, 1]").arg(dMax),
                      pWhy);
    m_struOneFSContext.fMaxFactor = static_cast<float>(dMax);

    double dMin = 0;
    if (!ReadNumber(s, "FS/AEMin", "FS AEMin Value Err.", &dMin, pWhy))
        return false;
    if (!(dMin > 0 && dMin <= 1))
        return Refuse("FS AEMin Value Err.", QString("FS/AEMin: %1 is outside (0, 1]").arg(dMin),
                      pWhy);
    if (dMin >= dMax)
        return Refuse("FS AEMin Value Err.",
                      QString("FS/AEMin: %1 is not below FS/AEMax (%2)").arg(dMin).arg(dMax), pWhy);
    m_struOneFSContext.fMinFactor = static_cast<float>(dMin);

    double dDepth = 0;
    if (!ReadNumber(s, "FS/Depth", "FS Depth Value Err.", &dDepth, pWhy))
        return false;
    if (!(dDepth >= 1 && dDepth <= 2147483647.0) || dDepth != std::floor(dDepth))
        return Refuse("FS Depth Value Err.",
                      QString("FS/Depth: %1 is not a whole number from 1 to 2147483647")
                          .arg(dDepth, 0, 'g', 17),
                      pWhy);
    m_struOneFSContext.lDepth = static_cast<KELO_S32>(dDepth);

    double dMinSI = 0;
    if (!ReadNumber(s, "FS/MinSI", "FS MinSI Value Err.", &dMinSI, pWhy))
        return false;
    if (!(dMinSI >= 0 && dMinSI <= kOneDayMS))
        return Refuse(
            "FS MinSI Value Err.",
            QString("FS/MinSI: %1 is outside 0 to 86400000 ms (one day)").arg(dMinSI, 0, 'g', 17),
            pWhy);
    m_struOneFSContext.dMinSamplingInterval = dMinSI;

    struOFSC = m_struOneFSContext;
    return true;
}

bool KELO_SysConfigger::LoadSettings_GPS(MISC_DETECTOR::GPSInfo& struGPSC)
{
    QSettings& s = *m_qsDeviceSettings;
    QString* pWhy = &m_qstrRefusal;
    if (!FileReadable(m_qstrDeviceSettingsFilePath, s, pWhy))
    {
        qDebug() << "GPS Port Value Err.";
        return false;
    }

    QString qstrPort;
    if (!ReadText(s, "GPS/Port", "GPS Port Value Err.", &qstrPort, pWhy))
        return false;
    m_struGPSContext.qstrInterfaceName = qstrPort;

    QString qstrBaud;
    if (!ReadText(s, "GPS/Baud", "GPS Baud Value Err.", &qstrBaud, pWhy))
        return false;
    bool bOk = false;
    const int iBaud = qstrBaud.trimmed().toInt(&bOk, 10);
    if (!bOk || iBaud <= 0)
        return Refuse("GPS Baud Value Err.",
                      QString("GPS/Baud: '%1' is not a positive whole number").arg(qstrBaud), pWhy);
    m_struGPSContext.iBaud = iBaud;

    // Optional keys: absent means the default, so older files stay valid.
    if (!ReadOptionalInt(s, "GPS/OffsetMS", "GPS OffsetMS Value Err.", -1000, 1000,
                         &m_struGPSContext.iOffsetMS, pWhy) ||
        !ReadOptionalInt(s, "GPS/CheckMinutes", "GPS CheckMinutes Value Err.", 0, 10080,
                         &m_struGPSContext.iCheckMinutes, pWhy))
        return false;

    struGPSC = m_struGPSContext;
    return true;
}

bool KELO_SysConfigger::LoadSettings_Sun(Settings::SunSettings& struSun)
{
    QSettings& s = *m_qsDeviceSettings;
    QString* pWhy = &m_qstrRefusal;
    Settings::SunSettings sun;
    // Down to astronomical twilight and a little beyond: a limit below the
    // horizon keeps dawn and dusk; one at 90 keeps only a sun overhead.
    if (!ReadOptionalNumber(s, "FS/SunMinElevation", "FS SunMinElevation Value Err.", -20, 90,
                            &sun.dMinElevationDeg, &sun.bGated, pWhy))
        return false;
    bool bLatitude = false, bLongitude = false;
    if (!ReadOptionalNumber(s, "GPS/Latitude", "GPS Latitude Value Err.", -90, 90,
                            &sun.dLatitudeDeg, &bLatitude, pWhy) ||
        !ReadOptionalNumber(s, "GPS/Longitude", "GPS Longitude Value Err.", -180, 180,
                            &sun.dLongitudeDeg, &bLongitude, pWhy))
        return false;
    // Half a position is a mistake: the sun cannot be placed from it.
    if (bLatitude != bLongitude)
        return Refuse(bLatitude ? "GPS Longitude Value Err." : "GPS Latitude Value Err.",
                      bLatitude ? "GPS/Latitude is given without GPS/Longitude"
                                : "GPS/Longitude is given without GPS/Latitude",
                      pWhy);
    sun.bPositionGiven = bLatitude && bLongitude;
    struSun = sun;
    return true;
}

QVector<Settings::UnknownKey> KELO_SysConfigger::UnknownKeys()
{
    return Settings::FindUnknownKeys(*m_qsDeviceSettings);
}
