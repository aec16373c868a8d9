// SPDX-License-Identifier: MIT
// The receiver of one connection: reads the master's byte stream, assembles
// it into frames (frame_assembly.h), hands responses to the requester and
// keeps events in the ring.
#include <cstdio>
#include <cstring>

#include "frame_assembly.h"
#include "link.h"

namespace {

constexpr uint32_t kInFrameDelayMicroseconds = 100;
constexpr uint32_t kFailedReadPauseMilliseconds = 1;

// Inside a frame, after a read that found nothing: waits for the next byte
// until it comes, at most 1 ms (or the misses the frame has left, 100 us
// each, when fewer). Returns the misses the wait counts for, 1 to 10: the
// time that passed, but never more than the wait was given, so that a
// receiver kept from running on a loaded machine does not find a frame
// stalled that was only late to be read (a miss used to be one read). A
// stalled frame thus still ends after RECEIVER_MISS_LIMIT misses: 20 ms
// without a byte. Without the link's clock (or in safe mode) it waits one
// miss's time, as a delay.
uint32_t WaitInFrame(PlatformPort port, uint32_t misses) {
    constexpr uint32_t kMostMissesAWait = 10;
    int64_t frequency = 0;
    if (!g_platformOps.counterFrequency(&frequency) || frequency < 1000000 ||
        g_safeMode.load(std::memory_order_relaxed) != 0) {
        DelayMicroseconds(kInFrameDelayMicroseconds);
        return 1;
    }
    const uint32_t left = misses < RECEIVER_MISS_LIMIT ? RECEIVER_MISS_LIMIT - misses : 1;
    const uint32_t given = left < kMostMissesAWait ? left : kMostMissesAWait;
    const int64_t before = g_platformOps.counterValue();
    g_platformOps.portIdleWait(port, given * kInFrameDelayMicroseconds);
    const int64_t waited =
        (g_platformOps.counterValue() - before) / (frequency / 1000000) / kInFrameDelayMicroseconds;
    if (waited < 1) {
        return 1;
    }
    return waited > given ? given : static_cast<uint32_t>(waited);
}

void MasterLost(MasterConnection* connection) {
    LockConnections();
    connection->masterPresent.store(0, std::memory_order_release);
    UnlockConnections();
    // A request that waits learns it now, and so does an event wait.
    g_platformOps.signalSet(&connection->answerSignal);
    g_platformOps.signalSet(&connection->eventSignal);

    char message[64];
    std::snprintf(message, sizeof message, "USB-Master on %s Lost", connection->portName);
    LinkPrint(message);

    while (connection->masterPresent.load(std::memory_order_acquire) == 0 &&
           connection->receiverControl.load(std::memory_order_acquire) == RECEIVER_RUNNING) {
        g_platformOps.sleepMilliseconds(2);
    }
}

}  // namespace

// Hands a complete frame on: events to the ring, anything else to the
// requester when it answers the request that waits.
void DeliverFrame(MasterConnection* connection, const uint8_t* frame, uint32_t length) {
    // A frame announcing more than a response can hold was read through to
    // keep the stream in step, but is dropped whole, as an answer that came
    // broken.
    if (length > FRAME_BUFFER_SIZE) {
        AbandonResponse(connection, frame[FRAME_TYPE_BYTE], false);
        return;
    }
    if (frame[FRAME_TYPE_BYTE] == FRAME_TYPE_EVENT) {
        StoreEvent(connection, frame, static_cast<uint16_t>(length));
        return;
    }
    HandOverResponse(connection, frame, length);
}

