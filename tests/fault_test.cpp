// SPDX-License-Identifier: MIT
// Every operating-system call the link makes, failing the way a real system
// fails it, under each of its callers: opening and closing a connection,
// every command, discovery and the update procedure. Each case checks the
// result code, the connection table afterwards, what was printed, and that no
// descriptor or thread is left behind (memory: the asan build's leak check).
#include <cstring>
#include <functional>

#include "catalogue.h"
#include "fault_injection.h"
#include "test_support.h"
#include "update.h"

namespace {

int32_t OpenConnections() {
    int32_t open = 0;
    for (int32_t handle = 1; handle < CONNECTION_SLOTS; ++handle) {
        open += g_connectionTable[handle] != nullptr ? 1 : 0;
    }
    return open;
}

class Faults : public SimulatedMasters {
  protected:
    void SetUp() override {
        SimulatedMasters::SetUp();
        InstallFaultInjector();
    }
    void TearDown() override {
        DisarmAllFaults();
        g_downloadMode.store(0);
        SimulatedMasters::TearDown();
    }

    // A master on ttyUSB0 and nothing else; the resources counted then are
    // what the process must be back to once the case is over.
    sim::SimMaster& freshMaster(sim::Identity identity = {}) {
        startOver();
        sim::SimMaster& master = addMaster("ttyUSB0", std::move(identity));
        baseline_ = CountProcessResources();
        return master;
    }

    // Nothing open, nothing held beyond the baseline.
    void expectNothingLeft(const std::string& what) {
        EXPECT_EQ(OpenConnections(), 0) << what;
        const ProcessResources now = WaitForResourcesAtMost(baseline_);
        EXPECT_LE(now.descriptors, baseline_.descriptors) << what << ": descriptor leaked";
        EXPECT_LE(now.threads, baseline_.threads) << what << ": thread left running";
    }

