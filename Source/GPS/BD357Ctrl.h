// The GPS receiver: holds the capture back until the system clock has been
// set once from the receiver's NMEA date and time.
#pragma once

#include <QAtomicInt>
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QObject>
#include <QSerialPort>
#include <QTime>

#include "../FS/KELO_Types.h"
#include "nmea.h"
#include "ringbuf.h"

class CMainGrabber;

class BD357Controller : public QObject
{
    Q_OBJECT
public:
    explicit BD357Controller(QObject* parent = nullptr);
    ~BD357Controller() override;

    int SetContext(CMainGrabber& pMainGrabber);
    int SetupMessagePipeline();
    int Initialize(KELO_MISCDEF::MISC_DETECTOR::GPSInfo& struGPSI);
    int SyncDateOnce();
    int KELO_FormatTime(KELO_MISCDEF::KELO_U8 u8Year, KELO_MISCDEF::KELO_U8 u8Month,
                        KELO_MISCDEF::KELO_U8 u8Day, KELO_MISCDEF::KELO_U8 u8Hour,
                        KELO_MISCDEF::KELO_U8 u8Minute, KELO_MISCDEF::KELO_U8 u8Second);
    int StartContinuousUpdating();
    // Ends StartContinuousUpdating (and a running SyncDateOnce) after its current batch.
    void StopContinuousUpdating();

    // The plausible range of a receiver date: the build date to 30 years after it.
    static QDate BuildDate();
    // The UTC moment of parsed NMEA fields (year 2000 + yy); invalid when the
    // fields do not form a date-time. *pbPlausible tells whether it lies in range.
    static QDateTime ReceiverDateTime(KELO_MISCDEF::KELO_U8 u8Year, KELO_MISCDEF::KELO_U8 u8Month,
                                      KELO_MISCDEF::KELO_U8 u8Day, KELO_MISCDEF::KELO_U8 u8Hour,
                                      KELO_MISCDEF::KELO_U8 u8Minute,
                                      KELO_MISCDEF::KELO_U8 u8Second, bool* pbPlausible);
    const QDateTime& DateTimeUTC() const { return m_qdtDateTimeUTC; }
    const QDateTime& DateTimeLocal() const { return m_qdtDateTime; }
    const nmea_t& Parser() const { return m_hNMEA; }
    bool IsPortOpen() const { return m_pSerialPort && m_pSerialPort->isOpen(); }

signals:
    void Signal_InitSelf();
    void Signal_StartCapture();
    void Signal_UpdateStatus(int iValid);
    void Signal_UpdateDate(QTime qDate);

public slots:
    int Slot_InitSelf();
    int Slot_SyncDateOnce();

private:
    // Reads until at least 1000 bytes are held (each wait at most 1000 ms).
    void CollectBatch();
    void SetClockAndStart();
    bool StopWanted() const;

    QAtomicInt m_iFlagIsGPSValid;
    QAtomicInt m_iFlagIsContinuousUpdating;
    QAtomicInt m_iFlagIsConnected;
    QDateTime m_qdtDateTime;
    QDateTime m_qdtDateTimeUTC;
    KELO_MISCDEF::MISC_DETECTOR::GPSInfo m_struGPSInfo;
    KELO_MISCDEF::KELO_U8 m_u8GPSDataBuffer[10];
    nmea_t m_hNMEA;
    ringbuf_t m_hRingBuffer;
    int m_iBaudRate;
    QSerialPort* m_pSerialPort;
    QByteArray m_qbReadData;
    CMainGrabber* m_pMainGrabber;
    QAtomicInt m_iFlagStopSync;
};