void StoreEvent(MasterConnection* connection, const uint8_t* frame, uint16_t frameLength) {
    // The data and code fill frame bytes 5 to 11; a shorter frame carries no
    // event and leaves the ring and the sensor state alone.
    if (frameLength < EVENT_FRAME_SIZE) {
        return;
    }
    LockConnections();
    ++connection->eventSequence;
    EventEntry& entry = connection->eventRing[connection->eventWriteIndex];
    entry.sequence = connection->eventSequence;
    std::memcpy(entry.data, &frame[EVENT_DATA_FIRST_BYTE], sizeof entry.data);
    entry.eventCode =
        static_cast<uint16_t>(frame[EVENT_CODE_LOW_BYTE] | (frame[EVENT_CODE_HIGH_BYTE] << 8));

    // Printed after the lock is given back: a stalled output must not stall
    // the other receivers.
    const char* message = nullptr;
    if (entry.eventCode == EVENT_CODE_SENSOR && entry.data[1] == EVENT_SENSOR_LOST) {
        connection->sensorState.store(SENSOR_LOST, std::memory_order_relaxed);
        message = "Sensor Lost\n\r";
    } else if (entry.eventCode == EVENT_CODE_SENSOR && entry.data[1] == EVENT_SENSOR_FOUND) {
        connection->sensorState.store(SENSOR_FOUND, std::memory_order_relaxed);
        message = "Sensor Found\n\r";
    }
    connection->latestEventFlag.store(entry.data[3] != EVENT_QUALIFIER_PLAIN ? 1 : 0,
                                      std::memory_order_relaxed);

    connection->eventWriteIndex = NextRingIndex(connection->eventWriteIndex);
    if (connection->eventWriteIndex == connection->eventReadIndex) {
        connection->eventReadIndex = NextRingIndex(connection->eventReadIndex);
    }
    UnlockConnections();
    g_platformOps.signalSet(&connection->eventSignal);
    if (message != nullptr && g_sensorLinesOff.load(std::memory_order_relaxed) == 0) {
        LinkPrint(message);
    }
}

void ReceiverThread(MasterConnection* connection) {
    FrameAssembler assembler;
    ResetFrameAssembly(&assembler);
    const PlatformPort port = connection->portHandle;

    // After a read that got a byte the next read follows at once: the driver
    // often holds the rest of the frame already (a USB-serial chip hands
    // bytes over in packets). Inside a frame, after a read that found
    // nothing, the receiver sleeps until the next byte comes, 1 ms at most
    // (WaitInFrame), and a frame whose bytes stop for RECEIVER_MISS_LIMIT
    // times 100 us is abandoned as stalled. Neither costs the processor a
    // spin.
    bool gotByte = false;
    // A frame the last byte completed: handed on at the next turn, while the
    // receiver is still to run. The assembler keeps it until the next byte.
    bool complete = false;
    FrameAssemblyOutput completed{};
    while (connection->receiverControl.load(std::memory_order_acquire) == RECEIVER_RUNNING) {
        uint32_t waited = 1;
        if (FrameAssemblyInFrame(&assembler) && !gotByte) {
            waited = WaitInFrame(port, assembler.misses);
        }
        gotByte = false;
        if (complete) {
            complete = false;
            DeliverFrame(connection, completed.frame, completed.length);
            continue;
        }

        uint8_t byte = 0;
        uint32_t error = 0;
        const int read = g_platformOps.portReadByte(port, &byte, &error);
        FrameAssemblyOutput output{};

        if (read == PLATFORM_READ_FAILED) {
            // A device that is gone is lost in any state: a frame it broke
            // off is abandoned. Any other failed read is tried again after a
            // pause, so that a port that keeps failing is not read in a spin.
            if (error == PLATFORM_ERROR_DEVICE_GONE) {
                if (BreakOffFrame(&assembler, &output) == ASSEMBLY_BROKEN) {
                    AbandonResponse(connection, output.type, output.inPayload);
                }
                MasterLost(connection);
            } else {
                g_platformOps.sleepMilliseconds(kFailedReadPauseMilliseconds);
            }
            continue;
        }
        if (read == PLATFORM_READ_LINE_ERROR) {
            // A byte arrived damaged and was not passed on: the frame it
            // belonged to, or began, can only come up wrong, so it is
            // abandoned now.
            AssemblyDamagedByte(&assembler, &output);
            AbandonResponse(connection, output.type, output.inPayload);
            continue;
        }
        if (read == PLATFORM_READ_NO_DATA) {
            if (!FrameAssemblyInFrame(&assembler)) {
                g_platformOps.portIdleWait(port, PLATFORM_IDLE_WAIT_MS * 1000);
            } else if (AssemblyMissed(&assembler, waited, &output) == ASSEMBLY_BROKEN) {
                AbandonResponse(connection, output.type, output.inPayload);
            }
            continue;
        }
        gotByte = true;

        const int step = AssembleByte(&assembler, byte, &output);
        if (step == ASSEMBLY_FRAME) {
            completed = output;
            complete = true;
        } else if (step == ASSEMBLY_BROKEN) {
            AbandonResponse(connection, output.type, output.inPayload);
        }
    }
    connection->receiverControl.store(RECEIVER_STOPPED, std::memory_order_release);
}
