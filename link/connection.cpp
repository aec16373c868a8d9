// Connection table, opening and closing of ports, and the request/response
// hand-over on the caller's side.
#include <cstdio>
#include <cstring>
#include <new>

#include "link.h"
#include "text.h"

std::atomic<uint8_t> g_safeMode{0};
std::atomic<uint8_t> g_shortTimeout{1};
std::atomic<uint8_t> g_downloadMode{0};

PlatformLock g_connectionLock;
MasterConnection* g_connectionTable[CONNECTION_SLOTS];

namespace {

constexpr uint32_t kQueueSize = 16000;
constexpr int32_t kLongWaitPolls = 2000;
constexpr int32_t kPollMilliseconds = 10;
constexpr int32_t kStopPollMilliseconds = 2;

void ReceiverEntry(void* argument) {
    ReceiverThread(static_cast<MasterConnection*>(argument));
}

}  // namespace

void InitConnectionLock() {
    g_platformOps.lockInit(&g_connectionLock);
}
void DeleteConnectionLock() {
    g_platformOps.lockDelete(&g_connectionLock);
}
void LockConnections() {
    g_platformOps.lockEnter(&g_connectionLock);
}
void UnlockConnections() {
    g_platformOps.lockLeave(&g_connectionLock);
}

void LinkPrint(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

int32_t CheckConnectionHandle(int32_t handle) {
    if (handle < 1 || handle >= CONNECTION_SLOTS) {
        return MLINK_ERR_INVALID_HANDLE;
    }
    const MasterConnection* connection = g_connectionTable[handle];
    if (connection == nullptr || connection->portHandle == PLATFORM_INVALID_PORT) {
        return MLINK_ERR_INVALID_HANDLE;
    }
    return MLINK_OK;
}

int32_t AllocateConnectionSlot(MasterConnection** connection) {
    int32_t result = MLINK_ERR_NO_SLOT;
    *connection = nullptr;
    LockConnections();
    for (int32_t slot = 1; slot < CONNECTION_SLOTS; ++slot) {
        if (g_connectionTable[slot] == nullptr) {
            // A failed allocation leaves the slot free and counts as no slot.
            MasterConnection* record = new (std::nothrow) MasterConnection;
            if (record != nullptr) {
                g_connectionTable[slot] = record;
                *connection = record;
                result = slot;
            }
            break;
        }
    }
    UnlockConnections();
    return result;
}

void FreeConnectionSlot(int32_t handle) {
    if (handle < 1 || handle >= CONNECTION_SLOTS) {
        return;
    }
    LockConnections();
    delete g_connectionTable[handle];
    g_connectionTable[handle] = nullptr;
    UnlockConnections();
}

int32_t AcquireConnection(int32_t handle, MasterConnection** connection) {
    if (CheckConnectionHandle(handle) != MLINK_OK) {
        return MLINK_ERR_INVALID_HANDLE;
    }
    MasterConnection* record = g_connectionTable[handle];
    if (record->masterPresent.load(std::memory_order_acquire) == 0) {
        CloseMasterPort(handle);
        return MLINK_ERR_MASTER_LOST;
    }
    *connection = record;
    return MLINK_OK;
}

int32_t OpenMasterPort(const char* portName, uint8_t downloadMode) {
    return OpenMasterPortWithReason(portName, downloadMode, nullptr);
}

int32_t OpenMasterPortWithReason(const char* portName, uint8_t downloadMode, uint32_t* openError) {
    uint32_t ignored = 0;
    if (openError == nullptr) {
        openError = &ignored;
    }
    *openError = PLATFORM_OPEN_FAILED;
    // Names that do not fit the record are refused before anything is opened.
    if (portName == nullptr) {
        return MLINK_ERR_OPEN;
    }
    const size_t nameLength = strnlen(portName, PLATFORM_PORT_NAME_MAX + 1);
    if (nameLength == 0 || nameLength > PLATFORM_PORT_NAME_MAX) {
        return MLINK_ERR_OPEN;
    }

    const PlatformPort port = g_platformOps.portOpen(portName, openError);
    if (port == PLATFORM_INVALID_PORT) {
        if (*openError == 0) {
            *openError = PLATFORM_OPEN_FAILED;
        }
        return MLINK_ERR_OPEN;
    }
    *openError = 0;
    PlatformLineSettings settings;
    if (!g_platformOps.portSetQueues(port, kQueueSize, kQueueSize) ||
        !g_platformOps.portGetLineSettings(port, &settings)) {
        g_platformOps.portClose(port);
        return MLINK_ERR_CONFIGURE;
    }
    PlatformApplyLineMode(&settings, downloadMode);
    if (!g_platformOps.portSetLineSettings(port, &settings)) {
        g_platformOps.portClose(port);
        return MLINK_ERR_CONFIGURE;
    }
    g_platformOps.portSetReturnAtOnce(port);

    MasterConnection* connection = nullptr;
    const int32_t slot = AllocateConnectionSlot(&connection);
    if (slot < 0) {
        g_platformOps.portClose(port);
        return MLINK_ERR_NO_SLOT;
    }

    connection->portHandle = port;
    CopyText(connection->portName, portName);
    connection->eventSequence = 0;
    connection->eventReadIndex = 0;
    connection->eventWriteIndex = 0;
    connection->responseLength = 0;
    connection->requestLength = 0;
    connection->sensorState.store(0, std::memory_order_relaxed);
    connection->latestEventFlag.store(0, std::memory_order_relaxed);
    connection->responseStatus.store(0, std::memory_order_relaxed);
    connection->receiverControl.store(0, std::memory_order_relaxed);
    connection->masterPresent.store(1, std::memory_order_release);

    // Without its receiver a connection could never be closed: give it up.
    if (!g_platformOps.threadStartDetached(ReceiverEntry, connection)) {
        g_platformOps.portClose(port);
        FreeConnectionSlot(slot);
        return MLINK_ERR_CONFIGURE;
    }
    return slot;
}

int32_t CloseMasterPort(int32_t handle) {
    if (CheckConnectionHandle(handle) != MLINK_OK) {
        return MLINK_ERR_INVALID_HANDLE;
    }
    MasterConnection* connection = g_connectionTable[handle];
    // After a close whose port would not close, the receiver has already
    // stopped: asking it again would wait for an answer that never comes.
    if (connection->receiverControl.load(std::memory_order_acquire) != 2) {
        connection->receiverControl.store(1, std::memory_order_release);
        while (connection->receiverControl.load(std::memory_order_acquire) != 2) {
            g_platformOps.sleepMilliseconds(kStopPollMilliseconds);
        }
    }
    if (!g_platformOps.portClose(connection->portHandle)) {
        return MLINK_ERR_WRITE;
    }
    FreeConnectionSlot(handle);
    return MLINK_OK;
}

void SetRequestType(MasterConnection* connection, uint8_t type) {
    connection->requestFrame[3] = type;
}

int32_t SendRequest(MasterConnection* connection, uint16_t frameLength) {
    if (frameLength > FRAME_BUFFER_SIZE) {
        return MLINK_ERR_WRITE;
    }
    uint8_t* frame = connection->requestFrame;
    frame[0] = static_cast<uint8_t>(frameLength & 0xFF);
    frame[1] = static_cast<uint8_t>(frameLength >> 8);
    frame[2] = FRAME_SYNC;
    frame[4] = 0x00;
    connection->requestLength = frameLength;

    uint32_t count = 0;
    if (g_downloadMode.load(std::memory_order_relaxed) != 0) {
        // The boot loader takes a frame in one piece; only the count matters.
        g_platformOps.portWrite(connection->portHandle, frame, frameLength, &count);
    } else {
        for (uint16_t i = 0; i < frameLength; ++i) {
            uint32_t written = 0;
            if (!g_platformOps.portWrite(connection->portHandle, &frame[i], 1, &written)) {
                return MLINK_ERR_WRITE;
            }
            if (written == 0) {
                return MLINK_ERR_TIMEOUT;
            }
            ++count;
            DelayMicroseconds(5);
        }
    }
    return count == frameLength ? MLINK_OK : MLINK_ERR_WRITE;
}

int32_t WaitForResponse(MasterConnection* connection) {
    int32_t polls = kLongWaitPolls;
    if (g_shortTimeout.load(std::memory_order_relaxed) != 0) {
        polls = kLongWaitPolls / 100;
    }
    while (connection->responseStatus.load(std::memory_order_acquire) != 1 && polls > 0) {
        g_platformOps.sleepMilliseconds(kPollMilliseconds);
        --polls;
    }
    if (polls == 0 && connection->responseStatus.load(std::memory_order_acquire) != 1) {
        return MLINK_ERR_TIMEOUT;
    }
    // The status may have changed once more since the loop looked at it.
    switch (connection->responseStatus.load(std::memory_order_acquire)) {
        case 1:
            return MLINK_OK;
        case 2:
            return MLINK_ERR_WRITE;
        default:
            return MLINK_ERR_TIMEOUT;
    }
}

uint8_t GetResponseType(const MasterConnection* connection) {
    return connection->responseFrame[3];
}

void ReleaseResponse(MasterConnection* connection) {
    connection->responseStatus.store(0, std::memory_order_release);
}

void DelayMicroseconds(int32_t microseconds) {
    int64_t frequency = 0;
    if (!g_platformOps.counterFrequency(&frequency) ||
        g_safeMode.load(std::memory_order_relaxed) != 0) {
        g_platformOps.sleepMilliseconds(
            microseconds > 1000 ? static_cast<uint32_t>(microseconds / 1000) : 1u);
        return;
    }
    const int64_t ticksPerMicrosecond = frequency / 1000000;
    const int64_t deadline = g_platformOps.counterValue() + ticksPerMicrosecond * microseconds;
    while (g_platformOps.counterValue() < deadline) {
    }
}
