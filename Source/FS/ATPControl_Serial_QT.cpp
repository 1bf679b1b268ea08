/*
 * Drives the spectrometer over a serial line, turning each request into one exchange whose reply
 * is decoded into times, text, wavelengths or pixel values. Exchange is the common path: the link
 * sends the command, collects the frame and strips it, and the callers index the bare payload.
 * Initialize has to open the port before an exchange can succeed, and GetDeviceAttribute measures
 * the pixel count that later spectra are held to. The driver keeps its own copy of the integration
 * time, and each recorded shot sends that copy along.
 */
#include "ATPControl_Serial_QT.h"

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ATPFrame.h"

using namespace KELO_MISCDEF;
using namespace KELO_MISCDEF::TESK::FS;

namespace
{
// High byte first, the order Word reads back: 1000 ms is 0x03E8 and goes out as 03 E8. Only 16
// bits travel, so iMS has to lie within 0 to 65535.
QByteArray TimeParams(int iMS)
{
    QByteArray p;
    p.append(static_cast<char>((iMS >> 8) & 0xFF));
    p.append(static_cast<char>(iMS & 0xFF));
    return p;
}

// The length is passed explicitly because the literal begins with a NUL, at which a plain C string
// would end and leave the array empty. Sent with SYNC_GET_DATA it means an integration time of 1
// ms.
const QByteArray kParamOne("\x00\x01", 2);

// Bytes past the end count as 0 through ByteAt, so a short reply yields a smaller number and not a
// read out of bounds.
int Word(const QByteArray& qbData, int i)
{
    return ATPFrame::ByteAt(qbData, i) * 256 + ATPFrame::ByteAt(qbData, i + 1);
}

// Pixel count of a SYNC_GET_DATA reply; -1 (after a line naming the count)
// when it is more than a record holds: clipping it would store part of a
// spectrum as if it were all of it.
int PixelsOf(const QByteArray& qbReply)
{
    // Byte 0 is the status and each pixel takes two bytes, so a payload of 4097 bytes holds 2048
    // pixels. An empty payload gives 0, and an odd byte left at the end is not counted.
    const int n = std::max((qbReply.size() - 1) / 2, 0);
    if (n <= ATP::MAX_SPECTRUM_SIZE)
        return n;
    qDebug().noquote() << QString("Err:SingleShot Failed,Too Many Pixels: the device sends %1 "
                                  "pixels, a record holds %2.Exit Code:1")
                              .arg(n)
                              .arg(ATP::MAX_SPECTRUM_SIZE);
    return -1;
}

// Low byte first, unlike the 16-bit words: 00 00 80 3F becomes 0x3F800000, which is 1.0.
float FloatLE(const QByteArray& qbData, int i)
{
    const quint32 bits = static_cast<quint32>(ATPFrame::ByteAt(qbData, i)) |
                         static_cast<quint32>(ATPFrame::ByteAt(qbData, i + 1)) << 8 |
                         static_cast<quint32>(ATPFrame::ByteAt(qbData, i + 2)) << 16 |
                         static_cast<quint32>(ATPFrame::ByteAt(qbData, i + 3)) << 24;
    float f;
    // Copies the bit pattern; a numeric cast would convert the integer's value, and reading
    // through a float pointer would break the aliasing rules.
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
} // namespace

// m_link takes the port's pointer, so m_pSerialPort has to stay declared before it in the class:
// members are built in declaration order, whatever this list says.
KELO_ATPControl_Serial_Qt::KELO_ATPControl_Serial_Qt(QObject* /*parent*/)
    : m_iBaudRate(115200), m_pSerialPort(NewPort()), m_daDeviceAttr{}, m_iExposureTime(0),
      m_link(m_pSerialPort)
{
}

KELO_ATPControl_Serial_Qt::~KELO_ATPControl_Serial_Qt()
{
    delete m_pSerialPort;
}

int KELO_ATPControl_Serial_Qt::Init_Self()
{
    // Replacing the port object releases the old one (and closes it).
    delete m_pSerialPort;
    m_pSerialPort = NewPort();
    // Until this call the link still points at the deleted port. The new port is closed and has no
    // name, so Initialize has to run again before the next exchange.
    m_link.SetPort(m_pSerialPort);
    return 0;
}

QSerialPort* KELO_ATPControl_Serial_Qt::NewPort()
{
    // Created without a parent, so the driver's own delete calls are what release it.
    auto* pPort = new QSerialPort();
    // A line that hung up (the device unplugged, a USB bridge gone) polls
    // readable for ever with nothing to read: the port's own notifier would
    // wake the idle thread without end, failing a read each time (the
    // exchanges read the descriptor themselves, so only the idle notifier
    // sees these errors). Closed, it sleeps; the next exchange
    // fails at once and the capture re-opens the device as it does after
    // any failed shot.
    QObject::connect(pPort, &QSerialPort::errorOccurred, pPort,
                     [pPort](QSerialPort::SerialPortError error)
                     {
                         const bool bLineGone = error == QSerialPort::ResourceError ||
                                                error == QSerialPort::ReadError;
                         // Other errors, such as a timed-out wait, leave the port open. The isOpen
                         // test keeps an error on a closed port from being logged as a hang-up.
                         if (!bLineGone || !pPort->isOpen())
                             return;
                         qDebug().noquote() << "FS/Port" << pPort->portName()
                                            << "hung up:" << pPort->errorString();
                         pPort->close();
                     });
    return pPort;
}

// On 0, qbReply holds the payload alone, so index 0 is the first byte after the command code. A
// frame with no payload succeeds too and leaves qbReply empty.
int KELO_ATPControl_Serial_Qt::Exchange(int iCommand, const QByteArray& qbParams,
                                        QByteArray& qbReply)
{
    QByteArray qbCommand;
    qbCommand.append(static_cast<char>(iCommand));
    qbCommand.append(qbParams);
    if (SendCommand(qbCommand) != 0)
        return 1;
    // A shot's reply comes after the integration time it asks for (the probe
    // asks for 1 ms whatever the driver's time); everything else at once.
    const int iWorkMS = iCommand == ATP::SYNC_GET_DATA ? Word(qbParams, 0) : 0;
    // The link lengthens its wait by iWorkMS and drops replies that carry another command's code.
    // It also refuses a shot's reply that starts too soon: with the full work time expected, a 500
    // ms shot has 11 ms of slack, so an answer beginning before 489 ms is not taken.
    if (m_link.RecvData(qbReply, iWorkMS, iCommand) != 0)
        return 2;
    if (ParseData(qbReply) != 0)
        return 3;
    return 0;
}

int KELO_ATPControl_Serial_Qt::Initialize(bool /*bIsUSBMode*/, std::string ucPortNumber,
                                          std::string strDeviceName)
{
    m_pSerialPort->setPortName(QString::fromStdString(ucPortNumber));
    m_pSerialPort->setReadBufferSize(512);
    if (!m_pSerialPort->setBaudRate(m_iBaudRate, QSerialPort::AllDirections))
    {
        qDebug() << "Err:setBaudRate Failed.Exit Code:1";
        return 1;
    }
    if (!m_pSerialPort->open(QIODevice::ReadWrite))
    {
        qDebug() << "Err:open Failed.Exit Code:2";
        qDebug().noquote() << "FS/Port" << m_pSerialPort->portName() + ":"
                           << m_pSerialPort->errorString();
        return 2;
    }
    GetDeviceInfo(m_diDeviceInfo);
    GetExposureTime_Init();
    // A substring is enough: "123" matches the serial "AB123". A mismatch is only logged, and the
    // result stays 0 because the port is open.
    if (m_diDeviceInfo.strSN.find(strDeviceName) == std::string::npos)
        qDebug() << "Err:FS serial number not match.Exit Code:3";
    return 0;
}

void KELO_ATPControl_Serial_Qt::Close()
{
    m_pSerialPort->close();
}

// Info is filled only after both replies are in, so a caller's own structure is unchanged on
// failure.
int KELO_ATPControl_Serial_Qt::GetDeviceInfo(DeviceInfo& Info)
{
    QByteArray qbReply;
    if (Exchange(ATP::GET_PN_NUMBER, QByteArray(), qbReply) != 0)
    {
        qDebug() << "Err:GetDeviceInfo Failed,Communication error.Exit Code:1";
        return 1;
    }
    m_diDeviceInfo.strPN = ATPFrame::TextOf(qbReply).toStdString();
    if (Exchange(ATP::GET_SN_NUMBER, QByteArray(), qbReply) != 0)
    {
        qDebug() << "Err:GetDeviceInfo Failed,Communication error.Exit Code:1";
        return 1;
    }
    m_diDeviceInfo.strSN = ATPFrame::TextOf(qbReply).toStdString();
    Info = m_diDeviceInfo;
    return 0;
}

// Asks the device afresh and leaves the serial number kept in m_diDeviceInfo as it was.
int KELO_ATPControl_Serial_Qt::GetSerialNumber(std::string& strSerial)
{
    QByteArray qbReply;
    if (Exchange(ATP::GET_SN_NUMBER, QByteArray(), qbReply) != 0)
    {
        qDebug() << "Err:GetDeviceInfo Failed,Communication error.Exit Code:1";
        return 1;
    }
    strSerial = ATPFrame::TextOf(qbReply).toStdString();
    return 0;
}

// Takes over the time the device already holds, so that shots made before any SetExposureTime ask
// for that one. On failure the previous value stays.
int KELO_ATPControl_Serial_Qt::GetExposureTime_Init()
{
    QByteArray qbReply;
    const int step = Exchange(ATP::GET_INTEGRATION_TIME, kParamOne, qbReply);
    if (step != 0)
    {
        qDebug().noquote() << QString("Err:GetExposureTime Failed.Exit Code:%1").arg(step);
        return step;
    }
    m_iExposureTime = Word(qbReply, 0);
    return 0;
}

int KELO_ATPControl_Serial_Qt::GetDeviceAttribute(DeviceAttribute& Attr)
{
    QByteArray qbReply;
    if (Exchange(ATP::GET_MIN_INTEGRATION_TIME, QByteArray(), qbReply) != 0)
    {
        qDebug() << "Err:GetDeviceAttribute Failed,Communication error.Exit Code:1";
        return 1;
    }
    m_daDeviceAttr.iMinIntegrationTimeInMS = Word(qbReply, 0);
    if (Exchange(ATP::GET_MAX_INTEGRATION_TIME, QByteArray(), qbReply) != 0)
    {
        qDebug() << "Err:GetDeviceAttribute Failed,Communication error.Exit Code:1";
        return 1;
    }
    m_daDeviceAttr.iMaxIntegrationTimeInMS = Word(qbReply, 0);

    // This reads the driver's copy, not the device, so it has to come before SetExposureTime
    // overwrites that copy.
    int iRemembered = 0;
    GetExposureTime(iRemembered);
    // A failure here does not end the call, since the probe below sends its own 1 ms and does not
    // use the stored time.
    if (SetExposureTime(m_daDeviceAttr.iMinIntegrationTimeInMS) != 0)
        qDebug() << "Err:GetDeviceAttribute Failed,Call SetExposureTime error.Exit Code:2";
    if (SingleShot(m_daDeviceAttr.iPixels) != 0)
    {
        qDebug() << "Err:GetDeviceAttribute Failed,Call SingleShot error.Exit Code:3";
        return 3;
    }
    if (m_daDeviceAttr.iPixels == 0)
    {
        // An echoing line or an empty data frame: nothing here records spectra.
        qDebug() << "Err:GetDeviceAttribute Failed,No Pixels.Exit Code:3";
        return 3;
    }
    SetExposureTime(iRemembered);
    // From here on SingleShot compares each spectrum's pixel count with this one and fails with
    // code 4 when they differ.
    m_shotSize.SetDevicePixels(m_daDeviceAttr.iPixels);

    if (Exchange(ATP::GET_WAVELENGTH_CALIBRATION_COEF, kParamOne, qbReply) != 0)
    {
        qDebug() << "Err:GetDeviceAttribute Failed,Communication error.Exit Code:1";
        return 1;
    }
    // Missing coefficient bytes read as 0.
    const float c0 = FloatLE(qbReply, 16);
    const float c1 = FloatLE(qbReply, 20);
    const float c2 = FloatLE(qbReply, 24);
    const float c3 = FloatLE(qbReply, 28);
    // PixelsOf has already capped iPixels at ATP::MAX_SPECTRUM_SIZE.
    for (int i = 0; i < m_daDeviceAttr.iPixels; ++i)
    {
        const float x = static_cast<float>(i);
        // The cubic coefficient comes first and the constant last, so pixel 0 lies at c3. With c0
        // and c1 zero, c2 = 0.5 and c3 = 200, pixel 100 lies at 250 nm.
        m_daDeviceAttr.fWaveLengthInNM[i] = ((c0 * x * x * x + c1 * x * x) + c2 * x) + c3;
    }
    Attr = m_daDeviceAttr;
    return 0;
}

int KELO_ATPControl_Serial_Qt::SetExposureTime(int iExposureTimeInMS)
{
    m_iExposureTime = iExposureTimeInMS;
    QByteArray qbReply;
    const int step = Exchange(ATP::SET_INTEGRATION_TIME, TimeParams(iExposureTimeInMS), qbReply);
    if (step != 0)
    {
        // link failures are 2..4 here; the device's refusal is 1
        qDebug().noquote() << QString("Err:SetExposureTime Failed.Exit Code:%1").arg(step + 1);
        return step + 1;
    }
    if (ATPFrame::ByteAt(qbReply, 0) != 0)
    {
        qDebug() << "Err:SetExposureTime Failed.Exit Code:1";
        return 1;
    }
    return 0;
}

int KELO_ATPControl_Serial_Qt::GetExposureTime(int& iExposureTimeInMS)
{
    iExposureTimeInMS = m_iExposureTime;
    return 0;
}

// Pixel values are written only after every check has passed, so a failed shot leaves the earlier
// lData in dfData, though the exposure time is already set.
int KELO_ATPControl_Serial_Qt::SingleShot(DataFrame& dfData)
{
    dfData.usExposureTimeInMS = static_cast<KELO_U32>(m_iExposureTime);
    QByteArray qbReply;
    const int step = Exchange(ATP::SYNC_GET_DATA, TimeParams(m_iExposureTime), qbReply);
    if (step != 0)
    {
        qDebug().noquote() << QString("Err:SingleShot Failed.Exit Code:%1").arg(step);
        return step;
    }
    if (ATPFrame::ByteAt(qbReply, 0) != 0)
    {
        qDebug() << "Err:SingleShot Failed.Exit Code:1";
        return 1;
    }
    const int n = PixelsOf(qbReply);
    if (n < 0)
        return 1;
    if (n == 0)
    {
        qDebug() << "Err:SingleShot Failed,No Pixels.Exit Code:1";
        return 1;
    }
    if (!m_shotSize.OfTheDevice(n))
        return 4;
    // Read as unsigned, because plain char may be signed and bytes above 7F would then count as
    // negative. The pair 12 C0 gives 18 * 256 + 192 = 4800. The last index used is 2n, which
    // PixelsOf's count keeps inside the payload.
    const quint8* p = reinterpret_cast<const quint8*>(qbReply.constData());
    for (int i = 0; i < n; ++i)
        dfData.lData[i] = p[1 + 2 * i] * 256 + p[2 + 2 * i];
    return 0;
}

// Leaves m_iExposureTime alone. A reply with no pixels returns 0 here, and GetDeviceAttribute
// turns that count into its own failure.
int KELO_ATPControl_Serial_Qt::SingleShot(int& iPixels)
{
    QByteArray qbReply;
    const int step = Exchange(ATP::SYNC_GET_DATA, kParamOne, qbReply);
    if (step == 1 || step == 2)
    {
        qDebug().noquote() << QString("Err:SingleShotP Failed.Exit Code:%1").arg(step);
        return step;
    }
    if (step == 3)
    {
        qDebug() << "Err:SingleShot Failed.Exit Code:3";
        return 3;
    }
    if (ATPFrame::ByteAt(qbReply, 0) != 0)
    {
        qDebug() << "Err:SingleShotP Failed.Exit Code:4";
        return 4;
    }
    iPixels = PixelsOf(qbReply);
    if (iPixels < 0)
    {
        // The caller's variable may be the stored attribute itself, so the -1 marker must not
        // remain in it as a count.
        iPixels = 0;
        return 4;
    }
    return 0;
}

int KELO_ATPControl_Serial_Qt::SetDeviceTemperature(float /*fTemperature*/)
{
    return 0;
}

int KELO_ATPControl_Serial_Qt::GetDeviceTemperature(float& fTemperature)
{
    fTemperature = 1000.0f; // "not read", until a reply says otherwise
    QByteArray qbReply;
    const int step = Exchange(ATP::GET_TEC_TEMP, kParamOne, qbReply);
    if (step != 0)
    {
        qDebug().noquote() << QString("Err:GetDeviceTemperature Failed.Exit Code:%1").arg(step);
        return step;
    }
    bool ok = false;
    // The temperature arrives as text, not as a binary word, and is cut at the first NUL before
    // parsing. The finite test is needed as well as ok, because toFloat accepts "nan" and "inf".
    const float f = ATPFrame::TextOf(qbReply).trimmed().toFloat(&ok);
    if (!ok || !std::isfinite(f))
    {
        // Not a temperature: a failed read, never 0.0 degrees.
        qDebug() << "Err:GetDeviceTemperature Failed,Not A Number.Exit Code:4"
                 << ATPFrame::TextOf(qbReply).left(16);
        return 4;
    }
    fTemperature = f;
    return 0;
}
