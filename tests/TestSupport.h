// Shared helpers for the tests: a temp data root, simulator processes,
// captured diagnostic lines and a scripted ATP device on a real pty.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QThread>
#include <QtGlobal>

#include "FS/KELO_Types.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace TestSupport
{
// Every test binary forbids touching the system clock before anything runs.
struct ClockGuard
{
    ClockGuard() { qputenv("FSDAQ_SET_CLOCK", "0"); }
};
inline ClockGuard g_clockGuard;

// A temp dir that becomes the data root, with Setting/ and Data/ and a fake
// `gpio` on PATH that records its arguments in gpio.log.
class TempRoot
{
public:
    TempRoot();
    QString Path(const QString& rel = QString()) const;
    void WriteSettings(const QString& text) const;
    QString GpioLog() const;

private:
    QTemporaryDir m_dir;
};

// A small tmpfs mounted on a directory for as long as the object lives (a
// disk that fills up). Mounted() is false where mounting is not allowed.
class SmallDisk
{
public:
    SmallDisk(const QString& path, int iKiB);
    ~SmallDisk();
    bool Mounted() const { return m_bMounted; }
    bool Resize(int iKiB); // remount with another size
    void Fill();           // a ballast file takes all free space
    void RemoveBallast();

private:
    QString m_path;
    bool m_bMounted = false;
};

// Diagnostic lines (message text only) captured while an object lives.
class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    QStringList Lines() const;
    bool Contains(const QString& text) const;
    int Count(const QString& text) const;
    // The host's time (ms since the epoch) when the first line holding
    // `text` was written; -1 when none was.
    qint64 TimeOf(const QString& text) const;
    void Clear();

private:
    static void Handler(QtMsgType type, const QMessageLogContext& ctx, const QString& msg);
    QtMessageHandler m_previous;
};

// The whole records of a data file, in order.
std::vector<KELO_MISCDEF::TESK::FS::DataFrame> ReadRecords(const QString& path);

// A child process that dies with the test: a test aborted by a sanitizer
// must not leave a simulator holding ctest's output pipe until its time-out.
class ChildProcess : public QProcess
{
protected:
    void setupChildProcess() override;
};

// A whole file's bytes (empty when it cannot be read), and a file written
// whole with them (a failed write fails the test).
QByteArray ReadFile(const QString& path);
void WriteFile(const QString& path, const QByteArray& bytes);

// What a daemon whose wall clock alone is faked preloads: our fix of its
// timed waits (tests/emulation/faketime_waits.c), then libfaketime. Empty
// where either is missing, and in a cross build (the emulated daemon's
// clock is the host's).
QString FaketimePreload();
// The environment of a daemon whose wall clock libfaketime takes from
// `qstrTimeFile` ("+0", "-3", "+25000000.250": seconds from the host's),
// read again at every reading of the clock; the monotonic clock stays the
// host's.
void FakeWallClock(QProcessEnvironment& env, const QString& qstrTimeFile);

// Starts one of the project's own programs; in a cross build (arm64 tests
// under qemu) it runs through the same emulator as the test itself.
void StartProgram(QProcess& proc, const QString& program, const QStringList& args);

// A simulator binary started with arguments; waits until its link appears.
class SimProcess
{
public:
    ~SimProcess() { Stop(); }
    bool Start(const QString& program, const QStringList& args, const QString& link,
               int timeoutMs = 5000);
    void Stop();
    QProcess& Process() { return m_proc; }

private:
    ChildProcess m_proc;
};

// Bytes written to stdout (fd 1) while an object lives.
class StdoutCapture
{
public:
    StdoutCapture();
    ~StdoutCapture();
    QByteArray Take(); // stops capturing and returns what was written

private:
    int m_saved = -1;
    QString m_path;
    bool m_done = false;
    QByteArray m_text;
};

// A device on a real pty: replies come from a callback per complete command
// frame (code, parameters) -> raw bytes to send back (empty: stay silent).
class ScriptedAtpDevice
{
public:
    using Responder = std::function<QByteArray(int iCommand, const QByteArray& params)>;
    explicit ScriptedAtpDevice(Responder responder);
    ~ScriptedAtpDevice();
    QString PortPath() const { return m_slavePath; }
    QList<QByteArray> Frames() const; // every command frame received
    // A reply frame for a command code with data (checksum computed).
    static QByteArray Reply(int iCommand, const QByteArray& data);

private:
    void Run();
    Responder m_responder;
    int m_master = -1;
    QString m_slavePath;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    mutable std::mutex m_mutex;
    QList<QByteArray> m_frames;
};

// The command line for QTest::qExec: as given, or, with FSDAQ_TEST_EXCEPT set
// (names separated by spaces), every test function of `test` but those. A
// long test binary runs as several CTest entries this way, the last one
// "the rest", so that a function added later is never left out.
QStringList TestArguments(int argc, char** argv, const QObject& test);
} // namespace TestSupport
