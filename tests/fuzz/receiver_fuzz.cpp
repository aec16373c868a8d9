// SPDX-License-Identifier: MIT
// Feeds the receiver's frame assembly arbitrary byte streams, delivered the way
// one-byte reads deliver them: runs of bytes separated by reads that find
// nothing (long enough, at times, to abandon a frame) and by failing reads.
//
// Input format, repeated: one control byte, then up to 32 data bytes.
//   bits 0-4: data bytes that follow, less one
//   bits 5-7: what comes before them: 0-5 that many x 45 empty reads,
//             6 a read failing with another error, 7 a read failing with the
//             "device gone" code
// The receiver runs on the calling thread with a fake clock; it is asked to
// stop once the input is used up, and must then end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link.h"

namespace {

struct Feed {
    const uint8_t* data = nullptr;
    size_t size = 0;
    size_t offset = 0;
    uint32_t chunkLeft = 0;   // data bytes left in the current run
    uint32_t emptyReads = 0;  // empty reads still to give before the run
    int failure = 0;          // a failing read still to give (its error code)
    MasterConnection* connection = nullptr;
    int64_t clock = 0;
    uint32_t deliveries = 0;
};

Feed g_feed;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "receiver fuzz: %s\n", what);
    std::abort();
}

// Checks a response the receiver handed over, then takes it as a requester would.
void TakeResponse(MasterConnection* connection) {
    if (connection->responseStatus.load(std::memory_order_acquire) != 1) {
        return;
    }
    const uint16_t length = connection->responseLength;
    if (length > FRAME_BUFFER_SIZE) {
        Fail("response longer than the response buffer");
    }
    if (connection->responseFrame[2] != FRAME_SYNC) {
        Fail("response without sync byte");
    }
    if (connection->responseFrame[3] == FRAME_TYPE_EVENT) {
        Fail("event frame delivered as a response");
    }
    if (connection->responseFrame[0] + 256u * connection->responseFrame[1] != length) {
        Fail("response length differs from the frame's own");
    }
    ++g_feed.deliveries;
    ReleaseResponse(connection);
}

int FeedRead(PlatformPort, uint8_t* byte, uint32_t* error) {
    Feed& feed = g_feed;
    TakeResponse(feed.connection);
    if (feed.connection->eventReadIndex >= EVENT_RING_SLOTS ||
        feed.connection->eventWriteIndex >= EVENT_RING_SLOTS) {
        Fail("event ring index out of range");
    }
    if (feed.failure != 0) {
        *error = static_cast<uint32_t>(feed.failure);
        feed.failure = 0;
        return PLATFORM_READ_FAILED;
    }
    if (feed.emptyReads > 0) {
        --feed.emptyReads;
        return PLATFORM_READ_NO_DATA;
    }
    if (feed.chunkLeft == 0) {
        if (feed.offset >= feed.size) {
            // Input used up: ask the receiver to stop.
            feed.connection->receiverControl.store(1, std::memory_order_release);
            return PLATFORM_READ_NO_DATA;
        }
        const uint8_t control = feed.data[feed.offset++];
        feed.chunkLeft = (control & 0x1F) + 1u;
        const uint32_t before = control >> 5;
        if (before == 6) {
            feed.failure = 31;
        } else if (before == 7) {
            feed.failure = PLATFORM_ERROR_DEVICE_GONE;
        } else {
            feed.emptyReads = before * 45;
        }
        return PLATFORM_READ_NO_DATA;
    }
    if (feed.offset >= feed.size) {
        feed.chunkLeft = 0;
        return PLATFORM_READ_NO_DATA;
    }
    --feed.chunkLeft;
    *byte = feed.data[feed.offset++];
    return PLATFORM_READ_GOT_BYTE;
}

bool FakeFrequency(int64_t* ticksPerSecond) {
    *ticksPerSecond = 1000000000;
    return true;
}

// Every look at the clock moves it on, so busy waits end at once.
int64_t FakeCounter() {
    return g_feed.clock += 60000;
}

// Sleeps take no time. A receiver that has lost its master sleeps until the
// connection is closed: close it, as the next command on it would.
void NoSleep(uint32_t) {
    if (g_feed.connection->masterPresent.load(std::memory_order_acquire) == 0) {
        g_feed.connection->receiverControl.store(1, std::memory_order_release);
    }
}

void NoIdleWait(PlatformPort, uint32_t) {
    NoSleep(1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The link reports lost masters and sensors on standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 0;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        InitConnectionLock();
        g_platformOps.portReadByte = FeedRead;
        g_platformOps.counterFrequency = FakeFrequency;
        g_platformOps.counterValue = FakeCounter;
        g_platformOps.sleepMilliseconds = NoSleep;
        g_platformOps.portIdleWait = NoIdleWait;
        return true;
    }();
    (void)ready;

    MasterConnection* connection = new MasterConnection;
    std::memset(connection->responseFrame, 0, sizeof connection->responseFrame);
    connection->portHandle = 0;
    std::snprintf(connection->portName, sizeof connection->portName, "fuzz");
    connection->eventSequence = 0;
    connection->eventReadIndex = 0;
    connection->eventWriteIndex = 0;
    connection->responseLength = 0;
    connection->requestLength = 0;
    connection->sensorState.store(0);
    connection->latestEventFlag.store(0);
    connection->responseStatus.store(0);
    // A request waits all the time, so that every frame may be handed over.
    connection->requestPending = 1;
    connection->pendingType = 0;
    connection->answerBroken = 0;
    connection->lateCount = 0;
    connection->holding = 0;
    connection->receiverControl.store(0);
    connection->masterPresent.store(1);
    if (!g_platformOps.signalInit(&connection->answerSignal) ||
        !g_platformOps.signalInit(&connection->eventSignal)) {
        Fail("no signal for the connection");
    }

    g_feed = Feed{};
    g_feed.data = data;
    g_feed.size = size;
    g_feed.connection = connection;

    ReceiverThread(connection);

    if (connection->receiverControl.load() != 2) {
        Fail("receiver did not report its stop");
    }
    TakeResponse(connection);
    g_platformOps.signalDelete(&connection->answerSignal);
    g_platformOps.signalDelete(&connection->eventSignal);
    delete connection;
    return 0;
}
