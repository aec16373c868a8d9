// SPDX-License-Identifier: MIT
// Win32 backend: Ctrl+C and Ctrl+Break while a master's flash may be
// incomplete. A first one only warns; a second within five seconds stops the
// tool as the system's own handler does. Closing the console, logging off and
// shutting down cannot be held: the system ends the process regardless.

#include <windows.h>

#include "platform.h"

namespace {

constexpr ULONGLONG kSecondInterruptWindowMs = 5000;
constexpr char kWarning[] =
    "iolink-update: interrupting now leaves the master in its boot loader; press Ctrl+C again "
    "within five seconds to stop anyway\n";

volatile LONG g_interruptPending = 0;
volatile ULONGLONG g_interruptAt = 0;
bool g_holding = false;

BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    const ULONGLONG now = GetTickCount64();
    if (g_interruptPending != 0 && now - g_interruptAt <= kSecondInterruptWindowMs) {
        return FALSE;  // the next handler, the system's, ends the process
    }
    g_interruptPending = 1;
    g_interruptAt = now;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), kWarning, sizeof kWarning - 1, &written, nullptr);
    return TRUE;
}

}  // namespace

void PlatformIgnoreBrokenPipe() {
    // Windows raises no signal for a closed pipe: writes to it fail.
}

void PlatformGuardStandardStreams() {
    // A serial port is a HANDLE, never one of the C runtime's descriptors.
}

void PlatformHoldStops() {
    if (g_holding) {
        return;
    }
    g_interruptPending = 0;
    g_holding = SetConsoleCtrlHandler(OnControl, TRUE) != FALSE;
}

void PlatformReleaseStops() {
    if (g_holding) {
        SetConsoleCtrlHandler(OnControl, FALSE);
        g_holding = false;
    }
}
