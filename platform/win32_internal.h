// SPDX-License-Identifier: MIT
// Parts of the Win32 backend that its files share and its tests reach
// directly; nothing outside the backend and its tests includes this header.
//
//   platform_win32.cpp    opening a port, line settings, the port listing,
//                         and the backend's table of operations
//   win32_port_io.cpp     reads, writes and closes of ports opened for
//                         overlapped I/O, the receiver's wait for a byte
//   win32_timing.cpp      sleeps and signal waits on high-resolution timers
//   win32_latency.cpp     the chip's latency timer as the driver keeps it
//   win32_port_lock.cpp   a run's lock on a port
//   tests/windows/win32_backend_test.cpp  the backend's tests, under wine
//
// The backend's other files need nothing of this header and do not include
// it: win32_stops.cpp (Ctrl+C and Ctrl+Break while a flash may be
// incomplete) and win32_children.cpp (the tool's child processes,
// children.h).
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

// How the backend reads and clears a port's error flags: ClearCommError,
// unless a test put a stand-in here that reports line errors.
typedef BOOL(WINAPI* Win32ClearCommErrorFunction)(HANDLE, LPDWORD, LPCOMSTAT);
extern Win32ClearCommErrorFunction g_win32ClearCommError;

// The error flags that mark a received byte as damaged: a parity error, a
// framing error, a break. (An overrun loses bytes but damages none.)
constexpr DWORD kWin32DamagedByteErrors = CE_RXPARITY | CE_FRAME | CE_BREAK;

// Ports opened for overlapped I/O (win32_port_io.cpp): Register gives an
// opened port its record (false when it cannot, and the port is not to be
// handed out); the others are the table's port operations.
bool Win32PortRegister(HANDLE handle);
int Win32PortReadByte(PlatformPort port, uint8_t* byte, uint32_t* error);
bool Win32PortWrite(PlatformPort port, const void* data, uint32_t size, uint32_t* written);
bool Win32PortClose(PlatformPort port);
void Win32PortIdleWait(PlatformPort port, uint32_t microseconds);
void Win32PortEndIdleWait(PlatformPort port);

// Sleeps and signal waits (win32_timing.cpp).
void Win32SleepMilliseconds(uint32_t milliseconds);
bool Win32SignalInit(PlatformSignal* signal);
void Win32SignalSet(PlatformSignal* signal);
bool Win32SignalWait(PlatformSignal* signal, uint32_t microseconds);
void Win32SignalDelete(PlatformSignal* signal);
// Whether the system gives high-resolution waitable timers; asked once.
bool Win32HighResolutionTimers();
// Where it does not, an open port raises the timer's resolution to 1 ms
// (timeBeginPeriod): Take is true when it did so, and its close gives it
// back with Give. Holders counts the ports that hold it now.
bool Win32TimerResolutionTake();
void Win32TimerResolutionGive();
int Win32TimerResolutionHolders();
// For tests: true makes the backend act as where the system refuses
// high-resolution timers (set it while no port is open).
// Forget what the system was found to give, so that the next question asks
// again (after a test changed g_win32RefuseHighResolution).
extern bool g_win32RefuseHighResolution;
void Win32ForgetTimerSupport();

// The chip's latency timer as the driver keeps it (win32_latency.cpp).
int Win32PortLatencyTimer(const char* portName);

// A run's lock on a port (win32_port_lock.cpp).
int Win32PortLockTake(const char* portName, PlatformPortLock* lock, uint32_t* holderPid);
void Win32PortLockGive(PlatformPortLock* lock);
// The program a process runs, by its image's file name (win32_port_lock.cpp).
bool Win32ProcessName(uint32_t pid, char* name, size_t size);
