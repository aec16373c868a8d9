// SPDX-License-Identifier: MIT
// POSIX backend: a run's lock on a port, an flock() on a file named after
// the port in <root>/run/lock. A user who can neither open nor make the file
// there falls back to <root>/tmp; so that such a run and one that could use
// run/lock still meet, a run that locked the file in run/lock also locks the
// one in tmp when it exists. The files stay when the lock is given back (an
// flock ends with the descriptor, also when its process is killed); the
// holder writes its process id into them so that another run can name it.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform.h"
#include "posix_internal.h"

using namespace posix_backend;

namespace {

constexpr const char* kLockFolders[] = {"run/lock", "tmp"};
constexpr size_t kFolderCount = sizeof kLockFolders / sizeof kLockFolders[0];
static_assert(kFolderCount <= PLATFORM_PORT_LOCK_PARTS, "a lock keeps one descriptor per folder");

constexpr size_t kPathSize = 640;

// Opens the lock file, making it when it is missing and mayMake. Never follows a link,
// never blocks on a planted FIFO, and takes only a regular file. An existing
// file of another user is opened without O_CREAT (a sticky, world-writable
// folder refuses that with protected_regular), for reading only when it
// cannot be written: an flock needs no more. -1 when the file cannot be had.
int OpenLockFile(const char* path, bool mayMake) {
    constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    int fd = -1;
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
        fd = open(path, O_RDWR | kFlags);
        if (fd >= 0) {
            break;
        }
        if (errno == EACCES || errno == EPERM || errno == EROFS) {
            fd = open(path, O_RDONLY | kFlags);
            break;
        }
        if (errno != ENOENT || !mayMake) {
            return -1;
        }
        fd = open(path, O_RDWR | O_CREAT | O_EXCL | kFlags, 0644);
        if (fd < 0 && errno != EEXIST) {
            return -1;
        }
    }
    if (fd < 0) {
        return -1;
    }
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The holder's process id as it wrote it; 0 when the file holds none.
uint32_t ReadHolder(int fd) {
    char text[16];
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) {
        return 0;
    }
    text[n] = '\0';
    const char* c = text;
    while (*c == ' ') {
        ++c;
    }
    uint32_t pid = 0;
    int digits = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        if (++digits > 9) {
            return 0;
        }
        pid = pid * 10 + static_cast<uint32_t>(*c - '0');
    }
    return (*c == '\n' || *c == '\0') ? pid : 0;
}

void WriteHolder(int fd) {
    char text[16];
    const int n = snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    if (n > 0 && ftruncate(fd, 0) == 0) {
        (void)pwrite(fd, text, static_cast<size_t>(n), 0);
    }
}

void GiveFds(PlatformPortLock* lock) {
    for (intptr_t& fd : lock->handles) {
        if (fd >= 0) {
            // Nothing stale for the next reader: the id goes with the lock.
            (void)ftruncate(static_cast<int>(fd), 0);
            close(static_cast<int>(fd));
        }
        fd = -1;
    }
}

bool SameFolder(const char* a, const char* b) {
    struct stat first;
    struct stat second;
    return stat(a, &first) == 0 && stat(b, &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

}  // namespace

namespace posix_backend {

int PosixPortLockTake(const char* portName, PlatformPortLock* lock, uint32_t* holderPid) {
    if (holderPid != nullptr) {
        *holderPid = 0;
    }
    for (intptr_t& fd : lock->handles) {
        fd = -1;
    }
    if (!IsAcceptablePortName(portName)) {
        return PLATFORM_PORT_LOCK_UNAVAILABLE;
    }
    char folders[kFolderCount][kPathSize];
    bool any = false;
    for (size_t i = 0; i < kFolderCount; ++i) {
        if (!RootPath(folders[i], sizeof folders[i], kLockFolders[i])) {
            folders[i][0] = '\0';
            continue;
        }
        // One folder reached by two names (a link) is one lock, not two.
        bool seen = false;
        for (size_t j = 0; j < i; ++j) {
            seen = seen || (folders[j][0] != '\0' && SameFolder(folders[i], folders[j]));
        }
        if (seen) {
            continue;
        }
        char path[kPathSize];
        const int n = snprintf(path, sizeof path, "%s/iolink-update-%s.lock", folders[i], portName);
        if (n < 0 || static_cast<size_t>(n) >= sizeof path) {
            continue;
        }
        // The fallback folder's file is made only by a run that has no lock yet.
        const int fd = OpenLockFile(path, !any);
        if (fd < 0) {
            continue;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool held = errno == EWOULDBLOCK;
            if (held && holderPid != nullptr) {
                *holderPid = ReadHolder(fd);
            }
            close(fd);
            if (held) {
                GiveFds(lock);
                return PLATFORM_PORT_LOCK_HELD;
            }
            continue;
        }
        WriteHolder(fd);
        lock->handles[i] = fd;
        any = true;
    }
    if (!any) {
        return PLATFORM_PORT_LOCK_UNAVAILABLE;
    }
    return PLATFORM_PORT_LOCK_TAKEN;
}

void PosixPortLockGive(PlatformPortLock* lock) {
    GiveFds(lock);
}

}  // namespace posix_backend
