/*
 * The plainest program that records an ATP spectrometer: a yardstick for the
 * daemon's cost per record, sharing no code with it.
 *
 *   minimal_receiver [--temp] [--ms N] [--dark N] PORT DATAFILE
 *
 * Opens PORT raw at 115200 baud, sets the integration time once (N ms,
 * default 100), then loops until SIGTERM or SIGINT: ask for a spectrum, sleep
 * through the exposure and the expected wire time, read the whole reply,
 * check its checksum, subtract a flat dark row, find the 99th percentile of
 * the pixels (the signal level an exposure rule would use) and append one
 * 16400-byte record to DATAFILE (kept open, fdatasync every 10 s). With
 * --temp it also asks the temperature before each spectrum.
 *
 * Record (little-endian): uint32 integration ms, 4096 int32 pixels, float32
 * temperature, float64 ms since 1970 UTC.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

enum
{
    MAX_PIXELS = 4096,
    RECORD_SIZE = 4 + 4 * MAX_PIXELS + 4 + 8,
    MAX_FRAME = 65535 + 2,
    CMD_GET_TEC_TEMP = 0x13,
    CMD_SET_INTEGRATION_TIME = 0x14,
    CMD_SYNC_GET_DATA = 0x1E,
    SILENT_LIMIT_MS = 5000, /* a reply that stops this long is lost */
    SYNC_EVERY_S = 10,
};

static volatile sig_atomic_t stop_requested;

static void on_stop(int sig)
{
    (void)sig;
    stop_requested = 1;
}

static double mono_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static int open_line(const char *path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
    {
        close(fd);
        return -1;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~(CSTOPB | CRTSCTS);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    if (tcsetattr(fd, TCSANOW, &t) != 0)
    {
        close(fd);
        return -1;
    }
    tcflush(fd, TCIOFLUSH);
    return fd;
}

static int write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0)
    {
        ssize_t w = write(fd, p, n);
        if (w < 0)
        {
            if (errno == EINTR)
                continue;
            return -1;
        }
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

/* AA 55, length (frame size - 2, big-endian), code, parameters, checksum of
 * every byte from the length on. */
static int send_command(int fd, uint8_t code, const uint8_t *params, size_t n)
{
    uint8_t frame[16];
    frame[0] = 0xAA;
    frame[1] = 0x55;
    frame[2] = (uint8_t)((n + 4) >> 8);
    frame[3] = (uint8_t)(n + 4);
    frame[4] = code;
    memcpy(frame + 5, params, n);
    uint8_t sum = 0;
    for (size_t i = 2; i < 5 + n; i++)
        sum += frame[i];
    frame[5 + n] = sum;
    return write_all(fd, frame, n + 6);
}

/* Reads one reply frame into buf (MAX_FRAME bytes); returns its data length
 * (bytes between the code byte and the checksum), -1 on silence, a bad header
 * or a bad sum. The line is non-blocking: a read comes first and a poll only
 * when nothing is there, so a reply already buffered costs its reads alone. */
static long recv_reply(int fd, uint8_t *buf)
{
    size_t have = 0, need = 0; /* 0: length not yet known */
    while (need == 0 || have < need)
    {
        ssize_t got = read(fd, buf + have, MAX_FRAME - have);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == EAGAIN)
        {
            struct pollfd p = {fd, POLLIN, 0};
            int r = poll(&p, 1, SILENT_LIMIT_MS);
            if (r < 0 && errno == EINTR && !stop_requested)
                continue;
            if (r <= 0)
                return -1;
            continue;
        }
        if (got <= 0)
            return -1;
        have += (size_t)got;
        if (need == 0 && have >= 4)
        {
            if (buf[0] != 0xAA || buf[1] != 0x55)
                return -1;
            need = ((size_t)buf[2] << 8 | buf[3]) + 2;
            if (need < 6)
                return -1;
        }
    }
    /* Bytes past the frame (noise: nothing was asked for) are dropped. */
    uint8_t sum = 0;
    for (size_t i = 2; i + 1 < need; i++)
        sum += buf[i];
    if (sum != buf[need - 1])
        return -1;
    return (long)need - 6;
}

/* One command and its reply; on a failure the line's input is dropped, so
 * that the rest of a broken reply does not start the next one. */
static long exchange(int fd, uint8_t code, const uint8_t *params, size_t n, uint8_t *buf)
{
    if (send_command(fd, code, params, n) != 0)
        return -1;
    long len = recv_reply(fd, buf);
    if (len < 0)
        tcflush(fd, TCIFLUSH);
    return len;
}

static void sleep_ms(double ms)
{
    struct timespec ts = {(time_t)(ms / 1000), (long)((ms - (time_t)(ms / 1000) * 1000) * 1e6)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR && !stop_requested)
    {
    }
}

/* k-th smallest of a[0..n) by Hoare's selection (Wirth's form); reorders a. */
static int32_t select_kth(int32_t *a, long n, long k)
{
    long lo = 0, hi = n - 1;
    while (lo < hi)
    {
        int32_t pivot = a[k];
        long i = lo, j = hi;
        do
        {
            while (a[i] < pivot)
                i++;
            while (pivot < a[j])
                j--;
            if (i <= j)
            {
                int32_t t = a[i];
                a[i] = a[j];
                a[j] = t;
                i++;
                j--;
            }
        } while (i <= j);
        if (j < k)
            lo = i;
        if (k < i)
            hi = j;
    }
    return a[k];
}

