// SPDX-License-Identifier: MIT
// Parts of the Win32 backend (platform_win32.cpp) that its tests and its
// other files (win32_port_lock.cpp) reach directly; nothing else includes
// this header.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform.h"

// The error a failed read reports for the system's error code: every code
// that means the device has gone away becomes PLATFORM_ERROR_DEVICE_GONE, any
// other code is passed on as it is.
uint32_t Win32ReadErrorOf(DWORD code);

// The time a single write may take in all before it gives up with what it
// moved, in milliseconds.
constexpr DWORD kWin32WriteLimitMilliseconds = 1000;

// How the backend sets a port's timeouts: SetCommTimeouts, unless a test put
// a failing stand-in here.
typedef BOOL(WINAPI* Win32SetCommTimeoutsFunction)(HANDLE, LPCOMMTIMEOUTS);
extern Win32SetCommTimeoutsFunction g_win32SetCommTimeouts;

// A run's lock on a port (win32_port_lock.cpp).
int Win32PortLockTake(const char* portName, PlatformPortLock* lock, uint32_t* holderPid);
void Win32PortLockGive(PlatformPortLock* lock);
