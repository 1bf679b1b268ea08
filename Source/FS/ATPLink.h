// One request/reply exchange over an ATP serial line.
#pragma once

#include <QByteArray>

#include <vector>

#include "LineIntake.h"

class QIODevice;

// Reply deadlines, counted as silence on the line (how the kernel splits the
// bytes into reads is not the device's business). Tests shorten them.
struct ATPLinkTiming
{
    int iHeaderSilenceMS = 2000;  // no reply begun: added to the device's own work
    int iBodySilenceMS = 5000;    // a frame in progress: a device may pause in it
    int iMaxDeviceWorkMS = 65535; // the longest integration time a shot can ask for
    // The share (per mille) of a command's work that must pass before its
    // reply can begin. A scripted device that answers every shot at once,
    // for tests of what the driver makes of the answers, sets 0; so does
    // FSDAQ_ATP_ANSWERS_AT_ONCE=1 in the environment, for a program run
    // against the simulator's --no-integrate (a dark table's 28 rows take
    // 71 s of exposure). No real device answers sooner than it integrates:
    // with it set, a late or unasked spectrum can pass for a shot's answer.
    int iWorkBeforeReplyPerMille = WorkBeforeReplyFromEnvironment();
    static int WorkBeforeReplyFromEnvironment();
};

class KELO_ATPLink
{
public:
    // The line: a QSerialPort on the device, any QIODevice in tests and fuzzing.
    explicit KELO_ATPLink(QIODevice* pPort = nullptr) : m_pSerialPort(pPort), m_intake(pPort) {}

    void SetPort(QIODevice* pPort)
    {
        m_pSerialPort = pPort;
        m_intake.SetPort(pPort);
    }
    void SetTiming(const ATPLinkTiming& timing) { m_timing = timing; }
    const ATPLinkTiming& Timing() const { return m_timing; }

    // Discards stale input, then frames and writes a command code plus
    // parameters. 0 or 1. When an earlier exchange may still be answered (a
    // reply given up, a frame unasked or refused, stale bytes on the line),
    // a fence goes first (see MakeLineClear); if none clears the line, the
    // command is not sent and the result is 1.
    int SendCommand(QByteArray qbCommand);
    // Collects one reply frame (header and checksum included) into a buffer
    // sized for the frame its header announces; bytes after it stay on the
    // line. 0, or 1 no reply, 2 wrong header, 3 incomplete, 4 checksum wrong
    // (the frame is not data), 5 only frames that are not its answer.
    // `iDeviceWorkMS`: how long the device works before it answers (a shot's
    // integration time); the header deadline is that plus the header silence,
    // and a frame whose first byte comes sooner after the command is refused
    // (a copy of an earlier reply, a frame unasked) and the wait goes on.
    // `iCommand` >= 0: a frame for another command (a late reply of an
    // earlier exchange) is dropped and the wait goes on.
    // The wait sleeps until the line turns readable, then through the wire
    // time of what a frame still lacks: a shot costs a few wake-ups, not one
    // for every piece the line delivers.
    int RecvData(QByteArray& qbData, int iDeviceWorkMS = 0, int iCommand = -1);
    // Frames for another command dropped so far.
    qint64 ForeignFramesDropped() const { return m_llForeignDropped; }
    // Frames refused because they began before the device's work could end.
    qint64 EarlyFramesRefused() const { return m_llEarlyRefused; }
    // Fences sent so far (see MakeLineClear).
    qint64 FencesSent() const { return m_llFencesSent; }
    // Shots answered so far: the latest one's number names a record's shot.
    qint64 ShotsAnswered() const { return m_llShotsAnswered; }
    // Shots whose answer is in doubt: after a shot was answered and before
    // the next reply, a second spectrum frame came (dropped while another
    // command waited, or found stale before the next command). The protocol
    // carries no shot number, and a stray frame just before a shot's own
    // answer cannot be told from it by time: one of the two was taken, and
    // which cannot be said. Once a reply to a later command has come with no
    // spectrum before it, the shot's answer was its own (the device answers
    // in order): its doubt can no longer arise. Counted once a shot.
    qint64 ShotsInDoubt() const { return m_llShotsInDoubt; }
    // The numbers (see ShotsAnswered) of the shots in doubt since the last
    // call, oldest first: the caller, which still holds their records, disowns them.
    std::vector<qint64> TakeShotsInDoubt();
    // The command a fence sends: its reply's code is no other exchange's.
    static const int kFenceCommand;
    // Strips the framing in place, leaving the reply data. 0 or 1.
    int ParseData(QByteArray& qbData);

private:
    // bShot: the command asks for a spectrum (the line is always looked at).
    // Returns the bytes discarded.
    qint64 DiscardStaleInput(bool bShot);
    // RecvData without its bookkeeping of what may still be on its way.
    int Receive(QByteArray& qbData, int iDeviceWorkMS, int iCommand);
    // bCarried: bytes were read past the last frame (the line was not empty).
    bool LineEmpty(bool bCarried, bool bShot) const;
    // Bytes of the frame written straight to a serial port's descriptor
    // (0: none, the port object writes them).
    qint64 WriteDirect(const QByteArray& frame);
    // One frame from the line into qbData. 0 or 1..4.
    int CollectFrame(QByteArray& qbData, qint64 llHeaderSilenceMS);
    void NoteForeign(int iGot, int iWanted);
    void EndForeignEpisode();
    // Writes a whole command frame. 0 or 1 (after its line).
    int WriteFrame(const QByteArray& frame);
    // The device answers in order: once the reply to a fence has come,
    // nothing of an earlier exchange is still on its way. 0 when the line is
    // clear, 1 when no fence was answered.
    int MakeLineClear();
    // The frame just collected began sooner after its command than
    // iDeviceWorkMS allows.
    bool BeganTooSoon(int iDeviceWorkMS) const;
    void NoteEarly(int iDeviceWorkMS);
    void EndEarlyEpisode();
    // A second spectrum frame (whole, or the head of one) after a shot's answer.
    void NoteSecondSpectrum();
    static bool HoldsSpectrumFrame(const QByteArray& qbBytes);

    QIODevice* m_pSerialPort;
    LineIntake m_intake;
    ATPLinkTiming m_timing;
    qint64 m_llForeignDropped = 0;
    qint64 m_llForeignInEpisode = 0; // said once per episode
    QByteArray m_qbAfterFrame;       // read past the last frame: the next look's first bytes
    bool m_bLineFresh = false;       // a command went out whole on an emptied line
    bool m_bFenceNeeded = false;     // an earlier exchange may still be answered
    qint64 m_llSentNS = -1;          // LineIntake::NowNS() before the latest command's write
    qint64 m_llFrameBeganNS = -1;    // the latest frame's first byte
    qint64 m_llAfterFrameNS = -1;    // m_qbAfterFrame: read with a frame that began then
    qint64 m_llEarlyRefused = 0;
    qint64 m_llEarlyInEpisode = 0; // said once per episode
    qint64 m_llFencesSent = 0;
    // The latest shot was answered and no later reply has come since.
    bool m_bShotAnswered = false;
    bool m_bPreviousShotOpen = false; // this shot followed an answered one with no reply between
    qint64 m_llShotsAnswered = 0;
    qint64 m_llShotsInDoubt = 0;
    std::vector<qint64> m_vecInDoubt; // not yet taken by the caller (a few at most)
};
