// SPDX-License-Identifier: MIT
// Connection table, opening and closing of ports, the library's console
// output and the microsecond delay.
#include <cstdio>
#include <cstring>
#include <new>

#include "link.h"
#include "text.h"

std::atomic<uint8_t> g_safeMode{0};
std::atomic<uint8_t> g_sensorLinesOff{0};
std::atomic<uint8_t> g_shortTimeout{1};
std::atomic<int32_t> g_shortWaitMs{SHORT_WAIT_MS};
std::atomic<uint8_t> g_downloadMode{0};

PlatformLock g_connectionLock;
PlatformLock g_listingLock;
MasterConnection* g_connectionTable[CONNECTION_SLOTS];

namespace {

constexpr uint32_t kQueueSize = 16000;
constexpr int32_t kStopPollMilliseconds = 2;

void ReceiverEntry(void* argument) {
    ReceiverThread(static_cast<MasterConnection*>(argument));
}

}  // namespace

void InitConnectionLock() {
    g_platformOps.lockInit(&g_connectionLock);
    g_platformOps.lockInit(&g_listingLock);
}
void DeleteConnectionLock() {
    g_platformOps.lockDelete(&g_listingLock);
    g_platformOps.lockDelete(&g_connectionLock);
}
void LockListing() {
    g_platformOps.lockEnter(&g_listingLock);
}
void UnlockListing() {
    g_platformOps.lockLeave(&g_listingLock);
}
void LockConnections() {
    g_platformOps.lockEnter(&g_connectionLock);
}
void UnlockConnections() {
    g_platformOps.lockLeave(&g_connectionLock);
}

namespace {

// Where the link's messages go; quiet once a program asked for none.
std::atomic<FILE*> g_outputStream{nullptr};
std::atomic<uint8_t> g_outputQuiet{0};

}  // namespace

void LinkPrint(const char* text) {
    FILE* stream = GetOutputStream();
    if (stream != nullptr) {
        std::fputs(text, stream);
        std::fflush(stream);
    }
}

FILE* GetOutputStream(void) {
    if (g_outputQuiet.load(std::memory_order_acquire) != 0) {
        return nullptr;
    }
    FILE* stream = g_outputStream.load(std::memory_order_acquire);
    return stream != nullptr ? stream : stdout;
}

void SetOutputStream(FILE* stream) {
    g_outputStream.store(stream, std::memory_order_release);
    g_outputQuiet.store(stream == nullptr ? 1 : 0, std::memory_order_release);
}

void SetLongResponseWait(uint8_t enabled) {
    g_shortTimeout.store(enabled != 0 ? 0 : 1, std::memory_order_relaxed);
}

namespace {

// The record of an open connection that is not being closed, else null.
// Under the lock.
MasterConnection* OpenRecord(int32_t handle) {
    if (handle < 1 || handle >= CONNECTION_SLOTS) {
        return nullptr;
    }
    MasterConnection* record = g_connectionTable[handle];
    if (record == nullptr || record->portHandle == PLATFORM_INVALID_PORT || record->closing != 0) {
        return nullptr;
    }
    return record;
}

}  // namespace

int32_t CheckConnectionHandle(int32_t handle) {
    LockConnections();
    const bool open = OpenRecord(handle) != nullptr;
    UnlockConnections();
    return open ? MLINK_OK : MLINK_ERR_INVALID_HANDLE;
}

int32_t EnterCommand(int32_t handle) {
    LockConnections();
    MasterConnection* record = OpenRecord(handle);
    if (record == nullptr) {
        UnlockConnections();
        return MLINK_ERR_INVALID_HANDLE;
    }
    if (record->masterPresent.load(std::memory_order_acquire) == 0) {
        // Claimed for this close before the lock is given back: no other
        // close can take the connection meanwhile, nor a new one its slot.
        record->closing = 1;
        UnlockConnections();
        CloseClaimedConnection(handle, record);
        return MLINK_ERR_MASTER_LOST;
    }
    ++record->commandsInProgress;
    UnlockConnections();
    return MLINK_OK;
}