    ProcessResources baseline_;
};

InjectedFault Fault(PlatformOp op, FaultMode mode = FaultMode::Fail, uint32_t value = 0, int at = 1,
                    int times = 1, int every = 1) {
    InjectedFault fault;
    fault.op = op;
    fault.mode = mode;
    fault.value = value;
    fault.at = at;
    fault.times = times;
    fault.every = every;
    return fault;
}

// ---- the injector itself ------------------------------------------------------

TEST_F(Faults, InjectorWrapsEveryOperationAndFailsExactlyTheArmedCalls) {
    constexpr int kOps = static_cast<int>(PlatformOp::Count);
    uintptr_t installed[kOps];
    uintptr_t defaults[kOps];
    static_assert(sizeof installed == sizeof(PlatformOps));
    std::memcpy(installed, &g_platformOps, sizeof installed);
    std::memcpy(defaults, PlatformDefaultOps(), sizeof defaults);
    for (int op = 0; op < kOps; ++op) {
        EXPECT_NE(installed[op], defaults[op]) << NameOf(static_cast<PlatformOp>(op));
    }
    // Calls 2, 4 and 6 from now fail; the others reach the real operation.
    addMaster("ttyUSB0");
    const PlatformPort port = g_platformOps.portOpen("ttyUSB0", nullptr);
    ASSERT_NE(port, PLATFORM_INVALID_PORT);
    ASSERT_TRUE(InjectFault(Fault(PlatformOp::PortSetQueues, FaultMode::Fail, 0, 2, 3, 2)));
    std::string outcomes;
    for (int call = 0; call < 8; ++call) {
        outcomes += g_platformOps.portSetQueues(port, 16, 16) ? 'o' : 'x';
    }
    EXPECT_EQ(outcomes, "oxoxoxoo");
    EXPECT_EQ(CallsOf(PlatformOp::PortSetQueues), 8);
    EXPECT_EQ(FaultsInjected(PlatformOp::PortSetQueues), 3);
    // A short write moves part of the data and reports success.
    ASSERT_TRUE(InjectFault(Fault(PlatformOp::PortWrite, FaultMode::Short, 2)));
    const uint8_t bytes[4] = {1, 2, 3, 4};
    uint32_t written = 99;
    EXPECT_TRUE(g_platformOps.portWrite(port, bytes, 4, &written));
    EXPECT_EQ(written, 2u);
    EXPECT_TRUE(g_platformOps.portClose(port));
    // Sleeping, the counter, the lock and the join of a thread started
    // joinable cannot fail on a real system.
    for (PlatformOp op : {PlatformOp::CounterValue, PlatformOp::SleepMilliseconds,
                          PlatformOp::LockEnter, PlatformOp::LockLeave, PlatformOp::ThreadJoin}) {
        EXPECT_FALSE(InjectFault(Fault(op))) << NameOf(op);
    }
}

// ---- opening a connection -------------------------------------------------------

struct OpenCase {
    const char* name;
    InjectedFault fault;
    int32_t result;  // of OpenMasterPortWithReason
    uint32_t reason;
    int closes;  // of the port that was opened
};

TEST_F(Faults, OpeningFailsAtEachStepAndLeavesNothingOpen) {
    const OpenCase cases[] = {
        {"not found", Fault(PlatformOp::PortOpen, FaultMode::Fail, PLATFORM_OPEN_NOT_FOUND),
         MLINK_ERR_OPEN, PLATFORM_OPEN_NOT_FOUND, 0},
        {"access denied", Fault(PlatformOp::PortOpen, FaultMode::Fail, PLATFORM_OPEN_ACCESS_DENIED),
         MLINK_ERR_OPEN, PLATFORM_OPEN_ACCESS_DENIED, 0},
        {"busy", Fault(PlatformOp::PortOpen, FaultMode::Fail, PLATFORM_OPEN_BUSY), MLINK_ERR_OPEN,
         PLATFORM_OPEN_BUSY, 0},
        {"no reason given", Fault(PlatformOp::PortOpen, FaultMode::Fail, 0), MLINK_ERR_OPEN,
         PLATFORM_OPEN_FAILED, 0},
        {"queue sizes", Fault(PlatformOp::PortSetQueues), MLINK_ERR_CONFIGURE, 0, 1},
        {"line settings read", Fault(PlatformOp::PortGetLineSettings), MLINK_ERR_CONFIGURE, 0, 1},
        {"line settings applied", Fault(PlatformOp::PortSetLineSettings), MLINK_ERR_CONFIGURE, 0,
         1},
        {"receiver not started", Fault(PlatformOp::ThreadStart), MLINK_ERR_CONFIGURE, 0, 1},
    };
    for (const OpenCase& c : cases) {
        for (const uint8_t downloadMode : {uint8_t{0}, uint8_t{1}}) {
            freshMaster();
            const std::string what = std::string(c.name) + (downloadMode ? ", download speed" : "");
            ASSERT_TRUE(InjectFault(c.fault));
            const int closesBefore = CallsOf(PlatformOp::PortClose);
            const int joinsBefore = CallsOf(PlatformOp::ThreadJoin);
            uint32_t reason = 99;
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(OpenMasterPortWithReason("ttyUSB0", downloadMode, &reason), c.result) << what;
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << what;
            EXPECT_EQ(reason, c.reason) << what;
            EXPECT_EQ(CallsOf(PlatformOp::PortClose) - closesBefore, c.closes) << what;
            // No receiver ran, so none is joined.
            EXPECT_EQ(CallsOf(PlatformOp::ThreadJoin), joinsBefore) << what;
            expectNothingLeft(what);
            // The port was let go: it opens again, in the lowest slot.
            EXPECT_EQ(OpenMasterPort("ttyUSB0", 0), 1) << what;
            EXPECT_EQ(CloseMasterPort(1), MLINK_OK) << what;
            expectNothingLeft(what + ", reopened");
        }
    }
}

TEST_F(Faults, OutcomesThatAreNotExaminedDoNotFailTheConnection) {
    sim::SimMaster& master = freshMaster();
    // Reads that return at once could not be arranged, the counter is missing
    // (delays sleep instead of spinning), and reads fail now and then with a
    // code that is no unplug, or find nothing: the link works all the same.
    ASSERT_TRUE(InjectFault(Fault(PlatformOp::PortSetReturnAtOnce)));
    ASSERT_TRUE(InjectFault(Fault(PlatformOp::CounterFrequency, FaultMode::Fail, 0, 1, 0)));
    const int32_t handle = OpenMasterPort("ttyUSB0", 0);
    ASSERT_EQ(handle, 1);
    EXPECT_EQ(FaultsInjected(PlatformOp::PortSetReturnAtOnce), 1);
    const struct {
        const char* name;
        InjectedFault fault;
    } readFaults[] = {
        {"every other read fails", Fault(PlatformOp::PortReadByte, FaultMode::Fail, 13, 1, 0, 2)},
        {"every third read finds nothing",
         Fault(PlatformOp::PortReadByte, FaultMode::Short, 0, 1, 0, 3)},
    };
    ::testing::internal::CaptureStdout();
    for (const auto& c : readFaults) {
        ASSERT_TRUE(InjectFault(c.fault));
        const int before = FaultsInjected(PlatformOp::PortReadByte);
        for (int i = 0; i < 3; ++i) {
            IdentInfo info;
            EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_OK) << c.name;
            EXPECT_STREQ(info.versionText, "2.0.2") << c.name;
        }
        EXPECT_GT(FaultsInjected(PlatformOp::PortReadByte) - before, 3) << c.name;
        DisarmFault(PlatformOp::PortReadByte);
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_GT(FaultsInjected(PlatformOp::CounterFrequency), 0);
    EXPECT_EQ(master.requestCount(), 6u);
    DisarmAllFaults();
    EXPECT_EQ(CloseMasterPort(handle), MLINK_OK);
    expectNothingLeft("after the exchanges");
}

// ---- closing a connection ---------------------------------------------------------

// A close that fails has given the port up all the same (a descriptor is
// free after a failed close(), and its number may name another file at
// once): the close reports -1, and the connection is gone with its port.
// Nothing ever closes that port again.
TEST_F(Faults, FailedCloseGivesTheConnectionUpAndIsNeverRetried) {
    sim::SimMaster& master = freshMaster();
    const int32_t handle = OpenMasterPort("ttyUSB0", 0);
    ASSERT_EQ(handle, 1);
    ASSERT_TRUE(InjectFault(Fault(PlatformOp::PortClose)));
    EXPECT_EQ(CloseMasterPort(handle), MLINK_ERR_WRITE);
    EXPECT_EQ(g_connectionTable[handle], nullptr);
    EXPECT_EQ(CheckConnectionHandle(handle), MLINK_ERR_INVALID_HANDLE);
    EXPECT_EQ(CloseMasterPort(handle), MLINK_ERR_INVALID_HANDLE);
    EXPECT_EQ(CallsOf(PlatformOp::PortClose), 1);
    EXPECT_EQ(CallsOf(PlatformOp::ThreadJoin), 1);
    EXPECT_EQ(DescriptorsOn(master.slavePath()), 1);  // the master's own
    // The slot and the port are free for the next open.
    const int32_t again = OpenMasterPort("ttyUSB0", 0);
    EXPECT_EQ(again, 1);
    IdentInfo info;
    EXPECT_EQ(IdentifyMaster(again, &info), MLINK_OK);
    EXPECT_EQ(CloseMasterPort(again), MLINK_OK);
    EXPECT_EQ(CallsOf(PlatformOp::PortClose), 2);
    expectNothingLeft("after the failed close");
}

TEST_F(Faults, LostMasterWhoseCloseFailsIsGoneAllTheSame) {
    sim::SimMaster& master = freshMaster();
    const int32_t handle = OpenMasterPort("ttyUSB0", 0);
    ASSERT_EQ(handle, 1);
    ::testing::internal::CaptureStdout();
    master.unplug();
    ASSERT_TRUE(WaitUntil([&] { return g_connectionTable[handle]->masterPresent.load() == 0; }));
    ASSERT_TRUE(InjectFault(Fault(PlatformOp::PortClose)));
    IdentInfo info;
    EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_MASTER_LOST);
    EXPECT_EQ(g_connectionTable[handle], nullptr);
    EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_INVALID_HANDLE);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "USB-Master on ttyUSB0 Lost");
    EXPECT_EQ(DescriptorsOn(master.slavePath()), 0);
    EXPECT_EQ(CallsOf(PlatformOp::PortClose), 1);
    EXPECT_EQ(CallsOf(PlatformOp::ThreadJoin), 1);
    expectNothingLeft("after the loss");
}

