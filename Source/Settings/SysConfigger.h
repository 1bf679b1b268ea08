// Reads the device settings file into the spectrometer and GPS records.
#pragma once

#include <QObject>
#include <QSettings>
#include <QString>

#include "../FS/KELO_Types.h"
#include "KnownKeys.h"
#include "SunSettings.h"

class KELO_SysConfigger : public QObject
{
    Q_OBJECT
public:
    explicit KELO_SysConfigger(QObject* parent = nullptr);
    // A loader of another file than the board's own: the settings check of a
    // file before it is put in place.
    explicit KELO_SysConfigger(const QString& qstrPath);
    ~KELO_SysConfigger() override;

    void Initialize();
    bool LoadSettings_FS(KELO_MISCDEF::KELO_RUNPARAMS::OneFSContext& struOFSC);
    bool LoadSettings_GPS(KELO_MISCDEF::MISC_DETECTOR::GPSInfo& struGPSC);
    // The optional schedule by the sun (FS/SunMinElevation, GPS/Latitude,
    // GPS/Longitude); absent keys leave it off. False on a bad value.
    bool LoadSettings_Sun(Settings::SunSettings& struSun);
    // The file's keys that no load reads (misspelled or misplaced).
    QVector<Settings::UnknownKey> UnknownKeys();
    const QString& SettingsFilePath() const { return m_qstrDeviceSettingsFilePath; }
    // Why the last load was refused, for a person ("FS/MinSI: 'abc' is not a number").
    const QString& LastRefusal() const { return m_qstrRefusal; }

private:
    KELO_MISCDEF::KELO_RUNPARAMS::OneFSContext m_struOneFSContext;
    KELO_MISCDEF::MISC_DETECTOR::GPSInfo m_struGPSContext;
    QString m_qstrDeviceSettingsFilePath;
    QSettings* m_qsDeviceSettings;
    QString m_qstrRefusal;
};
