// Fault injection, end to end: the real daemon with the simulators in a temp
// data root, one fault per row. Every row checks the same invariants: whole
// records only, every record sound, times strictly increasing, the daemon
// writing again after the fault clears (or exiting as it must), and the log
// saying what happened.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "FS/KELO_Types.h"
#include "FS/RecordValues.h"
#include "Platform/SystemClock.h"
#include "MarkedAtpDevice.h"
#include "TestSupport.h"

#include <optional>

using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
struct Rig;
using Step = std::function<void(Rig&)>;

struct Scenario
{
    QString model = "WEMBA";
    QString minSI = "100";
    QString usb;                           // USBSPEC_SIM for USB models
    QStringList atpArgs = {"--seed", "3"}; // empty: no ATP simulator
    QStringList gpsArgs = {"--rate", "4"}; // empty: no GPS simulator
    bool waitForGpsLink = true;
    // The receiver: the tools' simulator, or the tests' own model (--kind ...).
    QString gpsProgram = FSDAQ_GPS_SIM;
    std::function<QString(QString)> ini; // edits the settings text
    Step prepare;                        // before the daemon starts
    bool injectAtStart = false;          // else once records flow
    Step inject;
    QString line;              // the log line the fault must cause
    QString absentBeforeClear; // a line that must not appear before the clear
    Step clear;
    Step tidy;              // before the files are checked
    int exitCode = -1;      // >= 0: the daemon must exit with it
    bool noRecords = false; // the fault never lets a record through
    bool stops = false;     // the fault is a stop signal
    int diskKiB = 0;        // the data root on a tmpfs of this size
    bool clockTrue = false; // the clock would be set to the host's time (within 100 ms)
    // > 0: one shot's reply comes this late; the records after it must be
    // back at MinSI within two passes.
    int lateMS = 0;
    // A check of every stored record's values (beyond the invariants of all rows).
    std::function<bool(const KELO_MISCDEF::TESK::FS::DataFrame&)> recordSound;
    Step after; // checks of the run's files once the daemon has stopped
    // > 0: the daemon's wall clock (its own, through libfaketime) is stepped
    // back this far by the fault, once; the records keep that clock's time
    // and the run's sidecar names the step.
    double stepBackS = 0;
    // The tests' own device model on the ATP port instead of the simulator.
    std::optional<TestSupport::MarkedAtpDevice::Options> marked;
};

QString Settings(const Scenario& s, const QString& atp, const QString& gps)
{
    const QString uid = s.usb.isEmpty() ? "ATP00001" : "SN1";
    const QString text = QString("[FS]\nModel=%1\nPort=%2\nUID=%3\nAEMax=0.8\nAEMin=0.5\n"
                                 "Depth=65535\nMinSI=%4\n[GPS]\nPort=%5\nBaud=9600\n")
                             .arg(s.model, atp, uid, s.minSI, gps);
    return s.ini ? s.ini(text) : text;
}

QString Replace(QString text, const QString& key, const QString& value)
{
    const QRegularExpression re("^" + key + "=.*$", QRegularExpression::MultilineOption);
    return value.isNull() ? text.remove(re) : text.replace(re, key + "=" + value);
}

struct Rig
{
    TestSupport::TempRoot root;
    TestSupport::SimProcess atp, gps;
    std::unique_ptr<TestSupport::MarkedAtpDevice> marked;
    std::unique_ptr<TestSupport::SmallDisk> disk;
    TestSupport::ChildProcess daemon;
    QByteArray err;
    qint64 startedMS = QDateTime::currentMSecsSinceEpoch();
    // The host's wall clock against its monotonic one when the row began:
    // rows judge times the daemon says against the host's, which holds only
    // while nothing moves the host's clock.
    const double hostWallMinusMonoMS = Platform::NowEpochMS() - Platform::MonotonicMS();
    double HostClockMovedMS() const
    {
        return Platform::NowEpochMS() - Platform::MonotonicMS() - hostWallMinusMonoMS;
    }

