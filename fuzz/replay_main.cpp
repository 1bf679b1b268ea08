// Without libFuzzer: replays every file of the corpus directories given, plus
// a fixed set of generated inputs, through the target. Used as a test.
#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdint>
#include <cstdio>
#include <random>

// Defined by the fuzz target linked into this program; the targets share this one name, so each
// needs its own executable.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    qputenv("QT_LOGGING_RULES", "*.debug=false");
    QCoreApplication app(argc, argv);
    int runs = 0;
    for (int i = 1; i < argc; ++i)
    {
        for (const QFileInfo& fi : QDir(argv[i]).entryInfoList(QDir::Files))
        {
            QFile f(fi.filePath());
            if (!f.open(QIODevice::ReadOnly))
                continue;
            const QByteArray b = f.readAll();
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(b.constData()), b.size());
            ++runs;
        }
    }
    // The fixed seed yields the same 300 inputs on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    const char alphabet[] = "$GPNRMCAS,*0123456789.-\r\n\xAA\x55\x00\xFF";
    for (int n = 0; n < 300; ++n)
    {
        std::string s(rng() % 600, '\0');
        // About one byte in four is fully random; the rest come from the alphabet. Using sizeof
        // minus 1 drops the terminator but keeps the zero byte inside the literal, where strlen
        // would stop.
        for (char& c : s)
            c = (rng() % 4 == 0) ? static_cast<char>(rng())
                                 : alphabet[rng() % (sizeof alphabet - 1)];
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
        ++runs;
    }
    std::printf("%d inputs replayed\n", runs);
    return 0;
}
