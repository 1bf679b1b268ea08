// fsdaq-dctable: measures the dark-current table and writes DCTable.txt, with
// the device it was made for in DCTable.json and the table it replaces kept
// as DCTable.txt.prev.
//   fsdaq-dctable [--yes] [--force] [--depth N] [--model NAME] [--port PATH] [--uid SERIAL]
//                 [--timeout S]
#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <unistd.h>

#include "Calibration/MakeDarkCurrentTable.h"
#include "ToolSettings.h"

namespace
{
// Exit statuses: a table written; nothing written (the previous table is as
// it was); a command line or a situation that cannot be run as asked.
const int kWritten = 0;
const int kNotWritten = 1;
const int kUsage = 2;

const char* const kUsageText =
    "usage: fsdaq-dctable [--yes] [--force] [--depth N] [--model NAME] [--port PATH]\n"
    "                     [--uid SERIAL] [--timeout S]\n"
    "Measures 28 dark spectra (10 shots each, 1 to 1000 ms) with the spectrometer's input\n"
    "covered and writes the dark-current table DCTable.txt, the device it was made for in\n"
    "DCTable.json, and keeps the table it replaces as DCTable.txt.prev (DCTable.json.prev).\n"
    "  --yes      do not ask to cover the input and press Enter (for scripts)\n"
    "  --force    write the table even when a row reaches half of FS/Depth\n"
    "  --depth N  the ADC depth in counts, when the settings file has no FS/Depth\n"
    "Exit status: 0 written; 1 not written, the previous table unchanged (the device did\n"
    "not open, shots kept failing, the input was not covered, a write failed, or the\n"
    "question was answered with end of input), or the table written without its\n"
    "DCTable.json; 2 a wrong option, no FS/Depth, or no terminal to ask on without --yes.\n";

struct Options
{
    bool bYes = false;
    bool bForce = false;
    int iDepth = 0; // 0: from the settings file
    QStringList settingsArgs;
};

// Takes this tool's own flags out of the arguments; the rest are the
// settings flags every field tool knows.
bool ParseOwnFlags(const QStringList& args, Options& o, QString& error)
{
    for (int i = 0; i < args.size(); ++i)
    {
        if (args[i] == "--yes")
            o.bYes = true;
        else if (args[i] == "--force")
            o.bForce = true;
        else if (args[i] == "--depth")
        {
            bool bOk = false;
            o.iDepth = i + 1 < args.size() ? args[i + 1].toInt(&bOk) : 0;
            if (!bOk || o.iDepth < 1)
            {
                error = "--depth needs a whole number of counts above 0";
                return false;
            }
            ++i;
        }
        else
            o.settingsArgs << args[i];
    }
    return true;
}

struct Progress
{
    QElapsedTimer elapsed;
};

void OnRow(int iRow, int iTimeMS, int iRetried, void* pUser)
{
    const Progress* p = static_cast<const Progress*>(pUser);
    std::printf("row %2d/%d: %4d ms, elapsed %.1f s", iRow + 1, MakeDCT::kRows, iTimeMS,
                p->elapsed.elapsed() / 1000.0);
    if (iRetried > 0)
        std::printf(" (%d failed shot%s retried)", iRetried, iRetried == 1 ? "" : "s");
    std::printf("\n");
}

// The person covers the input, then presses Enter; end of input is "no".
bool AskToCover()
{
    std::printf("Cover the spectrometer's input now: the table records whatever light reaches "
                "the detector.\nPress Enter when it is covered (Ctrl-D to cancel): ");
    std::fflush(stdout);
    for (int c = std::getchar(); c != '\n'; c = std::getchar())
        if (c == EOF)
            return false;
    return true;
}
} // namespace

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.contains("--help") || args.contains("-h"))
    {
        std::printf("%s", kUsageText);
        return 0;
    }
    Options o;
    FieldTool::Settings s;
    QString error;
    if (!ParseOwnFlags(args, o, error) || !FieldTool::Load(o.settingsArgs, false, s, error))
    {
        std::fprintf(stderr, "fsdaq-dctable: %s (see --help)\n", qPrintable(error));
        return kUsage;
    }
    const int iDepth = o.iDepth > 0 ? o.iDepth : s.fs.lDepth;
    // Refused before anything is measured: minutes of shots must not end in a
    // question nobody can answer, or in a table nobody could check.
    if (!o.bYes && !isatty(STDIN_FILENO))
    {
        std::fprintf(stderr, "fsdaq-dctable: no terminal to ask on: cover the input, then run it "
                             "with --yes\n");
        return kUsage;
    }
    if (iDepth <= 0 && !o.bForce)
    {
        std::fprintf(stderr, "fsdaq-dctable: FS/Depth is not known, so an uncovered input cannot "
                             "be told from a dark one: give --depth N (or --force)\n");
        return kUsage;
    }

    MakeDCT table;
    table.SetRunParams(s.fs);
    table.Initialize_Part();
    std::printf("Opening %s on %s ...\n", qPrintable(FieldTool::ModelName(s.fs.ucDeviceModel)),
                s.fs.strInterface.c_str());
    if (table.Initialize(s.timeoutSeconds * 1000) != 0)
    {
        std::printf("fsdaq-dctable: the spectrometer did not open within %d s (nothing written)\n",
                    s.timeoutSeconds);
        return kNotWritten;
    }
    std::printf("Spectrometer: serial number %s, %d pixels; this takes a few minutes.\n",
                table.Device().strSN.empty() ? "unknown" : table.Device().strSN.c_str(),
                table.Pixels());
    if (o.bYes)
        std::printf("The input must be covered: the table records whatever light reaches the "
                    "detector.\n");
    else if (!AskToCover())
    {
        std::printf("\nfsdaq-dctable: cancelled; nothing measured, the previous table unchanged\n");
        return kNotWritten;
    }

    Progress progress;
    progress.elapsed.start();
    table.SetRowObserver(OnRow, &progress);
    if (table.MeasureTable() != 0)
    {
        std::printf("fsdaq-dctable: %s: nothing written, the previous table is unchanged; check "
                    "the cable and measure again\n",
                    qPrintable(table.MakeProblem()));
        return kNotWritten;
    }
    // A covered detector reads little more than its offset: a row that reaches
    // half of the depth means light came in, and the table would subtract a spectrum.
    const MakeDCT::RowPeak peak = table.FirstRowReaching(iDepth / 2.0);
    if (iDepth > 0 && peak.iRow >= 0)
    {
        std::printf("%s: row %d (%d ms) reaches %d counts, half of FS/Depth (%d) or more: was "
                    "the input really covered?\n",
                    o.bForce ? "WARNING" : "fsdaq-dctable", peak.iRow + 1,
                    MakeDCT::RowTime(peak.iRow), peak.iCounts, iDepth);
        if (!o.bForce)
        {
            std::printf("fsdaq-dctable: nothing written, the previous table is unchanged; cover "
                        "the input and measure again (--force keeps such a table)\n");
            return kNotWritten;
        }
    }
    if (iDepth <= 0)
        std::printf("WARNING: FS/Depth not known: whether the input was covered is not checked\n");
    const int iWrite = table.WriteTable();
    if (iWrite == MakeDCT::kIdentityNotWritten)
    {
        std::printf("fsdaq-dctable: %s; the previous table is kept as %s.prev\n",
                    qPrintable(table.MakeProblem()), qPrintable(table.TablePath()));
        return kNotWritten;
    }
    if (iWrite != 0)
    {
        std::printf("fsdaq-dctable: %s (the previous table is unchanged)\n",
                    qPrintable(table.MakeProblem()));
        return kNotWritten;
    }
    std::printf("wrote %s: %d rows of %d pixels for serial number %s",
                qPrintable(table.TablePath()), MakeDCT::kRows, table.Pixels(),
                table.Device().strSN.empty() ? "unknown" : table.Device().strSN.c_str());
    if (table.RetriedShots() > 0)
        std::printf(" (%d failed shots retried)", table.RetriedShots());
    std::printf("\n");
    return kWritten;
}