// ---- every command ---------------------------------------------------------------

struct Command {
    const char* name;
    std::function<int32_t(int32_t)> run;
};

std::vector<Command> EveryCommand() {
    static uint8_t buffer[MLINK_MAX_PAYLOAD];
    static uint8_t extended[255];
    return {
        {"IdentifyMaster",
         [](int32_t h) {
             IdentInfo info;
             return IdentifyMaster(h, &info);
         }},
        {"StartDownload", [](int32_t h) { return StartDownload(h); }},
        {"EraseFlash", [](int32_t h) { return EraseFlash(h); }},
        {"WriteFlashBlock",
         [](int32_t h) {
             const uint8_t block[64] = {0x5A};
             return WriteFlashBlock(h, 0x0040, 64, block);
         }},
        {"RestartMaster", [](int32_t h) { return RestartMaster(h); }},
        {"SendControl", [](int32_t h) { return SendControl(h, 1, 2); }},
        {"SendControlValue", [](int32_t h) { return SendControlValue(h, 3); }},
        {"ReadPortInfo",
         [](int32_t h) {
             PortInfo info;
             return ReadPortInfo(h, &info);
         }},
        {"ReadPortInfoExtended",
         [](int32_t h) {
             PortInfoExtended info;
             return ReadPortInfoExtended(h, &info);
         }},
        {"ReadParameter",
         [](int32_t h) {
             ParameterRecord record = {};
             record.index = 0x0010;
             return ReadParameter(h, &record);
         }},
        {"WriteParameter",
         [](int32_t h) {
             ParameterRecord record = {};
             record.index = 0x0018;
             record.count = 3;
             std::memcpy(record.data, "tag", 3);
             return WriteParameter(h, &record);
         }},
        {"ReadProcessData10",
         [](int32_t h) {
             int32_t count = 0;
             uint32_t status = 0;
             return ReadProcessData10(h, buffer, &count, &status);
         }},
        {"ReadProcessData13",
         [](int32_t h) {
             int32_t count = 0;
             uint32_t status = 0;
             return ReadProcessData13(h, buffer, &count, &status);
         }},
        {"WriteProcessData",
         [](int32_t h) {
             const int32_t count = 1;
             const uint8_t data[1] = {7};
             return WriteProcessData(h, data, &count);
         }},
        {"ExchangeProcessData",
         [](int32_t h) {
             const int32_t sendCount = 1;
             const uint8_t data[1] = {9};
             int32_t count = 0;
             uint32_t status = 0;
             return ExchangeProcessData(h, data, &sendCount, buffer, &count, &status);
         }},
        {"ReadMasterStatus", [](int32_t h) { return ReadMasterStatus(h); }},
        {"RunExtendedCommand",
         [](int32_t h) {
             const uint8_t data[2] = {1, 2};
             uint8_t count = 0;
             return RunExtendedCommand(h, 1, 2, data, &count, extended);
         }},
    };
}