    QString Link(const char* name) const { return root.Path(name); }
    void SetAtpFault(const QByteArray& spec)
    {
        QFile f(root.Path("control"));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(spec);
    }
    bool StartGps(const QStringList& args, bool wait = true, const QString& program = FSDAQ_GPS_SIM)
    {
        const QStringList all = QStringList{"--link", Link("gps")} + args;
        if (wait)
            return gps.Start(program, all, Link("gps"));
        TestSupport::StartProgram(gps.Process(), program, all);
        return gps.Process().waitForStarted(5000);
    }
    // The daemon's own wall clock, moved by writing this file (libfaketime
    // reads it at each reading of the clock; the monotonic clock is the host's).
    QString FakeTimeFile() const { return root.Path("faketime"); }
    void StartDaemon(const QString& usb, bool fakedClock = false, const QString& preload = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (!usb.isEmpty())
            env.insert("USBSPEC_SIM", usb);
        if (!preload.isEmpty())
        {
            env.insert("LD_PRELOAD", preload);
            const QString asan = env.value("ASAN_OPTIONS");
            env.insert("ASAN_OPTIONS",
                       (asan.isEmpty() ? "" : asan + ":") + "verify_asan_link_order=0");
        }
        if (fakedClock)
            TestSupport::FakeWallClock(env, FakeTimeFile());
        // Each line says when (local time): a value to be set is judged against it.
        env.insert("QT_MESSAGE_PATTERN", "%{time hh:mm:ss.zzz} %{message}");
        daemon.setProcessEnvironment(env);
        daemon.setWorkingDirectory(root.Path());
        TestSupport::StartProgram(daemon, FSDAQ_BIN, QStringList());
        daemon.waitForStarted(5000);
    }
    const QByteArray& Err()
    {
        err += daemon.readAllStandardError();
        daemon.readAllStandardOutput();
        return err;
    }
    QStringList DataFiles() const
    {
        QStringList files;
        QDirIterator it(root.Path("Data"), {"*.dat"}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        return files;
    }
    qint64 Records() const
    {
        qint64 n = 0;
        for (const QString& f : DataFiles())
            n += QFileInfo(f).size() / 16400;
        return n;
    }
    // SIGTERM: an orderly stop with status 0 within 2 s.
    void Stop()
    {
        QElapsedTimer t;
        t.start();
        daemon.terminate();
        QVERIFY(daemon.waitForFinished(10000));
        Err();
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString("stopped after %1 ms").arg(t.elapsed())));
        QCOMPARE(daemon.exitStatus(), QProcess::NormalExit);
        QCOMPARE(daemon.exitCode(), 0);
        QVERIFY(err.contains("records written this run"));
    }
    // The invariants every row ends with.
    // The receiver simulator runs on the host's clock: the value the daemon
    // would set, against the host's time when it said so.
    void CheckClockWouldBeTrue() const
    {
        static const QRegularExpression re(
            "(\\d+):(\\d+):(\\d+)\\.(\\d+) [^\\n]*would set (\\d+)\\.(\\d{3}) ");
        const QRegularExpressionMatch m = re.match(QString::fromUtf8(err));
        QVERIFY2(m.hasMatch(), err.right(3000).constData());
        const qint64 wouldSet = m.captured(5).toLongLong() * 1000 + m.captured(6).toLongLong();
        const qint64 said =
            QDateTime(QDate::currentDate(), QTime(m.captured(1).toInt(), m.captured(2).toInt(),
                                                  m.captured(3).toInt(), m.captured(4).toInt()))
                .toMSecsSinceEpoch();
        QVERIFY2(qAbs(wouldSet - said) <= 100,
                 qPrintable(QString("would set %1, said at %2").arg(wouldSet).arg(said)));
    }

    void CheckFiles(const Scenario& s) const
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (const QString& path : DataFiles())
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            const QByteArray bytes = f.readAll();
            QVERIFY2(bytes.size() % 16400 == 0, qPrintable(path));
            double last = 0;
            int stepsBack = 0;
            for (int i = 0; i < bytes.size() / 16400; ++i)
            {
                DataFrame df;
                memcpy(&df, bytes.constData() + 16400 * i, sizeof df);
                QVERIFY(df.usExposureTimeInMS >= 1 && df.usExposureTimeInMS <= 60000);
                QVERIFY(std::isfinite(df.fTemperature));
                QVERIFY(df.dTimes > startedMS - 120000 && df.dTimes < now + 1000);
                // A step back by another process: once, as far as the step, at
                // the record the sidecar names.
                if (s.stepBackS > 0 && df.dTimes < last &&
                    df.dTimes - last > -s.stepBackS * 1000 - 100 && stepsBack++ == 0)
                {
                    CheckNamedStep(path, s.stepBackS, i);
                    last = df.dTimes;
                    continue;
                }
                QVERIFY2(df.dTimes > last, qPrintable(QString("%1 record %2").arg(path).arg(i)));
                if (s.recordSound)
                    QVERIFY2(s.recordSound(df),
                             qPrintable(QString("%1 record %2: pixels 99..101 %3 %4 %5, %6 C")
                                            .arg(path)
                                            .arg(i)
                                            .arg(df.lData[99])
                                            .arg(df.lData[100])
                                            .arg(df.lData[101])
                                            .arg(df.fTemperature)));
                last = df.dTimes;
            }
            if (s.lateMS > 0)
                CheckPaceAfterLateReply(s, bytes);
            QVERIFY2(stepsBack == (s.stepBackS > 0 ? 1 : 0), qPrintable(path));
        }
    }

    // The run's sidecar names the step another process made before record
    // `index`, and fsdaq-dump --check finds the file sound because of it.
    static void CheckNamedStep(const QString& dat, double stepBackS, int index)
    {
        QFile f(dat.chopped(4) + ".json");
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonArray steps =
            QJsonDocument::fromJson(f.readAll()).object()["clock"].toObject()["steps"].toArray();
        QCOMPARE(steps.size(), 1);
        const QJsonObject step = steps[0].toObject();
        QCOMPARE(step["by"].toString(), QString("another process"));
        QVERIFY2(qAbs(step["by_s"].toDouble() + stepBackS) < 0.1,
                 qPrintable(QString::number(step["by_s"].toDouble())));
        QCOMPARE(step["before_record"].toInt(), index);
        QProcess dump;
        TestSupport::StartProgram(dump, FSDAQ_DUMP, {dat, "--check"});
        QVERIFY(dump.waitForFinished(60000));
        const QByteArray out = dump.readAllStandardOutput();
        QVERIFY2(dump.exitCode() == 0, out.constData());
        QVERIFY2(out.contains("at a clock step the sidecar names"), out.constData());
    }

    // The late shot's record comes MinSI + the delay after the one before;
    // the next pass follows at once (it ran over), and from the pass after
    // that on the records are MinSI apart again.
    static void CheckPaceAfterLateReply(const Scenario& s, const QByteArray& bytes)
    {
        const double minSI = s.minSI.toDouble();
        std::vector<double> t;
        for (int i = 0; i < bytes.size() / 16400; ++i)
        {
            double d;
            memcpy(&d, bytes.constData() + 16400 * i + 16392, sizeof d);
            t.push_back(d);
        }
        size_t late = 0;
        for (size_t i = 1; i < t.size(); ++i)
            if (t[i] - t[i - 1] > minSI + s.lateMS / 2.0)
            {
                QVERIFY2(late == 0, "more than one pass ran late");
                late = i;
            }
        QVERIFY2(late > 0, "no record shows the late reply");
        QVERIFY2(late + 4 < t.size(), "too few records after the late one");
        QString gaps;
        for (size_t i = late; i < late + 5; ++i)
            gaps += QString(" %1").arg(t[i] - t[i - 1], 0, 'f', 1);
        for (size_t i = late + 2; i < late + 5; ++i)
            QVERIFY2(qAbs(t[i] - t[i - 1] - minSI) < 50,
                     qPrintable("gaps from the late one:" + gaps));
    }
};

// One shot of a device of `pixels` pixels from a simulator giving each shot
// a flat level of its own: every measured pixel at one level, none past them.
bool OneShotOf(const DataFrame& df, int pixels)
{
    for (int i = 0; i < KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE; ++i)
        if (df.lData[i] != (i < pixels ? df.lData[0] : 0))
            return false;
    return df.lData[0] >= 40000;
}

QJsonObject ReadJson(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                       : QJsonObject();
}

