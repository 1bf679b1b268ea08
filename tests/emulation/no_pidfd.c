/* Preloaded into the tests when they run under qemu-user: qemu 7.2 rejects
 * clone(CLONE_PIDFD), but passes the kernel's pidfd probe through, so Qt's
 * QProcess believes pidfds work, gets pid -1 from a failed clone and later
 * sends its SIGTERM to kill(-1): every process of the user. Reporting
 * waitid(P_PIDFD) as unsupported makes Qt fall back to fork(). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

long syscall(long number, ...)
{
    static long (*real)(long, ...);
    va_list ap;
    long a[6];
    va_start(ap, number);
    for (int i = 0; i < 6; ++i)
        a[i] = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_waitid && a[0] == P_PIDFD)
    {
        errno = ENOSYS;
        return -1;
    }
    if (!real)
        real = (long (*)(long, ...))dlsym(RTLD_NEXT, "syscall");
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

/* The fix is for this process only: the host's own programs that it starts
 * (a shell, mount) would otherwise be told to preload an arm64 library and
 * say so on every start. Programs of ours that it starts through the
 * emulator are given the preload again by the emulator's -E option. */
#include <stdlib.h>
__attribute__((constructor)) static void ForgetPreload(void)
{
    unsetenv("LD_PRELOAD");
}