// A write that fails or moves nothing, at the first byte of the request, in
// its middle, and at the last byte of the command's last exchange; in one
// piece at download speed. The command gives the link's code, no retry
// follows, nothing stays held, and the connection closes cleanly.
TEST_F(Faults, EveryCommandEndsWithTheLinkCodeOfAFailedWrite) {
    for (const Command& command : EveryCommand()) {
        // What the command gives without faults, and how many single-byte
        // writes its exchanges take.
        freshMaster();
        int32_t handle = OpenMasterPort("ttyUSB0", 0);
        ASSERT_EQ(handle, 1);
        const int writesBefore = CallsOf(PlatformOp::PortWrite);
        const int32_t clean = command.run(handle);
        const int writes = CallsOf(PlatformOp::PortWrite) - writesBefore;
        ASSERT_GE(writes, 5) << command.name;
        ASSERT_EQ(CloseMasterPort(handle), MLINK_OK);

        const struct {
            const char* name;
            bool downloadMode;
            InjectedFault fault;
            int32_t result;
            bool nothingSent;
        } cases[] = {
            {"first byte fails", false, Fault(PlatformOp::PortWrite), MLINK_ERR_WRITE, true},
            {"first byte not moved", false, Fault(PlatformOp::PortWrite, FaultMode::Short),
             MLINK_ERR_TIMEOUT, true},
            {"sync byte fails", false, Fault(PlatformOp::PortWrite, FaultMode::Fail, 0, 3),
             MLINK_ERR_WRITE, false},
            {"last byte not moved", false,
             Fault(PlatformOp::PortWrite, FaultMode::Short, 0, writes), MLINK_ERR_TIMEOUT, false},
            {"frame fails at download speed", true, Fault(PlatformOp::PortWrite), MLINK_ERR_WRITE,
             true},
            {"frame cut short at download speed", true,
             Fault(PlatformOp::PortWrite, FaultMode::Short, 3), MLINK_ERR_WRITE, false},
        };
        for (const auto& c : cases) {
            const std::string what = std::string(command.name) + ", " + c.name;
            sim::SimMaster& master = freshMaster();
            handle = OpenMasterPort("ttyUSB0", 0);
            ASSERT_EQ(handle, 1) << what;
            g_downloadMode.store(c.downloadMode ? 1 : 0);
            ASSERT_TRUE(InjectFault(c.fault));
            const int before = CallsOf(PlatformOp::PortWrite);
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(command.run(handle), c.result) << what;
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << what;
            EXPECT_EQ(CallsOf(PlatformOp::PortWrite) - before, c.fault.at)
                << what << ": written on after the failure";
            EXPECT_EQ(CheckConnectionHandle(handle), MLINK_OK) << what;
            EXPECT_EQ(g_connectionTable[handle]->responseStatus.load(), 0) << what;
            if (c.nothingSent) {
                // Nothing reached the master: the connection serves the
                // command as if nothing had happened.
                g_downloadMode.store(0);
                EXPECT_EQ(master.requestCount(), 0u) << what;
                EXPECT_EQ(command.run(handle), clean) << what << ", run again";
            }
            g_downloadMode.store(0);
            EXPECT_EQ(CloseMasterPort(handle), MLINK_OK) << what;
            expectNothingLeft(what);
        }
    }
}

