// fsdaq-dump: what a data file holds. A summary by default; --csv writes one
// row per record; --check says whether the file is sound (exit status 1 if not).
#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "RecordScan.h"
#include "RunFiles.h"
#include "SidecarCheck.h"
#include "FS/RecordValues.h"
#include "Run/Sidecar.h"

using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
// Anything IsoUtc does not return as a string prints as "invalid", so a record with a bad time
// still gets its line or row.
QByteArray Utc(double dMS)
{
    const QJsonValue iso = Run::IsoUtc(dMS);
    return iso.isString() ? iso.toString().toLatin1() : QByteArray("invalid");
}

// A depth of 0 means unknown and would divide by zero, so the plain counts are shown then. With a
// depth of 65536, 32768 counts give "50.0 %".
QByteArray Level(double dCounts, double dDepth)
{
    if (dDepth <= 0)
        return QByteArray::number(dCounts, 'f', 0) + " counts";
    return QByteArray::number(dCounts / dDepth * 100.0, 'f', 1) + " %";
}

void Line(const char* pszLabel, const QByteArray& qbText)
{
    std::printf("%-12s %s\n", pszLabel, qbText.constData());
}

void PrintSummary(const QString& qstrPath, const RunInfo& info, const ScanResult& r)
{
    Line("file", qstrPath.toUtf8());
    Line("records", QByteArray::number(r.llRecords) + " of 16400 bytes");
    Line("torn tail", r.llTornBytes == 0 ? QByteArray("none")
                                         : QByteArray::number(r.llTornBytes) +
                                               " bytes after the last whole record (skipped)");
    // Without a whole record the times are still NaN and the ranges still their initial zeros,
    // which would read as measurements.
    if (r.llRecords == 0)
        return;
    // The span runs from the first to the last finite time in file order, not from the smallest to
    // the largest: 1000 and 61000 ms give 60.0 s.
    Line("time", Utc(r.dFirstMS) + " .. " + Utc(r.dLastMS) + " (" +
                     QByteArray::number((r.dLastMS - r.dFirstMS) / 1000.0, 'f', 1) + " s)");
    // A single record has no gap, and max_element on an empty vector returns end(), which must not
    // be dereferenced.
    if (!r.vecGapsS.empty())
        Line("cadence",
             "median " + QByteArray::number(MedianGap(r.vecGapsS), 'f', 3) + " s, worst " +
                 QByteArray::number(*std::max_element(r.vecGapsS.begin(), r.vecGapsS.end()), 'f',
                                    3) +
                 " s");
    Line("integration", QByteArray::number(r.uiMinIntegrationMS) + " .. " +
                            QByteArray::number(r.uiMaxIntegrationMS) + " ms");
    Line("temperature", QByteArray::number(r.dMinTemperature, 'f', 1) + " .. " +
                            QByteArray::number(r.dMaxTemperature, 'f', 1) +
                            " C (1000.0: not read)");
    Line("level", Level(r.dMinLevel, info.dDepth) + " .. " + Level(r.dMaxLevel, info.dDepth) +
                      (info.dDepth > 0 ? " of depth" : ""));
    Line("pixels", QByteArray::number(info.iPixels) + " measured per record");
    // The sidecar takes precedence; a wavelength file is named only when there is no sidecar.
    Line("described", info.bHaveSidecar ? QByteArray("by the run's sidecar")
                      : info.qstrWavelengthSource.isEmpty()
                          ? QByteArray("by nothing: no sidecar, no wavelength file")
                          : "by " + info.qstrWavelengthSource.toUtf8() + " only");
}