int32_t LeaveCommand(int32_t handle, int32_t result) {
    LockConnections();
    // Still there: a close waits until no command is in progress.
    MasterConnection* record = g_connectionTable[handle];
    --record->commandsInProgress;
    if (result == MLINK_ERR_MASTER_LOST) {
        record->closeWhenIdle = 1;
    }
    const bool closeNow =
        record->commandsInProgress == 0 && record->closeWhenIdle != 0 && record->closing == 0;
    if (closeNow) {
        record->closing = 1;  // claimed under the lock, as above
    }
    UnlockConnections();
    if (closeNow) {
        CloseClaimedConnection(handle, record);
    }
    return result;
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
    LockConnections();
    MasterConnection* record = OpenRecord(handle);
    if (record == nullptr) {
        UnlockConnections();
        return MLINK_ERR_INVALID_HANDLE;
    }
    const bool present = record->masterPresent.load(std::memory_order_acquire) != 0;
    UnlockConnections();
    // A lost master's connection is closed as its command ends.
    if (!present) {
        return MLINK_ERR_MASTER_LOST;
    }
    *connection = record;
    return MLINK_OK;
}

int32_t OpenMasterPort(const char* portName, uint8_t downloadMode) {
    return OpenMasterPortWithReason(portName, downloadMode, nullptr);
}

// The reasons a program sees are those of the platform, under the names of
// the public header.
static_assert(MLINK_OPEN_OTHER == PLATFORM_OPEN_FAILED);
static_assert(MLINK_OPEN_NOT_FOUND == PLATFORM_OPEN_NOT_FOUND);
static_assert(MLINK_OPEN_NO_PERMISSION == PLATFORM_OPEN_ACCESS_DENIED);
static_assert(MLINK_OPEN_BUSY == PLATFORM_OPEN_BUSY);
static_assert(MLINK_OPEN_BAD_NAME == PLATFORM_OPEN_BAD_NAME);

int32_t OpenMasterPortEx(const char* portName, uint8_t downloadMode, int32_t* reason) {
    uint32_t openError = 0;
    const int32_t result = OpenMasterPortWithReason(portName, downloadMode, &openError);
    if (reason != nullptr) {
        *reason = static_cast<int32_t>(openError);
    }
    return result;
}

