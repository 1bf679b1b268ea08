/*
 * Gives tests a private environment to run programs in and ways to watch what they do: a data
 * root, a small disk, child processes, captured output and a device on a pty. Constructors change
 * process-wide state (environment, message handler, fd 1) that programs started later inherit or
 * write through, so a helper has to exist before the code it serves runs. Captured log lines sit
 * in globals shared by whatever LogCapture objects exist, while the scripted device answers from
 * its own thread and shares its frame list under a mutex.
 */
#include "TestSupport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QtTest>

#include <cstdio>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include "ATPFrame.h"

namespace TestSupport
{
TempRoot::TempRoot()
{
    QDir d(m_dir.path());
    d.mkpath("Setting");
    d.mkpath("Data");
    d.mkpath("bin");
    QFile gpio(Path("bin/gpio"));
    gpio.open(QIODevice::WriteOnly);
    // Appending keeps earlier calls: each run of the script adds one line with its arguments.
    gpio.write(QString("#!/bin/sh\necho \"$@\" >> '%1'\n").arg(Path("gpio.log")).toUtf8());
    gpio.close();
    gpio.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    qputenv("FSDAQ_ROOT", m_dir.path().toUtf8());
    const QByteArray path = qgetenv("PATH");
    // Goes in front, so this gpio is found before an installed one or that of an earlier TempRoot
    // in the same process.
    if (!path.startsWith(Path("bin").toUtf8()))
        qputenv("PATH", Path("bin").toUtf8() + ":" + path);
}

QString TempRoot::Path(const QString& rel) const
{
    return rel.isEmpty() ? m_dir.path() : m_dir.path() + "/" + rel;
}

void TempRoot::WriteSettings(const QString& text) const
{
    QFile f(Path("Setting/DeviceSettings.ini"));
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(text.toUtf8());
}

QString TempRoot::GpioLog() const
{
    QFile f(Path("gpio.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

SmallDisk::SmallDisk(const QString& path, int iKiB) : m_path(path)
{
    QDir().mkpath(path);
    // Only exit status 0 counts as mounted. A refused mount and a mount program that cannot start
    // both leave it false, and the destructor then unmounts nothing.
    m_bMounted = QProcess::execute("mount", {"-t", "tmpfs", "-o", QString("size=%1k").arg(iKiB),
                                             "tmpfs", path}) == 0;
}

SmallDisk::~SmallDisk()
{
    // The lazy unmount detaches the directory even while a file on it is still open.
    if (m_bMounted)
        QProcess::execute("umount", {"-l", m_path});
}

bool SmallDisk::Resize(int iKiB)
{
    return QProcess::execute("mount", {"-o", QString("remount,size=%1k").arg(iKiB), m_path}) == 0;
}

void SmallDisk::Fill()
{
    QFile f(m_path + "/ballast");
    f.open(QIODevice::WriteOnly | QIODevice::Append);
    const QByteArray block(4096, 'x');
    // write() may only fill QFile's buffer, so it is the flush that meets the full disk and ends
    // the loop. As the file is opened for appending, a second Fill() after Resize() extends the
    // same ballast.
    while (f.write(block) == block.size() && f.flush())
    {
    }
}

void SmallDisk::RemoveBallast()
{
    QFile::remove(m_path + "/ballast");
}

namespace
{
QMutex g_logMutex;
QStringList g_lines;
QList<qint64> g_lineTimes; // host time each line was written, ms since the epoch
} // namespace

LogCapture::LogCapture()
{
    Clear();
    m_previous = qInstallMessageHandler(&LogCapture::Handler);
}

LogCapture::~LogCapture()
{
    // Captures that overlap must end in reverse order, since each puts back the handler it found.
    qInstallMessageHandler(m_previous);
}

void LogCapture::Handler(QtMsgType, const QMessageLogContext&, const QString& msg)
{
    // Read before locking, so that waiting for another thread's line does not shift the time.
    const qint64 llNow = QDateTime::currentMSecsSinceEpoch();
    QMutexLocker lock(&g_logMutex);
    // Both lists grow under one lock, which keeps index i of one matching index i of the other, as
    // TimeOf() needs.
    g_lines << msg;
    g_lineTimes << llNow;
}

QStringList LogCapture::Lines() const
{
    QMutexLocker lock(&g_logMutex);
    return g_lines;
}

bool LogCapture::Contains(const QString& text) const
{
    // Takes no lock here: Count() does, and the mutex is not recursive.
    return Count(text) > 0;
}

int LogCapture::Count(const QString& text) const
{
    QMutexLocker lock(&g_logMutex);
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (const QString& l : g_lines)
        n += l.contains(text) ? 1 : 0;
    return n;
}

qint64 LogCapture::TimeOf(const QString& text) const
{
    QMutexLocker lock(&g_logMutex);
    for (int i = 0; i < g_lines.size(); ++i)
        if (g_lines[i].contains(text))
            return g_lineTimes[i];
    return -1;
}

void LogCapture::Clear()
{
    QMutexLocker lock(&g_logMutex);
    g_lines.clear();
    g_lineTimes.clear();
}

std::vector<KELO_MISCDEF::TESK::FS::DataFrame> ReadRecords(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = f.readAll();
    // Integer division leaves out a record cut short at the end: a file of two and a half records
    // gives n = 2.
    const size_t n = static_cast<size_t>(bytes.size()) / sizeof(KELO_MISCDEF::TESK::FS::DataFrame);
    std::vector<KELO_MISCDEF::TESK::FS::DataFrame> out(n);
    if (n > 0) // an empty vector's data() may be null
        std::memcpy(out.data(), bytes.constData(), n * sizeof(KELO_MISCDEF::TESK::FS::DataFrame));
    return out;
}

void StartProgram(QProcess& proc, const QString& program, const QStringList& args)
{
#ifdef FSDAQ_TEST_EMULATOR
    // "qemu-aarch64-static -L /"
    QStringList emulator = QString(FSDAQ_TEST_EMULATOR).split(' ', Qt::SkipEmptyParts);
    // The first word is the program to run and the rest lead its arguments, so the example above
    // runs qemu-aarch64-static with -L, /, the program and then args.
    const QString qstrEmulator = emulator.takeFirst();
    proc.start(qstrEmulator, emulator + QStringList{program} + args);
#else
    proc.start(program, args);
#endif
}

#if defined(FSDAQ_FAKETIME_WAITS) && !defined(FSDAQ_TEST_EMULATOR)
namespace
{
// libfaketime's preload library, empty when not installed.
QString LibFaketime()
{
    // The directory's name depends on the architecture (x86_64-linux-gnu, for one), so each is
    // tried.
    const QStringList found = QDir("/usr/lib").entryList({"*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& dir : found)
    {
        const QString path = "/usr/lib/" + dir + "/faketime/libfaketimeMT.so.1";
        if (QFileInfo::exists(path))
            return path;
    }
    return QString();
}
} // namespace
#endif

QString FaketimePreload()
{
#if defined(FSDAQ_FAKETIME_WAITS) && !defined(FSDAQ_TEST_EMULATOR)
    if (!LibFaketime().isEmpty())
        return QString(FSDAQ_FAKETIME_WAITS) + " " + LibFaketime();
#endif
    return QString();
}

void FakeWallClock(QProcessEnvironment& env, const QString& qstrTimeFile)
{
    env.insert("LD_PRELOAD", FaketimePreload());
    env.insert("FAKETIME_TIMESTAMP_FILE", qstrTimeFile);
    env.insert("FAKETIME_NO_CACHE", "1");
    env.insert("FAKETIME_DONT_FAKE_MONOTONIC", "1");
    // Under the sanitizers the preloaded library comes before their runtime.
    const QString asan = env.value("ASAN_OPTIONS");
    // Options already set are kept: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    env.insert("ASAN_OPTIONS", (asan.isEmpty() ? "" : asan + ":") + "verify_asan_link_order=0");
}

QByteArray ReadFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void WriteFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    // A failed check returns from this function only; the calling test runs on unless it looks for
    // the failure itself.
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), qint64(bytes.size()));
}

void ChildProcess::setupChildProcess()
{
    // Runs in the child between fork and exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

bool SimProcess::Start(const QString& program, const QStringList& args, const QString& link,
                       int timeoutMs)
{
    // A link left by an earlier run would end the wait below before the new process is ready.
    QFile::remove(link);
    m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    StartProgram(m_proc, program, args);
    if (!m_proc.waitForStarted(timeoutMs))
        return false;
    QElapsedTimer t;
    t.start();
    while (!QFileInfo::exists(link) && t.elapsed() < timeoutMs)
        QThread::msleep(10);
    // On a time-out the process may still be running; Stop() or the destructor ends it.
    return QFileInfo::exists(link);
}

void SimProcess::Stop()
{
    if (m_proc.state() == QProcess::NotRunning)
        return;
    // SIGTERM comes first so that a simulator can leave through its own stop handler; SIGKILL
    // follows after three seconds.
    m_proc.terminate();
    if (!m_proc.waitForFinished(3000))
    {
        m_proc.kill();
        m_proc.waitForFinished(3000);
    }
}

StdoutCapture::StdoutCapture()
{
    // Text buffered before the capture must still go to the old stdout.
    std::fflush(stdout);
    m_path = QDir::temp().filePath(QString("fsdaq-stdout-%1.txt").arg(getpid()));
    const int fd = ::open(m_path.toLocal8Bit().constData(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    m_saved = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
}

StdoutCapture::~StdoutCapture()
{
    Take();
}

QByteArray StdoutCapture::Take()
{
    // Makes a second call, such as the destructor's, return the same text without touching the
    // descriptors again.
    if (m_done)
        return m_text;
    m_done = true;
    // Has to happen while fd 1 is still the file, or buffered text would miss the capture.
    std::fflush(stdout);
    ::dup2(m_saved, 1);
    ::close(m_saved);
    QFile f(m_path);
    if (f.open(QIODevice::ReadOnly))
        m_text = f.readAll();
    QFile::remove(m_path);
    return m_text;
}

ScriptedAtpDevice::ScriptedAtpDevice(Responder responder) : m_responder(std::move(responder))
{
    m_master = posix_openpt(O_RDWR | O_NOCTTY);
    grantpt(m_master);
    unlockpt(m_master);
    m_slavePath = QString::fromLocal8Bit(ptsname(m_master));
    // Raw mode on the device side until the driver opens it itself.
    const int slave = ::open(ptsname(m_master), O_RDWR | O_NOCTTY);
    struct termios tio;
    tcgetattr(slave, &tio);
    // Without raw mode the terminal would echo replies back as if they were commands, and could
    // hold or translate bytes.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);
    ::close(slave);
    // Started in the body because m_mutex and m_frames are declared after m_thread and must be
    // constructed before Run() uses them.
    m_thread = std::thread([this] { Run(); });
}

ScriptedAtpDevice::~ScriptedAtpDevice()
{
    m_stop = true;
    // The thread uses m_master, so it has to end before the descriptor is closed.
    m_thread.join();
    ::close(m_master);
}

QList<QByteArray> ScriptedAtpDevice::Frames() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

QByteArray ScriptedAtpDevice::Reply(int iCommand, const QByteArray& data)
{
    return ATPFrame::Build(QByteArray(1, static_cast<char>(iCommand)) + data);
}

void ScriptedAtpDevice::Run()
{
    ATPFrame::Scanner scanner;
    char buf[4096];
    while (!m_stop)
    {
        struct pollfd pfd = {m_master, POLLIN, 0};
        // The 20 ms limit lets an idle thread notice m_stop soon.
        if (::poll(&pfd, 1, 20) <= 0 || !(pfd.revents & POLLIN))
            continue;
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n <= 0)
            continue;
        scanner.Feed(buf, static_cast<int>(n));
        // One read may bring part of a frame or several; the scanner keeps its state between reads
        // and is emptied here.
        for (QByteArray f = scanner.Next(); !f.isEmpty(); f = scanner.Next())
        {
            {
                // Released before the responder runs, so a responder may call Frames().
                std::lock_guard<std::mutex> lock(m_mutex);
                m_frames << f;
            }
            // Byte 4 is the command code; the parameters run from byte 5 up to, but without, the
            // last byte. A 9-byte frame thus passes bytes 5 to 7. The responder runs on this
            // thread, so what it shares with the test needs its own protection.
            const QByteArray reply = m_responder(static_cast<quint8>(f[4]), f.mid(5, f.size() - 6));
            // A write may take only part of the reply, so the rest is sent in turn, with a 5 ms
            // pause when nothing was taken. An empty reply skips the loop.
            for (int done = 0; done < reply.size();)
            {
                const ssize_t w = ::write(m_master, reply.constData() + done, reply.size() - done);
                if (w > 0)
                    done += static_cast<int>(w);
                else
                    ::poll(nullptr, 0, 5);
            }
        }
    }
}

QStringList TestArguments(int argc, char** argv, const QObject& test)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const QByteArray except = qgetenv("FSDAQ_TEST_EXCEPT");
    if (except.isEmpty())
        return args;
    const QStringList skip = QString::fromUtf8(except).split(' ', Qt::SkipEmptyParts);
    const QStringList fixtures = {"initTestCase", "cleanupTestCase", "init", "cleanup"};
    const QMetaObject* meta = test.metaObject();
    // Starting at methodOffset() leaves out what QObject itself declares.
    for (int i = meta->methodOffset(); i < meta->methodCount(); ++i)
    {
        const QMetaMethod m = meta->method(i);
        const QString name = QString::fromLatin1(m.name());
        // Keeps what QTest would run by itself: private slots without parameters that are neither
        // data functions nor fixtures. With "a b" excepted, a class testing a, b and c adds just
        // "c".
        if (m.methodType() != QMetaMethod::Slot || m.access() != QMetaMethod::Private ||
            m.parameterCount() != 0 || name.endsWith("_data") || fixtures.contains(name) ||
            skip.contains(name))
            continue;
        args << name;
    }
    return args;
}
} // namespace TestSupport
