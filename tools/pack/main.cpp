// fsdaq-pack: a data file's whole records from a given one on, as shipping
// containers beside it ("hh_mm_ss.FIRST-END.fsz"): a header line naming the
// records and their SHA-256, then zstd of the records told by what the
// records before them predict (see RecordPack.h). At most --max records a container, so that a file
// of weeks is packed in pieces of bounded memory. fsdaq-ship sends containers instead of the
// records; the archive restores the records byte for byte (fsdaq-fleet restore).
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSaveFile>

#include <algorithm>
#include <cstdio>

#include "RecordPack.h"

namespace
{
const char* const kUsage =
    "usage: fsdaq-pack FILE.dat [--first N] [--end E] [--level L] [--max M]\n"
    "Packs FILE.dat's whole records from record N on (default 0), before record E\n"
    "(default: all whole records), into containers\n"
    "beside it, at most M records each (default 2048), compressed by zstd at level L\n"
    "(default 3). Prints each container's name. Exit 0 packed (or nothing new),\n"
    "1 a file that cannot be read or a container that cannot be written, 2 usage.\n";

int Usage()
{
    std::fputs(kUsage, stderr);
    return 2;
}

// zstd at `iLevel` over `qbIn`; empty on failure, `pWhy` says why.
QByteArray Zstd(const QByteArray& qbIn, int iLevel, QString* pWhy)
{
    QProcess z;
    // The frame says its size, so that a reader can unpack it in one call.
    z.start("zstd",
            {"-q", QString("-%1").arg(iLevel), "-c", QString("--stream-size=%1").arg(qbIn.size())});
    if (!z.waitForStarted())
    {
        *pWhy = "zstd cannot be started: " + z.errorString();
        return {};
    }
    z.write(qbIn);
    z.closeWriteChannel();
    QByteArray out;
    while (z.state() != QProcess::NotRunning || z.bytesAvailable() > 0)
    {
        z.waitForReadyRead(1000);
        out += z.readAllStandardOutput();
    }
    if (z.exitStatus() != QProcess::NormalExit || z.exitCode() != 0)
    {
        *pWhy = "zstd failed: " + QString::fromLocal8Bit(z.readAllStandardError()).trimmed();
        return {};
    }
    return out;
}
} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.contains("-h") || args.contains("--help"))
    {
        std::fputs(kUsage, stdout);
        return 0;
    }
    QString qstrFile;
    qint64 llFirst = 0, llMax = 2048, llEnd = -1; // 2048 records: about 115 MB while packed
    int iLevel = 3;
    while (!args.isEmpty())
    {
        const QString a = args.takeFirst();
        bool ok = true;
        if ((a == "--first" || a == "--end" || a == "--level" || a == "--max") && args.isEmpty())
            return Usage();
        if (a == "--first")
            llFirst = args.takeFirst().toLongLong(&ok);
        else if (a == "--end")
        {
            llEnd = args.takeFirst().toLongLong(&ok);
            ok = ok && llEnd >= 0;
        }
        else if (a == "--level")
            iLevel = args.takeFirst().toInt(&ok);
        else if (a == "--max")
            llMax = args.takeFirst().toLongLong(&ok);
        else if (qstrFile.isEmpty() && !a.startsWith("-"))
            qstrFile = a;
        else
            return Usage();
        if (!ok || llFirst < 0 || llMax < 1 || iLevel < 1 || iLevel > 22)
            return Usage();
    }
    if (qstrFile.isEmpty())
        return Usage();
    QFile in(qstrFile);
    if (!in.open(QIODevice::ReadOnly))
    {
        std::fprintf(stderr, "fsdaq-pack: %s: %s\n", qPrintable(qstrFile),
                     qPrintable(in.errorString()));
        return 1;
    }
    // Whole records only, as many as there are now: a record being written
    // goes with the next pack.
    qint64 llWhole = in.size() / RecordPack::kRecordBytes;
    if (llEnd >= 0)
        llWhole = std::min(llWhole, llEnd); // a record that may still change waits
    for (qint64 a = llFirst; a < llWhole; a += llMax)
    {
        const qint64 n = std::min(llMax, llWhole - a);
        if (!in.seek(a * RecordPack::kRecordBytes))
            return 1;
        const QByteArray qbRecords = in.read(n * RecordPack::kRecordBytes);
        if (qbRecords.size() != n * RecordPack::kRecordBytes)
        {
            std::fprintf(stderr, "fsdaq-pack: %s: records %lld to %lld could not be read\n",
                         qPrintable(qstrFile), a, a + n);
            return 1;
        }
        QString qstrWhy;
        const QByteArray qbPacked = Zstd(RecordPack::Predicted(qbRecords), iLevel, &qstrWhy);
        if (qbPacked.isEmpty())
        {
            std::fprintf(stderr, "fsdaq-pack: %s\n", qPrintable(qstrWhy));
            return 1;
        }
        const QString qstrOut = RecordPack::ContainerName(qstrFile, a, a + n);
        QSaveFile out(qstrOut); // whole or not at all
        if (!out.open(QIODevice::WriteOnly) || out.write(RecordPack::Header(a, n, qbRecords)) < 0 ||
            out.write(qbPacked) < 0 || !out.commit())
        {
            std::fprintf(stderr, "fsdaq-pack: %s: %s\n", qPrintable(qstrOut),
                         qPrintable(out.errorString()));
            return 1;
        }
        std::printf("%s\n", qPrintable(qstrOut));
    }
    return 0;
}
