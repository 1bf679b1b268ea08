// Dark subtraction and exposure tracking, run on every captured spectrum.
#include "MainGrabber.h"

#include <QDebug>

#include <algorithm>
#include <cmath>

#include "AbsFSController.h"
#include "../Platform/LogCategories.h"
#include "SignalLevel.h"

using namespace KELO_MISCDEF;
using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
// Bounds the loops over a frame's pixels: a count of -1 becomes 0, so nothing is subtracted.
int ValidPixels(int iPixels)
{
    return std::min(std::max(iPixels, 0), ATP::MAX_SPECTRUM_SIZE);
}

// Signed 32-bit wrap-around, as the device arithmetic does, without overflow UB.
KELO_S32 Wrap32(qint64 v)
{
    return static_cast<KELO_S32>(static_cast<quint32>(v));
}

// a - b with 32-bit wrap-around: the same bits as Wrap32 of the exact
// difference, in arithmetic the compiler turns into vector code.
void SubtractWrapping(KELO_S32* plData, const KELO_S32* plDark, int n)
{
    for (int i = 0; i < n; ++i)
        plData[i] = static_cast<KELO_S32>(static_cast<quint32>(plData[i]) -
                                          static_cast<quint32>(plDark[i]));
}
} // namespace

// Stores the index and copies no row. On false the former choice stands, so the caller must not go
// on to subtract.
bool CMainGrabber::UseRow(int i)
{
    if (i < 0 || i >= static_cast<int>(m_vecDataFrame.size()))
        return false;
    m_iBackgroundRow = i;
    return true;
}

// The index is tested again because SetDarkTable can replace the table without resetting it. With
// no valid row the interpolated frame is returned.
const DataFrame& CMainGrabber::Background() const
{
    if (m_iBackgroundRow >= 0 && m_iBackgroundRow < static_cast<int>(m_vecDataFrame.size()))
        return m_vecDataFrame[static_cast<size_t>(m_iBackgroundRow)];
    return m_dfBackground;
}

// Said once per table, since an incomplete one could fail on every pass; LoadDCT and SetDarkTable
// allow the message again.
void CMainGrabber::WarnIncompleteTable(int iNeededRow)
{
    if (m_bWarnedIncompleteTable)
        return;
    m_bWarnedIncompleteTable = true;
    qDebug() << "Dark current table incomplete:" << m_vecDataFrame.size() << "rows, row"
             << iNeededRow << "needed; frames without a dark row are kept as measured";
}

// Subtracts in place, so it must run just once per frame, and before CheckExposureTime, which
// measures the level of the result. The result is 0 even when no row fits and the frame stays as
// measured.
int CMainGrabber::RemoveBackground(DataFrame& dfTemp)
{
    const KELO_U32 E = dfTemp.usExposureTimeInMS;
    const KELO_U32 iA = E / 10;
    const KELO_U32 iB = E % 10;
    qCDebug(lcPass) << "iA" << iA;
    qCDebug(lcPass) << "iB" << iB;

    const int n = ValidPixels(m_struDeviceAttr.iPixels);
    const int iRows = static_cast<int>(m_vecDataFrame.size());
    // From 10 to 99 ms the tens choose the row without interpolation: 47 ms gives 4 + 8, row 12,
    // just as 40 ms does.
    if (E < 10 || (E >= 10 && E < 100) || E >= 1000)
    {
        // 1000 ms and beyond take the last row, which is the 1000 ms row only
        // in a complete table.
        const int iRow = E < 10    ? static_cast<int>(E)
                         : E < 100 ? static_cast<int>(iA) + 8
                                   : (iRows >= MakeDCT::kRows ? iRows - 1 : MakeDCT::kRows - 1);
        if (!UseRow(iRow))
        {
            WarnIncompleteTable(iRow);
            return 0;
        }
    }
    else
    {
        // 250 ms gives 2 and 50, so rows 19 and 20 are mixed half and half: dark values of 100 and
        // 140 give 40 * 50 / 100 + 100 = 120.
        const int iAA = static_cast<int>(E / 100);
        const int iBB = static_cast<int>(E % 100);
        const int iLower = iAA + 17;
        const int iUpper = iAA + 18;
        // The upper row is the higher index, so this one test covers both rows.
        if (iUpper >= iRows)
        {
            WarnIncompleteTable(iUpper);
            return 0;
        }
        // Makes Background() return the frame filled below instead of a row chosen for an earlier
        // spectrum.
        m_iBackgroundRow = -1;
        const DataFrame& lower = m_vecDataFrame[static_cast<size_t>(iLower)];
        const DataFrame& upper = m_vecDataFrame[static_cast<size_t>(iUpper)];
        for (int i = 0; i < n; ++i)
        {
            const KELO_S32 iDiff = Wrap32(static_cast<qint64>(upper.lData[i]) - lower.lData[i]);
            const double d = static_cast<double>(iDiff) * iBB / 100.0 + lower.lData[i];
            m_dfBackground.lData[i] = KELO_LEVEL::SaturatingTrunc(d);
        }
    }
    SubtractWrapping(dfTemp.lData, Background().lData, n);
    return 0;
}

// Makes one correction per spectrum, which takes effect with the next shot. A result of 1 means
// that the proposed time was out of range and the device keeps its present one.
int CMainGrabber::CheckExposureTime(const DataFrame& dfTemp)
{
    int idExpTimeMS = 0;
    m_pctrlFS->GetExposureTime(idExpTimeMS);
    qCDebug(lcPass) << "GetExposureTime" << idExpTimeMS;
    double dExpTimeMS = idExpTimeMS;

    const double dTemp = KELO_LEVEL::BrightestMean(dfTemp.lData, m_struDeviceAttr.iPixels);
    // Kept before any return, because ReportRecord passes it on with the record.
    m_dLastLevel = dTemp;
    const float fDepth = static_cast<float>(m_struFSRunParams.lDepth);
    const double dHi = fDepth * m_struFSRunParams.fMaxFactor;
    const double dLo = fDepth * m_struFSRunParams.fMinFactor;
    const double dSaturation = 0.99 * m_struFSRunParams.lDepth;

    if (dTemp >= dSaturation)
        dExpTimeMS = dExpTimeMS / 2;
    else if (dTemp > dHi || dTemp < dLo)
    {
        // Frames too bright and too dark both aim at the upper edge: 100 ms at a level of 20000
        // with the edge at 40000 gives 200 ms. A negative level, possible after dark subtraction,
        // gives a negative time.
        const double dFactor = dTemp / dHi;
        dExpTimeMS = static_cast<float>(dExpTimeMS / dFactor);
    }
    else
    {
        qCDebug(lcPass) << "SetExposureTime" << dExpTimeMS;
        return 0;
    }
    // NaN or infinity (a level of 0, a depth of 0) is out of range like any other.
    if (!std::isfinite(dExpTimeMS) || dExpTimeMS <= m_struDeviceAttr.iMinIntegrationTimeInMS ||
        dExpTimeMS > m_struDeviceAttr.iMaxIntegrationTimeInMS - 1)
    {
        // Nothing is clamped here, unlike in PerformAutoExposure, which sets a time at the limit.
        qDebug() << "SetExposureTime out of range";
        return 1;
    }
    // The fraction is dropped: 66.67 ms is set as 66. The range test above has already kept out
    // values that an int cannot hold.
    m_pctrlFS->SetExposureTime(static_cast<int>(dExpTimeMS));
    qCDebug(lcPass) << "SetExposureTime" << dExpTimeMS;
    return 0;
}
