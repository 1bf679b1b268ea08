/* Byte FIFO over caller storage, with guard words, events and copy-free access.
 * One byte of the storage stays unused: `size` bytes hold at most size - 1. */
#ifndef FSDAQ_RINGBUF_H
#define FSDAQ_RINGBUF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum
{
    RINGBUF_EVT_READ = 0,
    RINGBUF_EVT_WRITE = 1,
    RINGBUF_EVT_RESET = 2,
} ringbuf_evt_type_t;

/* Declared ahead because the callback type takes a struct pointer and the struct in turn holds a
   callback. */
struct ringbuf;
typedef void (*ringbuf_evt_fn)(struct ringbuf* buff, ringbuf_evt_type_t evt, size_t bp);

typedef struct ringbuf
{
    /* Guard words: magic1 is the first member and magic2 the last, so they bracket the other
       fields. */
    uint32_t magic1;
    /* Points at the caller's storage, which must stay valid for as long as the buffer is in use. */
    uint8_t* buff;
    size_t size;
    size_t r;
    size_t w;
    ringbuf_evt_fn evt_fn;
    uint32_t magic2;
} ringbuf_t;

/* Choose `size` one larger than the most bytes to be held: 64 bytes of storage hold at most 63. */
uint8_t ringbuf_init(ringbuf_t* buff, void* buffdata, size_t size);
uint8_t ringbuf_is_ready(ringbuf_t* buff);
void ringbuf_free(ringbuf_t* buff);
void ringbuf_reset(ringbuf_t* buff);
void ringbuf_set_evt_fn(ringbuf_t* buff, ringbuf_evt_fn evt_fn);

size_t ringbuf_write(ringbuf_t* buff, const void* data, size_t btw);
size_t ringbuf_read(ringbuf_t* buff, void* data, size_t btr);
size_t ringbuf_peek(ringbuf_t* buff, size_t skip_count, void* data, size_t btp);

size_t ringbuf_get_free(ringbuf_t* buff);
size_t ringbuf_get_full(ringbuf_t* buff);

void* ringbuf_get_linear_block_read_address(ringbuf_t* buff);
size_t ringbuf_get_linear_block_read_length(ringbuf_t* buff);
size_t ringbuf_skip(ringbuf_t* buff, size_t len);

void* ringbuf_get_linear_block_write_address(ringbuf_t* buff);
size_t ringbuf_get_linear_block_write_length(ringbuf_t* buff);
size_t ringbuf_advance(ringbuf_t* buff, size_t len);

#ifdef __cplusplus
}
#endif

#endif
