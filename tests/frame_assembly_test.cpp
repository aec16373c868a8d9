// SPDX-License-Identifier: MIT
// The receiver's frame assembly as a step (link/frame_assembly.*): a table of
// byte streams with stalls, damaged bytes and a device that went, each fed
// in whole runs and again byte by byte, and what each must yield.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "frame_assembly.h"
#include "link.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The length goes in low byte first and counts the header as well as the payload: 415 payload
// bytes make 420, sent as 0xA4, 0x01. The tests take type from the fourth byte and leave the fifth
// at 0.
Bytes Frame(uint8_t type, const Bytes& payload) {
    const size_t length = payload.size() + FRAME_HEADER_SIZE;
    Bytes frame{static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8), FRAME_SYNC,
                type, 0};
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

Bytes Join(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Cuts a stream short to leave the assembler inside a frame. The count must not exceed the size,
// since nothing here checks it.
Bytes Head(const Bytes& bytes, size_t count) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

const Bytes kIdent = Frame(0x67, {'2', '0', '2', 'S', 'E', 0x00, 0x12, 0x34});
// The sensor found: code 0x0010, data byte 1 0x80.
const Bytes kEvent = Frame(FRAME_TYPE_EVENT, {0, 0x80, 0, 0x40, 0, 0x10, 0x00});
// Announces 420 bytes: read through, stored up to FRAME_BUFFER_SIZE.
const Bytes kOverlong = Frame(0x33, Bytes(415, 0xAB));
// Exactly as long as a response can be.
const Bytes kLargest = [] {
    // Leaves room for the header, so that the announced length comes to FRAME_BUFFER_SIZE exactly,
    // the longest frame that is still stored without a cut.
    Bytes payload(FRAME_BUFFER_SIZE - FRAME_HEADER_SIZE);
    for (size_t i = 0; i < payload.size(); ++i) {
        // Counting values rather than one filler byte make a lost, doubled or shifted byte show up
        // in the comparison. They start again at 0 after 255.
        payload[i] = static_cast<uint8_t>(i);
    }
    return Frame(0x35, payload);
}();

// Each kind but BYTES becomes a single call in RunCase and so yields at most once; BYTES may yield
// several times.
enum ActionKind { BYTES, MISS, DAMAGED, GONE };
struct Action {
    ActionKind kind;
    Bytes bytes;          // BYTES
    // Handed over in one call, so Miss(199) followed by Miss(1) tests something other than
    // Miss(200): the count has to survive between calls.
    uint32_t misses = 0;  // MISS
};
Action Feed(const Bytes& bytes) {
    return {BYTES, bytes, 0};
}
Action Miss(uint32_t misses) {
    return {MISS, {}, misses};
}
const Action kDamaged{DAMAGED, {}, 0};
const Action kGone{GONE, {}, 0};

// What a step yielded: a frame (its announced length and the bytes stored)
// or a break-off (type, in its payload).
struct Yield {
    // Holds the assembler's own return code. A step that returns ASSEMBLY_NOTHING leaves no Yield
    // at all, so a case lists only frames and break-offs.
    int result;
    uint32_t length = 0;
    Bytes stored;
    int type = 0;
    bool inPayload = false;
};
// Works out the expected yield from the bytes that were fed. The 420-byte frame keeps its
// announced length but only FRAME_BUFFER_SIZE bytes; one announcing 3 keeps 3 as its length and
// all five header bytes. The frame passed in must hold at least as many bytes as are to be stored.
Yield Complete(const Bytes& frame) {
    const uint32_t length = frame[0] + 256u * frame[1];
    const size_t stored = length > FRAME_BUFFER_SIZE   ? FRAME_BUFFER_SIZE
                          : length < FRAME_HEADER_SIZE ? FRAME_HEADER_SIZE
                                                       : length;
    return {ASSEMBLY_FRAME, length, Head(frame, stored), 0, false};
}
// The length and the stored bytes stay empty, matching what Record leaves for a break-off;
// otherwise the two would never compare equal.
Yield Broken(int type, bool inPayload) {
    return {ASSEMBLY_BROKEN, 0, {}, type, inPayload};
}

// Compares fields that mean nothing for the given result too, which works because Complete, Broken
// and Record fill those with the same zeros.
bool operator==(const Yield& a, const Yield& b) {
    return a.result == b.result && a.length == b.length && a.stored == b.stored &&
           a.type == b.type && a.inPayload == b.inPayload;
}
// GoogleTest finds this by argument lookup and uses it to print the yields when a comparison
// fails.
void PrintTo(const Yield& y, std::ostream* out) {
    *out << (y.result == ASSEMBLY_FRAME ? "frame length " : "broken type ")
         << (y.result == ASSEMBLY_FRAME ? static_cast<int>(y.length) : y.type)
         << (y.inPayload ? " in payload" : "") << " (" << y.stored.size() << " bytes stored)";
}

struct Case {
    const char* name;
    std::vector<Action> actions;
    std::vector<Yield> yields;
};

// Copies the stored bytes out at once, because the same output is used again for the next step.
// The bounds repeat those in Complete, but start from the length the assembler reported, so a
// wrong report shows up as a difference.
Yield Record(int result, const FrameAssemblyOutput& output) {
    if (result == ASSEMBLY_FRAME) {
        const uint32_t stored = output.length > FRAME_BUFFER_SIZE   ? FRAME_BUFFER_SIZE
                                : output.length < FRAME_HEADER_SIZE ? FRAME_HEADER_SIZE
                                                                    : output.length;
        return {result, output.length, Bytes(output.frame, output.frame + stored), 0, false};
    }
    return {result, 0, {}, output.type, output.inPayload};
}

// Runs a case's actions; bytes in runs (AssembleBytes) or one at a time.
std::vector<Yield> RunCase(const Case& c, bool byteByByte, FrameAssembler* assembler) {
    std::vector<Yield> yields;
    for (const Action& action : c.actions) {
        FrameAssemblyOutput output{};
        int result = ASSEMBLY_NOTHING;
        switch (action.kind) {
            case MISS:
                result = AssemblyMissed(assembler, action.misses, &output);
                break;
            case DAMAGED:
                result = AssemblyDamagedByte(assembler, &output);
                break;
            case GONE:
                result = BreakOffFrame(assembler, &output);
                break;
            case BYTES:
                if (byteByByte) {
                    // A yield does not end the loop: the bytes after a finished or broken frame go
                    // on into the next one.
                    for (uint8_t byte : action.bytes) {
                        result = AssembleByte(assembler, byte, &output);
                        if (result != ASSEMBLY_NOTHING) {
                            yields.push_back(Record(result, output));
                        }
                    }
                } else {
                    const uint32_t count = static_cast<uint32_t>(action.bytes.size());
                    uint32_t taken = 0;
                    // A call may stop early at a yield, so the loop resumes where it left off. In
                    // "event then answer" the run has 25 bytes: the first call ends with the
                    // event's 12th byte, the second takes the remaining 13.
                    while (taken < count) {
                        uint32_t used = 0;
                        result = AssembleBytes(assembler, &action.bytes[taken], count - taken,
                                               &used, &output);
                        EXPECT_GE(used, 1u);
                        EXPECT_LE(used, count - taken);
                        taken += used;
                        if (result != ASSEMBLY_NOTHING) {
                            yields.push_back(Record(result, output));
                            if (result == ASSEMBLY_FRAME) {
                                // After a complete frame the assembler must be between frames
                                // again, even when more bytes of the run are waiting.
                                EXPECT_FALSE(FrameAssemblyInFrame(assembler));
                            }
                        } else {
                            // Without a yield there is no reason to stop early, so the whole run
                            // must have been taken.
                            EXPECT_EQ(taken, count) << "stopped without a yield";
                        }
                        // The expectation above records a failure but does not stop the test;
                        // without this break a call that takes nothing would repeat for ever.
                        if (used == 0) {
                            break;
                        }
                    }
                }
                // The yields of a byte run are already recorded. Falling out of the switch would
                // record a final frame a second time.
                continue;
        }
        if (result != ASSEMBLY_NOTHING) {
            yields.push_back(Record(result, output));
        }
    }
    return yields;
}

// Built on the first call and shared by both ways of feeding. The limits are met exactly: 100, 99
// and 1 misses over the payload make 200, as do 150 wrong sync bytes, 49 misses and one more wrong
// byte. Between frames the actions differ: a damaged byte yields a break-off, while misses and a
// device that went yield nothing.
const std::vector<Case>& Cases() {
    static const std::vector<Case> cases = {
        {"whole frame", {Feed(kIdent)}, {Complete(kIdent)}},
        {"event then answer", {Feed(Join(kEvent, kIdent))}, {Complete(kEvent), Complete(kIdent)}},
        // Announced length below 6: complete after five bytes, all five kept.
        {"bare header",
         {Feed({3, 0, FRAME_SYNC, 0x31, 0}), Feed(kIdent)},
         {Complete({3, 0, FRAME_SYNC, 0x31, 0}), Complete(kIdent)}},
        // Announcing exactly the header: complete with its last byte.
        {"header-only frame",
         {Feed({5, 0, FRAME_SYNC, 0x31, 0})},
         {Complete({5, 0, FRAME_SYNC, 0x31, 0})}},
        {"largest frame kept whole", {Feed(kLargest)}, {Complete(kLargest)}},
        // Read through to its end, only FRAME_BUFFER_SIZE bytes stored, and
        // the stream stays in step: the next frame comes whole.
        {"over-long frame",
         {Feed(Join(kOverlong, kIdent))},
         {Complete(kOverlong), Complete(kIdent)}},
        {"stall in payload after 200 misses",
         {Feed(Head(kIdent, 8)), Miss(199), Miss(1), Feed(kIdent)},
         {Broken(0x67, true), Complete(kIdent)}},
        {"stall before the type",
         {Feed(Head(kIdent, 3)), Miss(RECEIVER_MISS_LIMIT)},
         {Broken(FRAME_TYPE_UNKNOWN, false)}},
        {"stall after the type, before the payload",
         {Feed(Head(kIdent, 4)), Miss(500)},
         {Broken(0x67, false)}},
        // Each header byte starts the count anew; over the payload it adds up.
        {"misses counted anew per header byte, summed over the payload",
         {Feed({13, 0}), Miss(150), Feed({FRAME_SYNC}), Miss(150), Feed({0x67}), Miss(150),
          Feed({0}), Miss(100), Feed({'2'}), Miss(99), Feed({'0'}), Miss(1)},
         {Broken(0x67, true)}},
        {"misses between frames count for nothing",
         {Miss(RECEIVER_MISS_LIMIT), Miss(0xFFFFFFFF), Feed(kIdent)},
         {Complete(kIdent)}},
        {"a huge miss count breaks off without wrapping",
         {Feed(Head(kIdent, 6)), Miss(0xFFFFFFFF), Feed(kIdent)},
         {Broken(0x67, true), Complete(kIdent)}},
        {"damaged byte mid-frame",
         {Feed(Head(kIdent, 8)), kDamaged, Feed(kIdent)},
         {Broken(0x67, true), Complete(kIdent)}},
        {"damaged byte in the header",
         {Feed(Head(kIdent, 2)), kDamaged},
         {Broken(FRAME_TYPE_UNKNOWN, false)}},
        {"damaged byte between frames",
         {kDamaged, Feed(kIdent)},
         {Broken(FRAME_TYPE_UNKNOWN, false), Complete(kIdent)}},
        // Bytes in the sync byte's place that are not it are passed over.
        {"garbage before the sync byte",
         {Feed(Join({13, 0, 0xFF, 0x7E, 0x00}, Bytes(kIdent.begin() + 2, kIdent.end())))},
         {Complete(kIdent)}},
        {"200 bytes without a sync byte break the frame off",
         {Feed(Join(Join({13, 0}, Bytes(RECEIVER_MISS_LIMIT, 0x55)), kIdent))},
         {Broken(FRAME_TYPE_UNKNOWN, false), Complete(kIdent)}},
        {"wrong sync bytes and empty reads count together",
         {Feed(Join({13, 0}, Bytes(150, 0x55))), Miss(49), Feed({0x55})},
         {Broken(FRAME_TYPE_UNKNOWN, false)}},
        {"device gone",
         {kGone, Feed(Head(kIdent, 7)), kGone, Feed(kIdent)},
         {Broken(0x67, true), Complete(kIdent)}},
    };
    return cases;
}

TEST(FrameAssembly, EveryCaseInRunsAndByteByByte) {
    for (const Case& c : Cases()) {
        // Both ways must give the same yields, so where a run of bytes happens to be cut cannot
        // change the outcome.
        for (const bool byteByByte : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (byteByByte ? ", byte by byte" : ", in runs"));
            // A new assembler for each pass keeps a half-read frame or a miss count, as
            // "header-only" cases or stalls might leave, out of the next one.
            auto assembler = std::make_unique<FrameAssembler>();
            ResetFrameAssembly(assembler.get());
            EXPECT_EQ(RunCase(c, byteByByte, assembler.get()), c.yields);
            // Nothing beyond what a response can hold is ever stored.
            for (size_t i = FRAME_BUFFER_SIZE; i < ASSEMBLY_BUFFER_SIZE; ++i) {
                // Relies on the buffer's tail being zero at the start. The over-long frame's 0xAB
                // filler would show here if it were stored past the limit.
                ASSERT_EQ(assembler->frame[i], 0) << "byte " << i;
            }
        }
    }
}

