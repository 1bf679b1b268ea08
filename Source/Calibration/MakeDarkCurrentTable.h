// The 28-row dark-current table: measured with the spectrometer and written to
// "DCTable.txt", or loaded from it for dark subtraction.
#pragma once

#include <vector>

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include "../FS/KELO_Types.h"

class CAbsFSController;

class MakeDCT : public QObject
{
public:
    static const int kRows = 28;

    explicit MakeDCT(QObject* parent = nullptr);
    ~MakeDCT() override;

    void SetRunParams(KELO_MISCDEF::KELO_RUNPARAMS::OneFSContext struFSRunParams);
    int Initialize_Part();
    // Opens a spectrometer for table making and waits until it is ready.
    // iMaxWaitMS < 0 waits for ever; otherwise 1 is returned when it runs out.
    int Initialize(int iMaxWaitMS = -1);
    int MakeTable();
    // Loads the table; with `iDevicePixels` > 0 a row of another length ends
    // it (the row and every later one are dropped, with a line).
    int LoadTable(int iDevicePixels = -1);
    // Why the loaded table is not whole (missing, short, a bad row); empty when it is.
    const QString& Problem() const { return m_qstrProblem; }
    void GetDCTable(std::vector<KELO_MISCDEF::TESK::FS::DataFrame>& vecDataFrame);
    void Delay_MSec(KELO_MISCDEF::KELO_U16 usMS);

    // Integration time (ms) of row i of the table layout.
    static int RowTime(int i);
    KELO_MISCDEF::KELO_U16 Pixels() const { return m_struFSRunParams.usPixels; }
    const QString& TablePath() const { return m_qstrDarkCurrentTable; }
    // Called after each measured row (row, time in ms) — progress for field tools.
    void SetRowObserver(void (*pfn)(int iRow, int iTimeMS, void* pUser), void* pUser)
    {
        m_pfnRowObserver = pfn;
        m_pRowObserverUser = pUser;
    }

private:
    // Fills a row from one line's fields; the index of a field that is not an
    // integer, or -1 when the whole line is sound.
    static int ParseRow(const QList<QByteArray>& fields, KELO_MISCDEF::TESK::FS::DataFrame& dfRow);
    // What is wrong with a line as a row of this device's table; empty when nothing.
    static QString RowProblem(const QList<QByteArray>& fields,
                              KELO_MISCDEF::TESK::FS::DataFrame& dfRow, int iDevicePixels);

    QString m_qstrDarkCurrentTable;
    KELO_MISCDEF::KELO_RUNPARAMS::OneFSContext m_struFSRunParams;
    CAbsFSController* m_pctrlFS;
    KELO_MISCDEF::TESK::FS::DeviceAttribute m_struDeviceAttr;
    std::vector<KELO_MISCDEF::TESK::FS::DataFrame> m_vecDataFrame;
    QString m_qstrProblem;
    void (*m_pfnRowObserver)(int, int, void*) = nullptr;
    void* m_pRowObserverUser = nullptr;
};
