// SPDX-License-Identifier: MIT
// The reading side of the event ring, the link status word, and the module
// entry that sets the library's lock up when it is loaded on its own.
#include "link.h"

uint32_t ComputeLinkStatus(MasterConnection* connection) {
    uint32_t status = 0;
    if (connection->sensorState.load(std::memory_order_relaxed) == 2) {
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

int32_t ReadNextEvent(int32_t handle, EventEntry* entry, uint32_t* status) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        const int32_t result = AcquireConnection(handle, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        LockConnections();
        if (connection->eventReadIndex == connection->eventWriteIndex) {
            UnlockConnections();
            return MLINK_ERR_NO_EVENT;
        }
        *entry = connection->eventRing[connection->eventReadIndex];
        connection->eventReadIndex = NextRingIndex(connection->eventReadIndex);
        UnlockConnections();
        // The status takes the lock itself.
        *status = ComputeLinkStatus(connection);
        return MLINK_OK;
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
