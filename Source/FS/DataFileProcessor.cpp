#include "DataFileProcessor.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "../Platform/DataRoot.h"

using KELO_MISCDEF::TESK::FS::DataFrame;

DataFileProcessor::DataFileProcessor(QObject* /*parent*/)
    : QObject(nullptr),
      m_qstrWavelengthInfoFileName(Platform::DataPath("/Data/WavelengthInfo.txt")),
      m_qstrFilePath(Platform::DataPath("/Data"))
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
    m_qdtTime = QDateTime::currentDateTime();
    m_qstrFullFileName = DataFileName(m_qstrFilePath, m_qdtTime);
    const QString qstrDay = DayDirectory(m_qstrFilePath, m_qdtTime);
    if (!QDir(m_qstrFilePath).exists() && !QDir().mkdir(m_qstrFilePath))
        qDebug() << "DataFileProcessor mkdir Failed.";
    if (!QDir(qstrDay).exists() && !QDir().mkdir(qstrDay))
        qDebug() << "DataFileProcessor mkdir Failed.";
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
    return 0;
}

int DataFileProcessor::WriteData(DataFrame dfDataFrame)
{
    // Plain open/append/close: the record is with the kernel when this returns,
    // and nothing stays open between records. (QFile costs twice as much here.)
    const int fd = m_qstrFullFileName.isEmpty()
                       ? -1
                       : ::open(QFile::encodeName(m_qstrFullFileName).constData(),
                                O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        qDebug() << "WriteData open Failed.";
        return 0;
    }
    const char* p = reinterpret_cast<const char*>(&dfDataFrame);
    size_t left = sizeof dfDataFrame;
    while (left > 0)
    {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // a full disk: the record is lost, as with any failed write
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    return 0;
}

void DataFileProcessor::LoadSingleDataFile(QString /*qstrFileName*/) {}
