// SPDX-License-Identifier: MIT
// How the link keeps going when things go wrong on the line and around a
// connection, against the simulated master: a byte that arrives damaged, a
// port whose reads keep failing, an answer that never comes, and another
// party's close and open racing the close that a command makes for a lost
// master.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "test_support.h"

namespace {

using sim::Fault;
using sim::FaultSpec;

class LinkRecovery : public SimulatedMasters {};

FaultSpec FaultOf(Fault kind) {
    FaultSpec fault;
    fault.kind = kind;
    return fault;
}

// A byte that arrives damaged (a parity or framing error, which the read
// reports as a line error) is never passed on: the frame it belongs to is
// abandoned, wherever the byte falls in it. The command gets no answer, and,
// as its answer came broken, the next command gets its own.
struct DamagedByte {
    // Bytes still to read up to the damaged one; 0: none is damaged.
    static inline std::atomic<int> countdown{0};
    static int Read(PlatformPort port, uint8_t* byte, uint32_t* error) {
        const int result = PlatformDefaultOps()->portReadByte(port, byte, error);
        if (result == PLATFORM_READ_GOT_BYTE && countdown.load() > 0 &&
            countdown.fetch_sub(1) == 1) {
            return PLATFORM_READ_LINE_ERROR;
        }
        return result;
    }
};

TEST_F(LinkRecovery, DamagedByteCostsItsFrameAndNothingMore) {
    // The identification's answer: 0D 00 02 67 00, then eight payload bytes.
    const struct {
        const char* name;
        int byte;  // the damaged one, from 1
    } cases[] = {
        {"length", 1}, {"sync byte", 3}, {"type", 4}, {"payload", 9}, {"last byte", 13},
    };
    DamagedByte::countdown = 0;
    g_platformOps.portReadByte = DamagedByte::Read;
    for (const auto& c : cases) {
        startOver();
        addMaster("ttyUSB0");
        const int32_t handle = openPort("ttyUSB0");
        DamagedByte::countdown = c.byte;
        IdentInfo info;
        EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_TIMEOUT) << c.name;
        EXPECT_STREQ(info.versionText, "N/A") << c.name;
        EXPECT_EQ(DamagedByte::countdown.load(), 0) << c.name;
        EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_OK) << c.name;
        EXPECT_STREQ(info.versionText, "2.0.2") << c.name;
    }
}

// A read that fails for another reason than a vanished device is tried
// again after a pause: a port that keeps failing is not read in a spin.
TEST_F(LinkRecovery, FailingReadsAreRetriedAfterAPause) {
    addMaster("ttyUSB0");
    static std::atomic<int> reads{0};
    reads = 0;
    g_platformOps.portReadByte = [](PlatformPort, uint8_t*, uint32_t* error) {
        ++reads;
        *error = PLATFORM_ERROR_DEVICE_GONE + 1026;  // any code but "device gone"
        return static_cast<int>(PLATFORM_READ_FAILED);
    };
    const int32_t handle = openPort("ttyUSB0");
    const int before = reads.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int during = reads.load() - before;
    EXPECT_GT(during, 20) << "the receiver gave up on the port";
    EXPECT_LT(during, 400) << "the receiver reads a failing port in a spin";
    EXPECT_EQ(g_connectionTable[handle]->masterPresent.load(), 1);
    EXPECT_EQ(CloseMasterPort(handle), MLINK_OK);
}

// The link's clock, moved on by the test.
struct ShiftedClock {
    static inline std::atomic<int64_t> shift{0};
    static int64_t Value() { return PlatformDefaultOps()->counterValue() + shift.load(); }
};