namespace {

// The longest path to a port's device that a connection takes.
constexpr size_t kPortPathMax = 255;

// A folder separator: "/", and on Windows also "\\".
bool IsSeparator(char c) {
#if defined(_WIN32)
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

bool IsPath(const char* text) {
    for (; *text != '\0'; ++text) {
        if (IsSeparator(*text)) {
            return true;
        }
    }
    return false;
}

// What the connection opens and the short name it keeps for `portName`: a
// port name as it is; a path to a port's device as the port name it leads to
// in dev/ (/dev/ttyUSB0, a /dev/serial/by-id link, \\.\COM10), or else as the
// path itself, kept under its last component (/dev/pts/6 is "6"). False for
// a text that names no port: empty, too long, or a path ending in a folder
// separator.
bool NamePort(const char* portName, char (&named)[PLATFORM_PORT_NAME_MAX + 1], const char** opened,
              const char** kept) {
    if (portName == nullptr) {
        return false;
    }
    const size_t length = strnlen(portName, kPortPathMax + 1);
    if (length == 0 || length > kPortPathMax) {
        return false;
    }
    if (!IsPath(portName)) {
        *opened = *kept = portName;
        return length <= PLATFORM_PORT_NAME_MAX;
    }
    if (PlatformPortNameOfPath(portName, named, sizeof named)) {
        *opened = *kept = named;
        return true;
    }
    const char* last = portName + length;
    while (last > portName && !IsSeparator(last[-1])) {
        --last;
    }
    *opened = portName;
    *kept = last;
    return last[0] != '\0';
}

int32_t OpenUntraced(const char* portName, uint8_t downloadMode, uint32_t* openError) {
    *openError = PLATFORM_OPEN_BAD_NAME;
    // Texts that name no port are refused before anything is opened.
    char named[PLATFORM_PORT_NAME_MAX + 1];
    const char* opened = nullptr;
    const char* kept = nullptr;
    if (!NamePort(portName, named, &opened, &kept)) {
        return MLINK_ERR_OPEN;
    }
    *openError = PLATFORM_OPEN_FAILED;

    const PlatformPort port = g_platformOps.portOpen(opened, openError);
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
    CopyText(connection->portName, kept);
    connection->eventSequence = 0;
    connection->eventReadIndex = 0;
    connection->eventWriteIndex = 0;
    connection->responseLength = 0;
    connection->requestLength = 0;
    connection->sensorState.store(SENSOR_NOT_SEEN, std::memory_order_relaxed);
    connection->latestEventFlag.store(0, std::memory_order_relaxed);
    connection->responseStatus.store(RESPONSE_NONE, std::memory_order_relaxed);
    connection->requestPending = 0;
    connection->pendingType = 0;
    connection->answerBroken = 0;
    connection->lateCount = 0;
    connection->holding = 0;
    connection->commandsInProgress = 0;
    connection->closing = 0;
    connection->closeWhenIdle = 0;
    connection->requestWrittenAt = 0;
    connection->receiverControl.store(RECEIVER_RUNNING, std::memory_order_relaxed);
    connection->masterPresent.store(1, std::memory_order_release);

    // Without the signal no answer could wake a wait, and without its
    // receiver a connection could never be closed: give it up.
    if (!g_platformOps.signalInit(&connection->answerSignal)) {
        g_platformOps.portClose(port);
        FreeConnectionSlot(slot);
        return MLINK_ERR_CONFIGURE;
    }
    if (!g_platformOps.signalInit(&connection->eventSignal)) {
        g_platformOps.signalDelete(&connection->answerSignal);
        g_platformOps.portClose(port);
        FreeConnectionSlot(slot);
        return MLINK_ERR_CONFIGURE;
    }
    if (!g_platformOps.threadStart(ReceiverEntry, connection, &connection->receiverThread)) {
        g_platformOps.signalDelete(&connection->eventSignal);
        g_platformOps.signalDelete(&connection->answerSignal);
        g_platformOps.portClose(port);
        FreeConnectionSlot(slot);
        return MLINK_ERR_CONFIGURE;
    }
    return slot;
}

}  // namespace

int32_t OpenMasterPortWithReason(const char* portName, uint8_t downloadMode, uint32_t* openError) {
    uint32_t ignored = 0;
    if (openError == nullptr) {
        openError = &ignored;
    }
    const int32_t result = OpenUntraced(portName, downloadMode, openError);
    if (LinkTraceOn()) {
        LinkTraceRecord record{};
        record.kind = LINK_TRACE_OPEN;
        record.downloadMode = downloadMode;
        record.portName = portName != nullptr ? portName : "";
        record.result = result;
        record.openError = *openError;
        TraceLink(record);
    }
    return result;
}

int32_t CloseMasterPort(int32_t handle) {
    LockConnections();
    MasterConnection* connection = OpenRecord(handle);
    if (connection == nullptr) {
        UnlockConnections();
        return MLINK_ERR_INVALID_HANDLE;
    }
    connection->closing = 1;
    UnlockConnections();
    return CloseClaimedConnection(handle, connection);
}

int32_t CloseClaimedConnection(int32_t handle, MasterConnection* connection) {
    // Marked closing, the connection takes no new command; those in progress
    // on other threads end first, as they use the record.
    for (;;) {
        LockConnections();
        const uint16_t inProgress = connection->commandsInProgress;
        UnlockConnections();
        if (inProgress == 0) {
            break;
        }
        // An event wait in progress ends at once.
        g_platformOps.signalSet(&connection->eventSignal);
        g_platformOps.sleepMilliseconds(kStopPollMilliseconds);
    }
    connection->receiverControl.store(RECEIVER_STOP_ASKED, std::memory_order_release);
    g_platformOps.portEndIdleWait(connection->portHandle);
    // The join waits for the receiver's answer (2, its last store) and for
    // its return through this library: once the close returns, no code of
    // the library may run (a program may unload it next). A thread started
    // joinable and joined once cannot fail to join.
    g_platformOps.threadJoin(connection->receiverThread);
    g_platformOps.signalDelete(&connection->answerSignal);
    g_platformOps.signalDelete(&connection->eventSignal);
    // A close that fails has given the port up all the same (a POSIX
    // descriptor is free after a failed close(), and its number may already
    // name another file): it is never closed a second time, and the
    // connection goes with it. The failure is only reported.
    const bool closed = g_platformOps.portClose(connection->portHandle);
    if (LinkTraceOn()) {
        LinkTraceRecord record{};
        record.kind = LINK_TRACE_CLOSE;
        record.portName = connection->portName;
        record.result = closed ? MLINK_OK : MLINK_ERR_WRITE;
        TraceLink(record);
    }
    // The claim kept everyone else off the record and its slot, which the
    // record leaves only now.
    LockConnections();
    if (g_connectionTable[handle] == connection) {
        g_connectionTable[handle] = nullptr;
    }
    delete connection;
    UnlockConnections();
    return closed ? MLINK_OK : MLINK_ERR_WRITE;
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
