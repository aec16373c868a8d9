// SPDX-License-Identifier: MIT
// POSIX backend: the root of the device tree and port names from paths in it,
// the counter and sleeping, the library's lock, and threads.

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "platform.h"
#include "posix_internal.h"

// Provides the backend's clock, sleeps, re-entrant lock, threads and wake-up signals on top of
// pthreads, and turns device paths into port names beneath a replaceable root folder. The pthread
// objects are built inside the callers' opaque storage, so their size and alignment are checked at
// compile time, and a lock or signal must stay where it was initialised. The root is one shared
// buffer that PlatformSetRoot fills and RootPath reads without a lock, so it has to be set before
// other threads use it.
static_assert(sizeof(pthread_mutex_t) <= sizeof(PlatformLock::storage),
              "lock storage too small for pthread_mutex_t");
static_assert(alignof(pthread_mutex_t) <= alignof(PlatformLock),
              "lock storage not aligned for pthread_mutex_t");
static_assert(sizeof(pthread_t) <= sizeof(PlatformThread::storage),
              "thread storage too small for pthread_t");
static_assert(alignof(pthread_t) <= alignof(PlatformThread),
              "thread storage not aligned for pthread_t");

namespace {

constexpr size_t kRootSize = 512;
char g_root[kRootSize] = "/";

pthread_mutex_t* MutexOf(PlatformLock* lock) {
    return reinterpret_cast<pthread_mutex_t*>(lock->storage);
}

// A signal: a flag under a mutex, and a condition variable on the monotonic
// clock (a change of the wall clock neither ends a wait nor stretches it).
struct Signal {
    pthread_mutex_t mutex;
    pthread_cond_t condition;
    bool set;
};
static_assert(sizeof(Signal) <= sizeof(PlatformSignal::storage),
              "signal storage too small for a mutex and a condition variable");
static_assert(alignof(Signal) <= alignof(PlatformSignal), "signal storage not aligned");

Signal* SignalOf(PlatformSignal* signal) {
    return reinterpret_cast<Signal*>(signal->storage);
}

pthread_t* ThreadOf(PlatformThread* thread) {
    return reinterpret_cast<pthread_t*>(thread->storage);
}

// Carries the routine and its argument to the new thread. It lives on the heap because
// PosixThreadStart may return before the thread has read it.
struct ThreadStart {
    PlatformThreadRoutine routine;
    void* argument;
};

void* ThreadTrampoline(void* raw) {
    // Copied out and freed before the routine starts, so the allocation does not last as long as
    // the thread.
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.routine(start.argument);
    return nullptr;
}

}  // namespace

