// fsdaq-status: the daemon's state in one screen, for a person on site or a
// monitoring check. Exit status 0 when healthy, 1 when something is wrong,
// 2 when there is no readable status at all.
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QJsonObject>
#include <QThread>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "Platform/DataRoot.h"
#include "Platform/ProcessCheck.h"
#include "Run/AtomicJson.h"
#include "Run/Health.h"
#include "Shipping.h"

namespace
{
// Set by the signal handlers of --watch and polled by its loop; a volatile sig_atomic_t is a type
// a handler may write.
volatile std::sig_atomic_t g_stop = 0;

// What fsdaq-ship left beside the status.
QJsonObject ShipJson(const QString& qstrStatusPath)
{
    // Built from the status path, so --file with a copied status reads the ship.json in that
    // copy's directory.
    return Run::ReadShipJson(QFileInfo(qstrStatusPath).absolutePath() + "/ship.json");
}

// The status as the daemon left it, judged now, with what fsdaq-ship last
// did; a daemon that is gone says so at once rather than when its status
// grows stale. Whether a pid runs is asked only of the host that wrote the
// status: another board's status (a copy at the archive) names a pid of that
// board, which says nothing here.
Run::Health Judge(const QJsonObject& st, const QJsonObject& ship)
{
    // By the daemon's own rules, with what fsdaq-ship says now.
    Run::StatusView view = Run::ViewOfStatus(st);
    // An empty object would carry no facts, so the view then keeps what the status itself said
    // about shipping.
    if (!ship.isEmpty())
        Run::TakeShipFacts(&view, Run::ShipFactsOf(ship));
    Run::Health h = Run::JudgeStatus(view, QDateTime::currentMSecsSinceEpoch());
    const QString qstrState = st["state"].toString();
    // In these two states the process is expected to be gone, so a pid that no longer runs is no
    // warning.
    const bool bFinal = qstrState == "stopped" || qstrState == "settings refused";
    const QString qstrHost = st["host"].toString();
    // A status without a host string is taken as written here, so its pid is still checked.
    const bool bHere = !st["host"].isString() || qstrHost == Platform::HostName();
    const long lPid = static_cast<long>(st["pid"].toDouble());
    // Put first because --line shows only the first warning, and a daemon that is gone matters
    // more than what follows from it.
    if (!bFinal && bHere && !Platform::IsFsdaqProcess(lPid))
        h.warnings.prepend(QStringLiteral("fsdaq (pid %1) is not running").arg(lPid));
    // Goes to the notes, not the warnings: an unchecked pid is not in itself a sign of trouble.
    if (!bHere)
        h.notes << QStringLiteral("a status written on %1: whether fsdaq (pid %2) runs is not "
                                  "checked from %3")
                       .arg(qstrHost)
                       .arg(lPid)
                       .arg(Platform::HostName());
    return h;
}

// Numbers are formatted and non-empty strings pass through; a missing key, null, an empty string
// or another type gives `qstrNone`, so callers need no checks of their own.
QString Text(const QJsonValue& v, const QString& qstrNone = QStringLiteral("-"))
{
    if (v.isDouble())
        return QString::number(v.toDouble());
    return v.isString() && !v.toString().isEmpty() ? v.toString() : qstrNone;
}

QString Gib(double dBytes)
{
    return QString::number(dBytes / (1024.0 * 1024.0 * 1024.0), 'f', 1) + QStringLiteral(" GiB");
}

// Starts with the outcome and appends the reason, the time set and the GPS offset only where the
// status has them.
QString ClockLine(const QJsonObject& st)
{
    const QJsonObject c = st["clock"].toObject();
    QString qstrLine = c["outcome"].toString();
    if (c.contains("why"))
        qstrLine += QStringLiteral(" (%1)").arg(c["why"].toString());
    if (c.contains("set_to_utc"))
        qstrLine += QStringLiteral(" at ") + c["set_to_utc"].toString();
    if (st["clock_offset_s"].isDouble())
        qstrLine += QStringLiteral("; offset from GPS %1 s at %2")
                        .arg(st["clock_offset_s"].toDouble(), 0, 'f', 3)
                        .arg(st["clock_checked_utc"].toString());
    return qstrLine;
}

// The spectrometer the run records from: "ATP00001 (ATP5020P, 2048 px)".
QString DeviceLine(const QJsonObject& device)
{
    // A missing or null "device" also arrives here as an empty object.
    if (device.isEmpty())
        return QStringLiteral("not opened yet");
    return QStringLiteral("%1 (%2, %3 px)")
        .arg(Text(device["serial_number"], QStringLiteral("no serial number")),
             Text(device["part_number"]), Text(device["pixels"]));
}

QString DiskLine(const QJsonObject& st)
{
    // Without a free space figure the days left are not shown either.
    if (!st["free_bytes"].isDouble())
        return QStringLiteral("free space unknown");
    QString qstrLine = Gib(st["free_bytes"].toDouble()) + QStringLiteral(" free");
    if (st["days_left"].isDouble())
        qstrLine +=
            QStringLiteral(", %1 days at this rate").arg(st["days_left"].toDouble(), 0, 'f', 1);
    return qstrLine;
}

// One line for a terminal's status bar or a demo.
int ShowLine(const QString& qstrPath)
{
    // No reason is asked for, since the one line has no room for it; Show prints it. An empty
    // object counts as no status.
    const QJsonObject st = Run::ReadJsonObject(qstrPath, nullptr);
    if (st.isEmpty())
    {
        std::printf("no status yet\n");
        return 2;
    }
    const Run::Health h = Judge(st, ShipJson(qstrPath));
    // Only the first warning fits. first() needs a non-empty list, so Healthy() may be false only
    // when there is a warning. The toUtf8() temporaries live until the whole printf statement
    // ends, which keeps the constData() pointers valid.
    std::printf("%s | %s records, %s lost | %s ms | level %s %% | %s C | %s\n",
                st["state"].toString().toUtf8().constData(),
                Text(st["records_written"]).toUtf8().constData(),
                Text(st["records_lost"]).toUtf8().constData(),
                Text(st["integration_ms"]).toUtf8().constData(),
                Text(st["signal_level_percent"]).toUtf8().constData(),
                Text(st["temperature_c"]).toUtf8().constData(),
                h.Healthy() ? "OK" : h.warnings.first().toUtf8().constData());
    return h.Healthy() ? 0 : 1;
}

// Pads the label to 9 columns so that the texts line up; a longer label would push its text to the
// right.
void Print(const QString& qstrLabel, const QString& qstrText)
{
    std::printf("%-9s %s\n", qstrLabel.toUtf8().constData(), qstrText.toUtf8().constData());
}

// Prints one screen; returns the exit status it stands for.
int Show(const QString& qstrPath)
{
    QString qstrWhy;
    const QJsonObject st = Run::ReadJsonObject(qstrPath, &qstrWhy);
    if (st.isEmpty())
    {
        std::printf("fsdaq: no status in %s (%s): is fsdaq installed and started?\n",
                    qstrPath.toUtf8().constData(), qstrWhy.toUtf8().constData());
        return 2;
    }
    // Read once and used for both the shipping line and the verdict, so the two cannot disagree
    // when the file is replaced meanwhile.
    const QJsonObject shipJson = ShipJson(qstrPath);
    const Status::ShipView ship =
        Status::JudgeShipping(shipJson, st, QDateTime::currentMSecsSinceEpoch());
    const Run::Health h = Judge(st, shipJson);
    // One arg() call with several strings fills the places in a single pass, so a "%1" inside a
    // value is not itself replaced.
    Print("fsdaq", QStringLiteral("%1 (pid %2, status of %3)")
                       .arg(st["state"].toString(), Text(st["pid"]), Text(st["written_utc"])));
    // Returns 1 whatever Healthy() says, and skips the run, device and disk lines.
    if (st["state"].toString() == "settings refused")
    {
        // Nothing ran: the reason is all there is to say.
        for (const QString& qstrWarning : h.warnings)
            Print("WARNING", qstrWarning);
        Print("NOT OK", QStringLiteral("mend the settings file, then start fsdaq again"));
        return 1;
    }
    Print("run", Text(st["data_file"], QStringLiteral("not started")));
    Print("device", DeviceLine(st["device"].toObject()));
    Print("records", QStringLiteral("%1 written, %2 lost; last %3 (%4 s before the status)")
                         .arg(Text(st["records_written"]), Text(st["records_lost"]),
                              Text(st["last_record_utc"], QStringLiteral("none")),
                              Text(st["last_record_age_s"])));
    Print("spectrum", QStringLiteral("%1 ms integration, level %2 % of depth, %3 C")
                          .arg(Text(st["integration_ms"]), Text(st["signal_level_percent"]),
                               Text(st["temperature_c"])));
    Print("clock", ClockLine(st));
    Print("disk", DiskLine(st));
    Print("shipping", ship.qstrLine);
    for (const QString& qstrNote : h.notes)
        Print("note", qstrNote);
    for (const QString& qstrWarning : h.warnings)
        Print("WARNING", qstrWarning);
    // The last line and the exit status rest on the same Healthy(), so a script and a reader get
    // the same answer.
    Print(h.Healthy() ? "OK" : "NOT OK",
          h.Healthy() ? QStringLiteral("healthy") : QStringLiteral("see the warnings above"));
    return h.Healthy() ? 0 : 1;
}

// The caller picks stream and status together: help asked for goes to stdout with 0, a wrong
// argument to stderr with 2.
int Usage(FILE* out, int iStatus)
{
    std::fprintf(out, "usage: fsdaq-status [--watch | --line] [--file STATUS.json]\n"
                      "  shows the running daemon's status (default $FSDAQ_ROOT/Data/status.json,\n"
                      "  /home/data/Data/status.json without FSDAQ_ROOT) and what fsdaq-ship\n"
                      "  last did (ship.json beside it); --watch redraws it\n"
                      "  every 2 s until Ctrl-C; --line prints one line.\n"
                      "  Exit 0: healthy, 1: a warning, 2: no status (or a wrong argument).\n");
    return iStatus;
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    bool bWatch = false;
    bool bLine = false;
    QString qstrPath = Platform::DataPath("/Data/status.json");
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i)
    {
        // A --file with nothing after it fails its own test and ends in the usage error. When
        // --file is repeated, the last one counts.
        if (args[i] == "--watch")
            bWatch = true;
        else if (args[i] == "--line")
            bLine = true;
        else if (args[i] == "--file" && i + 1 < args.size())
            qstrPath = args[++i];
        else if (args[i] == "--help" || args[i] == "-h")
            return Usage(stdout, 0);
        else
            return Usage(stderr, 2);
    }
    // Checked before --watch, so with both options one line is printed and the program ends.
    if (bLine)
        return ShowLine(qstrPath);
    if (!bWatch)
        return Show(qstrPath);
    // Installed only for --watch; the single-shot modes keep the default action, which ends the
    // process at once. The lambdas capture nothing and so convert to plain function pointers.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    // Returned as it is when a stop arrives before the first screen.
    int iStatus = 2;
    while (!g_stop)
    {
        std::printf("\033[H\033[2J"); // home and clear: one screen, redrawn
        // Each redraw replaces the result, so the exit status after Ctrl-C is that of the last
        // screen shown.
        iStatus = Show(qstrPath);
        // Pushes the screen out before the pause; otherwise buffered output could appear late, as
        // when stdout is a pipe.
        std::fflush(stdout);
        // 20 naps of 100 ms make the 2 s pause, and testing g_stop between them ends the loop
        // about 0.1 s after a signal instead of up to 2 s.
        for (int i = 0; i < 20 && !g_stop; ++i)
            QThread::msleep(100);
    }
    return iStatus;
}
