// Writes the wavelength file and appends one 16400-byte record per spectrum
// to the run's data file. No file stays open between calls.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include "KELO_Types.h"

class DataFileProcessor : public QObject
{
    Q_OBJECT
public:
    explicit DataFileProcessor(QObject* parent = nullptr);
    ~DataFileProcessor() override;

    void GenerateFilePath();
    int WriteWavelengthInfo(float* pfWaveLength, int iLength);
    int WriteData(KELO_MISCDEF::TESK::FS::DataFrame dfDataFrame);
    void LoadSingleDataFile(QString qstrFileName);

    // Names for a given local moment (GenerateFilePath uses the current one).
    static QString DayDirectory(const QString& qstrBase, const QDateTime& qdt);
    static QString DataFileName(const QString& qstrBase, const QDateTime& qdt);
    // "wavelength = { 400.00, 400.50}" without a line end.
    static QByteArray WavelengthText(const float* pfWaveLength, int iLength);

    const QString& FullFileName() const { return m_qstrFullFileName; }

private:
    QString m_qstrWavelengthInfoFileName;
    QString m_qstrFullFileName;
    QString m_qstrFilePath;
    QDateTime m_qdtTime;
};
