// The acquisition side's one handle on the spectrometer: picks the driver for
// the configured model, caches its attributes and identity, and completes
// every frame with the model's temperature rule and a UTC time stamp. A frame
// it hands out is one shot alone: every shot starts from a cleared frame, and
// a temperature no detector can have is stored as "not read".
#pragma once

#include <QAtomicInt>
#include <QObject>

#include "../FS/KELO_Types.h"
#include "../FS/TeskFiberSpectrometerBase.h"

class CAbsFSController : public QObject
{
public:
    // Result of Initialize for a model that has no driver (QEP, unknown names).
    static const int kNoDriverForModel = 5;

    explicit CAbsFSController(QObject* parent = nullptr);
    ~CAbsFSController() override;

    virtual void SetContext(KELO_MISCDEF::KELO_RUNPARAMS::OneFSContext struFSParam);
    virtual int Initialize();
    virtual int Initialize_Self();

    int SetExposureTime(int iMilliSec);
    int GetExposureTime(int& iMilliSec);
    int SingleShot(KELO_MISCDEF::TESK::FS::DataFrame& struSingleFrame);
    int PerformAutoExposure();
    int CheckAndAdjust_Fast();
    void GetDeviceAttr(KELO_MISCDEF::TESK::FS::DeviceAttribute& struDeviceAttr);
    // Part and serial number as the device reported them at the last
    // Initialize; false when it did not (the identity is then unknown).
    bool GetDeviceInfo(KELO_MISCDEF::TESK::FS::DeviceInfo& struDeviceInfo) const;

    // The monotonic time (ms) read with the last shot's time stamp: the two
    // together tell whether the wall clock stepped between shots.
    double StampMonotonicMS() const { return m_dStampMonoMS; }

    // The driver itself, for field tools that show what the device reports.
    CTeskFSBase* Driver() const { return m_pFSCtrl; }
    // Driver objects created so far: a driver's shot numbers are its own.
    qint64 DriverGeneration() const { return m_llDriverGeneration; }

    QAtomicInt m_iFlagInit;

protected:
    // Creates the driver for a model value; null when the model has none.
    virtual CTeskFSBase* CreateDriver(int iModel);

private:
    // One driver shot into a cleared work frame.
    int ShotIntoClearedFrame();
    // The model's temperature rule, then the bounds of what a detector can read.
    void CompleteTemperature(bool bFixed, bool bRead);
    // "Not read" for a reading outside the bounds, said once per episode.
    float Storable(float fTemperature);
    void ReadIdentity();

    KELO_MISCDEF::TESK::FS::DeviceAttribute m_struDeviceAttr;
    CTeskFSBase* m_pFSCtrl;
    qint64 m_llDriverGeneration = 0;
    KELO_MISCDEF::KELO_RUNPARAMS::OneFSContext m_struFSParam;
    KELO_MISCDEF::TESK::FS::DataFrame m_struSingleFrame;
    double m_dStampMonoMS = 0;
    KELO_MISCDEF::TESK::FS::DeviceInfo m_struDeviceInfo;
    bool m_bIdentityKnown = false;
    qint64 m_llImplausibleInEpisode = 0; // temperatures stored as "not read" in a row
};
