// The ATP driver's own closed-loop exposure search against full scale.
#include "ATPControl_Serial_QT.h"

#include <QDebug>

#include <algorithm>

#include "../KELO_SDK/KELO_Math_HDRONLY.h"

using namespace KELO_MISCDEF;

namespace
{
const double kFullScale = 65535.0;
const int kMaxIterations = 31;
const float kShortestMS = 10.0f;
const float kLongestMS = 13000.0f;

// Mean of the brightest 1 % (at least one pixel, so small detectors still measure).
double BrightestPercentMean(TESK::FS::DataFrame& df, int iPixels)
{
    // Keeps n inside lData whatever pixel count the device reported.
    const int n = std::min(std::max(iPixels, 0), ATP::MAX_SPECTRUM_SIZE);
    // The sum below reads from the front, so it relies on this sort leaving the largest values
    // first. It reorders the frame in place, and afterwards df no longer holds a spectrum by
    // pixel. With 2048 pixels the mean covers the first 20 values.
    KELO_MATH::HeapSort(df.lData, n);
    const int count = std::max(1, n / 100);
    double sum = 0;
    for (int i = 0; i < count; ++i)
        sum += df.lData[i];
    return sum / count;
}

float Bisect(float f, double dPrevious)
{
    return static_cast<float>(static_cast<double>(f) + dPrevious) / 2.0f;
}
} // namespace

// Measures at 2000 ms, then moves the time until the level lies between the two fractions of full
// scale. Returns 1 when the start time cannot be set, 2 when a shot fails, 3 or 4 when a later
// time cannot be set. Running out of iterations still returns 0, with the last time tried.
int KELO_ATPControl_Serial_Qt::PerformAutoExposure(float fMinScaleFactor, float fMaxScaleFactor,
                                                   float& fPredictedExposureTime)
{
    if (SetExposureTime(2000) != 0)
    {
        qDebug() << "Err:PerformAutoExposure Failed.Exit Code:1";
        return 1;
    }
    const double dHi = static_cast<float>(kFullScale) * fMaxScaleFactor;
    const double dLo = static_cast<float>(kFullScale) * fMinScaleFactor;
    // About 64880 counts. This is tested before the wanted band, so a clipped spectrum is not
    // accepted even if fMaxScaleFactor reaches above it.
    const double dSaturation = kFullScale * 0.99;

    float f = 0;
    double dPrevious = 0.1;
    bool bAbove = false, bLastAbove = false, bDone = false;
    for (int iter = 0; !bDone; ++iter)
    {
        if (iter >= kMaxIterations)
            break; // too many tries
        int iCurrent = 0;
        GetExposureTime(iCurrent);
        // Each round starts from the whole milliseconds really set, so a computed 1000.05 is
        // measured and continued as 1000.
        f = static_cast<float>(iCurrent);
        const float fMeasured = f;

        TESK::FS::DataFrame df;
        if (SingleShot(df) != 0)
        {
            qDebug() << "Err:PerformAutoExposure Failed.Exit Code:2";
            return 2;
        }
        const double dLevel = BrightestPercentMean(df, m_daDeviceAttr.iPixels);

        if (dLevel >= dSaturation)
        {
            bAbove = true;
            // The first time too bright goes halfway back to the previous time; a second in a row
            // halves it, as a clipped level does not tell how far over it is.
            f = bLastAbove ? f / 2.0f : Bisect(f, dPrevious);
        }
        else if (dLevel >= dLo && dLevel <= dHi)
        {
            bDone = true;
        }
        else if (dLevel > dHi)
        {
            bAbove = true;
            f = bLastAbove ? f * 3.0f / 4.0f : Bisect(f, dPrevious);
        }
        else
        {
            bAbove = false;
            // Below the band after a bright round, the answer lies between the last two times.
            // Otherwise the level is taken as proportional to time: 13107 counts at 2000 ms with
            // dHi at 52428 gives about 8000 ms.
            f = bLastAbove ? Bisect(f, dPrevious)
                           : static_cast<float>(static_cast<double>(f) / (dLevel / dHi));
            if (f < kShortestMS)
                bDone = true; // too short
        }
        bLastAbove = bAbove;
        dPrevious = fMeasured;

        // A level of 0 scales without bound; NaN or infinity counts as too long.
        if (!(f <= kLongestMS))
        {
            fPredictedExposureTime = kLongestMS;
            if (SetExposureTime(static_cast<int>(kLongestMS)) != 0)
            {
                qDebug() << "Err:PerformAutoExposure Failed.Exit Code:3";
                return 3;
            }
            return 0;
        }
        if (SetExposureTime(static_cast<int>(f)) != 0)
        {
            qDebug() << "Err:PerformAutoExposure Failed.Exit Code:4";
            return 4;
        }
    }
    fPredictedExposureTime = f;
    return 0;
}
