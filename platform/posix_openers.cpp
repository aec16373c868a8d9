// SPDX-License-Identifier: MIT
// POSIX backend: other programs that have a port open. TIOCEXCL only refuses
// those who open the port later and flock only those who lock it too, so the
// open looks through /proc for processes that already hold the device.

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>

#include "posix_internal.h"

using namespace posix_backend;

namespace {

// Pseudo-terminal slaves are character devices 136:n (n the pty index; in the
// older numbering majors 137 to 143 continue at 256 a major); every
// pseudo-terminal master is opened through the multiplexer ptmx, 5:2.
constexpr unsigned kPtySlaveMajor = 136;
constexpr unsigned kPtySlaveMajors = 8;
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

bool PtyIndexOf(dev_t device, unsigned* index) {
    const unsigned deviceMajor = major(device);
    if (deviceMajor < kPtySlaveMajor || deviceMajor >= kPtySlaveMajor + kPtySlaveMajors) {
        return false;
    }
    *index = (deviceMajor - kPtySlaveMajor) * 256 + minor(device);
    return true;
}

// The pseudo-terminal index a ptmx descriptor stands for, from the
// "tty-index:" line of /proc/<pid>/fdinfo/<fd>.
bool PtmxIndexOf(const char* fdinfoDir, const char* fdName, unsigned* index) {
    char text[kAttributeSize];
    if (!ReadAttribute(fdinfoDir, fdName, text, sizeof text)) {
        return false;
    }
    static const char kKey[] = "tty-index:";
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (strncmp(line, kKey, sizeof kKey - 1) == 0) {
            char* end = nullptr;
            const unsigned long value = strtoul(line + sizeof kKey - 1, &end, 10);
            if (end == line + sizeof kKey - 1 || value > UINT_MAX) {
                return false;
            }
            *index = static_cast<unsigned>(value);
            return true;
        }
        line = strchr(line, '\n');
        if (line != nullptr) {
            ++line;
        }
    }
    return false;
}

// Whether process `pid` (its /proc entry name) has the character device
// `device` open. A process that also holds the pseudo-terminal master of the
// same index is that terminal's own peer (a simulated master serving the
// port), not a second user of it; a real serial port has no such peer.
// Descriptors this user may not look at are passed over.
bool ProcessHoldsDevice(const char* pid, dev_t device) {
    unsigned ptyIndex = 0;
    const bool isPty = PtyIndexOf(device, &ptyIndex);
    char fdDir[64];
    char fdinfoDir[64];
    const int n = snprintf(fdDir, sizeof fdDir, "/proc/%s/fd", pid);
    const int m = snprintf(fdinfoDir, sizeof fdinfoDir, "/proc/%s/fdinfo", pid);
    if (n < 0 || static_cast<size_t>(n) >= sizeof fdDir || m < 0 ||
        static_cast<size_t>(m) >= sizeof fdinfoDir) {
        return false;
    }
    DIR* directory = opendir(fdDir);
    if (directory == nullptr) {
        return false;
    }
    bool holds = false;
    bool peer = false;
    while (!peer && !(holds && !isPty)) {
        const dirent* item = readdir(directory);
        if (item == nullptr) {
            break;
        }
        if (item->d_name[0] == '.') {
            continue;
        }
        // Cached attributes only: a descriptor on a network or user-space
        // file system must not make the open wait for its server.
        struct statx info;
        if (statx(dirfd(directory), item->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &info) != 0 ||
            !S_ISCHR(info.stx_mode)) {
            continue;
        }
        const dev_t opened = makedev(info.stx_rdev_major, info.stx_rdev_minor);
        unsigned masterIndex = 0;
        if (opened == device) {
            holds = true;
        } else if (isPty && info.stx_rdev_major == kPtmxMajor &&
                   info.stx_rdev_minor == kPtmxMinor &&
                   PtmxIndexOf(fdinfoDir, item->d_name, &masterIndex) && masterIndex == ptyIndex) {
            peer = true;
        }
    }
    closedir(directory);
    return holds && !peer;
}

// The last process found holding a port, for the hint: "pid 1234, picocom".
char g_lastHolder[64];

void RememberHolder(const char* pid) {
    // pid is a /proc entry of at most 15 digits.
    char name[32];
    const unsigned long number = strtoul(pid, nullptr, 10);
    if (number <= UINT32_MAX &&
        PosixProcessName(static_cast<uint32_t>(number), name, sizeof name)) {
        snprintf(g_lastHolder, sizeof g_lastHolder, "pid %.15s, %s", pid, name);
    } else {
        snprintf(g_lastHolder, sizeof g_lastHolder, "pid %.15s", pid);
    }
}

}  // namespace

bool PlatformDescribePortHolder(char* text, size_t size) {
    if (text == nullptr || size == 0 || g_lastHolder[0] == '\0') {
        return false;
    }
    snprintf(text, size, "%s", g_lastHolder);
    g_lastHolder[0] = '\0';
    return true;
}

namespace posix_backend {

// From /proc/<pid>/comm: the name the kernel keeps, at most 15 bytes, which
// the process itself may have changed to anything.
bool PosixProcessName(uint32_t pid, char* name, size_t size) {
    if (name == nullptr || size == 0) {
        return false;
    }
    name[0] = '\0';
    char folder[32];
    snprintf(folder, sizeof folder, "/proc/%u", static_cast<unsigned>(pid));
    if (pid == 0 || !ReadAttribute(folder, "comm", name, size)) {
        name[0] = '\0';
        return false;
    }
    for (char* c = name; *c != '\0'; ++c) {
        const unsigned char byte = static_cast<unsigned char>(*c);
        if (byte < 0x20 || byte >= 0x7F) {
            *c = '?';
        }
    }
    return true;
}

void ForgetPortHolder() {
    g_lastHolder[0] = '\0';
}

// Whether another process has the device open. TIOCEXCL only refuses those
// who come later and flock only those who lock too: a terminal program that
// already has the port open would read the master's answers along with us.
// This process is left out: its own second open of a port meets the lock.
bool OtherProcessHoldsDevice(dev_t device) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    char self[24];
    snprintf(self, sizeof self, "%ld", static_cast<long>(getpid()));
    bool found = false;
    g_lastHolder[0] = '\0';
    while (!found) {
        const dirent* item = readdir(proc);
        if (item == nullptr) {
            break;
        }
        const char* name = item->d_name;
        const size_t length = strnlen(name, 16);
        if (length == 0 || length >= 16 || strspn(name, "0123456789") != length ||
            strcmp(name, self) == 0) {
            continue;
        }
        found = ProcessHoldsDevice(name, device);
        if (found) {
            RememberHolder(name);
        }
    }
    closedir(proc);
    return found;
}

}  // namespace posix_backend
