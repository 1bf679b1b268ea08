#include "AbsFSController.h"

#include <QDebug>

#include "../FS/ATPControl_Serial_QT.h"
#include "../FS/RecordValues.h"
#include "../FS/USBControl.h"
#include "../Platform/SystemClock.h"

using namespace KELO_MISCDEF;
using namespace KELO_MISCDEF::TESK;

namespace
{
// What differs between models, one row each.
struct ModelRule
{
    int iModel;
    const char* pszNotOpened;
    int iOpenFailure;
    bool bUsb;
    bool bSecondShot;       // the first frame after a trigger is stale
    bool bReadTemperature;  // else 1000.0 or the driver's own value
    bool bFixedTemperature; // 1000.0: no sensor read
};

const ModelRule kRules[] = {
    {TAMSIAlpha, "TAMSIAlpha Not Opened", 2, true, false, false, false},
    {TAMSIBeta, "TAMSIBeta Not Opened", 2, true, false, false, false},
    {FLAME, "Flame Not Opened", 1, true, true, false, true},
    {WEMBA, "WEMBA Not Opened", 3, false, false, true, false},
    {NORU1, "NORU1 Not Opened", 3, false, false, false, true},
    {NORU2, "NORU2 Not Opened", 3, false, false, true, false},
};

const ModelRule* RuleFor(int iModel)
{
    for (const ModelRule& r : kRules)
        if (r.iModel == iModel)
            return &r;
    return nullptr;
}
} // namespace

CAbsFSController::CAbsFSController(QObject* /*parent*/)
    : QObject(nullptr), m_iFlagInit(0), m_struDeviceAttr{}, m_pFSCtrl(nullptr)
{
}

CAbsFSController::~CAbsFSController()
{
    delete m_pFSCtrl;
}

void CAbsFSController::SetContext(KELO_RUNPARAMS::OneFSContext struFSParam)
{
    m_struFSParam = struFSParam;
}

CTeskFSBase* CAbsFSController::CreateDriver(int iModel)
{
    const ModelRule* rule = RuleFor(iModel);
    if (!rule)
        return nullptr;
    if (rule->bUsb)
        return new KELO_USBControl();
    return new KELO_ATPControl_Serial_Qt(nullptr);
}

int CAbsFSController::Initialize()
{
    m_iFlagInit = 0;
    m_bIdentityKnown = false;
    const int iModel = m_struFSParam.ucDeviceModel;
    const ModelRule* rule = RuleFor(iModel);
    if (!rule)
    {
        qDebug() << "Err:No driver for device model" << iModel << ".Exit Code:5";
        return kNoDriverForModel;
    }
    // A repeated Initialize (re-opening a lost device) starts from a fresh driver.
    delete m_pFSCtrl;
    m_pFSCtrl = CreateDriver(iModel);
    ++m_llDriverGeneration;
    if (m_pFSCtrl->Initialize(false, m_struFSParam.strInterface, m_struFSParam.strSN) != 0)
    {
        qDebug() << rule->pszNotOpened;
        return rule->iOpenFailure;
    }
    const int iAttr = m_pFSCtrl->GetDeviceAttribute(m_struDeviceAttr);
    if (iAttr != 0)
    {
        qDebug() << "GetDeviceAttribute Failed" << iAttr;
        return 4;
    }
    if (m_struDeviceAttr.iPixels <= 0)
    {
        // Nothing to record: treated like a device that does not answer.
        qDebug() << "GetDeviceAttribute Failed: the device reports no pixels";
        return 4;
    }
    ReadIdentity();
    const int iTemp = m_pFSCtrl->SetDeviceTemperature(0.0f);
    if (iTemp != 0)
        qDebug() << "SetDeviceTemperature Failed" << iTemp;
    m_iFlagInit = 1;
    return 0;
}

void CAbsFSController::ReadIdentity()
{
    // Which device answers decides whose run its records belong to: a line
    // error costs a retry, not the identity.
    m_struDeviceInfo = FS::DeviceInfo();
    m_bIdentityKnown = false;
    for (int i = 0; i < 3 && !m_bIdentityKnown; ++i)
        m_bIdentityKnown = m_pFSCtrl->GetDeviceInfo(m_struDeviceInfo) == 0;
    if (!m_bIdentityKnown)
        qDebug() << "GetDeviceInfo Failed: the spectrometer's serial number is unknown";
}