// The receiver's reads under every command: reads failing with another code
// or finding nothing between the bytes of the answer change nothing; a read
// reporting the device gone loses the master, and the command closes the
// connection with -5.
TEST_F(Faults, EveryCommandSurvivesFailingReadsAndReportsALostMaster) {
    for (const Command& command : EveryCommand()) {
        freshMaster();
        int32_t handle = OpenMasterPort("ttyUSB0", 0);
        const int32_t clean = command.run(handle);
        ASSERT_EQ(CloseMasterPort(handle), MLINK_OK);

        const struct {
            const char* name;
            InjectedFault fault;
        } survivable[] = {
            {"every other read fails",
             Fault(PlatformOp::PortReadByte, FaultMode::Fail, 22, 1, 0, 2)},
            {"every third read is empty",
             Fault(PlatformOp::PortReadByte, FaultMode::Short, 0, 1, 0, 3)},
        };
        for (const auto& c : survivable) {
            const std::string what = std::string(command.name) + ", " + c.name;
            freshMaster();
            handle = OpenMasterPort("ttyUSB0", 0);
            ASSERT_TRUE(InjectFault(c.fault));
            ::testing::internal::CaptureStdout();
            EXPECT_EQ(command.run(handle), clean) << what;
            EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << what;
            DisarmFault(PlatformOp::PortReadByte);
            EXPECT_EQ(CloseMasterPort(handle), MLINK_OK) << what;
            expectNothingLeft(what);
        }

        const std::string what = std::string(command.name) + ", device gone";
        freshMaster();
        handle = OpenMasterPort("ttyUSB0", 0);
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(InjectFault(
            Fault(PlatformOp::PortReadByte, FaultMode::Fail, PLATFORM_ERROR_DEVICE_GONE)));
        ASSERT_TRUE(WaitUntil([&] { return g_connectionTable[handle]->masterPresent.load() == 0; }))
            << what;
        EXPECT_EQ(command.run(handle), MLINK_ERR_MASTER_LOST) << what;
        EXPECT_EQ(g_connectionTable[handle], nullptr) << what;
        EXPECT_EQ(command.run(handle), MLINK_ERR_INVALID_HANDLE) << what;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "USB-Master on ttyUSB0 Lost") << what;
        expectNothingLeft(what);
    }
}

// ---- discovery -------------------------------------------------------------------

