#include "SysConfigger.h"

#include <QDebug>

#include "../Platform/DataRoot.h"

using namespace KELO_MISCDEF;

namespace
{
// A key whose value equals its "missing" default is rejected, so a value of
// -1 written in the file is refused like an absent key.
const char* const kNull = "Null";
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

    const float fMax = s.value("FS/AEMax", -1).toFloat();
    if (fMax == -1)
    {
        qDebug() << "FS AEMax Value Err.";
        return false;
    }
    m_struOneFSContext.fMaxFactor = fMax;

    const float fMin = s.value("FS/AEMin", -1).toFloat();
    if (fMin == -1)
    {
        qDebug() << "FS AEMin Value Err.";
        return false;
    }
    m_struOneFSContext.fMinFactor = fMin;

    const int iDepth = s.value("FS/Depth", -1).toInt();
    if (iDepth == -1)
    {
        qDebug() << "FS Depth Value Err.";
        return false;
    }
    m_struOneFSContext.lDepth = iDepth;

    const double dMinSI = s.value("FS/MinSI", -1).toDouble();
    if (dMinSI == -1)
    {
        qDebug() << "FS MinSI Value Err.";
        return false;
    }
    m_struOneFSContext.dMinSamplingInterval = dMinSI;

    struOFSC = m_struOneFSContext;
    return true;
}

bool KELO_SysConfigger::LoadSettings_GPS(MISC_DETECTOR::GPSInfo& struGPSC)
{
    QSettings& s = *m_qsDeviceSettings;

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
    m_struGPSContext.iBaud = qstrBaud.toInt(nullptr, 10);

    struGPSC = m_struGPSContext;
    return true;
}
