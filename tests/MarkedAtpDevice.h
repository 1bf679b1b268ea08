// A spectrometer model of the tests' own, apart from the project's simulator
// (which shares the link's assumptions): on a real pty it speaks the ATP
// protocol, integrates each shot for the time asked and answers in order,
// and it misbehaves the ways a device on a long cable does: a reply sent
// twice, spectrum frames nobody asked for, a reply held for seconds, another
// device in its place right after a serial-number reading. Every spectrum
// carries in its first pixels the device, its shot number and the
// integration time it was asked for, so a checker can tell whose shot any
// stored record is.
#pragma once

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "FS/KELO_Types.h"

namespace TestSupport
{
// What a spectrum's first pixels say of it.
struct ShotMarks
{
    int iDevice = 0;  // 1, or 2 after a swap
    int iShot = 0;    // the device's count of shot commands; 0: a frame unasked
    int iAskedMS = 0; // the integration time its command asked for
};
ShotMarks MarksOf(const KELO_MISCDEF::TESK::FS::DataFrame& frame);

// How the device answers one shot (numbered from 1).
struct ShotPlan
{
    int iCopyAfterNextMS = -1; // the reply again, this long after the next shot's command came
    int iUnaskedAfterMS = -1;  // a spectrum frame nobody asked for, this long after the reply
    int iHoldMS = 0;           // the reply held this long past the exposure (busy, in order)
    // Strays in the last moment of an exposure, just before a shot's own
    // answer, where no clock can tell them from it (per mille of the
    // exposure asked; -1: none).
    int iCopyAtNextPerMille = -1;        // the reply again, in the next shot's exposure
    int iUnaskedInExposurePerMille = -1; // a spectrum nobody asked for, in this one's
};

class MarkedAtpDevice
{
public:
    struct Options
    {
        int iPixels = 2048;
        std::function<ShotPlan(int iShot)> plan; // none: every shot answered plainly
        int iUnaskedAfterTemperatureMS = -1;     // an unasked spectrum after each temperature reply
        int iSwapAfterSerialReply = 0; // > 0: another device after that serial-number reply
        int iFullScaleMS = 20;         // the light fills the detector in this time
    };
    explicit MarkedAtpDevice(Options options);
    ~MarkedAtpDevice();
    QString PortPath() const { return m_qstrSlave; }

    struct Shot
    {
        int iShot;
        int iDevice;
        int iAskedMS;
        qint64 llExposedMS; // wall clock when its exposure ended (ms since the epoch)
    };
    // Every shot command the device took, in order.
    std::vector<Shot> Shots() const;
    int ShotsTaken() const;
    static const char* SerialOf(int iDevice) { return iDevice == 1 ? "ATP00001" : "ZZZ99999"; }

private:
    struct Timed
    {
        qint64 llAtNS;
        QByteArray bytes;
    };
    void Run();
    QByteArray Answer(int iCommand, const QByteArray& params, qint64* pllWorkNS, int* piShot);
    QByteArray Spectrum(int iShot, int iAskedMS) const;
    void Write(const QByteArray& bytes);

    Options m_o;
    int m_master = -1;
    QString m_qstrSlave;
    std::atomic<bool> m_bStop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    std::vector<Shot> m_vecShots;
    int m_iDevice = 1;
    int m_iExposureMS = 100;
    int m_iSerialReplies = 0;
};
} // namespace TestSupport
