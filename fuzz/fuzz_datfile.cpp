// Fuzz target: fsdaq-dump's reading of data files found in the field. Every
// 24 input bytes become one record (integration time, temperature, time and
// two pixel values, the rest of the record repeating them), a remainder is a
// torn tail; the same bytes are also read as a wavelength file.
#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "RecordScan.h"
#include "RunFiles.h"

using KELO_MISCDEF::TESK::FS::DataFrame;

namespace
{
const size_t kPerRecord = 24;

void Fill(const uint8_t* p, DataFrame* f)
{
    std::memcpy(&f->usExposureTimeInMS, p, 4);
    std::memcpy(&f->fTemperature, p + 4, 4);
    std::memcpy(&f->dTimes, p + 8, 8);
    KELO_MISCDEF::KELO_S32 v[2];
    std::memcpy(v, p + 16, 8);
    for (int i = 0; i < KELO_MISCDEF::ATP::MAX_SPECTRUM_SIZE; ++i)
        f->lData[i] = v[i % 2];
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    const QString path = dir.path() + "/run.dat";
    QFile file(path);
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    auto frame = std::make_unique<DataFrame>();
    size_t i = 0;
    for (; i + kPerRecord <= size; i += kPerRecord)
    {
        Fill(data + i, frame.get());
        file.write(reinterpret_cast<const char*>(frame.get()), sizeof(DataFrame));
    }
    file.write(reinterpret_cast<const char*>(data + i), static_cast<qint64>(size - i));
    file.close();

    RunInfo info;
    info.iPixels = size > 0 ? 1 + data[0] * 16 : 4096;
    info.bHaveLimits = true;
    info.iMinIntegrationMS = 1;
    info.iMaxIntegrationMS = 10000;
    ScanResult r;
    QString why;
    ScanDataFile(path, info, {}, &r, &why, RecordLimits{});
    MedianGap(r.vecGapsS);
    ParseWavelengthText(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)));
    return 0;
}
