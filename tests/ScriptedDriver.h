// A driver whose shots come from a script: for the arithmetic of auto
// exposure and exposure tracking, where exact levels matter.
#pragma once

#include <QThread>

#include <functional>
#include <vector>

#include "Capture/AbsFSController.h"
#include "FS/TeskFiberSpectrometerBase.h"
#include "Platform/SystemClock.h"

class ScriptedDriver : public CTeskFSBase
{
public:
    int iPixels = 1000;
    int iMin = 10;
    int iMax = 500;
    int iExposure = 100;
    int iOpen = 0, iAttr = 0, iSetTemp = 0, iShotFailAfter = -1, iSetResult = 0;
    float fTemperature = 31.5f;
    std::vector<int> levels; // level of shot i (the last repeats); all pixels equal
    // Pixels shot i fills (the last repeats; none: iPixels), as a driver
    // that fills whatever came would.
    std::vector<int> shotPixels;
    float fShotTemperature = -1.0f; // what a USB shot would have filled
    std::string strSerial = "SCRIPTED1";
    int iInfo = 0; // GetDeviceInfo's result
    std::vector<int> setTimes;
    int iShots = 0;
    int iShotUS = 0; // each shot takes this long (benchmarks)
    // Monotonic start of each shot, for pacing figures (benchmarks).
    std::function<void()> onShotStart;
    // Wall-clock times (ms since the epoch) the last shot ended and the last
    // temperature read began.
    double dShotEndMS = 0, dTemperatureStartMS = 0;

    int Initialize(bool, std::string, std::string) override { return iOpen; }
    void Close() override {}
    int SingleShot(KELO_MISCDEF::TESK::FS::DataFrame& df) override
    {
        if (onShotStart)
            onShotStart();
        if (iShotUS > 0)
            QThread::usleep(static_cast<unsigned long>(iShotUS));
        if (iShotFailAfter >= 0 && iShots >= iShotFailAfter)
            return 1;
        const int level = levels.empty() ? 0 : levels[std::min<size_t>(iShots, levels.size() - 1)];
        const int pixels = shotPixels.empty()
                               ? iPixels
                               : shotPixels[std::min<size_t>(iShots, shotPixels.size() - 1)];
        ++iShots;
        for (int i = 0; i < pixels; ++i)
            df.lData[i] = level;
        df.usExposureTimeInMS = static_cast<unsigned>(iExposure);
        df.fTemperature = fShotTemperature;
        dShotEndMS = Platform::NowEpochMS();
        return 0;
    }
    int SetExposureTime(int ms) override
    {
        setTimes.push_back(ms);
        if (iSetResult == 0)
            iExposure = ms;
        return iSetResult;
    }
    int GetExposureTime(int& ms) override
    {
        ms = iExposure;
        return 0;
    }
    int SetDeviceTemperature(float) override { return iSetTemp; }
    int GetDeviceTemperature(float& f) override
    {
        dTemperatureStartMS = Platform::NowEpochMS();
        f = fTemperature;
        return 0;
    }
    int GetDeviceInfo(KELO_MISCDEF::TESK::FS::DeviceInfo& info) override
    {
        if (iInfo == 0)
        {
            info.strPN = "SCRIPTED";
            info.strSN = strSerial;
        }
        return iInfo;
    }
    int GetDeviceAttribute(KELO_MISCDEF::TESK::FS::DeviceAttribute& a) override
    {
        a.iPixels = iPixels;
        a.iMinIntegrationTimeInMS = iMin;
        a.iMaxIntegrationTimeInMS = iMax;
        return iAttr;
    }
};

// A controller that hands out a scripted driver instead of a real one.
class ScriptedController : public CAbsFSController
{
public:
    ScriptedDriver* pDriver = nullptr; // owned by the controller once created
    std::function<void(ScriptedDriver&)> configure;

protected:
    // Only called for models that have a driver.
    CTeskFSBase* CreateDriver(int) override
    {
        pDriver = new ScriptedDriver();
        if (configure)
            configure(*pDriver);
        return pDriver;
    }
};
