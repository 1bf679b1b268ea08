// Writes the wavelength file and appends one 16400-byte record per spectrum
// to the run's data file. No file stays open between calls; the file only
// ever holds whole records, and a power cut loses at most the last 10 s.
// A run's file holds spectra of the run's device only: a frame with values
// past that device's pixel count is refused. A run writes only into a file
// it made itself: it never appends to, cuts or replaces another run's.
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <functional>

#include "KELO_Types.h"
#include "RecordAppend.h"

class DataFileProcessor : public QObject
{
    Q_OBJECT
public:
    explicit DataFileProcessor(QObject* parent = nullptr);
    ~DataFileProcessor() override;

    // Names the new run's data file by the local time and makes it (empty):
    // a name another run's files already use is passed over (RunName).
    void GenerateFilePath();
    // The same for a given local moment (tests, tools).
    void GenerateFilePathAt(const QDateTime& qdtLocal);
    // Writes the wavelength file unless it already holds these wavelengths;
    // another device's (or a file a power cut left empty) is replaced whole,
    // through a temp file and a rename.
    int WriteWavelengthInfo(float* pfWaveLength, int iLength);
    // The pixel count of the device whose spectra the current run holds
    // (0: not known, nothing refused). Set when a run begins.
    void SetRunDevicePixels(int iPixels) { m_iRunDevicePixels = iPixels; }
    // Appends one record; refuses (and counts as lost) a frame that is not a
    // spectrum of the run's device.
    int WriteData(const KELO_MISCDEF::TESK::FS::DataFrame& dfDataFrame);
    // Appends `iCount` records in one write (a card that is slow for each
    // write pays once for all of them); `pbWritten[i]` says whether record
    // i reached the file (frames not of the run's device are refused).
    void WriteRecords(const KELO_MISCDEF::TESK::FS::DataFrame* pFrames, int iCount,
                      bool* pbWritten);
    void LoadSingleDataFile(QString qstrFileName);

    // Names for a given local moment (GenerateFilePath uses the current one):
    // the day folder, and the data file of the first run begun in that second
    // (a later one takes "hh_mm_ss_2.dat", see RunName).
    static QString DayDirectory(const QString& qstrBase, const QDateTime& qdt);
    static QString DataFileName(const QString& qstrBase, const QDateTime& qdt);
    // "wavelength = { 400.00, 400.50}" without a line end.
    static QByteArray WavelengthText(const float* pfWaveLength, int iLength);

    const QString& FullFileName() const { return m_qstrFullFileName; }
    // The data file a run begun at `qdtLocal` would have, were the name free.
    QString FileNameFor(const QDateTime& qdtLocal) const
    {
        return DataFileName(m_qstrFilePath, qdtLocal);
    }

    // Forces the records handed to the kernel onto the medium (orderly stop).
    // False, with a line, when the card refused: the records since the last
    // flush may not be on it.
    bool Flush();
    // Records are forced to the medium at most this often (ms); tests shorten it.
    void SetFlushIntervalMS(qint64 llMS) { m_llFlushIntervalMS = llMS; }
    // The monotonic clock (ms) the flush cadence is kept by; tests step it by hand.
    void SetClock(std::function<qint64()> fnMonoMS) { m_fnMonoMS = std::move(fnMonoMS); }

    // Counts since the last GenerateFilePath.
    qint64 RecordsWritten() const { return m_llRecordsWritten; }
    qint64 RecordsLost() const { return m_llRecordsLost; }

private:
    // One write of `iCount` contiguous records.
    bool AppendRecords(const KELO_MISCDEF::TESK::FS::DataFrame* pFrames, int iCount);
    void NoteLost(const RecordFile::AppendResult& r);
    void NoteWritten();
    // False (the frame counted as lost, said once per episode) for a frame
    // with values past the run's device's pixels.
    bool OfTheRunsDevice(const KELO_MISCDEF::TESK::FS::DataFrame& dfDataFrame);

    QString m_qstrWavelengthInfoFileName;
    QString m_qstrFullFileName;
    QString m_qstrFilePath;
    QDateTime m_qdtTime;

    qint64 m_llRecordsWritten = 0;
    qint64 m_llRecordsLost = 0;
    qint64 m_llLostInEpisode = -1; // -1: writes are working
    qint64 m_llFlushIntervalMS = 10000;
    std::function<qint64()> m_fnMonoMS;
    RecordFile::Appender m_appender; // the run's file, kept open between records
    qint64 m_llLastFlushMS = -1;     // -1: no record written since the file was named
    int m_iRunDevicePixels = 0;
    qint64 m_llRefusedInEpisode = 0;
};
