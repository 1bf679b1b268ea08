/*
 * Reads a serial GPS receiver until it yields a date and time that GpsTime accepts, or the timeout
 * runs out. Bytes from the port go into one nmea_t that lives through the whole loop; after each
 * read its state is printed if the text changed, then judged by GpsTime::FromRmc. The result is
 * the exit status: 0 for an accepted time, 1 otherwise.
 */
#include "ProbeGps.h"

#include <QElapsedTimer>
#include <QSerialPort>

#include <cstdio>
#include <cstring>

#include "GPS/TimeRules.h"
#include "GPS/nmea.h"

namespace
{
// What a published update changes, as one line.
QString Describe(const nmea_t& n)
{
    // Each arg() fills the lowest-numbered marker still left, so the calls must stay in marker
    // order. The year has two digits: 24 prints as 2024.
    return QString("time %1:%2:%3 date 20%4-%5-%6 fix %7 sats %8/%9 position %10,%11 status %12")
        .arg(n.hours, 2, 10, QChar('0'))
        .arg(n.minutes, 2, 10, QChar('0'))
        .arg(n.seconds, 2, 10, QChar('0'))
        .arg(n.year, 2, 10, QChar('0'))
        .arg(n.month, 2, 10, QChar('0'))
        .arg(n.date, 2, 10, QChar('0'))
        .arg(n.fix)
        .arg(n.sats_in_use)
        .arg(n.sats_in_view)
        .arg(n.latitude, 0, 'f', 5)
        .arg(n.longitude, 0, 'f', 5)
        .arg(n.is_valid ? "A" : "V");
}
} // namespace

int ProbeGps(const FieldTool::Settings& s)
{
    std::printf("port: %s\nbaud: %d\n", qPrintable(s.gps.qstrInterfaceName), s.gps.iBaud);
    QSerialPort port(s.gps.qstrInterfaceName);
    port.setBaudRate(s.gps.iBaud);
    port.setReadBufferSize(16384);
    if (!port.open(QIODevice::ReadOnly))
    {
        std::printf("fsdaq-probe: cannot open %s: %s\n", qPrintable(s.gps.qstrInterfaceName),
                    qPrintable(port.errorString()));
        return 1;
    }
    nmea_t n;
    nmea_init(&n);
    QString last;
    bool bSaidNoFix = false;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < s.timeoutSeconds * 1000LL)
    {
        // Waits only when nothing is buffered, and for 200 ms at most, so that a silent port still
        // lets the loop check its deadline.
        if (port.bytesAvailable() == 0)
            port.waitForReadyRead(200);
        const QByteArray bytes = port.readAll();
        nmea_process(&n, bytes.constData(), static_cast<size_t>(bytes.size()));
        const QString line = Describe(n);
        if (line != last)
        {
            std::printf("%s\n", qPrintable(line));
            last = line;
        }
        // The daemon's own rule: date and time from one RMC, judged for plausibility.
        const GpsTime::Judged j = GpsTime::FromRmc(n);
        if (j.verdict == GpsTime::Verdict::Corrected)
            std::printf("%s\n", qPrintable(GpsTime::Describe(j)));
        // NoFix can come back on every pass; the flag keeps the explanation to one line.
        if (j.verdict == GpsTime::Verdict::NoFix && !bSaidNoFix)
        {
            bSaidNoFix = true;
            std::printf("no fix yet: the receiver talks (status V) but its date is not the date; "
                        "the daemon waits for a fix\n");
        }
        // A corrected time counts as success too; its correction has been printed just above.
        if (j.verdict == GpsTime::Verdict::Plausible || j.verdict == GpsTime::Verdict::Corrected)
        {
            std::printf("valid date-time: %s\n", qPrintable(j.utc.toString(Qt::ISODateWithMs)));
            return 0;
        }
    }
    std::printf("fsdaq-probe: no valid date and time with a fix from %s within %d s\n",
                qPrintable(s.gps.qstrInterfaceName), s.timeoutSeconds);
    return 1;
}