// Two runs, in order: each sidecar names its own device and ends with its
// own counts; no record of either holds another device's pixels.
// Two runs, the first of ATP00001 (2048 px), the second of ZZZ99999 with
// `iSecondPixels`; with `bLevels` (the simulator's --shot-levels), every
// record of the first at 40000 + n and of the second at 20000 + n: no shot
// of one device in the other's run.
void CheckTwoRuns(Rig& r, int iSecondPixels, bool bLevels)
{
    QStringList files = r.DataFiles();
    QCOMPARE(files.size(), 2);
    files.sort(); // by start time
    const QList<QPair<QString, int>> devices = {{"ATP00001", 2048}, {"ZZZ99999", iSecondPixels}};
    for (int k = 0; k < 2; ++k)
    {
        const QJsonObject sidecar = ReadJson(files[k].chopped(4) + ".json");
        const QJsonObject device = sidecar["device"].toObject();
        QCOMPARE(device["serial_number"].toString(), devices[k].first);
        QCOMPARE(device["pixels"].toInt(), devices[k].second);
        QCOMPARE(device["wavelengths_nm"].toArray().size(), devices[k].second);
        const std::vector<DataFrame> recs = TestSupport::ReadRecords(files[k]);
        QVERIFY(!recs.empty());
        // The checker finds each file and its sidecar one run of one device.
        QProcess dump;
        TestSupport::StartProgram(dump, FSDAQ_DUMP, {files[k], "--check"});
        QVERIFY(dump.waitForFinished(30000));
        QVERIFY2(dump.exitCode() == 0, dump.readAllStandardOutput().constData());
        QCOMPARE(sidecar["end"].toObject()["records_written"].toInt(), int(recs.size()));
        for (size_t i = 0; i < recs.size(); ++i)
            QVERIFY2(recs[i].lData[devices[k].second - 1] > 0 &&
                         RecordValues::FirstValuePastPixels(recs[i], devices[k].second) < 0,
                     qPrintable(QString("%1 record %2").arg(files[k]).arg(i)));
        for (size_t i = 0; bLevels && i < recs.size(); ++i)
            QVERIFY2(
                recs[i].lData[0] / 20000 == (k == 0 ? 2 : 1),
                qPrintable(QString("%1 record %2: %3").arg(files[k]).arg(i).arg(recs[i].lData[0])));
    }
    QFile wl(r.root.Path("Data/WavelengthInfo.txt"));
    QVERIFY(wl.open(QIODevice::ReadOnly));
    QCOMPARE(wl.readAll().count(','), iSecondPixels - 1);
    const QJsonObject status = ReadJson(r.root.Path("Data/status.json"));
    QCOMPARE(status["device"].toObject()["serial_number"].toString(), QString("ZZZ99999"));
}

// Every record of a run on the marked device is the answer to a shot of its
// own: device 1, its integration time the one its shot asked for, its shot
// number after the one before (none twice, none unasked); and shots that
// yielded no record are counted lost once some were given up.
void CheckOwnShots(Rig& r, bool bSomeLost)
{
    QCOMPARE(r.DataFiles().size(), 1);
    const std::vector<DataFrame> recs = TestSupport::ReadRecords(r.DataFiles().first());
    QVERIFY(recs.size() >= 40);
    const std::vector<TestSupport::MarkedAtpDevice::Shot> shots = r.marked->Shots();
    int iLast = 0, iAgain = 0, iUnasked = 0, iOtherTime = 0, iOtherDevice = 0, iLate = 0;
    for (const DataFrame& df : recs)
    {
        const TestSupport::ShotMarks m = TestSupport::MarksOf(df);
        // A reply given up and taken later as another shot's is stamped long
        // after its own exposure.
        iLate += m.iShot > 0 && m.iShot <= static_cast<int>(shots.size()) &&
                 std::fabs(df.dTimes - shots[m.iShot - 1].llExposedMS) > 1000;
        iUnasked += m.iShot == 0;
        iAgain += m.iShot != 0 && m.iShot <= iLast;
        iOtherTime += m.iAskedMS != static_cast<int>(df.usExposureTimeInMS);
        iOtherDevice += m.iDevice != 1;
        iLast = std::max(iLast, m.iShot);
    }
    QVERIFY2(iAgain + iUnasked + iOtherTime + iOtherDevice + iLate == 0,
             qPrintable(QString("of %1 records: %2 an earlier shot again, %3 unasked, %4 "
                                "another shot's integration time, %5 another device's, %6 "
                                "stamped over a second after their exposure")
                            .arg(recs.size())
                            .arg(iAgain)
                            .arg(iUnasked)
                            .arg(iOtherTime)
                            .arg(iOtherDevice)
                            .arg(iLate)));
    QVERIFY(iLast <= r.marked->ShotsTaken());
    const QJsonObject end = ReadJson(r.DataFiles().first().chopped(4) + ".json")["end"].toObject();
    QCOMPARE(end["records_written"].toInt(), int(recs.size()));
    if (bSomeLost)
        QVERIFY2(end["records_lost"].toInt() >= 1,
                 qPrintable(QString::number(end["records_lost"].toInt())));
}

// As CheckOwnShots, and every shot the device answered from the run's first
// record on that is not stored is counted lost: the device's log of shots
// against the file and the sidecar.
void CheckEveryShotOwnOrCounted(Rig& r)
{
    CheckOwnShots(r, true);
    const std::vector<DataFrame> recs = TestSupport::ReadRecords(r.DataFiles().first());
    std::set<int> stored;
    for (const DataFrame& df : recs)
        stored.insert(TestSupport::MarksOf(df).iShot);
    const int iFirst = *stored.begin();
    int iNotStored = 0;
    for (const TestSupport::MarkedAtpDevice::Shot& shot : r.marked->Shots())
        iNotStored += shot.iShot > iFirst && !stored.count(shot.iShot);
    const QJsonObject end = ReadJson(r.DataFiles().first().chopped(4) + ".json")["end"].toObject();
    QVERIFY2(iNotStored <= end["records_lost"].toInt(),
             qPrintable(QString("%1 shots after the first record not stored, %2 counted lost")
                            .arg(iNotStored)
                            .arg(end["records_lost"].toInt())));
}

QByteArray DarkTable(int rows, int values, const QByteArray& odd = QByteArray())
{
    QByteArray t;
    for (int r = 0; r < rows; ++r)
    {
        t += QByteArray::number(r + 1);
        for (int i = 0; i < values; ++i)
            t += (r == 1 && i == 3 && !odd.isEmpty()) ? "," + odd : QByteArray(",100");
        t += "\n";
    }
    return t;
}

Step WriteDarkTable(const QByteArray& text)
{
    return [text](Rig& r) {
        QFile f(r.root.Path("Data/DCTable.txt"));
        f.open(QIODevice::WriteOnly | QIODevice::Truncate);
        f.write(text);
    };
}

Step AtpFault(const QByteArray& spec)
{
    return [spec](Rig& r) { r.SetAtpFault(spec); };
}

Scenario Exits(const QString& key, const QString& value, const QString& line)
{
    Scenario s;
    s.atpArgs.clear();
    s.gpsArgs.clear();
    s.ini = [key, value](QString t) { return Replace(t, key, value); };
    s.exitCode = 1;
    s.line = line;
    return s;
}

