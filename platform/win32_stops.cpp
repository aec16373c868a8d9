// SPDX-License-Identifier: MIT
// Win32 backend: Ctrl+C and Ctrl+Break while a master's flash may be
// incomplete. A first one only warns and is remembered; a second within five
// seconds stops the tool as the system's own handler does. Closing the
// console, logging off and shutting down cannot be held: the system ends the
// process regardless. The handler runs on a thread of its own.

#include <windows.h>

#include "platform.h"
#include "stop_texts.h"

namespace {

constexpr ULONGLONG kSecondInterruptWindowMs = 5000;

volatile LONG g_interruptPending = 0;
volatile ULONGLONG g_interruptAt = 0;
// A first Ctrl+C passed over, for the main thread once the flash has ended.
volatile LONG g_interruptPassedOver = 0;
bool g_holding = false;
StopTexts g_texts;  // written only while the handler is not installed

void WriteError(const char* text, size_t length) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(length), &written, nullptr);
}

BOOL WINAPI OnControl(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    const ULONGLONG now = GetTickCount64();
    if (g_interruptPending != 0 && now - g_interruptAt <= kSecondInterruptWindowMs) {
        WriteError(g_texts.stopped, g_texts.stoppedLength);
        return FALSE;  // the next handler, the system's, ends the process
    }
    g_interruptPending = 1;
    g_interruptAt = now;
    InterlockedExchange(&g_interruptPassedOver, 1);
    WriteError(g_texts.warning, g_texts.warningLength);
    return TRUE;
}

}  // namespace

void PlatformIgnoreBrokenPipe() {
    // Windows raises no signal for a closed pipe: writes to it fail.
}

void PlatformNameFlashedPort(const char* portName) {
    if (!g_holding) {
        MakeStopTexts(portName, &g_texts);
    }
}

void PlatformGuardStandardStreams() {
    // A serial port is a HANDLE, never one of the C runtime's descriptors.
}

void PlatformHoldStops() {
    if (g_holding) {
        return;
    }
    if (g_texts.warningLength == 0) {
        MakeStopTexts(nullptr, &g_texts);
    }
    g_interruptPending = 0;
    g_holding = SetConsoleCtrlHandler(OnControl, TRUE) != FALSE;
}

void PlatformReleaseStops() {
    if (g_holding) {
        SetConsoleCtrlHandler(OnControl, FALSE);
        g_holding = false;
    }
    g_texts.warningLength = 0;  // the next hold names its own port
}

bool PlatformTakePassedOverInterrupt() {
    return InterlockedExchange(&g_interruptPassedOver, 0) != 0;
}
