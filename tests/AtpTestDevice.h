// Helpers for driving the ATP driver against a scripted device.
#pragma once

#include <QByteArray>

#include <atomic>
#include <vector>

#include "FS/ATPControl_Serial_QT.h"
#include "TestSupport.h"

namespace AtpTest
{
inline QByteArray Word(int v)
{
    QByteArray b;
    b.append(char((v >> 8) & 0xFF));
    b.append(char(v & 0xFF));
    return b;
}

// Status byte plus `pixels` counts of `level`.
inline QByteArray Spectrum(int pixels, int level)
{
    QByteArray b(1, '\0');
    for (int i = 0; i < pixels; ++i)
        b.append(Word(level));
    return b;
}

// Answers for the commands of Initialize and GetDeviceAttribute.
inline QByteArray StandardAnswer(int cmd, int pixels)
{
    namespace ATP = KELO_MISCDEF::ATP;
    switch (cmd)
    {
    case ATP::GET_PN_NUMBER:
        return "PN1";
    case ATP::GET_SN_NUMBER:
        return "SN1";
    case ATP::GET_INTEGRATION_TIME:
        return Word(100);
    case ATP::GET_MIN_INTEGRATION_TIME:
        return Word(1);
    case ATP::GET_MAX_INTEGRATION_TIME:
        return Word(20000);
    case ATP::SET_INTEGRATION_TIME:
        return QByteArray(1, '\0');
    case ATP::SYNC_GET_DATA:
        return Spectrum(pixels, 0);
    case ATP::GET_WAVELENGTH_CALIBRATION_COEF:
        return QByteArray(32, '\0');
    default:
        return QByteArray(1, '\x01');
    }
}

// Short reply waits so that silent devices fail in milliseconds.
inline ATPLinkTiming FastTiming()
{
    ATPLinkTiming t;
    t.iHeaderSilenceMS = 60;
    t.iBodySilenceMS = 60;
    return t;
}
} // namespace AtpTest
