// SPDX-License-Identifier: MIT
// Win32 backend: sleeps and signal waits that keep their length.
//
// Sleep() and the time-outs of the wait functions end on the system timer's
// tick (15.625 ms unless a program asks for finer), and Sleep() below a tick
// may even end early. Here every wait is a high-resolution waitable timer
// (Windows 10 1803 and later; it changes no system-wide setting), checked
// against the performance counter so that it never ends before its time.
// Where the system refuses such a timer, an ordinary one is used, and the
// timer's resolution is raised to 1 ms while a port is open
// (Win32TimerResolutionTake/Give), so that the waits of a connection keep
// their length within a millisecond.

#include <windows.h>
// windows.h first: timeapi.h relies on its types.
#include <timeapi.h>

#include <atomic>
#include <cstdint>
#include <new>

#include "platform.h"
#include "win32_internal.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

bool g_win32RefuseHighResolution = false;

namespace {

// 1 the system gives high-resolution timers, 0 it refuses them, -1 not yet
// asked.
std::atomic<int> g_highResolution{-1};
// Ports open while the timer's resolution is raised.
std::atomic<int> g_resolutionHolders{0};

int64_t Frequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart > 0 ? frequency.QuadPart : 1;
}

int64_t Counter() {
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

HANDLE CreateTimer(bool highResolution) {
    return CreateWaitableTimerExW(nullptr, nullptr,
                                  highResolution ? CREATE_WAITABLE_TIMER_HIGH_RESOLUTION : 0,
                                  TIMER_ALL_ACCESS);
}

// A waitable timer: a high-resolution one where the system gives it.
HANDLE CreateFineTimer() {
    if (Win32HighResolutionTimers()) {
        const HANDLE timer = CreateTimer(true);
        if (timer != nullptr) {
            return timer;
        }
    }
    return CreateTimer(false);
}

// Counter ticks from now until `due`, as a relative due time for
// SetWaitableTimer (negative, in units of 100 ns, rounded up).
LARGE_INTEGER RelativeDueTime(int64_t ticks, int64_t frequency) {
    LARGE_INTEGER due;
    const int64_t units = (ticks / frequency) * 10000000 +
                          ((ticks % frequency) * 10000000 + frequency - 1) / frequency;
    due.QuadPart = -(units > 0 ? units : 1);
    return due;
}

// Whole milliseconds, rounded up, for the wait functions' own time-outs.
DWORD MillisecondsUp(int64_t ticks, int64_t frequency) {
    const int64_t ms = (ticks * 1000 + frequency - 1) / frequency;
    return static_cast<DWORD>(ms > 0 ? (ms < 0x7FFFFFFF ? ms : 0x7FFFFFFF) : 1);
}

// Waits until the counter reaches `due`, or until `event` (when not null) is
// set: WAIT_OBJECT_0 for the event, WAIT_TIMEOUT at the due time.
DWORD WaitUntil(HANDLE event, HANDLE timer, int64_t due) {
    const int64_t frequency = Frequency();
    for (;;) {
        const int64_t now = Counter();
        if (now >= due) {
            if (event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
                return WAIT_OBJECT_0;
            }
            return WAIT_TIMEOUT;
        }
        DWORD outcome = WAIT_FAILED;
        if (timer != nullptr) {
            const LARGE_INTEGER dueTime = RelativeDueTime(due - now, frequency);
            if (SetWaitableTimer(timer, &dueTime, 0, nullptr, nullptr, FALSE) != 0) {
                // The event first: set at the same time as the timer, it wins.
                const HANDLE handles[2] = {event, timer};
                outcome = event != nullptr ? WaitForMultipleObjects(2, handles, FALSE, INFINITE)
                                           : WaitForSingleObject(timer, INFINITE);
            }
        }
        if (outcome == WAIT_FAILED) {
            const DWORD ms = MillisecondsUp(due - now, frequency);
            if (event != nullptr) {
                outcome = WaitForSingleObject(event, ms);
            } else {
                Sleep(ms);
                outcome = WAIT_TIMEOUT;
            }
        }
        if (event != nullptr && outcome == WAIT_OBJECT_0) {
            return WAIT_OBJECT_0;
        }
        // The timer ran out, or the system ended the wait early: the counter
        // decides.
    }
}

struct Signal {
    HANDLE event;  // auto-reset: a wait takes it
    HANDLE timer;  // for the wait's time; null when none could be made
};
static_assert(sizeof(Signal) <= sizeof(PlatformSignal::storage), "signal storage too small");

Signal* SignalOf(PlatformSignal* signal) {
    return reinterpret_cast<Signal*>(signal->storage);
}

}  // namespace

bool Win32HighResolutionTimers() {
    int known = g_highResolution.load(std::memory_order_acquire);
    if (known < 0) {
        const HANDLE timer = g_win32RefuseHighResolution ? nullptr : CreateTimer(true);
        known = timer != nullptr ? 1 : 0;
        if (timer != nullptr) {
            CloseHandle(timer);
        }
        g_highResolution.store(known, std::memory_order_release);
    }
    return known == 1 && !g_win32RefuseHighResolution;
}

void Win32ForgetTimerSupport() {
    g_highResolution.store(-1, std::memory_order_release);
}

bool Win32TimerResolutionTake() {
    if (Win32HighResolutionTimers()) {
        return false;
    }
    if (timeBeginPeriod(1) != TIMERR_NOERROR) {
        return false;
    }
    g_resolutionHolders.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

void Win32TimerResolutionGive() {
    g_resolutionHolders.fetch_sub(1, std::memory_order_acq_rel);
    timeEndPeriod(1);
}

int Win32TimerResolutionHolders() {
    return g_resolutionHolders.load(std::memory_order_acquire);
}

void Win32SleepMilliseconds(uint32_t milliseconds) {
    if (milliseconds == 0) {
        Sleep(0);
        return;
    }
    const int64_t frequency = Frequency();
    const int64_t due = Counter() + (int64_t{milliseconds} * frequency + 999) / 1000;
    const HANDLE timer = CreateFineTimer();
    WaitUntil(nullptr, timer, due);
    if (timer != nullptr) {
        CloseHandle(timer);
    }
}

bool Win32SignalInit(PlatformSignal* signal) {
    Signal* s = new (signal->storage) Signal;
    s->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (s->event == nullptr) {
        return false;
    }
    s->timer = CreateFineTimer();
    return true;
}

void Win32SignalSet(PlatformSignal* signal) {
    SetEvent(SignalOf(signal)->event);
}

bool Win32SignalWait(PlatformSignal* signal, uint32_t microseconds) {
    Signal* s = SignalOf(signal);
    const int64_t frequency = Frequency();
    const int64_t due = Counter() + (int64_t{microseconds} * frequency + 999999) / 1000000;
    return WaitUntil(s->event, s->timer, due) == WAIT_OBJECT_0;
}

void Win32SignalDelete(PlatformSignal* signal) {
    Signal* s = SignalOf(signal);
    if (s->timer != nullptr) {
        CloseHandle(s->timer);
    }
    CloseHandle(s->event);
}
