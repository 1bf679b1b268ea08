#include "MakeDarkCurrentTable.h"

#include <QBuffer>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "../Capture/AbsFSController.h"
#include "../Platform/AtomicFile.h"
#include "../Platform/LogCategories.h"
#include "../Capture/SignalLevel.h"
#include "../Platform/DataRoot.h"
#include "../Platform/EventWait.h"
#include "DarkTableIdentity.h"

using namespace KELO_MISCDEF;
using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
int CappedPixels(int n)
{
    return std::min(std::max(n, 0), ATP::MAX_SPECTRUM_SIZE);
}
} // namespace

MakeDCT::MakeDCT(QObject* /*parent*/)
    : QObject(nullptr), m_qstrDarkCurrentTable(Platform::DataPath("/Data/DCTable.txt")),
      m_pctrlFS(nullptr), m_struDeviceAttr{}, m_struDeviceInfo{}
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
    // The table is this device's: its serial number goes into the identity
    // file. A line error costs a retry, not an unnamed table.
    for (int i = 0; i < 3 && m_pctrlFS->Driver(); ++i)
        if (m_pctrlFS->Driver()->GetDeviceInfo(m_struDeviceInfo) == 0)
            break;
    return 0;
}

int MakeDCT::MakeTable()
{
    const int iResult = MeasureTable();
    return iResult != 0 ? iResult : WriteTable();
}

bool MakeDCT::MeasureRow(int iRow, DataFrame& dfRow, int* piRetried)
{
    static qint64 llSums[ATP::MAX_SPECTRUM_SIZE];
    const int n = CappedPixels(m_struFSRunParams.usPixels);
    std::fill(llSums, llSums + n, 0);
    const int iTime = RowTime(iRow);
    qDebug() << "Sampling Time:" << iTime;
    // A failed shot leaves the work frame as it was (the previous shot, or the
    // previous row): only shots that succeeded are added, and a time the
    // device refused is set again before the next shot.
    bool bTimeSet = false;
    int iGood = 0;
    int iFailed = 0;
    QString qstrLast;
    while (iGood < kShotsPerRow)
    {
        if (!bTimeSet)
            bTimeSet = m_pctrlFS->SetExposureTime(iTime) == 0;
        const bool bShot = bTimeSet && m_pctrlFS->SingleShot(dfRow) == 0;
        if (!bShot)
        {
            qstrLast = bTimeSet ? QStringLiteral("shots failed")
                                : QStringLiteral("the integration time was refused");
            if (++iFailed > kMaxFailuresPerRow)
            {
                m_qstrMakeProblem =
                    QStringLiteral("row %1 (%2 ms): %3 of %4 shots succeeded before %5 failures "
                                   "(the last: %6)")
                        .arg(iRow + 1)
                        .arg(iTime)
                        .arg(iGood)
                        .arg(kShotsPerRow)
                        .arg(iFailed)
                        .arg(qstrLast);
                return false;
            }
            continue;
        }
        for (int j = 0; j < n; ++j)
            llSums[j] += dfRow.lData[j];
        ++iGood;
    }
    for (int j = 0; j < n; ++j)
        dfRow.lData[j] = KELO_LEVEL::SaturatingTrunc(llSums[j] / static_cast<double>(kShotsPerRow));
    dfRow.usExposureTimeInMS = static_cast<KELO_U32>(iTime);
    *piRetried = iFailed;
    return true;
}

int MakeDCT::MeasureTable()
{
    m_vecDataFrame.clear();
    m_qstrMakeProblem.clear();
    m_iRetriedShots = 0;
    DataFrame dfWork;
    for (int row = 0; row < kRows; ++row)
    {
        int iRetried = 0;
        if (!MeasureRow(row, dfWork, &iRetried))
        {
            m_vecDataFrame.clear(); // never half a table
            return kShotsFailed;
        }
        m_iRetriedShots += iRetried;
        m_vecDataFrame.push_back(dfWork);
        if (m_pfnRowObserver)
            m_pfnRowObserver(row, RowTime(row), iRetried, m_pRowObserverUser);
    }
    return 0;
}

MakeDCT::RowPeak MakeDCT::FirstRowReaching(double dCounts) const
{
    const int n = CappedPixels(m_struFSRunParams.usPixels);
    for (size_t r = 0; r < m_vecDataFrame.size() && n > 0; ++r)
    {
        const KELO_S32* begin = m_vecDataFrame[r].lData;
        const int iMax = *std::max_element(begin, begin + n);
        if (static_cast<double>(iMax) >= dCounts)
            return {static_cast<int>(r), iMax};
    }
    return {};
}