static void put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static void put_u64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static int usage(void)
{
    fprintf(stderr, "usage: minimal_receiver [--temp] [--ms N] [--dark N] PORT DATAFILE\n");
    return 2;
}

int main(int argc, char **argv)
{
    int with_temp = 0;
    unsigned ms = 100;
    int32_t dark = 100;
    int argi = 1;
    for (; argi < argc && strncmp(argv[argi], "--", 2) == 0; argi++)
    {
        if (strcmp(argv[argi], "--temp") == 0)
            with_temp = 1;
        else if (strcmp(argv[argi], "--ms") == 0 && argi + 1 < argc)
            ms = (unsigned)strtoul(argv[++argi], NULL, 10);
        else if (strcmp(argv[argi], "--dark") == 0 && argi + 1 < argc)
            dark = (int32_t)strtol(argv[++argi], NULL, 10);
        else
            return usage();
    }
    if (argc - argi != 2 || ms < 1 || ms > 65535)
        return usage();

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_stop; /* no SA_RESTART: a stop ends a wait at once */
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);

    int line = open_line(argv[argi]);
    if (line < 0)
    {
        perror(argv[argi]);
        return 1;
    }
    int out = open(argv[argi + 1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0)
    {
        perror(argv[argi + 1]);
        return 1;
    }

    static uint8_t reply[MAX_FRAME];
    static uint8_t record[RECORD_SIZE];
    static int32_t pixels[MAX_PIXELS], scratch[MAX_PIXELS];
    const uint8_t time_param[2] = {(uint8_t)(ms >> 8), (uint8_t)ms};
    const uint8_t temp_param[2] = {0x00, 0x01};

    long len = exchange(line, CMD_SET_INTEGRATION_TIME, time_param, 2, reply);
    if (len < 0 || (len > 0 && reply[5] != 0))
    {
        fprintf(stderr, "integration time %u ms not accepted\n", ms);
        return 1;
    }

    unsigned long records = 0, failures = 0;
    double level_sum = 0;
    double last_sync = mono_s();
    size_t expected_pixels = 0; /* learnt from the first spectrum: the wire time */
    while (!stop_requested)
    {
        float temperature = 0;
        if (with_temp)
        {
            len = exchange(line, CMD_GET_TEC_TEMP, temp_param, 2, reply);
            if (len > 0)
            {
                char text[32];
                size_t n = (size_t)len < sizeof text - 1 ? (size_t)len : sizeof text - 1;
                memcpy(text, reply + 5, n);
                text[n] = 0;
                temperature = strtof(text, NULL);
            }
        }

        if (send_command(line, CMD_SYNC_GET_DATA, time_param, 2) != 0)
            break;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        /* The exposure, then the reply on the wire (10 bits a byte): sleep
         * through both and take the reply in as few reads as it allows. */
        double wire_ms = (2.0 * expected_pixels + 7) * 10 * 1000 / 115200;
        sleep_ms(ms + wire_ms);
        if (stop_requested)
            break;
        len = recv_reply(line, reply);
        if (len < 1 || reply[5] != 0)
        {
            failures++;
            tcflush(line, TCIFLUSH);
            continue;
        }
        size_t n = (size_t)(len - 1) / 2;
        if (n > MAX_PIXELS)
            n = MAX_PIXELS;
        expected_pixels = n;
        for (size_t i = 0; i < n; i++)
        {
            int32_t count = reply[6 + 2 * i] << 8 | reply[7 + 2 * i];
            pixels[i] = count - dark;
        }
        memset(pixels + n, 0, (MAX_PIXELS - n) * sizeof pixels[0]);
        if (n > 0)
        {
            memcpy(scratch, pixels, n * sizeof scratch[0]);
            level_sum += select_kth(scratch, (long)n, (long)(n * 99 / 100));
        }

        put_u32(record, ms);
        for (size_t i = 0; i < MAX_PIXELS; i++)
            put_u32(record + 4 + 4 * i, (uint32_t)pixels[i]);
        uint32_t temp_bits;
        memcpy(&temp_bits, &temperature, 4);
        put_u32(record + 4 + 4 * MAX_PIXELS, temp_bits);
        double time_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
        uint64_t time_bits;
        memcpy(&time_bits, &time_ms, 8);
        put_u64(record + 8 + 4 * MAX_PIXELS, time_bits);
        if (write_all(out, record, RECORD_SIZE) != 0)
        {
            perror("write");
            break;
        }
        records++;

        double t = mono_s();
        if (t - last_sync >= SYNC_EVERY_S)
        {
            fdatasync(out);
            last_sync = t;
        }
    }
    fdatasync(out);
    close(out);
    close(line);
    fprintf(stderr, "records %lu failures %lu mean_level %.1f\n", records, failures,
            records ? level_sum / records : 0.0);
    return 0;
}
