// fsdaq-dctable: measures the dark-current table and writes DCTable.txt.
//   fsdaq-dctable [--model NAME] [--port PATH] [--uid SERIAL] [--timeout S]
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Calibration/MakeDarkCurrentTable.h"
#include "ToolSettings.h"

namespace
{
struct Progress
{
    QElapsedTimer elapsed;
};

void OnRow(int iRow, int iTimeMS, void* pUser)
{
    const Progress* p = static_cast<const Progress*>(pUser);
    std::printf("row %2d/%d: %4d ms, elapsed %.1f s\n", iRow + 1, MakeDCT::kRows, iTimeMS,
                p->elapsed.elapsed() / 1000.0);
}
} // namespace

namespace
{
// A covered detector reads little more than its offset: rows that reach half
// of the depth mean light came in, and the table would subtract a spectrum.
void WarnIfNotCovered(MakeDCT& table, int iDepth)
{
    if (iDepth <= 0)
        return;
    std::vector<KELO_MISCDEF::TESK::FS::DataFrame> rows;
    table.GetDCTable(rows);
    for (size_t r = 0; r < rows.size(); ++r)
    {
        const int n = std::min<int>(table.Pixels(), KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE);
        const auto* begin = rows[r].lData;
        const int iMax = n > 0 ? *std::max_element(begin, begin + n) : 0;
        if (iMax > iDepth / 2)
        {
            std::printf("WARNING: row %zu (%u ms) reaches %d counts, above half of FS/Depth (%d): "
                        "was the input really covered? Measure again with it covered.\n",
                        r + 1, rows[r].usExposureTimeInMS, iMax, iDepth);
            return;
        }
    }
}
} // namespace

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.contains("--help") || args.contains("-h"))
    {
        std::printf("usage: fsdaq-dctable [--model NAME] [--port PATH] [--uid SERIAL] "
                    "[--timeout S]\nMeasures 28 dark spectra (10 shots each, 1 to 1000 ms) and "
                    "writes the dark-current table.\n");
        return 0;
    }
    FieldTool::Settings s;
    QString error;
    if (!FieldTool::Load(args, false, s, error))
    {
        std::fprintf(stderr, "fsdaq-dctable: %s (see --help)\n", qPrintable(error));
        return 2;
    }
    std::printf("Cover the spectrometer's input now: the table records whatever light reaches "
                "the detector.\nModel %s on %s; this takes a few minutes.\n",
                qPrintable(FieldTool::ModelName(s.fs.ucDeviceModel)), s.fs.strInterface.c_str());

    MakeDCT table;
    table.SetRunParams(s.fs);
    table.Initialize_Part();
    if (table.Initialize(s.timeoutSeconds * 1000) != 0)
    {
        std::printf("fsdaq-dctable: the spectrometer did not open within %d s\n", s.timeoutSeconds);
        return 1;
    }
    Progress progress;
    progress.elapsed.start();
    table.SetRowObserver(OnRow, &progress);
    if (table.MakeTable() != 0)
    {
        // The old table, if any, is left as it was: never half a table.
        std::printf("fsdaq-dctable: could not write %s (the previous table is unchanged)\n",
                    qPrintable(table.TablePath()));
        return 1;
    }
    std::printf("wrote %s: %d rows of %d pixels\n", qPrintable(table.TablePath()), MakeDCT::kRows,
                table.Pixels());
    WarnIfNotCovered(table, s.fs.lDepth);
    return 0;
}
