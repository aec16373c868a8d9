// SPDX-License-Identifier: MIT
#include "instant_link.h"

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

MasterConnection* ConnectionOf(PlatformPort port) {
    for (MasterConnection* connection : g_connectionTable) {
        if (connection != nullptr && connection->portHandle == port) {
            return connection;
        }
    }
    return nullptr;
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

bool Close(PlatformPort) {
    return true;
}

bool Frequency(int64_t* ticksPerSecond) {
    *ticksPerSecond = 1000000000;
    return true;
}
int64_t Counter() {
    return g_clock += 60000;
}

// No receiver runs: a stop request is answered here, where closing waits.
void Sleep(uint32_t) {
    for (MasterConnection* connection : g_connectionTable) {
        if (connection != nullptr &&
            connection->receiverControl.load(std::memory_order_acquire) == 1) {
            connection->receiverControl.store(2, std::memory_order_release);
        }
    }
}

// The response wait's time passes at once, as the sleeps' does.
bool SignalWait(PlatformSignal*, uint32_t microseconds) {
    g_clock += int64_t{microseconds} * 1000;
    Sleep(1);
    return false;
}

void IdleWait(PlatformPort, uint32_t) {
    Sleep(1);
}

void EndIdleWait(PlatformPort) {}

bool StartNoThread(PlatformThreadRoutine, void*, PlatformThread* thread) {
    std::memset(thread, 0, sizeof *thread);
    return true;
}
bool JoinNoThread(PlatformThread) {
    return true;
}

}  // namespace

void InstallInstantLink(AnswerFunction answer) {
    g_answer = answer;
    g_nameCount = 0;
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
