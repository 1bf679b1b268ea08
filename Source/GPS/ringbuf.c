/*
 * A byte FIFO in storage supplied by the caller. `w` is the next index to write and `r` the next
 * to read; equal indexes mean empty, so one byte always stays unused and a size of 8 holds 7.
 * Bytes move either by copying (write, read, peek) or in place: get a linear block's address and
 * length, use it, then call advance or skip to move the index. Writing moves only `w` and reading
 * only `r`; reset sets both.
 */
#include "ringbuf.h"

#include <string.h>

#define RINGBUF_MAGIC1 0xDEADBEEFu
/* The complement of the first mark, so memory filled with one repeated value cannot match both. */
#define RINGBUF_MAGIC2 (~RINGBUF_MAGIC1)

/* Called after the index has moved, so the callback already sees the new fill level. */
static void prv_send_evt(ringbuf_t* buff, ringbuf_evt_type_t evt, size_t bp)
{
    if (buff->evt_fn != NULL)
        buff->evt_fn(buff, evt, bp);
}

static size_t prv_min(size_t a, size_t b)
{
    return a < b ? a : b;
}

/* Keeps the pointer and does not copy the storage, which must outlive the buffer's use. A size of
   1 is accepted but can hold nothing. */
uint8_t ringbuf_init(ringbuf_t* buff, void* buffdata, size_t size)
{
    if (buff == NULL || buffdata == NULL || size == 0)
        return 0;
    memset(buff, 0, sizeof(*buff));
    buff->size = size;
    buff->buff = (uint8_t*)buffdata;
    buff->magic1 = RINGBUF_MAGIC1;
    buff->magic2 = RINGBUF_MAGIC2;
    return 1;
}

/* Guards the other public functions: after ringbuf_free, or on NULL, they do nothing or return 0
   or NULL. */
uint8_t ringbuf_is_ready(ringbuf_t* buff)
{
    return buff != NULL && buff->magic1 == RINGBUF_MAGIC1 && buff->magic2 == RINGBUF_MAGIC2 &&
           buff->buff != NULL && buff->size > 0;
}

/* Only detaches the storage; releasing it remains the caller's business. */
void ringbuf_free(ringbuf_t* buff)
{
    if (ringbuf_is_ready(buff))
        buff->buff = NULL;
}

void ringbuf_set_evt_fn(ringbuf_t* buff, ringbuf_evt_fn evt_fn)
{
    if (ringbuf_is_ready(buff))
        buff->evt_fn = evt_fn;
}

void ringbuf_reset(ringbuf_t* buff)
{
    if (!ringbuf_is_ready(buff))
        return;
    buff->w = 0;
    buff->r = 0;
    prv_send_evt(buff, RINGBUF_EVT_RESET, 0);
}

size_t ringbuf_get_free(ringbuf_t* buff)
{
    if (!ringbuf_is_ready(buff))
        return 0;
    /* Each index is read once, so the comparison and the subtraction use the same values. */
    const size_t w = buff->w, r = buff->r;
    size_t size;
    if (w == r)
        size = buff->size;
    else if (r > w)
        size = r - w;
    else
        size = buff->size - (w - r);
    /* The unused byte: size 8 with w = 6 and r = 2 gives 8 - 4 - 1 = 3 free, next to 4 full. */
    return size - 1;
}

size_t ringbuf_get_full(ringbuf_t* buff)
{
    if (!ringbuf_is_ready(buff))
        return 0;
    const size_t w = buff->w, r = buff->r;
    if (w == r)
        return 0;
    if (w > r)
        return w - r;
    /* Wrapped data: size 8 with r = 6 and w = 2 holds 8 - 4 = 4 bytes. */
    return buff->size - (r - w);
}

/* Stores what fits and returns that count, which may be less than `btw`. */
size_t ringbuf_write(ringbuf_t* buff, const void* data, size_t btw)
{
    if (!ringbuf_is_ready(buff) || data == NULL || btw == 0)
        return 0;
    btw = prv_min(ringbuf_get_free(buff), btw);
    if (btw == 0)
        return 0;
    const uint8_t* d = (const uint8_t*)data;
    size_t w = buff->w;
    /* Up to the storage end first, then from its start. With size 8, w = 6, r = 4 and 5 bytes, 2
       go to indexes 6 and 7, 3 to 0..2, and w becomes 3. */
    const size_t tocopy = prv_min(buff->size - w, btw);
    memcpy(&buff->buff[w], d, tocopy);
    w += tocopy;
    const size_t rest = btw - tocopy;
    if (rest > 0)
    {
        memcpy(buff->buff, &d[tocopy], rest);
        w = rest;
    }
    /* A copy that ends exactly at the storage end leaves w == size, which is not a valid index. */
    if (w >= buff->size)
        w = 0;
    buff->w = w;
    prv_send_evt(buff, RINGBUF_EVT_WRITE, btw);
    return btw;
}

