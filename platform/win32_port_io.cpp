// SPDX-License-Identifier: MIT
// Win32 backend: reading, writing and closing a port opened for overlapped
// I/O, and the receiver's wait for the next byte.
//
// Each open port has a record here: the events of its read, its write and
// its pending WaitCommEvent, a stop event, and the bytes of the last read
// not yet handed out. A read takes what the driver holds (at most
// kReadBatch bytes) in one ReadFile and looks at the error flags once for
// it; the bytes then go out one by one without a call to the system. The
// receiver's idle wait looks at the driver's input count first
// (ClearCommError) and then waits for EV_RXCHAR or EV_ERR, for the stop
// event, or at most PLATFORM_IDLE_WAIT_MS, so that it wakes with the byte.
// Only one WaitCommEvent may be pending on a handle; it stays pending from
// one idle wait to the next, and is issued by the receiver's thread (a wait
// ends when the thread that issued it ends). The close ends it with
// SetCommMask(0) and CancelIoEx, and waits until the system has let go of it.

#include <windows.h>

#include <atomic>
#include <cstring>

#include "platform.h"
#include "win32_internal.h"

namespace {

// The most bytes one read takes from the driver.
constexpr DWORD kReadBatch = 64;
// The most ports open at once through this backend (the link holds 19).
constexpr int kPortRecords = 64;

struct PortRecord {
    std::atomic<HANDLE> handle{nullptr};  // null: the record is free
    HANDLE readEvent = nullptr;
    HANDLE writeEvent = nullptr;
    HANDLE commEvent = nullptr;
    HANDLE stopEvent = nullptr;
    OVERLAPPED commWait{};
    DWORD commMask = 0;
    bool waitPending = false;
    // The idle wait found a damaged byte in the driver's flags: the next read
    // reports it.
    bool damagePending = false;
    bool resolutionHeld = false;
    uint8_t bytes[kReadBatch] = {};
    DWORD count = 0;
    DWORD next = 0;
};

PortRecord g_records[kPortRecords];
// Taking and freeing records; finding one needs no lock (a record's handle
// is set last and cleared only when no thread uses the port any more).
SRWLOCK g_recordsLock = SRWLOCK_INIT;

HANDLE HandleOf(PlatformPort port) {
    return reinterpret_cast<HANDLE>(port);
}

PortRecord* RecordOf(HANDLE handle) {
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    for (PortRecord& record : g_records) {
        if (record.handle.load(std::memory_order_acquire) == handle) {
            return &record;
        }
    }
    return nullptr;
}

void CloseEvents(PortRecord* record) {
    for (HANDLE* event :
         {&record->readEvent, &record->writeEvent, &record->commEvent, &record->stopEvent}) {
        if (*event != nullptr) {
            CloseHandle(*event);
            *event = nullptr;
        }
    }
}

// One overlapped read or write, completed before it returns: ReadFile
// returns at once under the port's time-outs, WriteFile within its limit.
// A handle opened without overlapped I/O completes it at once as well.
bool Transfer(HANDLE handle, HANDLE event, bool write, void* data, DWORD size, DWORD* moved) {
    OVERLAPPED overlapped;
    std::memset(&overlapped, 0, sizeof overlapped);
    overlapped.hEvent = event;
    *moved = 0;
    const BOOL done = write ? WriteFile(handle, data, size, moved, &overlapped)
                            : ReadFile(handle, data, size, moved, &overlapped);
    if (done != 0) {
        return true;
    }
    if (GetLastError() != ERROR_IO_PENDING) {
        return false;
    }
    return GetOverlappedResult(handle, &overlapped, moved, TRUE) != 0;
}

// A transfer on a handle that has no record (not opened here): with an
// event of its own.
bool TransferWithoutRecord(HANDLE handle, bool write, void* data, DWORD size, DWORD* moved) {
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const bool ok = Transfer(handle, event, write, data, size, moved);
    if (event != nullptr) {
        CloseHandle(event);
    }
    return ok;
}

// Takes the outcome of the pending WaitCommEvent when it has completed.
void CollectCommWait(PortRecord* record, HANDLE handle, BOOL wait) {
    DWORD ignored = 0;
    if (record->waitPending && (wait != 0 || HasOverlappedIoCompleted(&record->commWait) != 0)) {
        (void)GetOverlappedResult(handle, &record->commWait, &ignored, wait);
        record->waitPending = false;
    }
}

}  // namespace

