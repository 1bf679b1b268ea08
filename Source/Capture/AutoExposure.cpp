// Auto exposure: tunes the integration time into the configured band before capture.
#include "AbsFSController.h"

#include <QDebug>

#include <cmath>

#include "SignalLevel.h"

using namespace KELO_MISCDEF;

namespace
{
// Gives the midpoint of the time just used and the one used for the shot before. A first shot has
// no predecessor, so 0.1 stands in and the time is about halved: 100 ms gives 100.1 / 2 = 50.05,
// so 50.
int Bisect(int iExposureTime, double fLastExposureTime)
{
    const float fSum = static_cast<float>(iExposureTime + fLastExposureTime);
    return KELO_LEVEL::SaturatingTrunc(fSum / 2.0f);
}

// iExposureTime / (average / Hi); false when the quotient is not a usable
// number (a level of 0 or a band edge of 0), which counts as beyond the maximum.
bool ScaleToUpperEdge(int& iExposureTime, double dAverage, double dHi)
{
    // The level is taken as proportional to the time: 20 ms at a level of 10000 with an upper edge
    // of 40000 gives a factor of 0.25 and a next time of 80 ms. A level of 0 divides by zero here,
    // and the test below catches the infinity.
    const double dFactor = dAverage / dHi;
    const float fNext = static_cast<float>(iExposureTime / dFactor);
    // On false the caller's time is left unchanged. The largest float that passes is 2147483520,
    // which still fits an int.
    if (!std::isfinite(fNext) || fNext >= 2147483647.0f)
        return false;
    iExposureTime = KELO_LEVEL::SaturatingTrunc(fNext);
    return true;
}
} // namespace