namespace
{
// Copies `qstrPath` to "<path>.prev" (whole or not at all); nothing to do
// when there is no such file. A missing `qstrPath` removes a stale ".prev",
// so that the kept table and its identity file always belong together.
bool KeepPrevious(const QString& qstrPath, QString* pqstrWhy)
{
    const QString qstrPrev = qstrPath + QStringLiteral(".prev");
    if (!QFileInfo::exists(qstrPath))
    {
        if (QFileInfo::exists(qstrPrev) && !QFile::remove(qstrPrev))
        {
            *pqstrWhy = QStringLiteral("could not remove the stale %1").arg(qstrPrev);
            return false;
        }
        return true;
    }
    QFile file(qstrPath);
    QByteArray qbContent;
    if (file.open(QIODevice::ReadOnly))
        qbContent = file.readAll();
    if (!file.isOpen() || file.error() != QFileDevice::NoError)
    {
        *pqstrWhy =
            QStringLiteral("could not read %1 to keep it: %2").arg(qstrPath, file.errorString());
        return false;
    }
    QString qstrWhy;
    if (!Platform::ReplaceFileAtomically(qstrPrev, qbContent, Platform::Durability::Synced,
                                         &qstrWhy))
    {
        *pqstrWhy = QStringLiteral("could not write %1: %2").arg(qstrPrev, qstrWhy);
        return false;
    }
    return true;
}
} // namespace