bool Win32PortRegister(HANDLE handle) {
    AcquireSRWLockExclusive(&g_recordsLock);
    PortRecord* record = nullptr;
    for (PortRecord& candidate : g_records) {
        if (candidate.handle.load(std::memory_order_relaxed) == nullptr) {
            record = &candidate;
            break;
        }
    }
    bool ok = record != nullptr;
    if (ok) {
        record->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        record->writeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        record->commEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        record->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ok = record->readEvent != nullptr && record->writeEvent != nullptr &&
             record->commEvent != nullptr && record->stopEvent != nullptr &&
             SetCommMask(handle, EV_RXCHAR | EV_ERR) != 0;
        if (ok) {
            std::memset(&record->commWait, 0, sizeof record->commWait);
            record->commWait.hEvent = record->commEvent;
            record->commMask = 0;
            record->waitPending = false;
            record->damagePending = false;
            record->count = 0;
            record->next = 0;
            record->resolutionHeld = Win32TimerResolutionTake();
            record->handle.store(handle, std::memory_order_release);
        } else {
            CloseEvents(record);
        }
    }
    ReleaseSRWLockExclusive(&g_recordsLock);
    return ok;
}

int Win32PortReadByte(PlatformPort port, uint8_t* out, uint32_t* error) {
    uint32_t unused = 0;
    if (error == nullptr) {
        error = &unused;
    }
    if (out == nullptr) {
        *error = ERROR_INVALID_PARAMETER;
        return PLATFORM_READ_FAILED;
    }
    const HANDLE handle = HandleOf(port);
    PortRecord* record = RecordOf(handle);
    if (record != nullptr && record->next < record->count) {
        *out = record->bytes[record->next++];
        return PLATFORM_READ_GOT_BYTE;
    }
    if (record == nullptr) {
        // Not a port of this backend: one byte, as the handle gives it.
        DWORD count = 0;
        if (!TransferWithoutRecord(handle, false, out, 1, &count)) {
            *error = Win32ReadErrorOf(GetLastError());
            return PLATFORM_READ_FAILED;
        }
        return count == 0 ? PLATFORM_READ_NO_DATA : PLATFORM_READ_GOT_BYTE;
    }
    // With fParity the driver only reports a parity error; the byte itself
    // comes through as data, as does one with a framing error. The driver
    // flags the error as the byte arrives, so the flags, read together with
    // the input count, tell whether a damaged byte is among those it holds.
    // None of them is passed on: they are dropped with everything queued, as
    // the POSIX line discipline drops such bytes. The flags are read once
    // for all the bytes that one read then takes.
    DWORD errors = 0;
    COMSTAT status;
    std::memset(&status, 0, sizeof status);
    const bool looked = g_win32ClearCommError(handle, &errors, &status) != 0;
    if (record->damagePending || (looked && (errors & kWin32DamagedByteErrors) != 0)) {
        record->damagePending = false;
        (void)PurgeComm(handle, PURGE_RXCLEAR);
        return PLATFORM_READ_LINE_ERROR;
    }
    // Only what is there is read, so the read completes at once whatever
    // the port's time-outs; a port whose count cannot be read is read as
    // it is.
    DWORD size = looked ? status.cbInQue : 1;
    if (size == 0) {
        return PLATFORM_READ_NO_DATA;
    }
    size = size < kReadBatch ? size : kReadBatch;
    DWORD count = 0;
    if (!Transfer(handle, record->readEvent, false, record->bytes, size, &count)) {
        *error = Win32ReadErrorOf(GetLastError());
        if (*error != PLATFORM_ERROR_DEVICE_GONE) {
            // The port stays: clear what stopped the read. The caller pauses
            // before it tries again.
            (void)g_win32ClearCommError(handle, &errors, nullptr);
        }
        return PLATFORM_READ_FAILED;
    }
    if (count == 0) {
        return PLATFORM_READ_NO_DATA;
    }
    record->count = count;
    record->next = 1;
    *out = record->bytes[0];
    return PLATFORM_READ_GOT_BYTE;
}

bool Win32PortWrite(PlatformPort port, const void* data, uint32_t size, uint32_t* written) {
    const HANDLE handle = HandleOf(port);
    PortRecord* record = RecordOf(handle);
    DWORD count = 0;
    void* bytes = const_cast<void*>(data);  // WriteFile does not change them
    const bool ok = record != nullptr
                        ? Transfer(handle, record->writeEvent, true, bytes, size, &count)
                        : TransferWithoutRecord(handle, true, bytes, size, &count);
    if (written != nullptr) {
        *written = count;
    }
    return ok;
}

