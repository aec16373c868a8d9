// SPDX-License-Identifier: MIT
// The receiver's frame assembly, one step at a time (see frame_assembly.h).
#include "frame_assembly.h"

#include <cstring>

namespace {

// Ends the frame in progress as broken off (its first byte received, so not
// between frames). Its type is known from the header's last byte on.
int BreakOff(FrameAssembler* assembler, FrameAssemblyOutput* output) {
    output->frame = nullptr;
    output->length = 0;
    output->type = assembler->state >= ASSEMBLY_HEADER_END ? assembler->frame[FRAME_TYPE_BYTE]
                                                           : FRAME_TYPE_UNKNOWN;
    output->inPayload = assembler->state == ASSEMBLY_PAYLOAD;
    assembler->state = ASSEMBLY_AWAIT_FRAME;
    return ASSEMBLY_BROKEN;
}

int Complete(FrameAssembler* assembler, FrameAssemblyOutput* output) {
    output->frame = assembler->frame;
    output->length = assembler->length;
    output->type = assembler->frame[FRAME_TYPE_BYTE];
    output->inPayload = false;
    assembler->state = ASSEMBLY_AWAIT_FRAME;
    return ASSEMBLY_FRAME;
}

}  // namespace

void ResetFrameAssembly(FrameAssembler* assembler) {
    std::memset(assembler, 0, sizeof *assembler);
    assembler->state = ASSEMBLY_AWAIT_FRAME;
}

bool FrameAssemblyInFrame(const FrameAssembler* assembler) {
    return assembler->state != ASSEMBLY_AWAIT_FRAME;
}

namespace {

// Takes one byte of the header (not the payload).
int AssembleHeaderByte(FrameAssembler* assembler, uint8_t byte, FrameAssemblyOutput* output) {
    switch (assembler->state) {
        case ASSEMBLY_AWAIT_FRAME:
            assembler->frame[FRAME_LENGTH_LOW] = byte;
            assembler->position = 1;
            assembler->misses = 0;
            assembler->state = ASSEMBLY_LENGTH;
            return ASSEMBLY_NOTHING;
        case ASSEMBLY_LENGTH:
            assembler->frame[FRAME_LENGTH_HIGH] = byte;
            assembler->length = assembler->frame[FRAME_LENGTH_LOW] + 256u * byte;
            assembler->position = 2;
            assembler->misses = 0;
            assembler->state = ASSEMBLY_SYNC;
            return ASSEMBLY_NOTHING;
        case ASSEMBLY_SYNC:
            assembler->frame[FRAME_SYNC_BYTE] = byte;
            if (byte == FRAME_SYNC) {
                assembler->position = 3;
                assembler->misses = 0;
                assembler->state = ASSEMBLY_TYPE;
            } else if (++assembler->misses >= RECEIVER_MISS_LIMIT) {
                return BreakOff(assembler, output);
            }
            return ASSEMBLY_NOTHING;
        case ASSEMBLY_TYPE:
            assembler->frame[FRAME_TYPE_BYTE] = byte;
            assembler->position = 4;
            assembler->misses = 0;
            assembler->state = ASSEMBLY_HEADER_END;
            return ASSEMBLY_NOTHING;
        default:  // ASSEMBLY_HEADER_END
            assembler->frame[FRAME_SPARE_BYTE] = byte;
            if (assembler->length < FRAME_HEADER_SIZE + 1) {
                return Complete(assembler, output);
            }
            assembler->position = 5;
            assembler->misses = 0;
            assembler->state = ASSEMBLY_PAYLOAD;
            return ASSEMBLY_NOTHING;
    }
}

// In the payload: takes up to `count` bytes, up to the frame's end, and
// stores them up to the buffer's end (the rest is counted only). Returns
// the bytes taken.
uint32_t AssemblePayload(FrameAssembler* assembler, const uint8_t* bytes, uint32_t count) {
    const uint32_t wanted = assembler->length - assembler->position;
    const uint32_t run = count < wanted ? count : wanted;
    if (assembler->position < FRAME_BUFFER_SIZE) {
        const uint32_t room = FRAME_BUFFER_SIZE - assembler->position;
        std::memcpy(&assembler->frame[assembler->position], bytes, run < room ? run : room);
    }
    assembler->position += run;
    return run;
}

// Waiting for the sync byte: passes over the bytes before it, each a miss,
// while the frame has more than one miss left, and always leaves a byte
// (the sync byte, or the miss that may end the frame) to AssembleHeaderByte.
// Returns the bytes passed over.
uint32_t SkipToSync(FrameAssembler* assembler, const uint8_t* bytes, uint32_t count) {
    const uint32_t left = RECEIVER_MISS_LIMIT - assembler->misses - 1;
    const uint32_t span = count - 1 < left ? count - 1 : left;
    const void* sync = std::memchr(bytes, FRAME_SYNC, span);
    const uint32_t skipped =
        sync != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(sync) - bytes) : span;
    assembler->misses += skipped;
    return skipped;
}

}  // namespace

int AssembleByte(FrameAssembler* assembler, uint8_t byte, FrameAssemblyOutput* output) {
    uint32_t used = 0;
    return AssembleBytes(assembler, &byte, 1, &used, output);
}

int AssembleBytes(FrameAssembler* assembler, const uint8_t* bytes, uint32_t count, uint32_t* used,
                  FrameAssemblyOutput* output) {
    uint32_t taken = 0;
    int result = ASSEMBLY_NOTHING;
    while (taken < count && result == ASSEMBLY_NOTHING) {
        if (assembler->state == ASSEMBLY_PAYLOAD) {
            taken += AssemblePayload(assembler, &bytes[taken], count - taken);
            if (assembler->position >= assembler->length) {
                result = Complete(assembler, output);
            }
            continue;
        }
        if (assembler->state == ASSEMBLY_SYNC) {
            taken += SkipToSync(assembler, &bytes[taken], count - taken);
        }
        result = AssembleHeaderByte(assembler, bytes[taken], output);
        ++taken;
    }
    *used = taken;
    return result;
}

int AssemblyMissed(FrameAssembler* assembler, uint32_t misses, FrameAssemblyOutput* output) {
    if (assembler->state == ASSEMBLY_AWAIT_FRAME) {
        return ASSEMBLY_NOTHING;
    }
    // Counted up to the limit, so that no count can wrap.
    if (assembler->misses >= RECEIVER_MISS_LIMIT ||
        misses >= RECEIVER_MISS_LIMIT - assembler->misses) {
        assembler->misses = RECEIVER_MISS_LIMIT;
        return BreakOff(assembler, output);
    }
    assembler->misses += misses;
    return ASSEMBLY_NOTHING;
}

int AssemblyDamagedByte(FrameAssembler* assembler, FrameAssemblyOutput* output) {
    if (assembler->state == ASSEMBLY_AWAIT_FRAME) {
        output->frame = nullptr;
        output->length = 0;
        output->type = FRAME_TYPE_UNKNOWN;
        output->inPayload = false;
        return ASSEMBLY_BROKEN;
    }
    return BreakOff(assembler, output);
}

int BreakOffFrame(FrameAssembler* assembler, FrameAssemblyOutput* output) {
    if (assembler->state == ASSEMBLY_AWAIT_FRAME) {
        return ASSEMBLY_NOTHING;
    }
    return BreakOff(assembler, output);
}
