// SPDX-License-Identifier: MIT
// Win32 backend: a run's lock on a port, a named mutex derived from the port
// name ("Global\iolink-update-port-COM7"), seen by every session of the
// machine. The mutex belongs to the thread that took it (the tool's main
// thread) and is let go with its process, also one that was killed. And the
// name of the program a process runs, for the messages that name a holder.

#include <windows.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform.h"
#include "win32_internal.h"

namespace {

// "Global\iolink-update-port-" and a port name of at most PLATFORM_PORT_NAME_MAX
// characters.
constexpr size_t kMutexNameSize = 64;

// The mutex's name: the port name in upper case ("com7" and "COM7" are one
// port); false for a name that is not letters and digits.
bool MutexName(const char* portName, char* name, size_t size) {
    if (portName == nullptr) {
        return false;
    }
    const size_t length = strnlen(portName, PLATFORM_PORT_NAME_MAX + 1);
    if (length == 0 || length > PLATFORM_PORT_NAME_MAX) {
        return false;
    }
    char upper[PLATFORM_PORT_NAME_MAX + 1];
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(portName[i]);
        if (!std::isalnum(c)) {
            return false;
        }
        upper[i] = static_cast<char>(std::toupper(c));
    }
    upper[length] = '\0';
    const int n = std::snprintf(name, size, "Global\\iolink-update-port-%s", upper);
    return n > 0 && static_cast<size_t>(n) < size;
}

}  // namespace

int Win32PortLockTake(const char* portName, PlatformPortLock* lock, uint32_t* holderPid) {
    if (holderPid != nullptr) {
        *holderPid = 0;  // Windows does not tell which process owns a mutex
    }
    for (intptr_t& part : lock->handles) {
        part = -1;
    }
    char name[kMutexNameSize];
    if (!MutexName(portName, name, sizeof name)) {
        return PLATFORM_PORT_LOCK_UNAVAILABLE;
    }
    HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
    if (mutex == nullptr) {
        // It exists, made by another user whose rights keep this one out:
        // another run has it.
        return GetLastError() == ERROR_ACCESS_DENIED ? PLATFORM_PORT_LOCK_HELD
                                                     : PLATFORM_PORT_LOCK_UNAVAILABLE;
    }
    switch (WaitForSingleObject(mutex, 0)) {
        case WAIT_OBJECT_0:
        case WAIT_ABANDONED:  // its last holder ended without giving it back
            lock->handles[0] = reinterpret_cast<intptr_t>(mutex);
            return PLATFORM_PORT_LOCK_TAKEN;
        case WAIT_TIMEOUT:
            CloseHandle(mutex);
            return PLATFORM_PORT_LOCK_HELD;
        default:
            CloseHandle(mutex);
            return PLATFORM_PORT_LOCK_UNAVAILABLE;
    }
}

void Win32PortLockGive(PlatformPortLock* lock) {
    if (lock->handles[0] != -1) {
        HANDLE mutex = reinterpret_cast<HANDLE>(lock->handles[0]);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    }
    for (intptr_t& part : lock->handles) {
        part = -1;
    }
}

// Windows tells no lock's holder, but a process's image is there to ask for:
// "C:\Tools\iolink-device.exe" gives "iolink-device".
bool Win32ProcessName(uint32_t pid, char* name, size_t size) {
    if (name == nullptr || size == 0) {
        return false;
    }
    name[0] = '\0';
    if (pid == 0) {
        return false;
    }
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return false;
    }
    char image[MAX_PATH];
    DWORD length = sizeof image;
    const bool found = QueryFullProcessImageNameA(process, 0, image, &length) != 0;
    CloseHandle(process);
    if (!found || length == 0 || length >= sizeof image) {
        return false;
    }
    image[length] = '\0';
    const char* base = std::strrchr(image, '\\');
    base = base != nullptr ? base + 1 : image;
    size_t baseLength = std::strlen(base);
    if (baseLength > 4 && _stricmp(base + baseLength - 4, ".exe") == 0) {
        baseLength -= 4;
    }
    if (baseLength == 0) {
        return false;
    }
    const size_t kept = baseLength < size - 1 ? baseLength : size - 1;
    for (size_t i = 0; i < kept; ++i) {
        const unsigned char c = static_cast<unsigned char>(base[i]);
        name[i] = c < 0x20 || c >= 0x7F ? '?' : static_cast<char>(c);
    }
    name[kept] = '\0';
    return true;
}
