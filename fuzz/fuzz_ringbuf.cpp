// Fuzz target: a sequence of ring buffer operations, each checked against a
// plain FIFO model (std::deque).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "GPS/ringbuf.h"

namespace
{
// Traps instead of returning an error, so a mismatch stops the process at once and the fuzzer can
// keep the input that led to it.
void Check(bool ok)
{
    if (!ok)
        __builtin_trap();
}
} // namespace

// Byte 0 sets the buffer size and each following pair is an operation and its amount. An unpaired
// last byte is ignored: with size 4, bytes 1 and 2 form a step and byte 3 is left over.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t storage = 2 + data[0] % 64; // holds storage - 1 bytes
    std::vector<uint8_t> mem(storage);
    ringbuf_t rb;
    Check(ringbuf_init(&rb, mem.data(), storage) == 1);
    std::deque<uint8_t> model;
    uint8_t next = 0;
    std::vector<uint8_t> buf(256);
    for (size_t i = 1; i + 1 < size; i += 2)
    {
        const uint8_t op = data[i] % 6;
        // At most 79, which fits in buf yet exceeds the largest capacity of 64, so requests beyond
        // what the buffer can hold or deliver occur too.
        const size_t n = data[i + 1] % 80;
        switch (op)
        {
        case 0: // write n bytes
        {
            for (size_t k = 0; k < n; ++k)
                buf[k] = static_cast<uint8_t>(next + k);
            const size_t w = ringbuf_write(&rb, buf.data(), n);
            // With storage 10 and 6 bytes held, 3 are free, so a write of 5 must return 3.
            Check(w == std::min(n, storage - 1 - model.size()));
            for (size_t k = 0; k < w; ++k)
                model.push_back(static_cast<uint8_t>(next + k));
            // Moves on only by what was accepted, so the stored bytes keep counting up without a
            // gap and a lost or repeated byte shows on reading.
            next = static_cast<uint8_t>(next + w);
            break;
        }
        case 1: // read n bytes
        {
            const size_t r = ringbuf_read(&rb, buf.data(), n);
            Check(r == std::min(n, model.size()));
            for (size_t k = 0; k < r; ++k)
            {
                Check(buf[k] == model.front());
                model.pop_front();
            }
            break;
        }
        case 2: // peek past a skip
        {
            const size_t skip = n % 8;
            const size_t p = ringbuf_peek(&rb, skip, buf.data(), n);
            // Guarded because the sizes are unsigned: 2 held minus a skip of 5 would wrap to a
            // huge number.
            const size_t avail = model.size() > skip ? model.size() - skip : 0;
            Check(p == std::min(n, avail));
            for (size_t k = 0; k < p; ++k)
                Check(buf[k] == model[skip + k]);
            break;
        }
        case 3: // skip
        {
            const size_t s = ringbuf_skip(&rb, n);
            Check(s == std::min(n, model.size()));
            model.erase(model.begin(), model.begin() + static_cast<long>(s));
            break;
        }
        case 4: // write through the linear block and advance
        {
            const size_t len = ringbuf_get_linear_block_write_length(&rb);
            uint8_t* p = static_cast<uint8_t*>(ringbuf_get_linear_block_write_address(&rb));
            const size_t w = std::min(n, len);
            // The linear block may be shorter than the free space, when that wraps around the end
            // of the storage, but never longer.
            Check(w <= storage - 1 - model.size());
            for (size_t k = 0; k < w; ++k)
                p[k] = static_cast<uint8_t>(next + k);
            Check(ringbuf_advance(&rb, w) == w);
            for (size_t k = 0; k < w; ++k)
                model.push_back(static_cast<uint8_t>(next + k));
            next = static_cast<uint8_t>(next + w);
            break;
        }
        default:
            ringbuf_reset(&rb);
            model.clear();
            break;
        }
        Check(ringbuf_get_full(&rb) == model.size());
        Check(ringbuf_get_free(&rb) == storage - 1 - model.size());
    }
    return 0;
}