// Prints the faults; true when the file is sound.
bool PrintCheck(const QString& qstrPath, const RunInfo& info, const ScanResult& r)
{
    // Starts true and is only ever cleared. No check returns early, so one run lists all the
    // faults it finds.
    bool bSound = true;
    // A count of zero prints nothing and leaves the verdict alone. The text is used only during
    // the call, which is why callers may pass constData() of a temporary QByteArray: it lives
    // until the end of the calling statement.
    auto fault = [&](qint64 llCount, qint64 llFirst, const char* pszWhat) {
        if (llCount == 0)
            return;
        bSound = false;
        std::printf("FAULT: %lld records %s (first: record %lld)\n",
                    static_cast<long long>(llCount), pszWhat, static_cast<long long>(llFirst));
    };
    // A note, not a fault: the verdict covers whole records, and the torn bytes are not one.
    if (r.llTornBytes != 0)
        std::printf("note: a torn last record (%lld bytes) is skipped\n",
                    static_cast<long long>(r.llTornBytes));
    // Uses the count as the files gave it. iPixels is already clamped to 1..4096 and could not
    // show the problem.
    if (info.iPixelsReported < 1 || info.iPixelsReported > KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE)
    {
        bSound = false;
        std::printf("FAULT: the device's pixel count %d is outside 1..4096\n",
                    info.iPixelsReported);
    }
    fault(r.llBadTimes, r.llFirstBadTime, "without a valid time");
    fault(r.llOutOfEra, r.llFirstOutOfEra,
          QByteArray("with a time before " + Utc(info.dEarliestMS) + " or in the future")
              .constData());
    fault(r.llNotIncreasing, r.llFirstNotIncreasing, "earlier than the record before");
    // Counted apart from the faults above, since the sidecar accounts for these steps back; they
    // do not clear the verdict.
    if (r.llNamedSteps > 0)
        std::printf("note: %lld records earlier than the record before at a clock step the "
                    "sidecar names (first: record %lld)\n",
                    static_cast<long long>(r.llNamedSteps),
                    static_cast<long long>(r.llFirstNamedStep));
    if (info.bHaveLimits)
        fault(r.llOutOfLimits, r.llFirstOutOfLimits,
              QByteArray("with an integration time outside the device's " +
                         QByteArray::number(info.iMinIntegrationMS) + ".." +
                         QByteArray::number(info.iMaxIntegrationMS) + " ms")
                  .constData());
    else
    {
        // The bounds in this text are fixed, while the scan gets its maximum from RecordLimits,
        // whose default main leaves at 3600000. Change both together.
        fault(r.llOutOfLimits, r.llFirstOutOfLimits,
              "with an integration time outside 1..3600000 ms");
        std::printf("note: no sidecar: integration times checked against 1 ms .. 1 h only\n");
    }
    fault(r.llBadTemperature, r.llFirstBadTemperature,
          QByteArray("with a temperature neither plausible (" +
                     QByteArray::number(RecordValues::kMinTemperatureC) + ".." +
                     QByteArray::number(RecordValues::kMaxTemperatureC) +
                     " C) nor 'not read' (1000.0)")
              .constData());
    fault(
        r.llPastPixels, r.llFirstPastPixels,
        QByteArray("with values past the device's " + QByteArray::number(info.iPixels) + " pixels")
            .constData());
    // Printed without the helper because it also names the pixel where the zeros begin. For a
    // device of 2048 pixels, zeros from pixel 2016 up are 32 pixels, just enough to count.
    if (r.llTopZeros > 0)
    {
        bSound = false;
        std::printf("FAULT: %lld records with their top %d or more of the device's %d pixels "
                    "exactly 0: a smaller device's (first: record %lld, zero from pixel %d)\n",
                    static_cast<long long>(r.llTopZeros), kTopZerosFault, info.iPixels,
                    static_cast<long long>(r.llFirstTopZeros), r.iFirstTopZerosFrom);
    }
    // SidecarFaults fills the notes while it returns the faults, so they can be printed only
    // afterwards; they leave the verdict as it is.
    QStringList notes;
    for (const QString& qstrFault : SidecarFaults(qstrPath, info, r, &notes))
    {
        bSound = false;
        std::printf("FAULT: %s\n", qstrFault.toUtf8().constData());
    }
    for (const QString& qstrNote : notes)
        std::printf("note: %s\n", qstrNote.toUtf8().constData());
    std::printf("%s: %lld whole records\n", bSound ? "sound" : "UNSOUND",
                static_cast<long long>(r.llRecords));
    // main turns this into the exit status: true is 0, false is 1.
    return bSound;
}