// A request whose answer never comes (lost on the line): it costs its own
// wait and no more. The next request of its type gets its own answer, told
// from a late one of the lost request because no second answer follows it
// (held back at most the short limit); after that nothing is held back. An
// answer of another type shows at once that the master has answered past the
// lost request, and an answer is due no longer than the long limit (20 s)
// from its request.
TEST_F(LinkRecovery, OneLostAnswerCostsOneWait) {
    ShiftedClock::shift = 0;
    g_platformOps.counterValue = ShiftedClock::Value;
    int64_t frequency = 0;
    ASSERT_TRUE(g_platformOps.counterFrequency(&frequency));
    enum Next { kSameType, kAnotherType, kTimeOver };
    const struct {
        const char* name;
        Next next;
    } cases[] = {
        {"the next read answered at once", kSameType},
        {"another type answered", kAnotherType},
        {"time over", kTimeOver},
    };
    auto readSerial = [](int32_t handle) {
        ParameterRecord record{};
        record.index = 0x15;
        const int32_t result = ReadParameter(handle, &record);
        return result != MLINK_OK
                   ? "result " + std::to_string(result)
                   : std::string(reinterpret_cast<const char*>(record.data), record.count);
    };
    for (const auto& c : cases) {
        startOver();
        sim::SimMaster& master = addMaster("ttyUSB0");
        const int32_t handle = openPort("ttyUSB0");
        FaultSpec lost = FaultOf(Fault::NoAnswer);
        lost.count = 1;
        master.setFault(lost);
        ParameterRecord record{};
        record.index = 0x12;
        EXPECT_EQ(ReadParameter(handle, &record), MLINK_ERR_TIMEOUT) << c.name;
        if (c.next == kAnotherType) {
            IdentInfo info;
            EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_OK) << c.name;
        } else if (c.next == kTimeOver) {
            ShiftedClock::shift += 21 * frequency;
        }
        EXPECT_EQ(readSerial(handle), "SN000001") << c.name;
        // Nothing is due any more: every later read is answered as it
        // comes (the fastest of three well within the short hold).
        double fastestMs = 1e9;
        for (int i = 0; i < 3; ++i) {
            const auto begun = std::chrono::steady_clock::now();
            EXPECT_EQ(readSerial(handle), "SN000001") << c.name;
            fastestMs = std::min(fastestMs, std::chrono::duration<double, std::milli>(
                                                std::chrono::steady_clock::now() - begun)
                                                .count());
        }
        EXPECT_LT(fastestMs, 120.0) << c.name;
        EXPECT_EQ(g_connectionTable[handle]->lateCount, 0) << c.name;
    }
}

// The close that a command makes for a lost master closes that connection
// and no other: another party's close of the handle and its open of a new
// connection, made just as the command has given the lock back (before its
// own close), leave the new connection alone, whether the command found the
// master lost as it began or lost it while it waited.
struct RacingOpen {
    static inline std::thread::id commandThread;
    static inline std::atomic<bool> armed{false};
    static inline bool whileWaiting = false;
    static inline int32_t lostHandle = 0;
    static inline int32_t closedByOther = 0;
    static inline int32_t openedByOther = 0;

    // Whether the command has just decided to close its connection.
    static bool CommandCloses() {
        if (!whileWaiting) {
            return true;  // the first time it gives the lock back
        }
        const MasterConnection* record = g_connectionTable[lostHandle];
        return record != nullptr && record->closeWhenIdle != 0;
    }
    static void Leave(PlatformLock* lock) {
        PlatformDefaultOps()->lockLeave(lock);
        if (std::this_thread::get_id() == commandThread && armed.load() && CommandCloses()) {
            armed = false;
            closedByOther = CloseMasterPort(lostHandle);
            openedByOther = OpenMasterPort("ttyUSB1", 0);
        }
    }
};

TEST_F(LinkRecovery, CommandClosesOnlyItsOwnConnection) {
    RacingOpen::commandThread = std::this_thread::get_id();
    g_platformOps.lockLeave = RacingOpen::Leave;
    for (const bool whileWaiting : {false, true}) {
        startOver();
        sim::SimMaster& lost = addMaster("ttyUSB0");
        addMaster("ttyUSB1");
        const int32_t handle = openPort("ttyUSB0");
        ::testing::internal::CaptureStdout();
        if (whileWaiting) {
            lost.setFault(FaultOf(Fault::UnplugOnRequest));
        } else {
            lost.unplug();
            ASSERT_TRUE(WaitUntil([&] { return g_connectionTable[handle]->masterPresent == 0; }));
        }
        RacingOpen::whileWaiting = whileWaiting;
        RacingOpen::lostHandle = handle;
        RacingOpen::openedByOther = 0;
        RacingOpen::armed = true;
        IdentInfo info;
        EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_MASTER_LOST) << whileWaiting;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "USB-Master on ttyUSB0 Lost");
        EXPECT_FALSE(RacingOpen::armed.load()) << whileWaiting << ": the other party never came";
        // The connection being closed is no longer the other party's to close.
        EXPECT_EQ(RacingOpen::closedByOther, MLINK_ERR_INVALID_HANDLE) << whileWaiting;
        const int32_t other = RacingOpen::openedByOther;
        ASSERT_GT(other, 0) << whileWaiting;
        EXPECT_NE(other, handle) << whileWaiting << ": the slot was free before the close";
        EXPECT_EQ(g_connectionTable[handle], nullptr) << whileWaiting;
        EXPECT_EQ(IdentifyMaster(other, &info), MLINK_OK) << whileWaiting;
        EXPECT_EQ(CloseMasterPort(other), MLINK_OK) << whileWaiting;
    }
}

}  // namespace