void Win32PortIdleWait(PlatformPort port, uint32_t microseconds) {
    const HANDLE handle = HandleOf(port);
    PortRecord* record = RecordOf(handle);
    if (record == nullptr) {
        Win32SleepMilliseconds(1);
        return;
    }
    if (record->next < record->count) {
        return;
    }
    LARGE_INTEGER frequency;
    LARGE_INTEGER now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    const int64_t deadline = now.QuadPart + frequency.QuadPart * microseconds / 1000000;
    constexpr DWORD kWanted = EV_RXCHAR | EV_ERR;
    for (;;) {
        // A stop given meanwhile ends the wait at once, however the event
        // wait below went.
        if (WaitForSingleObject(record->stopEvent, 0) == WAIT_OBJECT_0) {
            return;
        }
        // Bytes the driver already holds, or a damaged one: no wait.
        DWORD errors = 0;
        COMSTAT status;
        std::memset(&status, 0, sizeof status);
        if (g_win32ClearCommError(handle, &errors, &status) != 0) {
            if ((errors & kWin32DamagedByteErrors) != 0) {
                record->damagePending = true;
                return;
            }
            if (status.cbInQue > 0) {
                return;
            }
        }
        CollectCommWait(record, handle, FALSE);
        if (!record->waitPending) {
            record->commMask = 0;
            ResetEvent(record->commEvent);
            if (WaitCommEvent(handle, &record->commMask, &record->commWait) != 0) {
                if ((record->commMask & kWanted) != 0) {
                    return;  // an event already came
                }
            } else if (GetLastError() == ERROR_IO_PENDING) {
                record->waitPending = true;
            } else {
                // No event wait on this port (a driver without one, or the
                // device gone): a short pause, which the stop still ends.
                WaitForSingleObject(record->stopEvent, 1);
                return;
            }
        }
        QueryPerformanceCounter(&now);
        const int64_t left = deadline - now.QuadPart;
        if (left <= 0) {
            return;
        }
        if (!record->waitPending) {
            // It ended at once without what it waits for (wine's event wait
            // can, again and again): a short pause that the stop ends, and
            // again. Without it the loop would neither see the stop nor rest.
            if (WaitForSingleObject(record->stopEvent, 1) == WAIT_OBJECT_0) {
                return;
            }
            continue;
        }
        const DWORD ms =
            static_cast<DWORD>((left * 1000 + frequency.QuadPart - 1) / frequency.QuadPart);
        const HANDLE handles[2] = {record->commEvent, record->stopEvent};
        if (WaitForMultipleObjects(2, handles, FALSE, ms) != WAIT_OBJECT_0) {
            return;  // the stop, or its time is up
        }
        CollectCommWait(record, handle, FALSE);
        if ((record->commMask & kWanted) != 0) {
            return;
        }
        // Woken for nothing it waits for: on until its time.
    }
}

void Win32PortEndIdleWait(PlatformPort port) {
    PortRecord* record = RecordOf(HandleOf(port));
    if (record != nullptr) {
        SetEvent(record->stopEvent);
    }
}

bool Win32PortClose(PlatformPort port) {
    if (port == PLATFORM_INVALID_PORT || port == 0) {
        return false;
    }
    const HANDLE handle = HandleOf(port);
    PortRecord* record = RecordOf(handle);
    if (record != nullptr) {
        // The pending event wait ends with the mask; whatever else is under
        // way is cancelled, and the system is done with the OVERLAPPED
        // records before they go.
        (void)SetCommMask(handle, 0);
        (void)CancelIoEx(handle, nullptr);
        CollectCommWait(record, handle, TRUE);
    }
    const bool closed = CloseHandle(handle) != 0;
    if (record != nullptr) {
        AcquireSRWLockExclusive(&g_recordsLock);
        if (record->resolutionHeld) {
            Win32TimerResolutionGive();
            record->resolutionHeld = false;
        }
        CloseEvents(record);
        record->count = 0;
        record->next = 0;
        record->handle.store(nullptr, std::memory_order_release);
        ReleaseSRWLockExclusive(&g_recordsLock);
    }
    return closed;
}