std::map<QString, Scenario> Table()
{
    std::map<QString, Scenario> t;
    const auto atp = [&](const char* name, const QByteArray& fault, const char* line) {
        Scenario s;
        s.inject = AtpFault(fault);
        s.line = line;
        t[name] = s;
    };
    atp("atp: no reply", "noreply cmd=0x1E count=1", "Not Enough Data");
    atp("atp: wrong header", "badheader cmd=0x1E count=1", "Wrong Header");
    atp("atp: bad checksum", "badsum cmd=0x1E count=2", "Incorrect Check Sum");
    atp("atp: truncated reply", "truncate cmd=0x1E count=1", "Incomplete Data");
    atp("atp: garbage stream", "garbage count=2", "Wrong Header");
    atp("atp: echo", "echo cmd=0x1E count=2", "Err:SingleShot Failed");
    // The late reply is thrown away before the next command, or cut as surplus
    // behind the next reply when it lands just as that command goes out: either
    // way the exchange that gave up says so, and the records stay sound.
    atp("atp: stale late reply", "late ms=3000 cmd=0x1E count=1", "Not Enough Data");
    {
        // A reply late but within the deadlines: it costs its own pass only.
        Scenario s;
        s.minSI = "200";
        s.lateMS = 800;
        s.inject = AtpFault("late ms=800 cmd=0x1E count=1");
        s.line = "Delay_MSec -";
        t["atp: one reply 800 ms late, then MinSI again"] = s;
    }
    {
        // A bit flipped on the line: the frame fails its checksum and no
        // stored pixel carries the corruption (a 32768 jump at pixel 100).
        Scenario s;
        s.atpArgs = QStringList{"--seed", "3", "--flip-bit", "3"};
        s.injectAtStart = true;
        s.line = "Incorrect Check Sum";
        s.recordSound = [](const KELO_MISCDEF::TESK::FS::DataFrame& df) {
            return qAbs(df.lData[100] - (df.lData[99] + df.lData[101]) / 2) < 16384;
        };
        t["atp: a bit flipped in every third spectrum"] = s;
        // A temperature reply 3 s late is not the next exchange's answer, and
        // no record gets a temperature that was not read.
        s.atpArgs = QStringList{"--seed", "3", "--late", "0x13", "3000", "2"};
        s.line = "a reply to command 0x13 came while waiting for";
        s.recordSound = [](const KELO_MISCDEF::TESK::FS::DataFrame& df) {
            return df.fTemperature == 25.3f || df.fTemperature == 1000.0f;
        };
        t["atp: temperature reply 3 s late"] = s;
    }
    {
        // A valid frame of another pixel count every fifth shot, each shot
        // flat at a level of its own: a record that mixed two shots (the new
        // one's pixels over the old one's) or kept values past the device's
        // pixels would show it.
        Scenario s;
        s.atpArgs = QStringList{"--seed", "3", "--shot-levels", "--odd-pixels", "1024:5"};
        s.injectAtStart = true;
        s.line = "the device sent 1024 pixels, it has 2048";
        s.recordSound = [](const DataFrame& df) { return OneShotOf(df, 2048); };
        t["atp: 1024 pixels every fifth shot"] = s;
        s.atpArgs = QStringList{"--seed", "3", "--shot-levels", "--odd-pixels", "3000:5"};
        s.line = "the device sent 3000 pixels, it has 2048";
        t["atp: 3000 pixels every fifth shot"] = s;
    }
    {
        // Another spectrometer comes back on the port: the run of the first
        // ends in order, the second's begins, each file with its own device.
        Scenario s;
        s.ini = [](QString text) { return Replace(text, "UID", ""); }; // any device
        s.atpArgs = QStringList{"--seed",       "3",    "--vanish-after", "60",
                                "--vanish-for", "3000", "--return-as",    "ZZZ99999:1024"};
        s.line = ": ATP00001 (2048 px) \u2192 ZZZ99999 (1024 px): new run";
        s.after = [](Rig& r) { CheckTwoRuns(r, 1024, false); };
        t["atp: another spectrometer on the port after a vanish"] = s;
        // One of the same size in its place between two shots 1.5 s apart,
        // the line staying open: nothing fails, only its serial number tells.
        s.minSI = "1500";
        s.atpArgs = QStringList{
            "--seed",       "3", "--shot-levels", "--keep-line",  "--vanish-after", "30",
            "--vanish-for", "0", "--return-as",   "ZZZ99999:2048"};
        s.line = ": ATP00001 (2048 px) \u2192 ZZZ99999 (2048 px): new run";
        s.after = [](Rig& r) { CheckTwoRuns(r, 2048, true); };
        t["atp: another of the same size between two shots, the port staying"] = s;
    }
    {
        // The tests' own device model, which shares none of the link's
        // assumptions: each record checked against the shot it answers.
        Scenario s;
        s.atpArgs.clear();
        s.injectAtStart = true;
        TestSupport::MarkedAtpDevice::Options o;
        // Exposures of about 100 ms: a reader the machine's load holds back
        // tens of milliseconds still sees a copy come long before its end
        // (the link knows a frame's arrival only when it reads it).
        o.iFullScaleMS = 150;
        o.plan = [](int shot) { return TestSupport::ShotPlan{shot % 3 == 0 ? 3 : -1, -1, 0}; };
        s.marked = o;
        // Enough shots to meet each misbehaviour many times.
        s.clear = [](Rig& r) { QTRY_VERIFY_WITH_TIMEOUT(r.Records() >= 40, 60000); };
        s.line = "an older exchange's or unasked, refused";
        s.after = [](Rig& r) { CheckOwnShots(r, false); };
        t["atp: (model) every third reply sent twice, the copy 3 ms after the next shot's "
          "command"] = s;
        o.plan = [](int) { return TestSupport::ShotPlan{-1, 2, 0}; };
        o.iUnaskedAfterTemperatureMS = 5;
        s.marked = o;
        s.minSI = "0";
        t["atp: (model) unasked spectra 2 ms after spectrum and 5 ms after temperature replies, "
          "MinSI 0"] = s;
        o = TestSupport::MarkedAtpDevice::Options();
        o.iFullScaleMS = 150;
        o.plan = [](int shot) { return TestSupport::ShotPlan{-1, -1, shot % 25 == 0 ? 3000 : 0}; };
        s.marked = o;
        s.minSI = "100";
        s.line = "a reply to command 0x1e came while waiting for 0x41: dropped";
        s.after = [](Rig& r) { CheckOwnShots(r, true); };
        t["atp: (model) every 25th reply held 3 s, answering in order"] = s;
        // A stray in the last moment of an exposure, where no clock tells
        // it from the shot's own answer: the shot for which a second
        // spectrum came is not stored, and counted.
        o = TestSupport::MarkedAtpDevice::Options();
        o.iFullScaleMS = 150;
        o.plan = [](int shot) {
            TestSupport::ShotPlan p;
            p.iCopyAtNextPerMille = shot % 3 == 0 ? 990 : -1;
            return p;
        };
        s.marked = o;
        s.minSI = "0";
        s.line = "a second spectrum came for shot";
        s.after = [](Rig& r) { CheckEveryShotOwnOrCounted(r); };
        t["atp: (model) every third reply sent again at 99 % of the next shot's exposure, "
          "MinSI 0"] = s;
        o.plan = [](int shot) {
            TestSupport::ShotPlan p;
            p.iUnaskedInExposurePerMille = shot % 3 == 0 ? 990 : -1;
            return p;
        };
        s.marked = o;
        t["atp: (model) an unasked spectrum at 99 % of every third shot's exposure, MinSI 0"] = s;
    }
    {
        // Values no detector reads are "not read", the plausible one stored.
        Scenario s;
        s.atpArgs = QStringList{"--seed", "3", "--temp", "25.3,-999.0,1e9,nan"};
        s.line = "is outside -80..100 C: stored as not read (1000.0)";
        s.recordSound = [](const DataFrame& df) {
            return df.fTemperature == 25.3f || df.fTemperature == 1000.0f;
        };
        t["atp: temperatures -999, 1e9 and NaN among plausible ones"] = s;
    }
    {
        Scenario s;
        s.atpArgs << "--chunk"
                  << "8";
        s.line = "Stop PerformAutoExposure";
        t["atp: reply in 8-byte pieces"] = s;
    }
    {
        Scenario s;
        s.atpArgs << "--vanish-after"
                  << "60"
                  << "--vanish-for"
                  << "30000";
        s.line = "Spectrometer re-opened";
        t["atp: vanishes for 30 s, same link"] = s;
    }
    {
        Scenario s;
        s.model = "FLAME";
        s.atpArgs.clear();
        s.usb = "SN1:FLAME:2048:1500:cooler:vanish=40:back=6000";
        s.line = "Spectrometer re-opened";
        t["usb: vanishes and returns"] = s;
        s.usb = "SN1:FLAME:2048:1500:cooler:fail=spectrum:failcount=14";
        s.line = "Err. SingleShot";
        s.injectAtStart = true;
        t["usb: spectrum failures"] = s;
        s.usb = "SN1:FLAME:2048:1500:cooler:fail=length0";
        s.line = "reports no pixels";
        s.noRecords = true;
        t["usb: length 0"] = s;
    }
    {
        Scenario s;
        s.injectAtStart = true;
        s.gpsArgs << "--silent-for"
                  << "30";
        s.line = "would set";
        t["gps: silent for 30 s"] = s;
        s.gpsArgs = QStringList{"--rate", "4", "--link-after", "6"};
        s.waitForGpsLink = false;
        s.line = "GPS/Port ";
        t["gps: port appears late"] = s;
        s.waitForGpsLink = true;
        s.gpsArgs = QStringList{"--rate", "4", "--no-gga"};
        s.line = "would set";
        t["gps: RMC only"] = s;
        // Receivers we did not write: the value set must be the true time.
        s.clockTrue = true;
        s.ini = [](QString text) { return text + "OffsetMS=120\n"; };
        s.gpsArgs = QStringList{"--burst", "usb", "--rmc-first", "--latency", "120"};
        t["gps: USB receiver, whole bursts, 120 ms late"] = s;
        s.gpsArgs = QStringList{"--baud", "9600", "--latency", "120"};
        t["gps: paced receiver, RMC last, 120 ms late"] = s;
        // A USB-serial adapter hands the paced line over every 16 ms.
        s.gpsArgs = QStringList{"--baud", "9600", "--lumps-ms", "16", "--latency", "120"};
        t["gps: RMC last, paced, in 16 ms lumps"] = s;
        s.gpsArgs = QStringList{"--baud", "9600", "--stall-ms", "600", "--latency", "120"};
        t["gps: RMC last, paced, each burst's second half held 600 ms"] = s;
        s.ini = nullptr;
        s.gpsArgs = QStringList{"--rate", "4", "--default-date", "010100", "--fix-after", "15"};
        s.absentBeforeClear.clear();
        t["gps: no fix for 15 s, default date 2000-01-01"] = s;
        s.gpsArgs = QStringList{"--rate", "5", "--bad-year-every", "3"};
        t["gps: one RMC in three with another year"] = s;
        s.gpsArgs = QStringList{"--rate", "4", "--line-ending", "lf", "--decimals", "6"};
        t["gps: LF line endings, six decimals"] = s;
        s.gpsArgs = QStringList{"--rate", "10", "--burst", "usb"};
        t["gps: USB receiver at 10 Hz"] = s;
        s.clockTrue = false;
        s.gpsArgs = QStringList{"--rate", "4", "--talker", "BD"};
        t["gps: BeiDou talker"] = s;
        s.gpsArgs = QStringList{"--rate", "4", "--bogus-year", "80", "--bogus-groups", "20"};
        s.line = "is implausible";
        t["gps: default date before the real one"] = s;
        s.gpsArgs = QStringList{"--rate", "4", "--start", "2031-05-06T23:59:59"};
        s.line = "(2031-05-07T00:00:";
        t["gps: midnight during the sync"] = s;
        s.gpsArgs = QStringList{"--rate", "4", "--corrupt", "1"};
        s.inject = [](Rig&) { QTest::qWait(8000); };
        s.absentBeforeClear = "would set";
        s.clear = [](Rig& r) {
            r.gps.Stop();
            QVERIFY(r.StartGps({"--rate", "4"}));
        };
        s.line = "would set";
        t["gps: corrupt checksums only, then a healthy receiver"] = s;
    }
    {
        // A receiver model of the tests' own, apart from the simulator and
        // the daemon's assumptions: the value set is the true time, or none.
        Scenario s;
        s.gpsProgram = FSDAQ_RECEIVER_MODEL;
        s.line = "would set";
        s.clockTrue = true;
        s.ini = [](QString text) { return text + "OffsetMS=40\n"; };
        s.gpsArgs = QStringList{"--kind", "late-uart"};
        t["gps: model: RMC and GGA at +40 ms, the satellites at +500, paced"] = s;
        s.gpsArgs = QStringList{"--kind", "late-usb"};
        t["gps: model: RMC and GGA at +40 ms, the satellites at +500, USB"] = s;
        s.ini = [](QString text) { return text + "OffsetMS=50\n"; };
        s.gpsArgs = QStringList{"--kind", "uniform"};
        s.after = [](Rig& r) {
            QVERIFY2(r.err.contains("GPS: the receiver's latency varies by "),
                     r.err.right(3000).constData());
        };
        t["gps: model: latency 50..400 ms, each second its own"] = s;
        s.gpsArgs = QStringList{"--kind", "bimodal"};
        s.after = nullptr;
        t["gps: model: latency 50 or 300 ms, each second its own"] = s;
        s.ini = [](QString text) { return text + "OffsetMS=80\n"; };
        s.gpsArgs = QStringList{"--kind", "void-then-fix"};
        t["gps: model: GPRMC without a fix beside GNRMC with one"] = s;
        s.ini = nullptr;
        s.clockTrue = false;
        // More than the line carries: no second can be timed. The clock
        // stays unset (no record), said once, in the status too.
        s.injectAtStart = true;
        s.noRecords = true;
        for (const QString& kind : {QString("lag-9600"), QString("drop-9600")})
        {
            s.gpsArgs = QStringList{"--kind", kind};
            // A lagging 2 KB buffer passes all 1130 bytes a second only until it
            // fills (12 s); a daemon that starts measuring later, on a loaded
            // machine, sees what it then takes in: about what the line carries.
            s.line = kind == "lag-9600"
                         ? "9600 baud carries (960): fewer sentences or a faster baud"
                         : "about as many as 9600 baud carries (960): fewer sentences or a "
                           "faster baud";
            const QString line = s.line;
            s.inject = [](Rig&) { QTest::qWait(15000); };
            s.after = [line](Rig& r) {
                QCOMPARE(r.err.count(line.toUtf8()), 1);
                QVERIFY(!r.err.contains("would set"));
                const QJsonObject status = ReadJson(r.root.Path("Data/status.json"));
                QVERIFY2(status["clock"].toObject()["why"].toString().contains(line),
                         qPrintable(QJsonDocument(status).toJson()));
            };
            t[QString("gps: model: full line at 9600, %1")
                  .arg(kind == "lag-9600" ? "a buffer that lags" : "the unsent dropped")] = s;
        }
        // Satellites sent late that end 5 ms before the next second's RMC:
        // they are not its start, and nothing else shows where it began.
        s.gpsArgs = QStringList{"--kind", "late-end-5ms"};
        s.line = "GPS: the receiver's seconds run into each other with no silence between them";
        s.after = [line = s.line](Rig& r) {
            QCOMPARE(r.err.count(line.toUtf8()), 1);
            QVERIFY(!r.err.contains("would set"));
            const QJsonObject status = ReadJson(r.root.Path("Data/status.json"));
            QVERIFY2(status["clock"].toObject()["why"].toString().contains(line),
                     qPrintable(QJsonDocument(status).toJson()));
        };
        t["gps: model: satellites late, ending 5 ms before the next RMC"] = s;
    }
    {
        Scenario s;
        s.diskKiB = 1024;
        s.minSI = "20";
        s.atpArgs << "--start-ms"
                  << "10"; // short exposures: the disk fills in seconds
        s.line = "records are being lost";
        s.clear = [](Rig& r) { QVERIFY(r.disk->Resize(4096)); };
        t["disk: filled, then grown"] = s;
    }
    {
        Scenario s;
        s.inject = [](Rig& r) {
            const QString day = QFileInfo(r.DataFiles().first()).path();
            QVERIFY(QDir().rename(day, day + ".moved"));
            QFile blocker(day);
            QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the directory was
        };
        s.line = "records are being lost";
        s.clear = [](Rig& r) {
            for (const QString& d : QDir(r.root.Path("Data")).entryList(QDir::Files))
                if (!d.endsWith(".txt"))
                    QFile::remove(r.root.Path("Data/" + d));
        };
        t["disk: day directory unwritable, then writable"] = s;
    }
    {
        // A clean-up removes the running run's day folder: the run goes on
        // in a new file at its name, which the checker calls the run's later
        // part (the sidecar, written again at the stop, counts both files).
        Scenario s;
        s.inject = [](Rig& r) {
            QVERIFY(QDir(QFileInfo(r.DataFiles().first()).path()).removeRecursively());
        };
        s.line = "is no longer at its name (its folder moved or removed)";
        s.after = [](Rig& r) {
            const QStringList files = r.DataFiles();
            QCOMPARE(files.size(), 1);
            const QJsonObject end = ReadJson(files[0].chopped(4) + ".json")["end"].toObject();
            QVERIFY(end["records_written"].toInt() > QFileInfo(files[0]).size() / 16400);
            QProcess dump;
            TestSupport::StartProgram(dump, FSDAQ_DUMP, {files[0], "--check"});
            QVERIFY(dump.waitForFinished(30000));
            const QByteArray out = dump.readAllStandardOutput();
            QVERIFY2(dump.exitCode() == 0, out.constData());
            QVERIFY2(out.contains("note: this file holds the run's last"), out.constData());
        };
        t["disk: the day folder removed mid-run"] = s;
    }
    {
        Scenario s;
        s.stops = true;
        s.minSI = "5000";
        t["process: SIGTERM during a pause"] = s;
        s.minSI = "0";
        s.atpArgs << "--baud"
                  << "115200";
        t["process: SIGTERM during a shot"] = s;
        s.atpArgs = QStringList{"--seed", "3"};
        s.gpsArgs = QStringList{"--silent-for", "120"};
        s.injectAtStart = true;
        s.noRecords = true;
        t["process: SIGTERM during the GPS wait"] = s;
        s.gpsArgs = QStringList{"--rate", "4"};
        s.atpArgs = QStringList{"--seed", "3", "--fault", "noreply"}; // open, then silent
        t["process: SIGTERM during a re-open attempt"] = s;
    }
    {
        Scenario s;
        s.inject = [](Rig& r) {
            r.daemon.kill();
            r.daemon.waitForFinished(5000);
            // A power cut mid-record, and files at the names of the next 60
            // seconds: whatever second the next run begins in, its name is
            // another run's (a clock stepped back, a repeated hour).
            const QDateTime now = QDateTime::currentDateTime();
            for (int i = 0; i < 60; ++i)
            {
                const QDateTime t = now.addSecs(i);
                QDir().mkpath(r.root.Path("Data/" + t.toString("yyyy_MM_dd")));
                QFile f(r.root.Path("Data/" + t.toString("yyyy_MM_dd/hh_mm_ss") + ".dat"));
                if (f.open(QIODevice::NewOnly)) // the killed run's own file stays
                    f.write(QByteArray(100, '\x55'));
            }
            r.err.clear();
            r.StartDaemon(QString());
        };
        s.line = "are already in";
        s.tidy = [](Rig& r) {
            // The other runs' files are as they were, never trimmed or
            // appended to; the new run wrote a file of its own beside them.
            int suffixed = 0;
            for (const QString& f : r.DataFiles())
            {
                if (QFileInfo(f).completeBaseName().endsWith("_2"))
                    ++suffixed;
                else if (QFileInfo(f).size() < 16400)
                {
                    QCOMPARE(TestSupport::ReadFile(f), QByteArray(100, '\x55'));
                    QFile::remove(f);
                }
            }
            QCOMPARE(suffixed, 1);
            QVERIFY(!r.err.contains("torn record"));
        };
        t["process: SIGKILL, then a restart onto another run's torn file"] = s;
    }
    {
        // Another time service (or a person with `date`) steps the wall
        // clock back mid-run: the daemon says so once and names the step in
        // the run's sidecar; the records keep the clock's time.
        Scenario s;
        s.stepBackS = 3;
        s.inject = [](Rig& r) { TestSupport::WriteFile(r.FakeTimeFile(), "-3\n"); };
        // The step is measured between two records' readings of the wall and
        // the monotonic clock, which a loaded machine (and libfaketime, which
        // reads its file at every reading) holds apart by a few ms: -2.996 is
        // as right as -3.000. The line is found by its words, its value
        // judged within the sidecar's bound.
        s.line = "The clock was stepped by another process by -";
        s.after = [](Rig& r) {
            static const QRegularExpression re("stepped by another process by (-?[0-9.]+) s");
            const QRegularExpressionMatch m = re.match(QString::fromUtf8(r.err));
            QVERIFY2(m.hasMatch(), r.err.right(3000).constData());
            QVERIFY2(qAbs(m.captured(1).toDouble() + 3) < 0.1, qPrintable(m.captured(0)));
        };
        t["process: the wall clock stepped back 3 s by another process"] = s;
    }
    t["settings: MinSI missing"] = Exits("MinSI", QString(), "FS MinSI Value Err.");
    t["settings: Depth -1"] = Exits("Depth", "-1", "FS Depth Value Err.");
    t["settings: AEMax text"] = Exits("AEMax", "abc", "FS/AEMax: 'abc' is not a number");
    t["settings: MinSI negative"] = Exits("MinSI", "-500", "FS/MinSI: -500 is outside");
    t["settings: Depth huge"] = Exits("Depth", "1e12", "FS/Depth: 1000000000000 is not");
    t["settings: AEMin above AEMax"] = Exits("AEMin", "0.9", "is not below FS/AEMax");
    t["settings: Depth 0"] = Exits("Depth", "0", "FS/Depth: 0 is not");
    t["settings: Baud text"] = Exits("Baud", "fast", "GPS/Baud: 'fast' is not");
    t["settings: model typo"] =
        Exits("Model", "Wemba", "FS/Model: 'Wemba' is not a known model (WEMBA, NORU1, NORU2");
    {
        Scenario s;
        s.atpArgs.clear();
        s.ini = [](QString text) {
            return Replace(text, "Port", QDir::tempPath()); // a directory, not a line
        };
        s.injectAtStart = true;
        s.noRecords = true;
        s.line = "Not Opened";
        t["settings: port is a directory"] = s;
    }
    {
        Scenario s;
        s.line = "LoadTable open Failed.";
        t["dark table: missing"] = s;
        s.prepare = WriteDarkTable("");
        s.line = "Dark current table incomplete";
        t["dark table: empty"] = s;
        s.prepare = WriteDarkTable(DarkTable(5, 2048));
        t["dark table: short"] = s;
        s.prepare = WriteDarkTable(DarkTable(28, 2048, "abc"));
        s.line = "Dark current table row 2 column 5: 'abc' is not an integer";
        t["dark table: text"] = s;
        s.prepare = WriteDarkTable(DarkTable(1, 10000));
        s.line = "Dark current table incomplete";
        t["dark table: 10000 values on a line"] = s;
        // Made for another device: its rows would leave most pixels uncorrected.
        s.prepare = WriteDarkTable(DarkTable(28, 100));
        s.line = "Dark current table row 1 has 100 values, the device has 2048 pixels";
        t["dark table: 100 values a row for 2048 pixels"] = s;
    }
    return t;
}
} // namespace

