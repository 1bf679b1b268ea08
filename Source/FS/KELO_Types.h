// Shared records, model table and ATP command codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <QString>

// A DataFrame is written to disk byte for byte as a little-endian image;
// a big-endian build would write files nobody can read back.
#if defined(__BYTE_ORDER__) && (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__)
#error "fsdaq writes little-endian data files and supports little-endian targets only"
#endif

namespace KELO_MISCDEF
{
typedef std::uint8_t KELO_U8;
typedef std::uint16_t KELO_U16;
typedef std::uint32_t KELO_U32;
typedef std::int32_t KELO_S32;

namespace ATP
{
const int MAX_SPECTRUM_SIZE = 4096;

const int GET_MODULECIRCUIT_TEMP = 0x01;
const int GET_PN_NUMBER = 0x03;
const int GET_SN_NUMBER = 0x04;
const int GET_MANUFACTURE_DATA = 0x06;
const int GET_MANUFACTURE_INFO = 0x09;
const int GET_PIXEL_LENGTH = 0x0A;
const int SET_TEC_TEMP = 0x12;
const int GET_TEC_TEMP = 0x13;
const int SET_INTEGRATION_TIME = 0x14;
const int ASYNC_START_COLLECTION = 0x16;
const int ASYNC_READ_DATA = 0x17;
const int SYNC_GET_DATA = 0x1E;
const int EXTERNAL_TRIGGER_ENABLE = 0x1F;
const int ASYNC_COLLECT_DARK = 0x23;
const int SET_XENON_LAMP_DELAY_TIME = 0x24;
const int SET_AVERAGE_NUMBER = 0x28;
const int SYNC_GET_DARK = 0x2F;
const int GET_OPTICS_TEMP = 0x35;
const int GET_CIRCUITBOARD_TEMP = 0x36;
const int GET_INTEGRATION_TIME = 0x41;
const int GET_MAX_INTEGRATION_TIME = 0x42;
const int GET_MIN_INTEGRATION_TIME = 0x43;
const int GET_WAVELENGTH_CALIBRATION_COEF = 0x55;
const int GET_STAT_LAMPOUT = 0x60;
const int SET_GPIO = 0x61;
} // namespace ATP

namespace TESK
{
enum DeviceModel
{
    TAMSIAlpha = 0,
    TAMSIBeta = 1,
    FLAME = 2,
    QEP = 3,
    WEMBA = 4,
    NORU1 = 5,
    NORU2 = 6,
};

// Exact, case-sensitive lookup of a model name; -1 when unknown.
KELO_S32 GetIndex(std::string strDeviceModelName);

namespace FS
{
typedef struct tagDataFrame
{
    KELO_U32 usExposureTimeInMS;
    KELO_S32 lData[ATP::MAX_SPECTRUM_SIZE];
    float fTemperature;
    double dTimes;

    // Pixels are zeroed too: slots past the device's pixel count are written to
    // data files and must not carry stale memory.
    tagDataFrame() : usExposureTimeInMS(0), lData{}, fTemperature(0), dTimes(0) {}
} DataFrame;

typedef struct tagDeviceInfo
{
    std::string strPN;
    std::string strSN;
} DeviceInfo;

typedef struct tagDeviceAttribute
{
    KELO_S32 iPixels;
    KELO_S32 iMaxIntegrationTimeInMS;
    KELO_S32 iMinIntegrationTimeInMS;
    float fWaveLengthInNM[ATP::MAX_SPECTRUM_SIZE];
} DeviceAttribute;
} // namespace FS
} // namespace TESK

namespace KELO_RUNPARAMS
{
typedef struct tagOneFiberSpecContext
{
    KELO_U8 ucDeviceNumber;
    KELO_U8 ucDeviceModel;
    std::string strInterface;
    std::string strSN;
    KELO_S32 lDepth;
    float fMinFactor;
    float fMaxFactor;
    KELO_U16 usPixels;
    float fWavelength[ATP::MAX_SPECTRUM_SIZE];
    double dMinSamplingInterval;

    tagOneFiberSpecContext()
        : ucDeviceNumber(1), ucDeviceModel(0), lDepth(0), fMinFactor(0), fMaxFactor(0),
          usPixels(0), fWavelength{}, dMinSamplingInterval(0)
    {
    }
} OneFSContext;
} // namespace KELO_RUNPARAMS

namespace MISC_DETECTOR
{
typedef struct tagGPSDeviceInfo
{
    QString qstrInterfaceName;
    KELO_S32 iBaud = 0;
    // Optional: the receiver's delay from its second to its first byte (ms),
    // and how often the running clock is checked against GPS (0: never).
    KELO_S32 iOffsetMS = 0;
    KELO_S32 iCheckMinutes = 10;
} GPSInfo;
} // namespace MISC_DETECTOR

// The on-disk record layout is a file format: keep it a compile-time fact.
static_assert(sizeof(TESK::FS::DataFrame) == 16400, "DataFrame image must be 16400 bytes");
static_assert(offsetof(TESK::FS::DataFrame, usExposureTimeInMS) == 0, "record layout");
static_assert(offsetof(TESK::FS::DataFrame, lData) == 4, "record layout");
static_assert(offsetof(TESK::FS::DataFrame, fTemperature) == 16388, "record layout");
static_assert(offsetof(TESK::FS::DataFrame, dTimes) == 16392, "record layout");
} // namespace KELO_MISCDEF
