// Fuzz target: arbitrary reply bytes through frame checks and reply decoding.
#include <cstddef>
#include <cstdint>

#include "FS/ATPFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<int>(size));
    ATPFrame::Scanner scanner;
    scanner.Feed(bytes.constData(), bytes.size());
    for (QByteArray f = scanner.Next(); !f.isEmpty(); f = scanner.Next())
    {
        if (f.size() < ATPFrame::kFramingBytes || !ATPFrame::HasHeader(f) ||
            ATPFrame::AnnouncedLength(f) != f.size())
            __builtin_trap();
        (void)ATPFrame::ComputedChecksum(f);
        (void)ATPFrame::TextOf(f.mid(5));
        for (int i = -2; i < f.size() + 40; ++i)
            (void)ATPFrame::ByteAt(f, i);
    }
    return 0;
}
