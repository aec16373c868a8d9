// SPDX-License-Identifier: MIT
// Feeds the receiver's frame assembly (frame_assembly.h) arbitrary byte
// streams the way the receiver's reads bring them: runs of bytes separated by
// reads that find nothing (long enough, at times, to stall a frame), by
// damaged bytes and by the device going. What the assembly yields goes to the
// receiver's real hand-over (DeliverFrame, AbandonResponse), with a request
// waiting all the time, so that every frame may be handed over.
//
// Input format, repeated: one control byte, then up to 32 data bytes.
//   bits 0-4: data bytes that follow, less one
//   bits 5-7: what comes before them, after one empty read: 0-5 that many
//             x 45 empty reads more, 6 a damaged byte, 7 the device gone (the
//             receiver then reads no more: the input ends there)
// Inside a frame an empty read is a miss: 200 stall it (RECEIVER_MISS_LIMIT).
//
// Checked: a complete frame is whole (sync byte, its own length) and in the
// assembler's buffer; whatever the step yields, a response handed over is the
// frame as assembled and in bounds, and never an event; an event is stored
// exactly when a complete event frame holds one; the ring's indexes stay in
// the ring; the assembler's buffer beyond FRAME_BUFFER_SIZE is never written.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame_assembly.h"
#include "link.h"

namespace {

constexpr uint32_t kMissesAWait = 45;
constexpr uint32_t kRunMost = 32;
constexpr uint8_t kGuard = 0xA5;

int64_t g_clock = 0;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "receiver fuzz: %s\n", what);
    std::abort();
}

bool FakeFrequency(int64_t* ticksPerSecond) {
    *ticksPerSecond = 1000000000;
    return true;
}

// Every look at the clock moves it on.
int64_t FakeCounter() {
    return g_clock += 60000;
}

struct Run {
    MasterConnection* connection;
    FrameAssembler* assembler;
};

void CheckRing(const MasterConnection* connection) {
    if (connection->eventReadIndex >= EVENT_RING_SLOTS ||
        connection->eventWriteIndex >= EVENT_RING_SLOTS) {
        Fail("event ring index out of range");
    }
}

// Checks a response the receiver handed over, then takes it as a requester
// would. `frame` is the frame just delivered, or null.
void TakeResponse(MasterConnection* connection, const uint8_t* frame) {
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
    const uint32_t stored = length < FRAME_HEADER_SIZE + 1 ? FRAME_HEADER_SIZE : length;
    if (frame != nullptr && std::memcmp(connection->responseFrame, frame, stored) != 0) {
        Fail("response differs from the frame assembled");
    }
    ReleaseResponse(connection);
}

// Passes what a step yielded on, as the receiver does, and checks it.
void PassOn(const Run& run, int result, const FrameAssemblyOutput& output) {
    if (result == ASSEMBLY_NOTHING) {
        return;
    }
    MasterConnection* connection = run.connection;
    if (result == ASSEMBLY_FRAME) {
        const uint8_t* frame = output.frame;
        if (frame != run.assembler->frame) {
            Fail("frame outside the assembler's buffer");
        }
        if (frame[2] != FRAME_SYNC) {
            Fail("frame without sync byte");
        }
        if (frame[0] + 256u * frame[1] != output.length) {
            Fail("frame length differs from the frame's own");
        }
        if (run.assembler->state != ASSEMBLY_AWAIT_FRAME) {
            Fail("frame complete but the assembly still in it");
        }
        const uint16_t sequence = connection->eventSequence;
        DeliverFrame(connection, frame, output.length);
        const bool fits = output.length <= FRAME_BUFFER_SIZE;
        const bool event = frame[3] == FRAME_TYPE_EVENT;
        const bool stored = connection->eventSequence != sequence;
        if (stored != (fits && event && output.length >= EVENT_FRAME_SIZE)) {
            Fail("event stored for a frame that holds none, or not for one that does");
        }
        // A request waits and nothing else is due: every frame that fits
        // and is no event is its answer.
        const bool handedOver = connection->responseStatus.load(std::memory_order_acquire) == 1;
        if (handedOver != (fits && !event)) {
            Fail("a frame that fits not handed over, or another one handed over");
        }
        TakeResponse(connection, frame);
    } else if (result == ASSEMBLY_BROKEN) {
        if (output.type < FRAME_TYPE_UNKNOWN || output.type > 0xFF) {
            Fail("broken frame of no byte's type");
        }
        if (output.inPayload && output.type == FRAME_TYPE_UNKNOWN) {
            Fail("broken off in its payload without a type");
        }
        if (run.assembler->state != ASSEMBLY_AWAIT_FRAME) {
            Fail("frame broken off but the assembly still in it");
        }
        AbandonResponse(connection, output.type, output.inPayload);
        if (connection->responseStatus.load(std::memory_order_acquire) == 1) {
            Fail("a broken frame handed over");
        }
    } else {
        Fail("step result out of range");
    }
    CheckRing(connection);
}

