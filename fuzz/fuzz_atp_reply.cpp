// Fuzz target: arbitrary reply bytes through the ATP driver's own reply path
// (collecting, checking and stripping frames, then every reply decoder).
#include <cstddef>
#include <cstdint>

#include "FS/ATPControl_Serial_QT.h"
#include "ReplyFeed.h"

using namespace KELO_MISCDEF::TESK::FS;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ReplyFeed line(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    KELO_ATPControl_Serial_Qt drv;
    ATPLinkTiming timing;
    timing.iHeaderSilenceMS = 0; // a reply piece is all there is: no waiting
    timing.iBodySilenceMS = 0;
    timing.iMaxDeviceWorkMS = 0; // the input is the whole reply: no integration to wait for
    drv.SetLinkTiming(timing);
    drv.UseLine(&line);

    DeviceInfo info;
    drv.GetDeviceInfo(info);
    DeviceAttribute attr{};
    if (drv.GetDeviceAttribute(attr) == 0 && (attr.iPixels < 1 || attr.iPixels > 4096))
        __builtin_trap();
    DataFrame df;
    drv.SetExposureTime(static_cast<int>(size % 70000));
    drv.SingleShot(df);
    float f = 0;
    drv.GetDeviceTemperature(f);
    int iPixels = -1;
    drv.SingleShot(iPixels);
    if (iPixels > 4096)
        __builtin_trap();
    return 0;
}
