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
    static const int kShotsPerRow = 10;
    // Failed shots (or refused integration times) a row may retry before the
    // measurement gives up: a noisy line costs time, never a wrong row.
    static const int kMaxFailuresPerRow = 10;
    // Results of MakeTable, MeasureTable and WriteTable besides 0.
    static const int kWriteFailed = 2;
    static const int kShotsFailed = 3;
    static const int kIdentityNotWritten = 4; // the table was written, its identity file not
    // Result of LoadTable for a table made for another spectrometer.
    static const int kOtherDevice = 2;

    explicit MakeDCT(QObject* parent = nullptr);
    ~MakeDCT() override;

    void SetRunParams(KELO_MISCDEF::KELO_RUNPARAMS::OneFSContext struFSRunParams);
    int Initialize_Part();
    // Opens a spectrometer for table making and waits until it is ready.
    // iMaxWaitMS < 0 waits for ever; otherwise 1 is returned when it runs out.
    int Initialize(int iMaxWaitMS = -1);
    // MeasureTable, then WriteTable.
    int MakeTable();
    // Measures the rows into memory from shots that succeeded only; a row
    // that runs out of retries ends it (kShotsFailed, the table in memory
    // empty, MakeProblem() says which row).
    int MeasureTable();
    // Writes the measured table whole or not at all, the table it replaces
    // (and its identity file) kept as "DCTable.txt.prev" ("DCTable.json.prev"),
    // then the identity file "DCTable.json". kWriteFailed (nothing replaced)
    // or kIdentityNotWritten, with MakeProblem().
    int WriteTable();
    // Why MeasureTable or WriteTable failed.
    const QString& MakeProblem() const { return m_qstrMakeProblem; }
    // Shots retried in the latest measurement.
    int RetriedShots() const { return m_iRetriedShots; }
    struct RowPeak
    {
        int iRow = -1; // -1: no row reaches the level
        int iCounts = 0;
    };
    // The first measured row whose brightest pixel reaches `dCounts`.
    RowPeak FirstRowReaching(double dCounts) const;

    // Loads the table; with `iDevicePixels` > 0 a row of another length ends
    // it (the row and every later one are dropped, with a line). A table whose
    // identity file names another serial number or pixel count than the
    // device's is not loaded at all (kOtherDevice, with a line); an empty
    // serial is not compared. `qstrAppliedBefore`: the serial number of the
    // spectrometer the table was applied to before this one took its place;
    // the table is then loaded only when its identity file names this device
    // (kOtherDevice otherwise: "dark table is for ...").
    int LoadTable(int iDevicePixels = -1, const QString& qstrDeviceSerial = QString(),
                  const QString& qstrAppliedBefore = QString());
    // Why the loaded table is not whole (missing, short, a bad row, another
    // device's); empty when it is.
    const QString& Problem() const { return m_qstrProblem; }
    void GetDCTable(std::vector<KELO_MISCDEF::TESK::FS::DataFrame>& vecDataFrame);
    void Delay_MSec(KELO_MISCDEF::KELO_U16 usMS);

    // Integration time (ms) of row i of the table layout.
    static int RowTime(int i);
    KELO_MISCDEF::KELO_U16 Pixels() const { return m_struFSRunParams.usPixels; }
    const QString& TablePath() const { return m_qstrDarkCurrentTable; }
    // The device opened by Initialize, as it reports itself.
    const KELO_MISCDEF::TESK::FS::DeviceInfo& Device() const { return m_struDeviceInfo; }
    // Called after each measured row (row, time in ms, shots it retried) —
    // progress for field tools.
    void SetRowObserver(void (*pfn)(int iRow, int iTimeMS, int iRetried, void* pUser), void* pUser)
    {
        m_pfnRowObserver = pfn;
        m_pRowObserverUser = pUser;
    }

private:
    // One row: kShotsPerRow shots that succeeded, averaged into `dfRow`.
    // False (with m_qstrMakeProblem) when the row runs out of retries.
    bool MeasureRow(int iRow, KELO_MISCDEF::TESK::FS::DataFrame& dfRow, int* piRetried);
    // Whether the table (whose bytes are `qbTable`) may be applied to this device.
    bool AcceptIdentity(const QByteArray& qbTable, int iDevicePixels,
                        const QString& qstrDeviceSerial);
    // Whether the table's identity file names this serial number.
    bool TableNames(const QString& qstrDeviceSerial) const;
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
    KELO_MISCDEF::TESK::FS::DeviceInfo m_struDeviceInfo;
    std::vector<KELO_MISCDEF::TESK::FS::DataFrame> m_vecDataFrame;
    QString m_qstrProblem;
    QString m_qstrMakeProblem;
    QString m_qstrMadeFor; // the serial number the table's identity file names, if valid
    int m_iRetriedShots = 0;
    void (*m_pfnRowObserver)(int, int, int, void*) = nullptr;
    void* m_pRowObserverUser = nullptr;
};
