// Driver for ATP spectrometers on a serial line (models WEMBA, NORU1, NORU2).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QSerialPort>

#include "ATPLink.h"
#include "SpectrumSize.h"
#include "TeskFiberSpectrometerBase.h"

class KELO_ATPControl_Serial_Qt : public CTeskFSBase
{
    Q_OBJECT
public:
    explicit KELO_ATPControl_Serial_Qt(QObject* parent = nullptr);
    ~KELO_ATPControl_Serial_Qt() override;

    int Initialize(bool bIsUSBMode, std::string ucPortNumber, std::string strDeviceName) override;
    void Close() override;
    int SingleShot(KELO_MISCDEF::TESK::FS::DataFrame& dfData) override;
    int SetExposureTime(int iExposureTimeInMS) override;
    int GetExposureTime(int& iExposureTimeInMS) override;
    int SetDeviceTemperature(float fTemperature) override;
    int GetDeviceTemperature(float& fTemperature) override;
    int GetDeviceInfo(KELO_MISCDEF::TESK::FS::DeviceInfo& Info) override;
    int GetSerialNumber(std::string& strSerial) override;
    int GetDeviceAttribute(KELO_MISCDEF::TESK::FS::DeviceAttribute& Attr) override;
    qint64 ShotsAnswered() const override { return m_link.ShotsAnswered(); }
    std::vector<qint64> TakeShotsInDoubt() override { return m_link.TakeShotsInDoubt(); }

    // Pixel-count probe: a 1 ms shot whose values are discarded.
    int SingleShot(int& iPixels);
    // Closed-loop search for a time that puts the brightest 1 % into the band.
    int PerformAutoExposure(float fMinScaleFactor, float fMaxScaleFactor,
                            float& fPredictedExposureTime);

    // Reply waits (tests shorten them; the defaults are the device's timing).
    void SetLinkTiming(const ATPLinkTiming& timing) { m_link.SetTiming(timing); }
    // Fuzzing seam: exchanges go over any open QIODevice instead of the port.
    void UseLine(QIODevice* pLine) { m_link.SetPort(pLine); }

public slots:
    int Init_Self();

signals:
    void SignalInit_Self();

private:
    // A port that closes itself when its line hangs up.
    static QSerialPort* NewPort();
    int GetExposureTime_Init();
    int SendCommand(QByteArray qbCommand) { return m_link.SendCommand(qbCommand); }
    int RecvData(QByteArray& qbData) { return m_link.RecvData(qbData); }
    int ParseData(QByteArray& qbData) { return m_link.ParseData(qbData); }
    // Send, receive, parse; 0 or the failed step (1, 2, 3).
    int Exchange(int iCommand, const QByteArray& qbParams, QByteArray& qbReply);

    int m_iBaudRate;
    QSerialPort* m_pSerialPort;
    KELO_MISCDEF::TESK::FS::DeviceInfo m_diDeviceInfo;
    KELO_MISCDEF::TESK::FS::DeviceAttribute m_daDeviceAttr;
    int m_iExposureTime;
    KELO_ATPLink m_link;
    SpectrumSize m_shotSize{4}; // a spectrum of another size fails with code 4
};
