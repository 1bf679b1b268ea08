/* Preloaded before libfaketime into a daemon whose wall clock alone a test
 * moves. libfaketime (0.9.10), told to leave the monotonic clock alone,
 * still moves the deadline of a timed wait on a condition variable that
 * counts on that clock, so every such wait (Qt's QWaitCondition, QSemaphore,
 * QThread::wait) returns at once: a status ticker spins, a join gives up
 * before the thread ends. These waits go to the C library as they are; a
 * condition variable on the wall clock would see the faked clock's deadline
 * against the true one (Qt's do not use it). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

typedef int (*timedwait_fn)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);

int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex,
                           const struct timespec* abstime)
{
    static timedwait_fn real;
    if (!real)
    {
        void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
        real = (timedwait_fn)dlvsym(libc, "pthread_cond_timedwait", "GLIBC_2.3.2");
    }
    return real(cond, mutex, abstime);
}
