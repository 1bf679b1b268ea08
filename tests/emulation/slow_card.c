/* Preloaded into a daemon to play an SD card busy with its own housekeeping:
 * every write and flush of a data file (a name ending in ".dat") takes a
 * while before it is done, a time drawn between FSDAQ_SLOW_CARD_MIN_MS and
 * FSDAQ_SLOW_CARD_MAX_MS (default 500 and 3000). Other files (the status,
 * the sidecar, the log) are written at once, as on a card that is slow for
 * the large file it keeps appending to. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long EnvMS(const char* name, long fallback)
{
    const char* v = getenv(name);
    return v && *v ? atol(v) : fallback;
}

static int IsDataFile(int fd)
{
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n < 4)
        return 0;
    path[n] = '\0';
    return strcmp(path + n - 4, ".dat") == 0;
}

static void Linger(int fd)
{
    if (!IsDataFile(fd))
        return;
    static __thread unsigned seed;
    if (seed == 0)
        seed = (unsigned)getpid() ^ (unsigned)(size_t)&seed;
    const long lo = EnvMS("FSDAQ_SLOW_CARD_MIN_MS", 500);
    const long hi = EnvMS("FSDAQ_SLOW_CARD_MAX_MS", 3000);
    const long ms = lo + (hi > lo ? (long)(rand_r(&seed) % (unsigned)(hi - lo + 1)) : 0);
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0)
    {
    }
}

ssize_t write(int fd, const void* buf, size_t count)
{
    static ssize_t (*real)(int, const void*, size_t);
    if (!real)
        real = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    Linger(fd);
    return real(fd, buf, count);
}

int fdatasync(int fd)
{
    static int (*real)(int);
    if (!real)
        real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    Linger(fd);
    return real(fd);
}