void Feed(const Run& run, const uint8_t* data, size_t size) {
    FrameAssembler* assembler = run.assembler;
    FrameAssemblyOutput output{};
    uint32_t used = 0;
    size_t offset = 0;
    while (offset < size) {
        const uint8_t control = data[offset++];
        const uint32_t before = control >> 5;
        if (before == 7) {
            // The device went: the receiver waits for its close and reads no more.
            PassOn(run, BreakOffFrame(assembler, &output), output);
            return;
        }
        // The empty reads, in one call: the receiver's wait weighs each read
        // (1 to 10 misses), and their sum breaks a frame off exactly when the
        // reads one by one would.
        const uint32_t misses = before == 6 ? 1 : 1 + before * kMissesAWait;
        PassOn(run, AssemblyMissed(assembler, misses, &output), output);
        if (before == 6) {
            PassOn(run, AssemblyDamagedByte(assembler, &output), output);
        }
        const size_t wanted = (control & (kRunMost - 1)) + 1u;
        const uint32_t count =
            static_cast<uint32_t>(wanted < size - offset ? wanted : size - offset);
        uint32_t taken = 0;
        while (taken < count) {
            const int result =
                AssembleBytes(assembler, &data[offset + taken], count - taken, &used, &output);
            if (used == 0 || used > count - taken) {
                Fail("bytes taken out of range");
            }
            taken += used;
            PassOn(run, result, output);
        }
        offset += count;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The sensor's lines are left out, as the tool's --quiet leaves them
    // (the events are stored all the same); anything else the link says goes
    // nowhere.
    g_sensorLinesOff.store(1);
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 0;
    }
    InitConnectionLock();
    // The hand-over reads the link's clock.
    g_platformOps.counterFrequency = FakeFrequency;
    g_platformOps.counterValue = FakeCounter;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Kept from input to input, set up anew for each: globals, so that a
    // write past their ends is caught all the same.
    static MasterConnection connection;
    static FrameAssembler assembler;
    static const bool ready = [] {
        return g_platformOps.signalInit(&connection.answerSignal) &&
               g_platformOps.signalInit(&connection.eventSignal);
    }();
    if (!ready) {
        Fail("no signal for the connection");
    }
    std::memset(connection.eventRing, 0, sizeof connection.eventRing);
    std::memset(connection.responseFrame, 0, sizeof connection.responseFrame);
    connection.portHandle = 0;
    std::snprintf(connection.portName, sizeof connection.portName, "fuzz");
    connection.eventSequence = 0;
    connection.eventReadIndex = 0;
    connection.eventWriteIndex = 0;
    connection.responseLength = 0;
    connection.requestLength = 0;
    connection.sensorState.store(0);
    connection.latestEventFlag.store(0);
    connection.responseStatus.store(0);
    // A request waits all the time, so that every frame may be handed over.
    connection.requestPending = 1;
    connection.pendingType = 0;
    connection.answerBroken = 0;
    connection.lateCount = 0;
    connection.holding = 0;
    connection.receiverControl.store(0);
    connection.masterPresent.store(1);
    // The part of the buffer beyond FRAME_BUFFER_SIZE is guarded.
    ResetFrameAssembly(&assembler);
    std::memset(&assembler.frame[FRAME_BUFFER_SIZE], kGuard,
                ASSEMBLY_BUFFER_SIZE - FRAME_BUFFER_SIZE);

    const Run run{&connection, &assembler};
    Feed(run, data, size);

    for (uint32_t i = FRAME_BUFFER_SIZE; i < ASSEMBLY_BUFFER_SIZE; ++i) {
        if (assembler.frame[i] != kGuard) {
            Fail("assembler wrote beyond FRAME_BUFFER_SIZE");
        }
    }
    return 0;
}
