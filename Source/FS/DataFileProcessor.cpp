#include "DataFileProcessor.h"

#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstring>

#include "../Platform/DataRoot.h"
#include "../Platform/MakeDir.h"
#include "../Platform/RootOwner.h"

using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
qint64 MonotonicMS()
{
    static QElapsedTimer s_timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return s_timer.elapsed();
}
} // namespace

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
    return DayDirectory(qstrBase, qdt) + "/" + qdt.toString("hh_mm_ss") + ".dat";
}

void DataFileProcessor::GenerateFilePath()
{
    GenerateFilePathAt(QDateTime::currentDateTime());
}

void DataFileProcessor::GenerateFilePathAt(const QDateTime& qdtLocal)
{
    m_qdtTime = qdtLocal;
    m_llRecordsWritten = 0;
    m_llRecordsLost = 0;
    m_llLostInEpisode = -1; // a new file starts a new episode
    m_llLastFlushMS = -1;
    m_qstrFullFileName = DataFileName(m_qstrFilePath, m_qdtTime);
    const QString qstrDay = DayDirectory(m_qstrFilePath, m_qdtTime);
    const int iErr = Platform::MakeDirectories(qstrDay);
    if (iErr != 0)
        qDebug().noquote() << "DataFileProcessor mkdir Failed." << qstrDay + ":"
                           << std::strerror(iErr);
}

QByteArray DataFileProcessor::WavelengthText(const float* pfWaveLength, int iLength)
{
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

int DataFileProcessor::WriteWavelengthInfo(float* pfWaveLength, int iLength)
{
    if (QFileInfo(m_qstrWavelengthInfoFileName).isFile())
        return 0;
    QFile file(m_qstrWavelengthInfoFileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
    {
        qDebug() << "WriteEnvironmentInfo open Failed.";
        return 1;
    }
    file.write(WavelengthText(pfWaveLength, iLength));
    file.close();
    Platform::GiveToRootOwner(m_qstrWavelengthInfoFileName);
    return 0;
}

int DataFileProcessor::WriteData(const DataFrame& dfDataFrame)
{
    const qint64 llNowMS = m_fnMonoMS();
    if (m_llLastFlushMS < 0)
        m_llLastFlushMS = llNowMS; // the cadence starts with the file's first record
    const bool bFlush = llNowMS - m_llLastFlushMS >= m_llFlushIntervalMS;
    const RecordFile::AppendResult r =
        RecordFile::AppendWhole(m_qstrFullFileName, &dfDataFrame, sizeof dfDataFrame, bFlush);
    if (r.llTrimmedBytes > 0)
        qDebug().noquote() << "Data file" << m_qstrFullFileName
                           << "ended in a torn record:" << r.llTrimmedBytes
                           << "bytes trimmed before appending";
    if (!r.bWritten)
    {
        NoteLost(r);
        return 0;
    }
    if (bFlush)
        m_llLastFlushMS = llNowMS;
    NoteWritten();
    return 0;
}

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

void DataFileProcessor::NoteWritten()
{
    ++m_llRecordsWritten;
    if (m_llLostInEpisode < 0)
        return;
    qDebug().noquote() << "WriteData recovered:" << m_llLostInEpisode << "records lost";
    m_llLostInEpisode = -1;
}

void DataFileProcessor::Flush()
{
    QString qstrWhy;
    if (RecordFile::FlushFile(m_qstrFullFileName, &qstrWhy))
        m_llLastFlushMS = m_fnMonoMS();
    else if (!qstrWhy.isEmpty())
        qDebug().noquote() << "Data file" << m_qstrFullFileName << "not flushed:" << qstrWhy
                           << "- the latest records may not be on the medium";
}

void DataFileProcessor::LoadSingleDataFile(QString /*qstrFileName*/) {}
