// SPDX-License-Identifier: MIT
// The reading side of the event ring, the link status word, and the module
// entry that sets the library's lock up when it is loaded on its own.
#include "link.h"

uint32_t ComputeLinkStatus(MasterConnection* connection) {
    uint32_t status = 0;
    if (connection->sensorState.load(std::memory_order_relaxed) == SENSOR_FOUND) {
        status |= MLINK_STATUS_SENSOR_FOUND;
    }
    LockConnections();
    if (connection->eventReadIndex != connection->eventWriteIndex) {
        status |= MLINK_STATUS_EVENTS_UNREAD;
    }
    UnlockConnections();
    if (connection->latestEventFlag.load(std::memory_order_relaxed) != 0) {
        status |= MLINK_STATUS_LATEST_EVENT_FLAG;
    }
    return status;
}

namespace {

// Takes the oldest unread event into *entry, under the lock: false when there
// is none; *more says whether another one is left unread.
bool TakeEvent(MasterConnection* connection, EventEntry* entry, bool* more) {
    if (connection->eventReadIndex == connection->eventWriteIndex) {
        return false;
    }
    *entry = connection->eventRing[connection->eventReadIndex];
    connection->eventReadIndex = NextRingIndex(connection->eventReadIndex);
    *more = connection->eventReadIndex != connection->eventWriteIndex;
    return true;
}

// The longest single wait on the event signal (the signal's waits count
// microseconds in 32 bits): a longer wait is made of several.
constexpr uint32_t kLongestEventWaitMs = 1000000;

}  // namespace

int32_t ReadNextEvent(int32_t handle, EventEntry* entry, uint32_t* status) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        const int32_t result = AcquireConnection(handle, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        bool more = false;
        LockConnections();
        const bool taken = TakeEvent(connection, entry, &more);
        UnlockConnections();
        if (!taken) {
            return MLINK_ERR_NO_EVENT;
        }
        // The status takes the lock itself.
        *status = ComputeLinkStatus(connection);
        return MLINK_OK;
    });
}

int32_t WaitForEvent(int32_t handle, EventEntry* entry, uint32_t* status, uint32_t timeoutMs) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        const int32_t result = AcquireConnection(handle, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        // The time left counted on the high-resolution counter, or without
        // one as the sum of the signal's waits (each at least as long as
        // asked).
        int64_t frequency = 0;
        const bool counted = g_platformOps.counterFrequency(&frequency) && frequency >= 1000;
        const int64_t ticksPerMs = counted ? frequency / 1000 : 1;
        const int64_t deadline =
            counted ? g_platformOps.counterValue() + int64_t{timeoutMs} * ticksPerMs : 0;
        uint32_t leftMs = timeoutMs;
        for (;;) {
            if (connection->masterPresent.load(std::memory_order_acquire) == 0) {
                return MLINK_ERR_MASTER_LOST;
            }
            bool more = false;
            LockConnections();
            const bool closing = connection->closing != 0;
            const bool taken = !closing && TakeEvent(connection, entry, &more);
            UnlockConnections();
            if (closing) {
                return MLINK_ERR_INVALID_HANDLE;
            }
            if (taken) {
                // Another event wait on this connection takes the next one.
                if (more) {
                    g_platformOps.signalSet(&connection->eventSignal);
                }
                *status = ComputeLinkStatus(connection);
                return MLINK_OK;
            }
            if (counted) {
                const int64_t left = deadline - g_platformOps.counterValue();
                if (left <= 0) {
                    return MLINK_ERR_NO_EVENT;
                }
                const int64_t ms = left / ticksPerMs + 1;
                leftMs = ms > kLongestEventWaitMs ? kLongestEventWaitMs : static_cast<uint32_t>(ms);
            } else if (leftMs == 0) {
                return MLINK_ERR_NO_EVENT;
            }
            const uint32_t waitMs = leftMs > kLongestEventWaitMs ? kLongestEventWaitMs : leftMs;
            if (!counted) {
                leftMs -= waitMs;
            }
            g_platformOps.signalWait(&connection->eventSignal, waitMs * 1000u);
        }
    });
}

int32_t LinkModuleEntry(void* module, uint32_t reason, void* reserved) {
    (void)module;
    (void)reserved;
    if (reason == 1) {
        InitConnectionLock();
    } else if (reason == 0) {
        DeleteConnectionLock();
    }
    return 1;
}