namespace posix_backend {

// ---- the root -------------------------------------------------------------------

bool RootPath(char* out, size_t outSize, const char* relative) {
    const size_t rootLength = strlen(g_root);
    const bool hasSlash = rootLength > 0 && g_root[rootLength - 1] == '/';
    // Root "/" and "dev" give "/dev"; root "/tmp/t" gives "/tmp/t/dev". snprintf returns the
    // length it wanted, so outSize or more means the path was cut, and the caller gets false.
    const int n = snprintf(out, outSize, "%s%s%s", g_root, hasSlash ? "" : "/", relative);
    return n >= 0 && static_cast<size_t>(n) < outSize;
}

// ---- time ---------------------------------------------------------------------

bool PosixCounterFrequency(int64_t* ticksPerSecond) {
    if (ticksPerSecond == nullptr) {
        return false;
    }
    *ticksPerSecond = 1000000000;
    return true;
}

// In nanoseconds, to match the frequency above. The clock's starting point is unspecified, so only
// the difference between two values has a meaning.
int64_t PosixCounterValue() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void PosixSleepMilliseconds(uint32_t milliseconds) {
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    // An interrupted nanosleep stores the time left in remaining, so the loop sleeps on for the
    // rest instead of starting over.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// ---- lock and threads -----------------------------------------------------------

// Re-entrant like a Win32 critical section, so both backends behave alike.
void PosixLockInit(PlatformLock* lock) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(MutexOf(lock), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// The owning thread may enter again without blocking, but each enter needs its own leave before
// another thread gets the lock.
void PosixLockEnter(PlatformLock* lock) {
    pthread_mutex_lock(MutexOf(lock));
}

void PosixLockLeave(PlatformLock* lock) {
    pthread_mutex_unlock(MutexOf(lock));
}

void PosixLockDelete(PlatformLock* lock) {
    pthread_mutex_destroy(MutexOf(lock));
}

bool PosixThreadStart(PlatformThreadRoutine routine, void* argument, PlatformThread* thread) {
    if (routine == nullptr || thread == nullptr) {
        return false;
    }
    ThreadStart* start = new (std::nothrow) ThreadStart{routine, argument};
    if (start == nullptr) {
        return false;
    }
    // Default attributes: the thread is joinable.
    if (pthread_create(ThreadOf(thread), nullptr, ThreadTrampoline, start) != 0) {
        // No thread was made, so the trampoline will not free the block.
        delete start;
        return false;
    }
    return true;
}

// Blocks until the routine has returned, then releases the thread's resources; a thread may
// therefore be joined only once.
bool PosixThreadJoin(PlatformThread thread) {
    return pthread_join(*ThreadOf(&thread), nullptr) == 0;
}

// ---- signals -----------------------------------------------------------------

bool PosixSignalInit(PlatformSignal* signal) {
    Signal* s = new (signal->storage) Signal;
    s->set = false;
    if (pthread_mutex_init(&s->mutex, nullptr) != 0) {
        return false;
    }
    pthread_condattr_t attributes;
    bool made = pthread_condattr_init(&attributes) == 0;
    // PosixSignalWait computes its due time on CLOCK_MONOTONIC, so the condition has to measure by
    // the same clock; the two must be changed together.
    made = made && pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
           pthread_cond_init(&s->condition, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    if (!made) {
        // A failed init leaves nothing to delete: the mutex made above is undone here.
        pthread_mutex_destroy(&s->mutex);
    }
    return made;
}

// The flag stays set until a wait takes it, so a set that comes before the wait is not lost.
// Several sets before one wait count as one.
void PosixSignalSet(PlatformSignal* signal) {
    Signal* s = SignalOf(signal);
    pthread_mutex_lock(&s->mutex);
    s->set = true;
    pthread_cond_signal(&s->condition);
    pthread_mutex_unlock(&s->mutex);
}

bool PosixSignalWait(PlatformSignal* signal, uint32_t microseconds) {
    Signal* s = SignalOf(signal);
    timespec due;
    clock_gettime(CLOCK_MONOTONIC, &due);
    // Widened to 64 bits because the microseconds times 1000 can exceed 32 bits. With tv_nsec at
    // 700000000 and a wait of 1500000 microseconds the sum is 2200000000: two seconds are carried
    // and 200000000 ns stay, as tv_nsec must be below one second.
    const int64_t nanoseconds = due.tv_nsec + int64_t{microseconds} * 1000;
    due.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    due.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    pthread_mutex_lock(&s->mutex);
    // Woken without the flag (spuriously): wait on until the due time.
    while (!s->set) {
        if (pthread_cond_timedwait(&s->condition, &s->mutex, &due) == ETIMEDOUT) {
            break;
        }
    }
    // Read and cleared under the mutex, so one set satisfies one wait. A set that arrives just as
    // the time runs out still counts as taken.
    const bool taken = s->set;
    s->set = false;
    pthread_mutex_unlock(&s->mutex);
    return taken;
}

void PosixSignalDelete(PlatformSignal* signal) {
    Signal* s = SignalOf(signal);
    pthread_cond_destroy(&s->condition);
    pthread_mutex_destroy(&s->mutex);
}

}  // namespace posix_backend

bool PlatformSetRoot(const char* root) {
    if (root == nullptr || root[0] == '\0') {
        return false;
    }
    // Looks at no more than kRootSize bytes, so the longest root accepted has 511 characters and
    // leaves room for the terminator. A refused root leaves the earlier one in place.
    const size_t length = strnlen(root, kRootSize);
    if (length >= kRootSize) {
        return false;
    }
    memcpy(g_root, root, length + 1);
    return true;
}

// Points at the live buffer, so a later PlatformSetRoot changes what the caller sees.
const char* PlatformGetRoot() {
    return g_root;
}

// Links are followed one at a time (never through to their end: dev/ttyUSB0
// itself may be a link, as in a test's tree), until the path stands in the
// root's dev/. An absolute path, and an absolute link target, lie under the
// root; a relative path starts in the working folder.
bool PlatformPortNameOfPath(const char* path, char* name, size_t size) {
    if (path == nullptr || name == nullptr || size == 0 || strchr(path, '/') == nullptr) {
        return false;
    }
    char devDir[PATH_MAX];
    char devReal[PATH_MAX];
    // The real path is needed because folders are compared as text below: a root that is itself
    // reached through a link would not match otherwise.
    if (!posix_backend::RootPath(devDir, sizeof devDir, "dev") ||
        realpath(devDir, devReal) == nullptr) {
        return false;
    }
    char current[PATH_MAX];
    // The leading slash is skipped because RootPath puts its own in: with root "/tmp/t",
    // "/dev/ttyUSB0" becomes "/tmp/t/dev/ttyUSB0".
    if (path[0] == '/'
            ? !posix_backend::RootPath(current, sizeof current, path + 1)
            : snprintf(current, sizeof current, "%s", path) >= static_cast<int>(sizeof current)) {
        return false;
    }
    constexpr int kMostLinks = 40;  // as the kernel's own limit: a loop ends
    // One pass more than the links allowed, so that the place the fortieth link leads to is still
    // checked.
    for (int link = 0; link <= kMostLinks; ++link) {
        char folder[PATH_MAX];
        const char* slash = strrchr(current, '/');
        const char* base = slash != nullptr ? slash + 1 : current;
        if (slash == nullptr) {
            snprintf(folder, sizeof folder, ".");
        } else {
            // For an entry directly under "/" the slash itself is the folder, so one character is
            // kept instead of none.
            const size_t length = slash == current ? 1 : static_cast<size_t>(slash - current);
            memcpy(folder, current, length);
            folder[length] = '\0';
        }
        char folderReal[PATH_MAX];
        if (realpath(folder, folderReal) == nullptr) {
            return false;
        }
        // Only the folder is resolved, not the last part, which is what keeps a linked dev/ttyUSB0
        // under its own name. An empty last part, "." and ".." name a folder and not a port.
        if (strcmp(folderReal, devReal) == 0 && base[0] != '\0' && strcmp(base, ".") != 0 &&
            strcmp(base, "..") != 0) {
            const size_t length = strlen(base);
            if (length >= size) {
                return false;
            }
            memcpy(name, base, length + 1);
            return true;
        }
        char target[PATH_MAX];
        // readlink writes no terminator, hence the byte kept free. It fails on anything that is
        // not a link, which ends the search for a plain file outside dev/.
        const ssize_t got = readlink(current, target, sizeof target - 1);
        if (got <= 0) {
            return false;
        }
        target[got] = '\0';
        char next[PATH_MAX];
        // A relative target counts from the link's own folder: /dev/serial/by-id/x pointing to
        // ../../ttyUSB0 gives /dev/serial/by-id/../../ttyUSB0, whose folder resolves to /dev on
        // the next pass.
        const bool fits = target[0] == '/' ? posix_backend::RootPath(next, sizeof next, target + 1)
                                           : snprintf(next, sizeof next, "%s/%s", folderReal,
                                                      target) < static_cast<int>(sizeof next);
        if (!fits) {
            return false;
        }
        memcpy(current, next, sizeof current);
    }
    return false;
}

void PlatformUseBinaryConsole() {
    // POSIX streams pass line ends through as they are.
}