/* Copies `n` bytes starting at storage index `start`, wrapping once. */
static void prv_copy_out(ringbuf_t* buff, size_t start, uint8_t* d, size_t n)
{
    const size_t first = prv_min(buff->size - start, n);
    memcpy(d, &buff->buff[start], first);
    if (n > first)
        memcpy(&d[first], buff->buff, n - first);
}

size_t ringbuf_read(ringbuf_t* buff, void* data, size_t btr)
{
    if (!ringbuf_is_ready(buff) || data == NULL || btr == 0)
        return 0;
    btr = prv_min(ringbuf_get_full(buff), btr);
    if (btr == 0)
        return 0;
    size_t r = buff->r;
    prv_copy_out(buff, r, (uint8_t*)data, btr);
    r += btr;
    /* `btr` is less than the size, so one subtraction is enough to wrap. */
    if (r >= buff->size)
        r -= buff->size;
    buff->r = r;
    prv_send_evt(buff, RINGBUF_EVT_READ, btr);
    return btr;
}

/* Reads from `skip_count` bytes past the oldest one without moving `r` or sending an event, so the
   same bytes can be read again. */
size_t ringbuf_peek(ringbuf_t* buff, size_t skip_count, void* data, size_t btp)
{
    if (!ringbuf_is_ready(buff) || data == NULL || btp == 0)
        return 0;
    const size_t full = ringbuf_get_full(buff);
    if (skip_count >= full)
        return 0;
    size_t r = buff->r + skip_count;
    if (r >= buff->size)
        r -= buff->size;
    btp = prv_min(full - skip_count, btp);
    if (btp == 0)
        return 0;
    prv_copy_out(buff, r, (uint8_t*)data, btp);
    return btp;
}

/* Only as many bytes as ringbuf_get_linear_block_read_length reports may be read from here;
   ringbuf_skip then consumes them. */
void* ringbuf_get_linear_block_read_address(ringbuf_t* buff)
{
    if (!ringbuf_is_ready(buff))
        return NULL;
    return &buff->buff[buff->r];
}

size_t ringbuf_get_linear_block_read_length(ringbuf_t* buff)
{
    if (!ringbuf_is_ready(buff))
        return 0;
    const size_t w = buff->w, r = buff->r;
    if (w > r)
        return w - r;
    /* Wrapped data takes two rounds: with size 8, r = 6 and w = 2 this gives 2, and after skipping
       those, r is 0 and the other 2 follow. */
    if (r > w)
        return buff->size - r;
    return 0;
}

size_t ringbuf_skip(ringbuf_t* buff, size_t len)
{
    if (!ringbuf_is_ready(buff) || len == 0)
        return 0;
    const size_t full = ringbuf_get_full(buff);
    len = prv_min(len, full);
    size_t r = buff->r + len;
    if (r >= buff->size)
        r -= buff->size;
    buff->r = r;
    prv_send_evt(buff, RINGBUF_EVT_READ, len);
    return len;
}

void* ringbuf_get_linear_block_write_address(ringbuf_t* buff)
{
    if (!ringbuf_is_ready(buff))
        return NULL;
    return &buff->buff[buff->w];
}

size_t ringbuf_get_linear_block_write_length(ringbuf_t* buff)
{
    if (!ringbuf_is_ready(buff))
        return 0;
    const size_t w = buff->w, r = buff->r;
    if (w >= r)
    {
        /* With r = 0, w = 5 and size 8, only 2 of the 3 bytes up to the end may be filled: a third
           would wrap w to 0 and make a full buffer look empty. */
        size_t len = buff->size - w;
        /* the write index may never catch up with the read index */
        if (r == 0)
            --len;
        return len;
    }
    return r - w - 1;
}

/* Makes bytes already placed at the linear write address readable; it copies nothing itself.
   Limiting `len` to the free space keeps `w` from passing `r`. */
size_t ringbuf_advance(ringbuf_t* buff, size_t len)
{
    if (!ringbuf_is_ready(buff) || len == 0)
        return 0;
    const size_t free_bytes = ringbuf_get_free(buff);
    len = prv_min(len, free_bytes);
    size_t w = buff->w + len;
    if (w >= buff->size)
        w -= buff->size;
    buff->w = w;
    prv_send_evt(buff, RINGBUF_EVT_WRITE, len);
    return len;
}
