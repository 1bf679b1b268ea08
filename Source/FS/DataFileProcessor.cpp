/*
 * Turns spectra into records appended to a run's data file and keeps the wavelength text file up
 * to date. A run begins by naming and claiming its file, which also zeroes the counts; later
 * appends go to that stored name. Single frames and batches pass the same pixel check, then one
 * append step that decides whether to force the data to the medium and books the outcome as
 * written or lost. Refused frames and failed writes share the lost count but keep separate episode
 * counters, so each kind of trouble is logged once when it starts and once when it ends.
 */
#include "DataFileProcessor.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

#include "../Platform/AtomicFile.h"
#include "../Platform/DataRoot.h"
#include "../Platform/MakeDir.h"
#include "../Platform/SystemClock.h"
#include "RecordValues.h"
#include "RunName.h"

using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
qint64 MonotonicMS()
{
    return static_cast<qint64>(Platform::MonotonicMS());
}

} // namespace

// The parent is not handed to QObject, so no Qt parent deletes this object: whoever creates it
// must. The data file name stays empty until a run is named.
DataFileProcessor::DataFileProcessor(QObject* /*parent*/)
    : QObject(nullptr),
      m_qstrWavelengthInfoFileName(Platform::DataPath("/Data/WavelengthInfo.txt")),
      m_qstrFilePath(Platform::DataPath("/Data")), m_fnMonoMS(MonotonicMS)
{
}

DataFileProcessor::~DataFileProcessor() = default;

QString DataFileProcessor::DayDirectory(const QString& qstrBase, const QDateTime& qdt)
{
    return qstrBase + qdt.toString("/yyyy_MM_dd");
}

QString DataFileProcessor::DataFileName(const QString& qstrBase, const QDateTime& qdt)
{
    return DayDirectory(qstrBase, qdt) + "/" + RunName::Stem(qdt.time(), 1) + ".dat";
}

void DataFileProcessor::GenerateFilePath()
{
    GenerateFilePathAt(QDateTime::currentDateTime());
}

// Starts a run's bookkeeping afresh, but leaves the device pixel count alone: the previous run's
// limit holds until SetRunDevicePixels is called.
void DataFileProcessor::GenerateFilePathAt(const QDateTime& qdtLocal)
{
    m_appender.Close(); // the old run's file is let go
    m_qdtTime = qdtLocal;
    m_llRecordsWritten = 0;
    m_llRecordsLost = 0;
    m_llLostInEpisode = -1; // a new file starts a new episode
    m_llRefusedInEpisode = 0;
    m_llLastFlushMS = -1;
    const QString qstrDay = DayDirectory(m_qstrFilePath, m_qdtTime);
    const int iErr = Platform::MakeDirectories(qstrDay);
    if (iErr != 0)
        qDebug().noquote() << "DataFileProcessor mkdir Failed." << qstrDay + ":"
                           << std::strerror(iErr);
    // A run writes only into files it made: a name already used in the day
    // folder (a repeated hour, a clock stepped back, two runs in a second)
    // is another run's, and this run takes one past the highest used in
    // that second.
    const RunName::Claim claim = RunName::ClaimFor(qstrDay, m_qdtTime.time());
    // The name is kept even when the folder or the file could not be made, so later appends still
    // have a target and report their own failures.
    m_qstrFullFileName = claim.qstrDataFile;
    if (claim.iSequence > 1)
        qDebug().noquote() << "Run files named" << RunName::Stem(m_qdtTime.time(), 1)
                           << "are already in" << qstrDay + ": another run's, left as they are;"
                           << "this run's data file is" << QFileInfo(m_qstrFullFileName).fileName();
    // Silent when the folder already failed, since that line has been logged above.
    if (!claim.bMade && iErr == 0)
        qDebug().noquote() << "Data file" << m_qstrFullFileName << "not made yet:" << claim.qstrWhy;
}

QByteArray DataFileProcessor::WavelengthText(const float* pfWaveLength, int iLength)
{
    // A negative length counts as 0 and gives "wavelength = { }"; a length above MAX_SPECTRUM_SIZE
    // is cut to it.
    const int n = std::min(std::max(iLength, 0), KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE);
    QByteArray text("wavelength = { ");
    for (int i = 0; i < n; ++i)
    {
        if (i > 0)
            text.append(", ");
        text.append(QByteArray::number(static_cast<double>(pfWaveLength[i]), 'f', 2));
    }
    text.append("}");
    return text;
}

// Returns 0 both when the file already matched and when it was replaced, 1 when the replacement
// failed. The comparison is on the text, so wavelengths that agree to two decimals count as
// unchanged.
int DataFileProcessor::WriteWavelengthInfo(float* pfWaveLength, int iLength)
{
    const QByteArray qbText = WavelengthText(pfWaveLength, iLength);
    QFile existing(m_qstrWavelengthInfoFileName);
    // Read a little past the text: a longer file is not this one either.
    if (existing.open(QIODevice::ReadOnly) && existing.read(qbText.size() + 1) == qbText)
        return 0;
    existing.close();
    // Whole or not at all: a power cut leaves the old file or the new one.
    QString qstrWhy;
    if (!Platform::ReplaceFileAtomically(m_qstrWavelengthInfoFileName, qbText,
                                         Platform::Durability::Synced, &qstrWhy))
    {
        qDebug() << "WriteEnvironmentInfo open Failed.";
        qDebug().noquote() << "Wavelength file not written:" << qstrWhy;
        return 1;
    }
    return 0;
}