void CsvHeader(const RunInfo& info)
{
    std::printf("time_utc,integration_ms,temperature_c");
    // All or nothing: with 2000 wavelengths for 2048 pixels every column is named pixel_0, pixel_1
    // and so on, which avoids mixed names and reading past the end of the vector.
    const bool bWavelengths = static_cast<int>(info.vecWavelengthNM.size()) >= info.iPixels;
    for (int i = 0; i < info.iPixels; ++i)
    {
        if (bWavelengths)
            std::printf(",%.2f", info.vecWavelengthNM[static_cast<size_t>(i)]);
        else
            std::printf(",pixel_%d", i);
    }
    std::printf("\n");
}

// The pixel count must be the one CsvHeader used, or the rows no longer line up with the column
// names.
void CsvRow(const DataFrame& f, int iPixels)
{
    // 1000.0 means "not read": an empty field, which spreadsheets and pandas read as missing.
    if (f.fTemperature == 1000.0f)
        std::printf("%s,%u,", Utc(f.dTimes).constData(), f.usExposureTimeInMS);
    else
        std::printf("%s,%u,%.2f", Utc(f.dTimes).constData(), f.usExposureTimeInMS,
                    static_cast<double>(f.fTemperature));
    // Each value brings its own leading comma, so an unread temperature leaves two in a row: 100
    // ms and a first pixel of 512 give "100,,512".
    for (int i = 0; i < iPixels; ++i)
        std::printf(",%d", f.lData[i]);
    std::printf("\n");
}

// Hands the status back so that main can print and return in one statement: help goes to stdout
// with 0, a wrong command line to stderr with 2.
int Usage(FILE* out, int iStatus)
{
    std::fprintf(out, "usage: fsdaq-dump FILE.dat [--csv | --check]\n"
                      "  (no option)  summary: records, time span, cadence, integration times,\n"
                      "               temperatures, signal levels, torn tail\n"
                      "  --csv        one row per record: UTC time, integration ms, temperature,\n"
                      "               pixels; the header row holds the wavelengths when known\n"
                      "  --check      exit 0 when every whole record is one the daemon could have\n"
                      "               written (time, integration, temperature, pixels) and the\n"
                      "               sidecar is this file's run's (its file, first record, dark\n"
                      "               table), 1 when not\n");
    return iStatus;
}
} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QString qstrPath;
    QString qstrMode;
    for (const QString& a : app.arguments().mid(1))
    {
        if (a == "--help" || a == "-h")
            return Usage(stdout, 0);
        // One mode and one path are accepted; a second of either falls through to the usage error.
        // Only a leading "--" marks an option, so an argument such as "-x" is taken as the path.
        if ((a == "--csv" || a == "--check") && qstrMode.isEmpty())
            qstrMode = a;
        else if (!a.startsWith("--") && qstrPath.isEmpty())
            qstrPath = a;
        else
            return Usage(stderr, 2);
    }
    if (qstrPath.isEmpty())
        return Usage(stderr, 2);
    const RunInfo info = LoadRunInfo(qstrPath);
    // Stays empty except for --csv, which ScanDataFile allows; the summary and the check need only
    // the totals.
    RecordVisitor visit;
    if (qstrMode == "--csv")
    {
        // Rows are printed while the scan runs, so the header has to come first. If the scan then
        // fails, stdout already holds the header and perhaps rows, and only the exit status 2 and
        // stderr tell.
        CsvHeader(info);
        visit = [&info](qint64, const DataFrame& f) { CsvRow(f, info.iPixels); };
    }
    ScanResult r;
    QString qstrWhy;
    RecordLimits limits;
    // Five minutes of allowance: a scan started at 12:00 takes record times up to 12:05 as not in
    // the future.
    limits.dLatestMS = static_cast<double>(QDateTime::currentMSecsSinceEpoch()) + 300000.0;
    if (!ScanDataFile(qstrPath, info, visit, &r, &qstrWhy, limits))
    {
        std::fprintf(stderr, "fsdaq-dump: %s: %s\n", qstrPath.toUtf8().constData(),
                     qstrWhy.toUtf8().constData());
        return 2;
    }
    if (qstrMode == "--check")
        return PrintCheck(qstrPath, info, r) ? 0 : 1;
    // After --csv nothing more is printed, so stdout holds only the table.
    if (qstrMode.isEmpty())
        PrintSummary(qstrPath, info, r);
    return 0;
}