TEST_F(Faults, DiscoveryPassesOverTheCandidateWhoseCallFails) {
    const std::string found[] = {"ttyUSB0 found, try to get information\n",
                                 "ttyUSB1 found, try to get information\n",
                                 "ttyUSB2 found, try to get information\n"};
    const struct {
        const char* name;
        InjectedFault fault;
        const char* registered;  // the ports registered, by their last digit
        bool secondFound;        // the second candidate's "found" line is printed
        int leftOpen;            // connections left in the table
    } cases[] = {
        {"listing fails at once", Fault(PlatformOp::ListComPortInterfaces, FaultMode::Fail, 0), "",
         false, 0},
        {"listing fails after one entry",
         Fault(PlatformOp::ListComPortInterfaces, FaultMode::Fail, 1), "0", false, 0},
        {"listing fails after two entries",
         Fault(PlatformOp::ListComPortInterfaces, FaultMode::Fail, 2), "01", true, 0},
        {"port not found", Fault(PlatformOp::PortOpen, FaultMode::Fail, PLATFORM_OPEN_NOT_FOUND, 2),
         "02", false, 0},
        {"access denied",
         Fault(PlatformOp::PortOpen, FaultMode::Fail, PLATFORM_OPEN_ACCESS_DENIED, 2), "02", false,
         0},
        {"port busy", Fault(PlatformOp::PortOpen, FaultMode::Fail, PLATFORM_OPEN_BUSY, 2), "02",
         false, 0},
        {"queue sizes", Fault(PlatformOp::PortSetQueues, FaultMode::Fail, 0, 2), "02", false, 0},
        {"line settings", Fault(PlatformOp::PortSetLineSettings, FaultMode::Fail, 0, 2), "02",
         false, 0},
        {"receiver not started", Fault(PlatformOp::ThreadStart, FaultMode::Fail, 0, 2), "02", false,
         0},
        // The first identification writes five bytes; the second's first fails.
        {"request write fails", Fault(PlatformOp::PortWrite, FaultMode::Fail, 0, 6), "02", true, 0},
        {"request write moves nothing", Fault(PlatformOp::PortWrite, FaultMode::Short, 0, 8), "02",
         true, 0},
        // A close that fails gives its connection up all the same;
        // discovery goes on regardless.
        {"close fails", Fault(PlatformOp::PortClose, FaultMode::Fail, 0, 2), "012", true, 0},
    };
    for (const auto& c : cases) {
        startOver();
        for (const char* tty : {"ttyUSB0", "ttyUSB1", "ttyUSB2"}) {
            addMaster(tty);
        }
        baseline_ = CountProcessResources();
        const int injectedBefore = FaultsInjected(c.fault.op);
        ASSERT_TRUE(InjectFault(c.fault));
        ::testing::internal::CaptureStdout();
        DiscoverMasters();
        const std::string printed = ::testing::internal::GetCapturedStdout();
        std::string expected;
        std::string registered;
        for (int i = 0; i < 3; ++i) {
            const bool listed = c.fault.op != PlatformOp::ListComPortInterfaces ||
                                i < static_cast<int>(c.fault.value);
            const bool opened = i != 1 || c.secondFound;
            if (listed && opened) {
                expected += found[i];
            }
        }
        for (int i = 0; i < g_masterCount; ++i) {
            registered += g_masters[i].portName[std::strlen(g_masters[i].portName) - 1];
        }
        EXPECT_EQ(printed, expected) << c.name;
        EXPECT_EQ(registered, c.registered) << c.name;
        EXPECT_EQ(FaultsInjected(c.fault.op) - injectedBefore, 1) << c.name;
        EXPECT_EQ(OpenConnections(), c.leftOpen) << c.name;
        for (int32_t handle = 1; handle < CONNECTION_SLOTS; ++handle) {
            if (g_connectionTable[handle] != nullptr) {
                EXPECT_EQ(CloseMasterPort(handle), MLINK_OK) << c.name;
            }
        }
        expectNothingLeft(c.name);
    }
}

