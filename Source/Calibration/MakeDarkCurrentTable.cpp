#include "MakeDarkCurrentTable.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QTextStream>

#include <algorithm>

#include "../Capture/AbsFSController.h"
#include "../Platform/AtomicFile.h"
#include "../Platform/LogCategories.h"
#include "../Capture/SignalLevel.h"
#include "../Platform/DataRoot.h"
#include "../Platform/EventWait.h"

using namespace KELO_MISCDEF;
using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
const int kShotsPerRow = 10;

int CappedPixels(int n)
{
    return std::min(std::max(n, 0), ATP::MAX_SPECTRUM_SIZE);
}
} // namespace

MakeDCT::MakeDCT(QObject* /*parent*/)
    : QObject(nullptr), m_qstrDarkCurrentTable(Platform::DataPath("/Data/DCTable.txt")),
      m_pctrlFS(nullptr), m_struDeviceAttr{}
{
}

MakeDCT::~MakeDCT() = default;

int MakeDCT::RowTime(int i)
{
    if (i < 10)
        return i + 1;
    if (i < 19)
        return (i - 8) * 10;
    return (i - 17) * 100;
}

void MakeDCT::SetRunParams(KELO_RUNPARAMS::OneFSContext struFSRunParams)
{
    m_struFSRunParams = struFSRunParams;
}

int MakeDCT::Initialize_Part()
{
    if (m_struFSRunParams.ucDeviceModel == TESK::NORU1)
        m_struFSRunParams.usPixels = 512;
    else if (m_struFSRunParams.ucDeviceModel == TESK::FLAME)
        m_struFSRunParams.usPixels = 2048;
    return 0;
}

int MakeDCT::Initialize(int iMaxWaitMS)
{
    m_pctrlFS = new CAbsFSController(nullptr);
    m_pctrlFS->SetContext(m_struFSRunParams);
    m_pctrlFS->Initialize();
    QElapsedTimer waited;
    waited.start();
    while (m_pctrlFS->m_iFlagInit == 0)
    {
        if (iMaxWaitMS >= 0 && waited.elapsed() >= iMaxWaitMS)
            return 1;
        Delay_MSec(1000);
    }
    m_pctrlFS->GetDeviceAttr(m_struDeviceAttr);
    m_struFSRunParams.usPixels = static_cast<KELO_U16>(m_struDeviceAttr.iPixels);
    return 0;
}

int MakeDCT::MakeTable()
{
    m_vecDataFrame.clear();
    DataFrame dfWork;
    static qint64 llSums[ATP::MAX_SPECTRUM_SIZE];
    const int n = CappedPixels(m_struFSRunParams.usPixels);
    for (int row = 0; row < kRows; ++row)
    {
        std::fill(llSums, llSums + n, 0);
        const int iTime = RowTime(row);
        m_pctrlFS->SetExposureTime(iTime);
        qDebug() << "Smapling Time:" << iTime;
        for (int shot = 0; shot < kShotsPerRow; ++shot)
        {
            m_pctrlFS->SingleShot(dfWork);
            for (int j = 0; j < n; ++j)
                llSums[j] += dfWork.lData[j];
        }
        for (int j = 0; j < n; ++j)
            dfWork.lData[j] = KELO_LEVEL::SaturatingTrunc(llSums[j] / 10.0);
        dfWork.usExposureTimeInMS = static_cast<KELO_U32>(iTime);
        m_vecDataFrame.push_back(dfWork);
        if (m_pfnRowObserver)
            m_pfnRowObserver(row, iTime, m_pRowObserverUser);
    }

    QByteArray qbTable;
    for (int row = 0; row < kRows; ++row)
    {
        qbTable += QByteArray::number(RowTime(row));
        for (int j = 0; j < n; ++j)
            qbTable += ',' + QByteArray::number(m_vecDataFrame[row].lData[j]);
        qbTable += '\n';
    }
    // The running daemon must never read half a table: a temp file, synced, renamed.
    QString qstrWhy;
    if (!Platform::ReplaceFileAtomically(m_qstrDarkCurrentTable, qbTable,
                                         Platform::Durability::Synced, &qstrWhy))
    {
        qDebug().noquote() << "WriteData open Failed." << qstrWhy;
        return 2;
    }
    return 0;
}

