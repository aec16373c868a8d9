// SPDX-License-Identifier: MIT
// The receiver's frame assembly as a step without a thread or a port: it
// takes the bytes a read brought (and what else a read found: nothing, a
// damaged byte) and says when a frame is complete or broke off. The receiver
// (receiver.cpp) runs it on the port; the fuzz target runs it on its input.
//
// A frame is its length (two bytes, low first, the whole frame's), the sync
// byte, its type, one more header byte, then the payload up to the length.
// A frame announcing less than six bytes ends after its header. A byte in
// the sync byte's place that is not the sync byte counts as a miss, and the
// next byte takes its place. Bytes beyond FRAME_BUFFER_SIZE are counted but
// not stored: such a frame is read through to keep the stream in step.
#pragma once

#include <cstdint>

#include "link.h"

// Where the assembly stands: between frames, or the frame byte it waits for.
enum FrameAssemblyState : uint8_t {
    ASSEMBLY_AWAIT_FRAME = 0,  // no frame begun
    ASSEMBLY_LENGTH = 1,       // the length's high byte
    ASSEMBLY_SYNC = 2,         // the sync byte
    ASSEMBLY_TYPE = 3,         // the type
    ASSEMBLY_HEADER_END = 4,   // the header's last byte
    ASSEMBLY_PAYLOAD = 5,      // the payload, up to the length
};

// One connection's assembly. Plain data: ResetFrameAssembly sets it up.
struct FrameAssembler {
    uint8_t state;      // a FrameAssemblyState
    uint32_t position;  // the frame byte the next byte is
    uint32_t length;    // the length the frame announced
    // Misses counted in the frame in progress: reads that found nothing
    // (weighted by the time they waited) and bytes in the sync byte's place
    // that were not it. From the payload on they add up over the whole
    // payload. The frame breaks off at RECEIVER_MISS_LIMIT.
    uint32_t misses;
    uint8_t frame[ASSEMBLY_BUFFER_SIZE];
};

// What a step yielded.
enum FrameAssemblyResult {
    ASSEMBLY_NOTHING = 0,  // nothing yet
    ASSEMBLY_FRAME = 1,    // a complete frame: output.frame and output.length
    ASSEMBLY_BROKEN = 2,   // a frame broke off: output.type and output.inPayload
};

struct FrameAssemblyOutput {
    // ASSEMBLY_FRAME: the frame and the length it announced, which may exceed
    // the FRAME_BUFFER_SIZE bytes stored (a bare header's is below 6, and
    // its five bytes are stored). The frame stays valid until the next byte.
    const uint8_t* frame;
    uint32_t length;
    // ASSEMBLY_BROKEN: the frame's type, or FRAME_TYPE_UNKNOWN when it broke
    // off before its type byte; whether it broke off in its payload.
    int type;
    bool inPayload;
};

// Sets the assembler up between frames, its buffer cleared.
void ResetFrameAssembly(FrameAssembler* assembler);

// Whether a frame is in progress (its first byte received).
bool FrameAssemblyInFrame(const FrameAssembler* assembler);

// Takes one byte.
int AssembleByte(FrameAssembler* assembler, uint8_t byte, FrameAssemblyOutput* output);

// Takes bytes from `bytes` until `count` are used or one of them yields a
// frame or a break-off, which it returns; *used receives the bytes taken.
// The same as AssembleByte on each in turn.
int AssembleBytes(FrameAssembler* assembler, const uint8_t* bytes, uint32_t count, uint32_t* used,
                  FrameAssemblyOutput* output);

// A read found nothing, worth `misses` misses (the receiver's wait counts
// the time that passed). Inside a frame they are counted, and the frame
// breaks off (stalled) once it has RECEIVER_MISS_LIMIT; between frames
// nothing happens.
int AssemblyMissed(FrameAssembler* assembler, uint32_t misses, FrameAssemblyOutput* output);

// A byte arrived damaged: the frame it belonged to, or began, breaks off.
// Always ASSEMBLY_BROKEN (between frames of no type).
int AssemblyDamagedByte(FrameAssembler* assembler, FrameAssemblyOutput* output);

// Breaks off the frame in progress (the device went): ASSEMBLY_BROKEN, or
// ASSEMBLY_NOTHING between frames.
int BreakOffFrame(FrameAssembler* assembler, FrameAssemblyOutput* output);