// Shoots, compares the level with the band and sets the time for the next shot until the band is
// met, a limit of the device is reached or the shots run out. All three end with 0; other results
// mean no driver or a failed shot (2), a limit that could not be set (3) or a new time that could
// not be set (4).
int CAbsFSController::PerformAutoExposure()
{
    if (!m_pFSCtrl)
        return 2;
    qDebug() << "--------------------------Starting PerformAutoExposure";
    qDebug() << "MAX---Min" << m_struFSParam.fMaxFactor << "---" << m_struFSParam.fMinFactor;

    const double dDepth = m_struFSParam.lDepth;
    const float fDepth = static_cast<float>(m_struFSParam.lDepth);
    const double dSaturation = dDepth * 0.99;
    const double dLo = fDepth * m_struFSParam.fMinFactor;
    const double dHi = fDepth * m_struFSParam.fMaxFactor;
    const int iMin = m_struDeviceAttr.iMinIntegrationTimeInMS;
    const int iMax = m_struDeviceAttr.iMaxIntegrationTimeInMS;

    int iExposureTime = 0;
    float fTempExposureTime = 0.0f;
    double fLastExposureTime = 0.1;
    bool bIsValueOverflow = false;
    bool bIsLastValueOverflow = false;
    bool bFlagIsAutoExposureOK = false;
    bool bFlagIsAutoExposureFailed = false;
    int iRepeatCount = 0;

    while (!bFlagIsAutoExposureOK && !bFlagIsAutoExposureFailed)
    {
        // The counter is tested before it goes up, so at most 31 shots are taken. The time set
        // after the last one stays in force.
        if (iRepeatCount > 30)
        {
            bFlagIsAutoExposureFailed = true; // shots used up
            break;
        }
        ++iRepeatCount;

        m_pFSCtrl->GetExposureTime(iExposureTime);
        qDebug() << "Current ExpTime:" << iExposureTime;
        fTempExposureTime = static_cast<float>(iExposureTime);

        // The shot goes straight to the driver and into a local frame, so tuning leaves
        // m_struSingleFrame and the last shot's time stamp alone.
        TESK::FS::DataFrame dfShot;
        if (m_pFSCtrl->SingleShot(dfShot) != 0)
        {
            qDebug() << "Err:PerformAutoExposure Failed.Exit Code:2";
            return 2;
        }
        const double dAverage = KELO_LEVEL::BrightestMean(dfShot.lData, m_struDeviceAttr.iPixels);
        qDebug() << "Avg" << dAverage;

        bool bBeyondMax = false;
        // Saturation is tested first because a clipped level no longer tells how far the light is
        // above the band, so no ratio can be worked out from it.
        if (dAverage >= dSaturation)
        {
            bIsValueOverflow = true;
            // After a shot that was too bright as well, the last time was also too long and a
            // midpoint with it could stay too long, so the time is halved instead.
            iExposureTime =
                bIsLastValueOverflow ? iExposureTime / 2 : Bisect(iExposureTime, fLastExposureTime);
        }
        else if (dAverage >= dLo && dAverage <= dHi)
        {
            qDebug() << "trace bFlagIsAutoExposureOK =1" << iExposureTime;
            bFlagIsAutoExposureOK = true;
        }
        else if (dAverage > dHi)
        {
            bIsValueOverflow = true;
            // Above the band but not clipped, a smaller cut will do: 80 ms becomes 60 after
            // another bright shot.
            iExposureTime = bIsLastValueOverflow ? iExposureTime * 3 / 4
                                                 : Bisect(iExposureTime, fLastExposureTime);
        }
        else
        {
            bIsValueOverflow = false;
            // Too dark after too bright means the right time lies between the two: 100 ms too
            // bright and 50 ms too dark give 75. Without such a bracket the time is scaled.
            if (bIsLastValueOverflow)
                iExposureTime = Bisect(iExposureTime, fLastExposureTime);
            else
                bBeyondMax = !ScaleToUpperEdge(iExposureTime, dAverage, dHi);
        }
        bIsLastValueOverflow = bIsValueOverflow;
        // iExposureTime already holds the next proposal here, so the time of this shot comes from
        // the copy made before it.
        fLastExposureTime = fTempExposureTime;

        // When scaling fails, iExposureTime still holds the old time, which may be at the minimum;
        // bBeyondMax keeps that case for the upper limit. A time at the minimum ends here even if
        // its level was within the band.
        if (!bBeyondMax && iExposureTime <= iMin)
        {
            bFlagIsAutoExposureFailed = true;
            bFlagIsAutoExposureOK = false;
            if (m_pFSCtrl->SetExposureTime(iMin) != 0)
            {
                qDebug() << "Err:PerformAutoExposure Failed.Exit Code:3";
                return 3;
            }
            qDebug() << "Warning:PerformAutoExposure lower than min integration time.Will be "
                        "limited to"
                     << iMin << "MS";
            break;
        }
        // The maximum itself is not used: with iMax at 1000, a proposal of 1000 or more becomes
        // 999.
        if (bBeyondMax || iExposureTime >= iMax)
        {
            bFlagIsAutoExposureFailed = true;
            bFlagIsAutoExposureOK = false;
            if (m_pFSCtrl->SetExposureTime(iMax - 1) != 0)
            {
                qDebug() << "Err:PerformAutoExposure Failed.Exit Code:3";
                return 3;
            }
            qDebug() << "Warning:PerformAutoExposure exceed max integration time.Will be "
                        "limited to"
                     << iMax - 1 << "MS";
            break;
        }
        if (m_pFSCtrl->SetExposureTime(iExposureTime) != 0)
        {
            qDebug() << "Err:PerformAutoExposure Failed.Exit Code:4";
            return 4;
        }
        qDebug() << "Success:PerformAutoExposure. Value" << iExposureTime;
    }
    qDebug() << "--------------------------Stop PerformAutoExposure";
    return 0;
}

int CAbsFSController::CheckAndAdjust_Fast()
{
    int iExposureTime = 0;
    if (!m_pFSCtrl || m_pFSCtrl->GetExposureTime(iExposureTime) != 0)
    {
        qDebug() << "Err. SingleShot";
        return 1;
    }
    const double dAverage =
        KELO_LEVEL::BrightestMean(m_struSingleFrame.lData, m_struDeviceAttr.iPixels);
    const float fDepth = static_cast<float>(m_struFSParam.lDepth);
    const double dHi = fDepth * m_struFSParam.fMaxFactor;
    int iProposal = iExposureTime;
    if (dAverage >= m_struFSParam.lDepth * 0.99)
        iProposal = iExposureTime / 2;
    else
        ScaleToUpperEdge(iProposal, dAverage, dHi);
    // The proposal is only computed: exposure tracking in the capture loop is
    // what applies changes, with its own range test.
    Q_UNUSED(iProposal);
    return 0;
}