bool CAbsFSController::GetDeviceInfo(FS::DeviceInfo& struDeviceInfo) const
{
    struDeviceInfo = m_struDeviceInfo;
    return m_bIdentityKnown;
}

int CAbsFSController::Initialize_Self()
{
    return 0;
}

int CAbsFSController::SetExposureTime(int iMilliSec)
{
    if (!m_pFSCtrl)
        return 1;
    return m_pFSCtrl->SetExposureTime(iMilliSec);
}

int CAbsFSController::GetExposureTime(int& iMilliSec)
{
    if (!m_pFSCtrl)
        return 1;
    return m_pFSCtrl->GetExposureTime(iMilliSec);
}

int CAbsFSController::ShotIntoClearedFrame()
{
    // No pixel, time or temperature of an earlier shot may survive into this
    // one, whatever the driver fills.
    m_struSingleFrame = FS::DataFrame();
    m_struSingleFrame.fTemperature = RecordValues::kTemperatureNotRead;
    return m_pFSCtrl->SingleShot(m_struSingleFrame);
}

int CAbsFSController::SingleShot(FS::DataFrame& struSingleFrame)
{
    const ModelRule* rule = RuleFor(m_struFSParam.ucDeviceModel);
    if (!m_pFSCtrl || ShotIntoClearedFrame() != 0)
    {
        qDebug() << "Err. SingleShot";
        return 1;
    }
    if (rule && rule->bSecondShot && ShotIntoClearedFrame() != 0)
    {
        qDebug() << "Err. SingleShot";
        return 1;
    }
    // The spectrum's time is when its reply came in, not after the
    // temperature exchange that follows it.
    // The monotonic reading that goes with the stamp is the middle of two
    // taken around it: a thread paused while it reads the wall clock (or
    // libfaketime reading its file) errs by at most half the pause, and a
    // step measured between two records stays near the step.
    const double dMonoBeforeMS = Platform::MonotonicMS();
    m_struSingleFrame.dTimes = Platform::NowEpochMS();
    m_dStampMonoMS = (dMonoBeforeMS + Platform::MonotonicMS()) / 2;
    CompleteTemperature(rule && rule->bFixedTemperature, rule && rule->bReadTemperature);
    struSingleFrame = m_struSingleFrame;
    return 0;
}

void CAbsFSController::CompleteTemperature(bool bFixed, bool bRead)
{
    if (bFixed)
    {
        m_struSingleFrame.fTemperature = RecordValues::kTemperatureNotRead;
        return;
    }
    if (bRead)
    {
        // A failed read is "not read" (1000.0), never a plausible 0.0 degrees.
        float fTemperature = 0;
        m_struSingleFrame.fTemperature = m_pFSCtrl->GetDeviceTemperature(fTemperature) == 0
                                             ? fTemperature
                                             : RecordValues::kTemperatureNotRead;
    }
    m_struSingleFrame.fTemperature = Storable(m_struSingleFrame.fTemperature);
}

float CAbsFSController::Storable(float fTemperature)
{
    if (RecordValues::TemperatureStorable(fTemperature))
    {
        if (m_llImplausibleInEpisode > 0 && fTemperature != RecordValues::kTemperatureNotRead)
        {
            qDebug().noquote() << QString("Temperature readings plausible again after %1 stored "
                                          "as not read")
                                      .arg(m_llImplausibleInEpisode);
            m_llImplausibleInEpisode = 0;
        }
        return fTemperature;
    }
    // -999 or 1e9 is a sentinel or a garbled reply, not the detector: the
    // record says "not read" rather than a value no detector can have.
    if (m_llImplausibleInEpisode++ == 0)
        qDebug().noquote() << QString("Temperature %1 C is outside %2..%3 C: stored as not read "
                                      "(%4) until a plausible reading comes")
                                  .arg(static_cast<double>(fTemperature))
                                  .arg(RecordValues::kMinTemperatureC)
                                  .arg(RecordValues::kMaxTemperatureC)
                                  .arg(static_cast<double>(RecordValues::kTemperatureNotRead), 0,
                                       'f', 1);
    return RecordValues::kTemperatureNotRead;
}

void CAbsFSController::GetDeviceAttr(FS::DeviceAttribute& struDeviceAttr)
{
    struDeviceAttr = m_struDeviceAttr;
}