int MakeDCT::WriteTable()
{
    m_qstrMakeProblem.clear();
    const int n = CappedPixels(m_struFSRunParams.usPixels);
    if (static_cast<int>(m_vecDataFrame.size()) != kRows)
    {
        m_qstrMakeProblem = QStringLiteral("no whole table has been measured");
        return kWriteFailed;
    }
    QByteArray qbTable;
    for (int row = 0; row < kRows; ++row)
    {
        qbTable += QByteArray::number(RowTime(row));
        for (int j = 0; j < n; ++j)
            qbTable += ',' + QByteArray::number(m_vecDataFrame[row].lData[j]);
        qbTable += '\n';
    }
    // The table replaced is kept first: a table is never lost by a run made
    // by mistake (the input uncovered, the wrong spectrometer).
    const QString qstrIdentity = Calibration::IdentityPath(m_qstrDarkCurrentTable);
    QString qstrWhy;
    if (!KeepPrevious(m_qstrDarkCurrentTable, &m_qstrMakeProblem) ||
        !KeepPrevious(qstrIdentity, &m_qstrMakeProblem))
    {
        qDebug().noquote() << "WriteData open Failed." << m_qstrMakeProblem;
        return kWriteFailed;
    }
    // The running daemon must never read half a table: a temp file, synced, renamed.
    if (!Platform::ReplaceFileAtomically(m_qstrDarkCurrentTable, qbTable,
                                         Platform::Durability::Synced, &qstrWhy))
    {
        m_qstrMakeProblem =
            QStringLiteral("could not write %1: %2").arg(m_qstrDarkCurrentTable, qstrWhy);
        qDebug().noquote() << "WriteData open Failed." << qstrWhy;
        return kWriteFailed;
    }
    Calibration::TableIdentity id;
    id.qstrSerialNumber = QString::fromStdString(m_struDeviceInfo.strSN).trimmed();
    id.qstrPartNumber = QString::fromStdString(m_struDeviceInfo.strPN).trimmed();
    id.iPixels = n;
    id.iRows = kRows;
    id.iShotsPerRow = kShotsPerRow;
    id.qstrMadeUtc = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    id.qstrTableSha256 = Calibration::Sha256Hex(qbTable);
    if (!Calibration::WriteIdentity(m_qstrDarkCurrentTable, id, &qstrWhy))
    {
        // The table's checksum binds the old identity file to the old table:
        // the new table loads as one without a device check.
        m_qstrMakeProblem =
            QStringLiteral("wrote %1, but not %2: %3 (its device will not be checked)")
                .arg(m_qstrDarkCurrentTable, qstrIdentity, qstrWhy);
        return kIdentityNotWritten;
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

int MakeDCT::LoadTable(int iDevicePixels, const QString& qstrDeviceSerial,
                       const QString& qstrAppliedBefore)
{
    m_vecDataFrame.clear();
    m_qstrProblem.clear();
    m_qstrMadeFor.clear();
    QFile table(m_qstrDarkCurrentTable);
    QByteArray qbTable;
    if (table.open(QIODevice::ReadOnly))
        qbTable = table.readAll();
    if (!table.isOpen() || table.error() != QFileDevice::NoError)
    {
        qDebug() << "LoadTable open Failed.";
        m_qstrProblem = QStringLiteral("%1: %2").arg(m_qstrDarkCurrentTable, table.errorString());
        return 1;
    }
    table.close();
    if (!AcceptIdentity(qbTable, iDevicePixels, qstrDeviceSerial))
    {
        if (!qstrAppliedBefore.isEmpty())
            m_qstrProblem = QStringLiteral("dark table is for %1: %2")
                                .arg(m_qstrMadeFor.isEmpty() ? qstrAppliedBefore : m_qstrMadeFor,
                                     m_qstrProblem);
        return kOtherDevice;
    }
    if (!qstrAppliedBefore.isEmpty() && !TableNames(qstrDeviceSerial))
    {
        // Applied to the spectrometer this one replaced, and nothing says it
        // was made for this one: not this device's table.
        const QString qstrFor = m_qstrMadeFor.isEmpty() ? qstrAppliedBefore : m_qstrMadeFor;
        m_qstrProblem = QStringLiteral("dark table is for %1: %2 is not known to be made for %3; "
                                       "measure a table for it with fsdaq-dctable")
                            .arg(qstrFor, QFileInfo(m_qstrDarkCurrentTable).fileName(),
                                 qstrDeviceSerial.trimmed());
        qDebug().noquote() << "Dark current table not applied:" << m_qstrProblem;
        return kOtherDevice;
    }
    // Read from the bytes the identity was checked against.
    QBuffer file(&qbTable);
    file.open(QIODevice::ReadOnly);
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

bool MakeDCT::AcceptIdentity(const QByteArray& qbTable, int iDevicePixels,
                             const QString& qstrDeviceSerial)
{
    using Calibration::IdentityFile;
    IdentityFile found = Calibration::ReadIdentity(m_qstrDarkCurrentTable, qbTable);
    QString qstrIdentityPath = Calibration::IdentityPath(m_qstrDarkCurrentTable);
    if (found.state == IdentityFile::State::Absent)
        return true; // a table from before identity files: loaded as it always was
    if (found.state == IdentityFile::State::OtherTable)
    {
        // A table put back by hand (DCTable.txt.prev): its own identity is
        // the one kept beside it. With neither describing it, the device it
        // was made for is unknown, and it may be another spectrometer's.
        const QString qstrPrevious = qstrIdentityPath + QStringLiteral(".prev");
        const IdentityFile previous =
            Calibration::ReadIdentity(m_qstrDarkCurrentTable, qbTable, qstrPrevious);
        if (previous.state != IdentityFile::State::Valid)
        {
            m_qstrProblem =
                QStringLiteral("%1 is not the table %2 describes (its checksum differs), nor the "
                               "one %3 does: the spectrometer it was made for is unknown; "
                               "measure a table with fsdaq-dctable, or remove %2 to apply it "
                               "unchecked")
                    .arg(QFileInfo(m_qstrDarkCurrentTable).fileName(), qstrIdentityPath,
                         qstrPrevious);
            qDebug().noquote() << "Dark current table not applied:" << m_qstrProblem;
            return false;
        }
        found = previous;
        qstrIdentityPath = qstrPrevious;
    }
    if (found.state != IdentityFile::State::Valid)
    {
        qDebug().noquote() << QStringLiteral("Dark current table identity %1 ignored: %2; the "
                                             "table's device is not checked")
                                  .arg(qstrIdentityPath, found.qstrWhy);
        return true;
    }
    m_qstrMadeFor = found.identity.qstrSerialNumber.trimmed();
    const QString qstrMismatch =
        Calibration::Mismatch(found.identity, QFileInfo(m_qstrDarkCurrentTable).fileName(),
                              qstrDeviceSerial, iDevicePixels);
    if (qstrMismatch.isEmpty())
        return true;
    m_qstrProblem = qstrMismatch + QStringLiteral(" (%1): measure a table for it with "
                                                  "fsdaq-dctable")
                                       .arg(qstrIdentityPath);
    qDebug().noquote() << "Dark current table not applied:" << m_qstrProblem;
    return false;
}

bool MakeDCT::TableNames(const QString& qstrDeviceSerial) const
{
    return !m_qstrMadeFor.isEmpty() && m_qstrMadeFor == qstrDeviceSerial.trimmed();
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