// The hints after an empty discovery: a port refused for lack of permission
// is named; a failing listing of USB devices without a port gives no hint.
TEST_F(Faults, DiscoveryHintsFollowTheFailures) {
    const std::string noPort = "has no serial port";
    const struct {
        const char* name;
        uint32_t openError;
        bool usbListingFails;
        bool deniedHint;
        bool noPortHint;
    } cases[] = {
        {"port access denied", PLATFORM_OPEN_ACCESS_DENIED, false, true, true},
        {"port busy", PLATFORM_OPEN_BUSY, false, false, true},
        {"port busy, USB listing fails", PLATFORM_OPEN_BUSY, true, false, false},
    };
    for (const auto& c : cases) {
        freshMaster();
        tree().addUsbDeviceWithoutTty("0403", "aaa1");
        const int injectedBefore = FaultsInjected(PlatformOp::ListUsbDevicesWithoutPort);
        ASSERT_TRUE(InjectFault(Fault(PlatformOp::PortOpen, FaultMode::Fail, c.openError)));
        if (c.usbListingFails) {
            ASSERT_TRUE(InjectFault(Fault(PlatformOp::ListUsbDevicesWithoutPort)));
        }
        ::testing::internal::CaptureStdout();
        DiscoverMasters();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
        ASSERT_EQ(g_masterCount, 0) << c.name;
        ::testing::internal::CaptureStderr();
        PrintDiscoveryHints();
        const std::string hints = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(hints.find("permission denied on /dev/ttyUSB0") != std::string::npos,
                  c.deniedHint)
            << c.name << ": " << hints;
        EXPECT_EQ(hints.find(noPort) != std::string::npos, c.noPortHint) << c.name << ": " << hints;
        EXPECT_EQ(FaultsInjected(PlatformOp::ListUsbDevicesWithoutPort) - injectedBefore,
                  c.usbListingFails ? 1 : 0)
            << c.name;
        expectNothingLeft(c.name);
    }
}

// ---- the update procedure -----------------------------------------------------------

class UpdateFaults : public Faults {
  protected:
    // The master as discovery registered it: 2.0.1, edition SE, updatable.
    sim::SimMaster& registeredMaster() {
        sim::SimMaster& master = freshMaster({"2.0.1", "SE", {0, 0}});
        ResetRegistry();
        MasterRecord& record = g_masters[0];
        std::strcpy(record.portName, "ttyUSB0");
        std::strcpy(record.editionCode, "SE");
        std::strcpy(record.versionText, "2.0.1");
        record.catalogueEntry = 1;
        g_masterCount = 1;
        g_updatableCount = 1;
        return master;
    }

    std::string update(int* result) {
        ::testing::internal::CaptureStdout();
        *result = UpdateMaster(0);
        return ::testing::internal::GetCapturedStdout();
    }
};

const char kUpdateStart[] = "Current Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\r";

TEST_F(UpdateFaults, EachStepBeforeTheDownloadEndsWithItsMessage) {
    const std::string initializing = "Error while initializing Download...\n";
    const std::string reopening = "Error while reopening (baudrate-change) the Port...\n";
    const std::string erasing = "Erasing flash...\nError while erasing flash... (Error -1)\n\r";
    const struct {
        const char* name;
        InjectedFault fault;
        std::string tail;
        bool inBootLoader;  // where the master is left
    } cases[] = {
        {"first open: not found",
         Fault(PlatformOp::PortOpen, FaultMode::Fail, PLATFORM_OPEN_NOT_FOUND), initializing,
         false},
        {"first open: access denied",
         Fault(PlatformOp::PortOpen, FaultMode::Fail, PLATFORM_OPEN_ACCESS_DENIED), initializing,
         false},
        {"first open: busy", Fault(PlatformOp::PortOpen, FaultMode::Fail, PLATFORM_OPEN_BUSY),
         initializing, false},
        {"first open: line settings", Fault(PlatformOp::PortSetLineSettings), initializing, false},
        {"first open: no receiver", Fault(PlatformOp::ThreadStart), initializing, false},
        {"start request not written", Fault(PlatformOp::PortWrite), initializing, false},
        {"start request moves nothing", Fault(PlatformOp::PortWrite, FaultMode::Short),
         initializing, false},
        {"second open: busy", Fault(PlatformOp::PortOpen, FaultMode::Fail, PLATFORM_OPEN_BUSY, 2),
         reopening, true},
        {"second open: queue sizes", Fault(PlatformOp::PortSetQueues, FaultMode::Fail, 0, 2),
         reopening, true},
        {"second open: no receiver", Fault(PlatformOp::ThreadStart, FaultMode::Fail, 0, 2),
         reopening, true},
        // Five single bytes start the download; the erase goes out in one piece.
        {"erase request not written", Fault(PlatformOp::PortWrite, FaultMode::Fail, 0, 6), erasing,
         true},
        {"erase request cut short", Fault(PlatformOp::PortWrite, FaultMode::Short, 2, 6), erasing,
         true},
    };
    for (const auto& c : cases) {
        sim::SimMaster& master = registeredMaster();
        const int injectedBefore = FaultsInjected(c.fault.op);
        ASSERT_TRUE(InjectFault(c.fault));
        int result = 0;
        const std::string printed = update(&result);
        EXPECT_EQ(printed, kUpdateStart + c.tail) << c.name;
        EXPECT_EQ(result, 1) << c.name;
        EXPECT_EQ(g_downloadMode.load(), 0) << c.name;
        EXPECT_EQ(g_shortTimeout.load(), 0) << c.name;
        EXPECT_EQ(FaultsInjected(c.fault.op) - injectedBefore, 1) << c.name;
        EXPECT_EQ(master.inBootLoader(), c.inBootLoader) << c.name;
        EXPECT_TRUE(master.flashWrites().empty()) << c.name;
        EXPECT_STREQ(g_masters[0].versionText, "2.0.1") << c.name;
        expectNothingLeft(c.name);
    }
}

