// SPDX-License-Identifier: MIT
#include "instant_link.h"

#include <unistd.h>

#include <cstring>

namespace fuzz {

namespace {

AnswerFunction g_answer = nullptr;
int64_t g_clock = 0;

// Port handles are 1000 + the index of the port's name in the order the
// names were first opened, so the answer knows its port across reopenings.
constexpr PlatformPort kFirstPort = 1000;
constexpr int kMaxNames = 32;
char g_names[kMaxNames][PLATFORM_PORT_NAME_MAX + 1];
int g_nameCount = 0;

// Each open port's connection, once found in the table; a port's entry
// goes with its close, which comes before its record is freed.
MasterConnection* g_connectionOf[kMaxNames] = {};

MasterConnection* ConnectionOf(PlatformPort port) {
    const PlatformPort index = port - kFirstPort;
    if (index < 0 || index >= kMaxNames) {
        return nullptr;
    }
    if (g_connectionOf[index] == nullptr) {
        for (MasterConnection* connection : g_connectionTable) {
            if (connection != nullptr && connection->portHandle == port) {
                g_connectionOf[index] = connection;
                break;
            }
        }
    }
    return g_connectionOf[index];
}

PlatformPort Open(const char* name, uint32_t* error) {
    uint32_t ignored = 0;
    if (error == nullptr) {
        error = &ignored;
    }
    const size_t length = name == nullptr ? 0 : strnlen(name, PLATFORM_PORT_NAME_MAX + 1);
    if (length == 0 || length > PLATFORM_PORT_NAME_MAX) {
        *error = PLATFORM_OPEN_NOT_FOUND;
        return PLATFORM_INVALID_PORT;
    }
    int index = 0;
    while (index < g_nameCount && std::strcmp(g_names[index], name) != 0) {
        ++index;
    }
    if (index == g_nameCount) {
        if (g_nameCount == kMaxNames) {
            *error = PLATFORM_OPEN_NOT_FOUND;
            return PLATFORM_INVALID_PORT;
        }
        std::memcpy(g_names[index], name, length + 1);
        ++g_nameCount;
    }
    // Like a real port: one opener at a time.
    if (ConnectionOf(kFirstPort + index) != nullptr) {
        *error = PLATFORM_OPEN_BUSY;
        return PLATFORM_INVALID_PORT;
    }
    *error = 0;
    return kFirstPort + index;
}

bool Queues(PlatformPort, uint32_t, uint32_t) {
    return true;
}
bool GetLine(PlatformPort, PlatformLineSettings* settings) {
    std::memset(settings, 0, sizeof *settings);
    return true;
}
bool SetLine(PlatformPort, const PlatformLineSettings*) {
    return true;
}
bool ReturnAtOnce(PlatformPort) {
    return true;
}
int ReadNothing(PlatformPort, uint8_t*, uint32_t*) {
    return PLATFORM_READ_NO_DATA;
}

// The request is complete when the count written reaches its announced length
// (one byte at a time at normal speed, the whole frame in download mode).
bool Write(PlatformPort port, const void* data, uint32_t size, uint32_t* written) {
    *written = size;
    MasterConnection* connection = ConnectionOf(port);
    if (connection == nullptr || size == 0) {
        return true;
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    const uint8_t* last = bytes + size - 1;
    const uint8_t* end = connection->requestFrame + connection->requestLength - 1;
    if (last != end) {
        return true;
    }
    Answer answer;
    g_answer(static_cast<int>(port - kFirstPort), connection->requestFrame,
             connection->requestLength, &answer);
    if (answer.kind == AnswerKind::Abandon) {
        connection->responseStatus.store(2, std::memory_order_release);
    } else if (answer.kind == AnswerKind::Deliver &&
               connection->responseStatus.load(std::memory_order_acquire) != 1) {
        if (answer.length > FRAME_BUFFER_SIZE) {
            answer.length = FRAME_BUFFER_SIZE;
        }
        std::memcpy(connection->responseFrame, answer.frame, sizeof connection->responseFrame);
        connection->responseLength = answer.length;
        connection->responseStatus.store(1, std::memory_order_release);
    }
    return true;
}

bool Close(PlatformPort port) {
    const PlatformPort index = port - kFirstPort;
    if (index >= 0 && index < kMaxNames) {
        g_connectionOf[index] = nullptr;
    }
    return true;
}

bool Frequency(int64_t* ticksPerSecond) {
    *ticksPerSecond = 1000000000;
    return true;
}
int64_t Counter() {
    return g_clock += 60000;
}

void Sleep(uint32_t) {}

// The response wait's time passes at once, as the sleeps' does.
bool SignalWait(PlatformSignal*, uint32_t microseconds) {
    g_clock += int64_t{microseconds} * 1000;
    return false;
}

void IdleWait(PlatformPort, uint32_t) {}

// No receiver runs: the stop a close asks for, just before it ends the
// receiver's idle wait, is answered here.
void EndIdleWait(PlatformPort port) {
    MasterConnection* connection = ConnectionOf(port);
    if (connection != nullptr &&
        connection->receiverControl.load(std::memory_order_acquire) == RECEIVER_STOP_ASKED) {
        connection->receiverControl.store(RECEIVER_STOPPED, std::memory_order_release);
    }
}

bool StartNoThread(PlatformThreadRoutine, void*, PlatformThread* thread) {
    std::memset(thread, 0, sizeof *thread);
    return true;
}
bool JoinNoThread(PlatformThread) {
    return true;
}

// Port locks held in memory, by name, as the file locks would be: a second
// take of a held name, also by this process, finds it held by this process.
// No lock file is made, so a run costs no file system calls.
constexpr int kMaxLocks = 16;
char g_lockNames[kMaxLocks][PLATFORM_PORT_NAME_MAX + 1];
bool g_lockHeld[kMaxLocks] = {};

int TakeLock(const char* portName, PlatformPortLock* lock, uint32_t* holderPid) {
    if (holderPid != nullptr) {
        *holderPid = 0;
    }
    for (intptr_t& handle : lock->handles) {
        handle = -1;
    }
    const size_t length = portName == nullptr ? 0 : strnlen(portName, PLATFORM_PORT_NAME_MAX + 1);
    if (length == 0 || length > PLATFORM_PORT_NAME_MAX) {
        return PLATFORM_PORT_LOCK_UNAVAILABLE;
    }
    int place = -1;
    for (int i = 0; i < kMaxLocks; ++i) {
        if (!g_lockHeld[i]) {
            place = place < 0 ? i : place;
        } else if (std::strcmp(g_lockNames[i], portName) == 0) {
            if (holderPid != nullptr) {
                *holderPid = static_cast<uint32_t>(getpid());
            }
            return PLATFORM_PORT_LOCK_HELD;
        }
    }
    if (place < 0) {
        return PLATFORM_PORT_LOCK_UNAVAILABLE;
    }
    std::memcpy(g_lockNames[place], portName, length + 1);
    g_lockHeld[place] = true;
    lock->handles[0] = place;
    return PLATFORM_PORT_LOCK_TAKEN;
}

void GiveLock(PlatformPortLock* lock) {
    for (intptr_t& handle : lock->handles) {
        if (handle >= 0 && handle < kMaxLocks) {
            g_lockHeld[handle] = false;
        }
        handle = -1;
    }
}

}  // namespace

int PortLocksHeld() {
    int held = 0;
    for (const bool taken : g_lockHeld) {
        held += taken ? 1 : 0;
    }
    return held;
}

void InstallInstantLink(AnswerFunction answer) {
    g_answer = answer;
    g_nameCount = 0;
    for (MasterConnection*& connection : g_connectionOf) {
        connection = nullptr;
    }
    for (bool& taken : g_lockHeld) {
        taken = false;
    }
    g_platformOps.portOpen = Open;
    g_platformOps.portSetQueues = Queues;
    g_platformOps.portGetLineSettings = GetLine;
    g_platformOps.portSetLineSettings = SetLine;
    g_platformOps.portSetReturnAtOnce = ReturnAtOnce;
    g_platformOps.portReadByte = ReadNothing;
    g_platformOps.portWrite = Write;
    g_platformOps.portClose = Close;
    g_platformOps.counterFrequency = Frequency;
    g_platformOps.counterValue = Counter;
    g_platformOps.sleepMilliseconds = Sleep;
    g_platformOps.portIdleWait = IdleWait;
    g_platformOps.portEndIdleWait = EndIdleWait;
    g_platformOps.signalWait = SignalWait;
    g_platformOps.threadStart = StartNoThread;
    g_platformOps.threadJoin = JoinNoThread;
    g_platformOps.portLockTake = TakeLock;
    g_platformOps.portLockGive = GiveLock;
}

void PutHeader(Answer* answer, uint16_t length, uint8_t type) {
    answer->length = length;
    answer->frame[0] = static_cast<uint8_t>(length & 0xFF);
    answer->frame[1] = static_cast<uint8_t>(length >> 8);
    answer->frame[2] = FRAME_SYNC;
    answer->frame[3] = type;
}

void CloseAllConnections() {
    for (int32_t handle = 1; handle < CONNECTION_SLOTS; ++handle) {
        if (g_connectionTable[handle] != nullptr) {
            CloseMasterPort(handle);
        }
    }
    g_nameCount = 0;
}

}  // namespace fuzz