class TestFaults : public QObject
{
    Q_OBJECT
private slots:
    void faults_data()
    {
        QTest::addColumn<QString>("name");
        // FSDAQ_FAULT_ROWS="atp,usb": only the rows of those kinds, so that
        // the table runs as several tests side by side.
        const QStringList kinds =
            qEnvironmentVariable("FSDAQ_FAULT_ROWS").split(',', Qt::SkipEmptyParts);
        for (const auto& row : Table())
        {
            const QString kind = row.first.section(':', 0, 0);
            if (kinds.isEmpty() || kinds.contains(kind))
                QTest::newRow(qPrintable(row.first)) << row.first;
        }
    }
    void faults()
    {
        QFETCH(QString, name);
        const Scenario s = Table().at(name);
        Rig r;
        if (s.diskKiB > 0)
        {
            r.disk = std::make_unique<TestSupport::SmallDisk>(r.root.Path("Data"), s.diskKiB);
            if (!r.disk->Mounted())
                QSKIP("mounting a tmpfs needs root");
        }
        if (s.prepare)
            s.prepare(r);
        if (!s.atpArgs.isEmpty())
            QVERIFY(r.atp.Start(
                FSDAQ_ATP_SIM,
                QStringList{"--link", r.Link("atp"), "--control", r.root.Path("control")} +
                    s.atpArgs,
                r.Link("atp")));
        QString atpPort = r.Link("atp");
        if (s.marked)
        {
            r.marked = std::make_unique<TestSupport::MarkedAtpDevice>(*s.marked);
            atpPort = r.marked->PortPath();
        }
        if (!s.gpsArgs.isEmpty())
            QVERIFY(r.StartGps(s.gpsArgs, s.waitForGpsLink, s.gpsProgram));
        r.root.WriteSettings(Settings(s, atpPort, r.Link("gps")));
        if (s.stepBackS > 0)
        {
            if (TestSupport::FaketimePreload().isEmpty())
                QSKIP("libfaketime is not installed (or the daemon is emulated: it is the host's)");
            TestSupport::WriteFile(r.FakeTimeFile(), "+0\n");
        }
        r.StartDaemon(s.usb, s.stepBackS > 0);

        if (s.exitCode >= 0)
        {
            QVERIFY(r.daemon.waitForFinished(15000));
            QCOMPARE(r.daemon.exitCode(), s.exitCode);
            QVERIFY2(r.Err().contains(s.line.toUtf8()), r.err.right(3000).constData());
            return;
        }
        if (s.injectAtStart)
            QTest::qWait(3000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(r.Records() >= 3, 60000);
        if (s.stops)
        {
            if (s.minSI == "0")
                QTest::qWait(150);
            const qint64 before = r.Records();
            r.Stop();
            QVERIFY(r.Records() >= before);
            r.CheckFiles(s);
            return;
        }
        if (s.inject)
            s.inject(r);
        // The fault's own line comes before it is cleared, unless clearing
        // is what makes it possible.
        const bool bLineAfterClear = !s.absentBeforeClear.isEmpty();
        if (bLineAfterClear)
            QVERIFY(!r.Err().contains(s.absentBeforeClear.toUtf8()));
        else
            QTRY_VERIFY2_WITH_TIMEOUT(r.Err().contains(s.line.toUtf8()),
                                      r.err.right(3000).constData(), 60000);
        if (s.clear)
            s.clear(r);
        if (bLineAfterClear)
            QTRY_VERIFY2_WITH_TIMEOUT(r.Err().contains(s.line.toUtf8()),
                                      r.err.right(3000).constData(), 60000);
        if (s.noRecords)
        {
            QTest::qWait(2000);
            QCOMPARE(r.Records(), qint64(0));
        }
        else
        {
            // Alive and writing again within a bound once the fault has cleared;
            // after a late reply, enough passes to judge the pace by (the late
            // one, the one that follows at once, three more at MinSI).
            const qint64 after = r.Records();
            const qint64 more = s.lateMS > 0 ? 7 : 3;
            QTRY_VERIFY_WITH_TIMEOUT(r.Records() >= after + more, 45000);
        }
        r.Stop();
        // Nothing run here may move the host's clock; and if something outside
        // did, this row's judgements of time say nothing: named, not guessed at.
        QVERIFY2(qAbs(r.HostClockMovedMS()) < 100,
                 qPrintable(QString("the host's wall clock moved %1 ms against its monotonic "
                                    "clock during the row")
                                .arg(r.HostClockMovedMS(), 0, 'f', 0)));
        if (s.tidy)
            s.tidy(r);
        r.CheckFiles(s);
        if (s.clockTrue)
            r.CheckClockWouldBeTrue();
        if (s.after)
            s.after(r);
        if (s.stepBackS > 0)
            QCOMPARE(r.err.count("stepped by another process"), 1);
    }

    // A card that takes 0.5-3 s for each write of the data file (an SD
    // card's own housekeeping): the passes keep their pace, the records wait
    // in memory and reach the file in order, the status shows them waiting,
    // and a stop still ends within 2 s, counting what it could not write.
    void slowCardCostsNoShots()
    {
        const QStringList kinds =
            qEnvironmentVariable("FSDAQ_FAULT_ROWS").split(',', Qt::SkipEmptyParts);
        if (!kinds.isEmpty() && !kinds.contains("disk"))
            QSKIP("not a row of the kinds asked for");
#ifndef FSDAQ_SLOW_CARD
        QSKIP("no slow-card shim for this target");
#else
        Rig r;
        QVERIFY(
            r.atp.Start(FSDAQ_ATP_SIM, {"--link", r.Link("atp"), "--seed", "3"}, r.Link("atp")));
        QVERIFY(r.StartGps({"--rate", "4"}, true));
        Scenario s;
        s.minSI = "200";
        r.root.WriteSettings(Settings(s, r.Link("atp"), r.Link("gps")));
        r.StartDaemon(QString(), false, FSDAQ_SLOW_CARD);
        const QString status = r.root.Path("Data/status.json");
        QTRY_VERIFY_WITH_TIMEOUT(ReadJson(status)["state"].toString() == "capturing", 60000);
        int maxWaiting = 0;
        QElapsedTimer watched;
        watched.start();
        while (watched.elapsed() < 12000)
        {
            maxWaiting = std::max(maxWaiting, ReadJson(status)["records_waiting"].toInt());
            QTest::qWait(250);
        }
        QVERIFY2(maxWaiting >= 3, qPrintable(QString::number(maxWaiting)));
        QVERIFY(r.Records() >= 3);
        r.Stop(); // within 2 s, exit 0
        const QStringList files = r.DataFiles();
        QCOMPARE(files.size(), 1);
        const auto recs = TestSupport::ReadRecords(files.first());
        QCOMPARE(QFileInfo(files.first()).size() % 16400, qint64(0));
        // In order, and no pass missing between two stored records: the
        // gaps are MinSI's, not a write's.
        double maxGap = 0;
        for (size_t i = 1; i < recs.size(); ++i)
        {
            QVERIFY(recs[i].dTimes > recs[i - 1].dTimes);
            maxGap = std::max(maxGap, recs[i].dTimes - recs[i - 1].dTimes);
        }
        QVERIFY2(maxGap < 200 + 150, qPrintable(QString::number(maxGap)));
        // Every pass is a record stored, one counted lost, or one of a write
        // the stop could not wait for: the sidecar names how many of those
        // may follow the written ones in the file.
        const QJsonObject end =
            ReadJson(QString(files.first()).replace(".dat", ".json"))["end"].toObject();
        const qint64 written = static_cast<qint64>(end["records_written"].toDouble());
        const qint64 lost = static_cast<qint64>(end["records_lost"].toDouble());
        const qint64 unsure = static_cast<qint64>(end["records_in_write_at_stop"].toDouble());
        QVERIFY2(qint64(recs.size()) >= written && qint64(recs.size()) <= written + unsure,
                 qPrintable(QString("%1 in the file, %2 written, %3 in a write at the stop")
                                .arg(recs.size())
                                .arg(written)
                                .arg(unsure)));
        QVERIFY2(written + lost + unsure >= 12000 / 200,
                 qPrintable(QString("%1 written, %2 lost, %3 in a write at the stop")
                                .arg(written)
                                .arg(lost)
                                .arg(unsure)));
#endif
    }
};

QTEST_GUILESS_MAIN(TestFaults)
#include "test_faults.moc"