// An event frame as assembled lands in the ring with its data and code.
TEST(FrameAssembly, EventFrameGoesToTheRing) {
    auto assembler = std::make_unique<FrameAssembler>();
    ResetFrameAssembly(assembler.get());
    FrameAssemblyOutput output{};
    uint32_t used = 0;
    // One call is enough, as the run holds a single frame. The assertion ends the test on any
    // other result, since the output is used below.
    ASSERT_EQ(AssembleBytes(assembler.get(), kEvent.data(), static_cast<uint32_t>(kEvent.size()),
                            &used, &output),
              ASSEMBLY_FRAME);

    auto connection = std::make_unique<MasterConnection>();
    ASSERT_TRUE(g_platformOps.signalInit(&connection->answerSignal));
    ASSERT_TRUE(g_platformOps.signalInit(&connection->eventSignal));
    // Sets the flag to 1 for the delivery and keeps the former value, which is put back right
    // afterwards so that other tests find it unchanged.
    const uint8_t linesOff = g_sensorLinesOff.exchange(1);
    DeliverFrame(connection.get(), output.frame, output.length);
    g_sensorLinesOff.store(linesOff);

    EXPECT_EQ(connection->responseStatus.load(), 0) << "an event is no answer";
    // The connection is new, so the first event lands in slot 0 and moves the write index to 1. An
    // assertion, because the entry is read next.
    ASSERT_EQ(connection->eventWriteIndex, 1);
    const EventEntry& entry = connection->eventRing[0];
    EXPECT_EQ(entry.sequence, 1);
    EXPECT_EQ(entry.eventCode, 0x0010);
    // Index 5 is the first payload byte, just past the header, so the entry's data must begin
    // there.
    EXPECT_EQ(0, std::memcmp(entry.data, &kEvent[5], sizeof entry.data));
    EXPECT_EQ(connection->sensorState.load(), 2) << "sensor found";
    g_platformOps.signalDelete(&connection->answerSignal);
    g_platformOps.signalDelete(&connection->eventSignal);
}

}  // namespace