namespace
{
// A table field as an integer. An empty field reads as 0; anything else that
// is not a whole number in range (a float, "nan", a word, stray bytes) is not.
bool ParseField(const QByteArray& field, KELO_S32* piValue)
{
    const QByteArray t = field.trimmed();
    if (t.isEmpty())
    {
        *piValue = 0;
        return true;
    }
    bool bOk = false;
    *piValue = t.toInt(&bOk, 10);
    return bOk;
}
} // namespace

int MakeDCT::LoadTable(int iDevicePixels)
{
    m_vecDataFrame.clear();
    m_qstrProblem.clear();
    QFile file(m_qstrDarkCurrentTable);
    if (!file.open(QIODevice::ReadOnly))
    {
        qDebug() << "LoadTable open Failed.";
        m_qstrProblem = QStringLiteral("%1: %2").arg(m_qstrDarkCurrentTable, file.errorString());
        return 1;
    }
    DataFrame dfRow;
    int iLine = 0;
    while (!file.atEnd())
    {
        const QByteArray qbLine = file.readLine();
        ++iLine;
        // A blank line (a trailing newline is enough) is no row: read as one it
        // would be all zeros, and every long exposure would take it.
        if (qbLine.trimmed().isEmpty())
            continue;
        const QList<QByteArray> fields = qbLine.split(',');
        // The row is reused: values a short line does not give are 0, not the previous line's.
        std::fill(dfRow.lData, dfRow.lData + ATP::MAX_SPECTRUM_SIZE, 0);
        const QString qstrBad = RowProblem(fields, dfRow, iDevicePixels);
        if (!qstrBad.isEmpty())
        {
            // Rows are found by position: the table ends before a row it cannot trust.
            m_qstrProblem = QString("%1 line %2 (row %3): %4: the table ends before this row")
                                .arg(m_qstrDarkCurrentTable)
                                .arg(iLine)
                                .arg(m_vecDataFrame.size() + 1)
                                .arg(qstrBad);
            qDebug().noquote() << QString("Dark current table row %1 %2: the table ends before "
                                          "this row (%3 line %4)")
                                      .arg(m_vecDataFrame.size() + 1)
                                      .arg(qstrBad)
                                      .arg(m_qstrDarkCurrentTable)
                                      .arg(iLine);
            break;
        }
        m_vecDataFrame.push_back(dfRow);
        qCDebug(lcDarkTable) << fields.size() << "\n";
    }
    file.close();
    if (m_qstrProblem.isEmpty() && static_cast<int>(m_vecDataFrame.size()) < kRows)
        m_qstrProblem = QString("%1 holds %2 of %3 rows")
                            .arg(m_qstrDarkCurrentTable)
                            .arg(m_vecDataFrame.size())
                            .arg(kRows);
    return 0;
}

QString MakeDCT::RowProblem(const QList<QByteArray>& fields, DataFrame& dfRow, int iDevicePixels)
{
    const int iBad = ParseRow(fields, dfRow);
    KELO_S32 iTime = 0;
    if (iBad == 0 && ParseField(fields[0], &iTime) && iTime < 0)
        return QString("has a negative integration time (%1 ms)").arg(iTime);
    if (iBad >= 0)
        return QString("column %1: '%2' is not an integer")
            .arg(iBad + 1)
            .arg(QString::fromLatin1(fields[iBad].trimmed().left(40)));
    const int iValues = static_cast<int>(fields.size()) - 1;
    if (iDevicePixels > 0 && iValues != iDevicePixels)
        return QString("has %1 values, the device has %2 pixels").arg(iValues).arg(iDevicePixels);
    return QString();
}

int MakeDCT::ParseRow(const QList<QByteArray>& fields, DataFrame& dfRow)
{
    KELO_S32 iTime = 0;
    if (!ParseField(fields[0], &iTime) || iTime < 0)
        return 0;
    dfRow.usExposureTimeInMS = static_cast<KELO_U32>(iTime);
    for (int k = 1; k < fields.size(); ++k)
    {
        qCDebug(lcDarkTable) << QString::fromLatin1(fields[k - 1]) << ";";
        if (k - 1 >= ATP::MAX_SPECTRUM_SIZE) // longer lines are cut at the array's end
            break;
        if (!ParseField(fields[k], &dfRow.lData[k - 1]))
            return k;
    }
    return -1;
}

void MakeDCT::GetDCTable(std::vector<DataFrame>& vecDataFrame)
{
    vecDataFrame = m_vecDataFrame;
}

void MakeDCT::Delay_MSec(KELO_U16 usMS)
{
    Platform::WaitWithEvents(usMS);
}