// A close that fails has given the port up all the same: the update goes on
// at download speed on the same port, and no port is closed twice.
TEST_F(UpdateFaults, FailedCloseDoesNotStopTheUpdate) {
    sim::SimMaster& master = registeredMaster();
    const FirmwareImage& image = g_firmwareCatalogue[0];
    master.registerImage(std::vector<uint8_t>(image.imageData, image.imageData + image.imageSize),
                         "2.0.2", "SE");
    ASSERT_TRUE(InjectFault(Fault(PlatformOp::PortClose)));
    int result = 1;
    const std::string printed = update(&result);
    EXPECT_EQ(result, 0) << printed;
    EXPECT_EQ(FaultsInjected(PlatformOp::PortClose), 1);
    // The update's three connections, each closed once.
    EXPECT_EQ(CallsOf(PlatformOp::PortClose), 3);
    EXPECT_EQ(CallsOf(PlatformOp::PortOpen), 3);
    EXPECT_FALSE(master.inBootLoader());
    expectNothingLeft("after the update");
}

// One whole update with faults in its download: the write of the block at
// 0x0040 fails, and reads fail now and then. Every other block is still
// written, the master restarts and reports its version, and the run ends
// with result 1.
TEST_F(UpdateFaults, FailedBlockIsReportedAndTheDownloadGoesOn) {
    sim::SimMaster& master = registeredMaster();
    const FirmwareImage& image = g_firmwareCatalogue[0];
    // What the master then holds: the image without its second block.
    std::vector<uint8_t> flashed(image.imageData, image.imageData + image.imageSize);
    std::fill(flashed.begin() + 64, flashed.begin() + 128, 0xFF);
    master.registerImage(flashed, "2.0.2", "SE");
    // Writes: 5 single bytes to start, 1 erase, then one per block.
    ASSERT_TRUE(InjectFault(Fault(PlatformOp::PortWrite, FaultMode::Fail, 0, 8)));
    ASSERT_TRUE(InjectFault(Fault(PlatformOp::PortReadByte, FaultMode::Fail, 22, 1000, 400, 5)));
    int result = 0;
    const std::string printed = update(&result);
    EXPECT_EQ(printed, std::string(kUpdateStart) +
                           "Erasing flash...\nDownloading\n\rError while writing to Address "
                           "0x0040.\n\r" +
                           std::string(29, '.') + "Done\n\rNew Master Version:  2.0.2 SE\n\r");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(FaultsInjected(PlatformOp::PortWrite), 1);
    EXPECT_EQ(FaultsInjected(PlatformOp::PortReadByte), 400);
    EXPECT_EQ(master.flashWrites().size(), 783u);
    EXPECT_EQ(g_downloadMode.load(), 0);
    expectNothingLeft("after the update");
}

}  // namespace