bool DataFileProcessor::OfTheRunsDevice(const DataFrame& dfDataFrame)
{
    // With no pixel count known, the scan is skipped and -1 stands for "nothing past the limit",
    // so the frame is accepted.
    const int iPast = m_iRunDevicePixels > 0
                          ? RecordValues::FirstValuePastPixels(dfDataFrame, m_iRunDevicePixels)
                          : -1;
    if (iPast < 0)
    {
        if (m_llRefusedInEpisode > 0)
            qDebug().noquote() << "WriteData: spectra of the run's device again after"
                               << m_llRefusedInEpisode << "refused";
        m_llRefusedInEpisode = 0;
        return true;
    }
    ++m_llRecordsLost;
    if (m_llRefusedInEpisode++ == 0)
        qDebug().noquote() << QString("WriteData refused a frame: pixel %1 holds %2, past the "
                                      "%3 pixels of the run's device: not one of its spectra")
                                  .arg(iPast)
                                  .arg(dfDataFrame.lData[iPast])
                                  .arg(m_iRunDevicePixels);
    return false;
}

// Returns 0 whether the record was written, refused or lost; the outcome shows only in
// RecordsWritten and RecordsLost.
int DataFileProcessor::WriteData(const DataFrame& dfDataFrame)
{
    if (OfTheRunsDevice(dfDataFrame))
        AppendRecords(&dfDataFrame, 1);
    return 0;
}

void DataFileProcessor::WriteRecords(const DataFrame* pFrames, int iCount, bool* pbWritten)
{
    // Runs of frames of the run's device, each in one write.
    int iFrom = 0;
    // Goes one step past the last frame so that a run reaching the end is written too. With 5
    // frames and frame 2 refused, i = 2 writes frames 0 and 1, and i = 5 writes frames 3 and 4.
    for (int i = 0; i <= iCount; ++i)
    {
        const bool bKept = i < iCount && OfTheRunsDevice(pFrames[i]);
        if (i < iCount)
            pbWritten[i] = false;
        if (bKept)
            continue;
        // The flags were cleared as the loop passed them, so a failed append leaves its whole run
        // false.
        if (i > iFrom && AppendRecords(pFrames + iFrom, i - iFrom))
            std::fill(pbWritten + iFrom, pbWritten + i, true);
        iFrom = i + 1;
    }
}

bool DataFileProcessor::AppendRecords(const DataFrame* pFrames, int iCount)
{
    const qint64 llNowMS = m_fnMonoMS();
    if (m_llLastFlushMS < 0)
        m_llLastFlushMS = llNowMS; // the cadence starts with the file's first record
    // A flush is only asked for along with an append. With the 10000 ms default and a first record
    // at 5000, the first append at 15000 or later carries it; if records stop coming, only Flush()
    // forces the rest.
    const bool bFlush = llNowMS - m_llLastFlushMS >= m_llFlushIntervalMS;
    const RecordFile::AppendResult r =
        m_appender.Append(m_qstrFullFileName, pFrames, sizeof *pFrames, bFlush, llNowMS, iCount);
    if (r.bLeftItsName)
        qDebug().noquote() << "Data file" << m_qstrFullFileName
                           << "is no longer at its name (its folder moved or removed): the run "
                              "goes on in a new file there";
    if (r.llTrimmedBytes > 0)
        qDebug().noquote() << "Data file" << m_qstrFullFileName
                           << "ended in a torn record:" << r.llTrimmedBytes
                           << "bytes trimmed before appending";
    if (!r.bWritten)
    {
        for (int i = 0; i < iCount; ++i)
            NoteLost(r);
        return false;
    }
    // Moved only after a successful append: if the write that was due to flush fails, the next one
    // asks again.
    if (bFlush)
        m_llLastFlushMS = llNowMS;
    for (int i = 0; i < iCount; ++i)
        NoteWritten();
    return true;
}

// Called once per record of a failed batch: three records lost at once give one log line and an
// episode count of 3.
void DataFileProcessor::NoteLost(const RecordFile::AppendResult& r)
{
    ++m_llRecordsLost;
    if (m_llLostInEpisode >= 0)
    {
        ++m_llLostInEpisode;
        return;
    }
    // Once per episode: a full disk must not also flood the log.
    m_llLostInEpisode = 1;
    if (r.bOpenFailed)
        qDebug() << "WriteData open Failed.";
    qDebug().noquote() << "WriteData failed:" << r.qstrReason + ": records are being lost";
}

// The first record written after a failure logs the episode's total and sets the count to -1, so
// the rest of its batch passes quietly.
void DataFileProcessor::NoteWritten()
{
    ++m_llRecordsWritten;
    if (m_llLostInEpisode < 0)
        return;
    qDebug().noquote() << "WriteData recovered:" << m_llLostInEpisode << "records lost";
    m_llLostInEpisode = -1;
}

bool DataFileProcessor::Flush()
{
    QString qstrWhy;
    if (m_appender.Flush(m_qstrFullFileName, &qstrWhy))
    {
        // Restarts the interval, so the next append does not flush again at once. A failed flush
        // leaves the old time standing.
        m_llLastFlushMS = m_fnMonoMS();
        return true;
    }
    if (qstrWhy.isEmpty())
        return true; // no run named: nothing to force
    qDebug().noquote() << "Data file" << m_qstrFullFileName << "not flushed:" << qstrWhy
                       << "- the latest records may not be on the medium";
    return false;
}

void DataFileProcessor::LoadSingleDataFile(QString /*qstrFileName*/) {}
