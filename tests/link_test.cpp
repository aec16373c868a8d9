// SPDX-License-Identifier: MIT
// The frame link over real pseudo-terminals against the simulated master.
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exchange.h"
#include "test_support.h"

namespace {

using sim::Fault;
using sim::FaultSpec;

class Link : public SimulatedMasters {};

// ---- connections and handles ------------------------------------------------

TEST_F(Link, HandlesAreTheLowestFreeSlots) {
    addMaster("ttyUSB0");
    addMaster("ttyUSB1");
    EXPECT_EQ(openPort("ttyUSB0"), 1);
    EXPECT_EQ(openPort("ttyUSB1"), 2);
    EXPECT_EQ(CloseMasterPort(1), 0);
    EXPECT_EQ(openPort("ttyUSB0"), 1);
}

TEST_F(Link, NineteenConnectionsAtMostAndTheTwentiethPortIsClosedAgain) {
    for (int i = 0; i < 20; ++i) {
        addMaster("ttyUSB" + std::to_string(i));
    }
    for (int i = 0; i < 19; ++i) {
        ASSERT_EQ(OpenMasterPort(("ttyUSB" + std::to_string(i)).c_str(), 0), i + 1);
    }
    EXPECT_EQ(OpenMasterPort("ttyUSB19", 0), MLINK_ERR_NO_SLOT);
    EXPECT_EQ(CloseMasterPort(7), 0);
    // The refused port was closed again, so it opens now that a slot is free.
    EXPECT_EQ(OpenMasterPort("ttyUSB19", 0), 7);
}

TEST_F(Link, InvalidHandlesAreRefused) {
    addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    EXPECT_EQ(CloseMasterPort(handle), 0);
    for (int32_t bad : {0, -3, 20, handle}) {
        IdentInfo info;
        std::memset(&info, 0x5A, sizeof info);
        EXPECT_EQ(CloseMasterPort(bad), MLINK_ERR_INVALID_HANDLE) << bad;
        EXPECT_EQ(IdentifyMaster(bad, &info), MLINK_ERR_INVALID_HANDLE) << bad;
        EXPECT_EQ(info.versionText[0], 0x5A) << "record touched for handle " << bad;
    }
}

TEST_F(Link, PortNamesThatDoNotFitAreRefusedBeforeOpening) {
    static std::atomic<int> opens{0};
    opens = 0;
    g_platformOps.portOpen = [](const char* name, uint32_t*) {
        ++opens;
        return PlatformDefaultOps()->portOpen(name, nullptr);
    };
    const std::string longest(PLATFORM_PORT_NAME_MAX + 1, 'x');
    EXPECT_EQ(OpenMasterPort(longest.c_str(), 0), MLINK_ERR_OPEN);
    EXPECT_EQ(OpenMasterPort("", 0), MLINK_ERR_OPEN);
    EXPECT_EQ(OpenMasterPort(nullptr, 0), MLINK_ERR_OPEN);
    EXPECT_EQ(opens.load(), 0);
    EXPECT_EQ(OpenMasterPort("ttyUSB9", 0), MLINK_ERR_OPEN);  // no such device
    EXPECT_EQ(opens.load(), 1);
}

TEST_F(Link, OpenMasterPortExTellsWhyAnOpenFailed) {
    addMaster("ttyUSB0");
    int32_t reason = 99;
    const int32_t handle = OpenMasterPortEx("ttyUSB0", 0, &reason);
    ASSERT_EQ(handle, 1);
    EXPECT_EQ(reason, MLINK_OPEN_NO_ERROR);

    struct Case {
        const char* what;
        const char* name;
        int32_t reason;
    };
    const std::string tooLong(PLATFORM_PORT_NAME_MAX + 1, 'x');
    const std::string tooLongPath = "/dev/" + std::string(251, 'x');
    // A file in dev/ is opened as the port of its name, and fails as such; one
    // elsewhere is no port.
    std::ofstream(tree().root() + "/dev/plain") << "not a terminal\n";
    std::ofstream(tree().root() + "/plain") << "not a terminal\n";
    const Case cases[] = {
        {"open already", "ttyUSB0", MLINK_OPEN_BUSY},
        {"open already, by its path", "/dev/ttyUSB0", MLINK_OPEN_BUSY},
        {"missing", "ttyUSB9", MLINK_OPEN_NOT_FOUND},
        {"a missing path", "/dev/pts/no-such-terminal", MLINK_OPEN_NOT_FOUND},
        {"a file in dev/", "/dev/plain", MLINK_OPEN_OTHER},
        {"a path to no terminal", "/plain", MLINK_OPEN_BAD_NAME},
        {"a path to a folder", "/dev/", MLINK_OPEN_BAD_NAME},
        {"empty", "", MLINK_OPEN_BAD_NAME},
        {"too long", tooLong.c_str(), MLINK_OPEN_BAD_NAME},
        {"too long a path", tooLongPath.c_str(), MLINK_OPEN_BAD_NAME},
        {"null", nullptr, MLINK_OPEN_BAD_NAME},
    };
    for (const Case& c : cases) {
        reason = 99;
        EXPECT_EQ(OpenMasterPortEx(c.name, 0, &reason), MLINK_ERR_OPEN) << c.what;
        EXPECT_EQ(reason, c.reason) << c.what;
        // The plain call keeps its one result for every reason.
        EXPECT_EQ(OpenMasterPort(c.name, 0), MLINK_ERR_OPEN) << c.what;
        EXPECT_EQ(OpenMasterPortEx(c.name, 1, nullptr), MLINK_ERR_OPEN) << c.what;
    }
    EXPECT_EQ(CloseMasterPort(handle), 0);

    // What only the system can refuse (root opens any file): a port this
    // user may not open, and a reason the library has no name for.
    g_platformOps.portOpen = [](const char*, uint32_t* error) {
        *error = PLATFORM_OPEN_ACCESS_DENIED;
        return PLATFORM_INVALID_PORT;
    };
    reason = 99;
    EXPECT_EQ(OpenMasterPortEx("ttyUSB0", 0, &reason), MLINK_ERR_OPEN);
    EXPECT_EQ(reason, MLINK_OPEN_NO_PERMISSION);
    g_platformOps.portOpen = [](const char*, uint32_t* error) {
        *error = 0;
        return PLATFORM_INVALID_PORT;
    };
    EXPECT_EQ(OpenMasterPortEx("ttyUSB0", 0, &reason), MLINK_ERR_OPEN);
    EXPECT_EQ(reason, MLINK_OPEN_OTHER);

    // A failure after the open is no failure of the open.
    PlatformRestoreDefaultOps();
    g_platformOps.threadStart = [](PlatformThreadRoutine, void*, PlatformThread*) { return false; };
    reason = 99;
    EXPECT_EQ(OpenMasterPortEx("ttyUSB0", 0, &reason), MLINK_ERR_CONFIGURE);
    EXPECT_EQ(reason, MLINK_OPEN_NO_ERROR);
    PlatformRestoreDefaultOps();
}

// A path to the port's device opens the port: one that leads to a name in
// dev/ as that port, any other terminal's path (a pseudo-terminal's, as
// iolink-sim prints it) as it is. The connection keeps the short name, and
// the master answers on each.
TEST_F(Link, APathToThePortsDeviceOpensThePort) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    namespace fs = std::filesystem;
    const fs::path dev = fs::path(tree().root()) / "dev";
    fs::create_directories(dev / "serial/by-id");
    fs::create_symlink("../../ttyUSB0", dev / "serial/by-id/usb-FTDI_Master_SIM-if00-port0");
    const std::string pts = master.slavePath();
    const std::string ptsNumber = pts.substr(pts.rfind('/') + 1);
    const struct {
        const char* what;
        std::string path;
        bool realRoot;  // looked up in the real /, not the tree
        std::string kept;
    } cases[] = {
        {"a port name", "ttyUSB0", false, "ttyUSB0"},
        {"its node in dev/", "/dev/ttyUSB0", false, "ttyUSB0"},
        {"a by-id link", "/dev/serial/by-id/usb-FTDI_Master_SIM-if00-port0", false, "ttyUSB0"},
        {"the pseudo-terminal", pts, true, ptsNumber},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.realRoot) {
            ASSERT_TRUE(PlatformSetRoot("/"));
        }
        int32_t reason = 99;
        const int32_t handle = OpenMasterPortEx(c.path.c_str(), 0, &reason);
        ASSERT_GT(handle, 0);
        EXPECT_EQ(reason, MLINK_OPEN_NO_ERROR);
        EXPECT_STREQ(g_connectionTable[handle]->portName, c.kept.c_str());
        IdentInfo info;
        EXPECT_EQ(IdentifyMaster(handle, &info), 0);
        EXPECT_STREQ(info.versionText, "2.0.2");
        PortInfo port;
        EXPECT_EQ(ReadPortInfo(handle, &port), 0);
        const std::string lastFour = c.kept.substr(c.kept.size() > 4 ? c.kept.size() - 4 : 0);
        EXPECT_STREQ(port.portName, lastFour.c_str());
        EXPECT_EQ(CloseMasterPort(handle), 0);
        tree().activate();
    }
}

TEST(ResultText, EveryResultHasItsOwnConstantText) {
    const char* const unknown = GetResultText(-9);
    ASSERT_NE(unknown, nullptr);
    // 0 and the link codes, the unexpected answer and the refused control:
    // each a text of its own, none the text of an unknown code.
    std::vector<int32_t> known = {0, MLINK_UNEXPECTED_RESPONSE, MLINK_CONTROL_REFUSED};
    for (int32_t code = MLINK_ERR_WRITE; code >= MLINK_ERR_NO_EVENT; --code) {
        known.push_back(code);
    }
    std::set<std::string> texts;
    for (const int32_t code : known) {
        const char* text = GetResultText(code);
        ASSERT_NE(text, nullptr) << code;
        EXPECT_GT(std::strlen(text), 5u) << code;
        EXPECT_NE(std::string(text), unknown) << code;
        EXPECT_TRUE(texts.insert(text).second) << code << " shares its text: " << text;
        // A constant: the same text at every call.
        EXPECT_EQ(GetResultText(code), text) << code;
    }
    // The master's and the device's codes, by range.
    for (const int32_t code : {1, 255, 0x101, 0x1FF, 0x100, 0x8011, 0xFFFF}) {
        EXPECT_NE(std::string(GetResultText(code)), unknown) << code;
        EXPECT_EQ(texts.count(GetResultText(code)), 0u) << code;
    }
    EXPECT_NE(std::string(GetResultText(0x101)), GetResultText(0x8011));
    // The device's codes by their IO-Link names, whichever call returned them:
    // 0x8020 answers a parameter access and a control command alike.
    EXPECT_STREQ(GetResultText(0x8011), "index not available");
    EXPECT_STREQ(GetResultText(0x8023), "access denied");
    EXPECT_STREQ(GetResultText(0x8030), "parameter value out of range");
    EXPECT_NE(std::string(GetResultText(MLINK_CONTROL_REFUSED))
                  .find("service temporarily not "
                        "available"),
              std::string::npos);
    EXPECT_NE(std::string(GetResultText(MLINK_CONTROL_REFUSED)).find("control command"),
              std::string::npos);
    EXPECT_STREQ(GetResultText(0x8155), "vendor-specific device error");
    for (const int32_t code : {-9, -100, 0x10000, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(GetResultText(code), unknown) << code;
    }
    EXPECT_NE(std::string(GetResultText(MLINK_ERR_OPEN)).find("opened"), std::string::npos);
    EXPECT_NE(std::string(GetResultText(MLINK_ERR_MASTER_LOST)).find("lost"), std::string::npos);
}

TEST_F(Link, ReceiverThatCannotStartGivesConfigureErrorAndFreesEverything) {
    addMaster("ttyUSB0");
    g_platformOps.threadStart = [](PlatformThreadRoutine, void*, PlatformThread*) { return false; };
    EXPECT_EQ(OpenMasterPort("ttyUSB0", 0), MLINK_ERR_CONFIGURE);
    EXPECT_EQ(g_connectionTable[1], nullptr);
    PlatformRestoreDefaultOps();
    EXPECT_EQ(openPort("ttyUSB0"), 1);  // the port itself was closed again
}

// Each receiver's routine, wrapped: once the routine has returned, its thread
// goes on a while, as the library's own return path does, before it counts
// itself ended.
struct ReceiverEnd {
    PlatformThreadRoutine routine;
    void* argument;
    static inline std::atomic<int> ended{0};

    static void Run(void* raw) {
        auto* wrapped = static_cast<ReceiverEnd*>(raw);
        wrapped->routine(wrapped->argument);
        delete wrapped;
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ended.fetch_add(1);
    }
    static bool Start(PlatformThreadRoutine routine, void* argument, PlatformThread* thread) {
        auto* wrapped = new ReceiverEnd{routine, argument};
        if (PlatformDefaultOps()->threadStart(Run, wrapped, thread)) {
            return true;
        }
        delete wrapped;
        return false;
    }
};

TEST_F(Link, CloseReturnsOnlyOnceTheReceiverThreadHasEnded) {
    ReceiverEnd::ended = 0;
    g_platformOps.threadStart = ReceiverEnd::Start;
    addMaster("ttyUSB0");
    addMaster("ttyUSB1");
    const int32_t first = openPort("ttyUSB0");
    const int32_t second = openPort("ttyUSB1");
    // A program may unload the library as soon as the close returns: by then
    // the closed connection's receiver thread has run to its end, and the
    // other connection's is still running.
    EXPECT_EQ(CloseMasterPort(second), MLINK_OK);
    EXPECT_EQ(ReceiverEnd::ended.load(), 1);
    EXPECT_EQ(CloseMasterPort(first), MLINK_OK);
    EXPECT_EQ(ReceiverEnd::ended.load(), 2);
}

TEST_F(Link, LineSettingsFollowTheMode) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    int32_t handle = openPort("ttyUSB0");
    EXPECT_TRUE(WaitUntil([&] { return master.hostBaud() == 921600; }));
    CloseMasterPort(handle);
    handle = OpenMasterPort("ttyUSB0", 1);
    ASSERT_GT(handle, 0);
    EXPECT_TRUE(WaitUntil([&] { return master.hostBaud() == 230400; }));
}

// ---- sending ------------------------------------------------------------------

struct WriteLog {
    static inline std::vector<uint32_t> sizes;
    static bool Write(PlatformPort port, const void* data, uint32_t size, uint32_t* written) {
        sizes.push_back(size);
        return PlatformDefaultOps()->portWrite(port, data, size, written);
    }
};

TEST_F(Link, RequestGoesOutByteByByteOrInOnePieceInDownloadMode) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    g_platformOps.portWrite = WriteLog::Write;
    for (uint8_t downloadMode : {uint8_t{0}, uint8_t{1}}) {
        WriteLog::sizes.clear();
        g_downloadMode.store(downloadMode);
        IdentInfo info;
        // Only the way of writing changes; the port stays at normal speed.
        IdentifyMaster(handle, &info);
        const std::vector<uint32_t> expected =
            downloadMode ? std::vector<uint32_t>{5} : std::vector<uint32_t>{1, 1, 1, 1, 1};
        EXPECT_EQ(WriteLog::sizes, expected) << "download mode " << int(downloadMode);
    }
    ASSERT_TRUE(master.waitForRequests(2, 1000));
    const std::vector<uint8_t> request = {0x05, 0x00, 0x02, 0x67, 0x00};
    EXPECT_EQ(master.requests()[0], request);
    EXPECT_EQ(master.requests()[1], request);
}

TEST_F(Link, FailedOrEmptyWritesEndTheRequest) {
    addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    SetRequestType(connection, 0x67);

    g_platformOps.portWrite = [](PlatformPort, const void*, uint32_t, uint32_t* written) {
        *written = 0;
        return false;
    };
    EXPECT_EQ(SendRequest(connection, 5), MLINK_ERR_WRITE);
    g_platformOps.portWrite = [](PlatformPort, const void*, uint32_t, uint32_t* written) {
        *written = 0;
        return true;
    };
    EXPECT_EQ(SendRequest(connection, 5), MLINK_ERR_TIMEOUT);
    g_downloadMode.store(1);
    EXPECT_EQ(SendRequest(connection, 5), MLINK_ERR_WRITE);  // count short of the length
}

// ---- receiving ------------------------------------------------------------------

// Waits for the receiver to hand over a response and returns it.
std::vector<uint8_t> HeldResponse(MasterConnection* connection) {
    if (!WaitUntil([&] { return connection->responseStatus.load() == 1; })) {
        return {};
    }
    return std::vector<uint8_t>(connection->responseFrame,
                                connection->responseFrame + connection->responseLength);
}

struct NoiseCase {
    const char* name;
    FaultSpec fault;
};

class LinkNoise : public SimulatedMasters, public ::testing::WithParamInterface<NoiseCase> {};

TEST_P(LinkNoise, AnswerIsStillAssembled) {
    sim::SimMaster& master = addMaster("ttyUSB0", {"2.0.2", "SE", {1, 2}});
    master.setFault(GetParam().fault);
    const int32_t handle = openPort("ttyUSB0");
    IdentInfo info;
    EXPECT_EQ(IdentifyMaster(handle, &info), 0);
    EXPECT_STREQ(info.versionText, "2.0.2");
    EXPECT_EQ(info.extraBytes[1], 2);
    EXPECT_EQ(g_connectionTable[handle]->responseStatus.load(), 0);
}

FaultSpec MakeFault(Fault kind, int gapUs = 0, uint16_t eventCode = 0) {
    FaultSpec fault;
    fault.kind = kind;
    fault.gapUs = gapUs;
    fault.eventCode = eventCode;
    return fault;
}

// A request waits for its answer, as a command's does, and the master keeps
// quiet: the frames the test sends are what the receiver may hand over.
void AwaitAnswer(sim::SimMaster& master, MasterConnection* connection, uint8_t type = 0x20) {
    master.setFault(MakeFault(Fault::NoAnswer));
    const size_t before = master.requestCount();
    SetRequestType(connection, type);
    ASSERT_EQ(SendRequest(connection, FRAME_HEADER_SIZE), MLINK_OK);
    // Until the master has read the request, a fault set now would still
    // apply to it: a caller that clears the fault would get a second answer.
    ASSERT_TRUE(master.waitForRequests(before + 1, 2000));
}

INSTANTIATE_TEST_SUITE_P(Noise, LinkNoise,
                         ::testing::Values(NoiseCase{"ByteGaps", MakeFault(Fault::Gaps, 300)},
                                           NoiseCase{"WrongSyncByte", MakeFault(Fault::WrongSync)},
                                           NoiseCase{"EventBeforeAnswer",
                                                     MakeFault(Fault::EventBefore, 0, 0x1234)}),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(Link, StrayByteCostsTheFrameButNotTheLink) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    FaultSpec stray = MakeFault(Fault::StrayBefore);
    stray.stray = {0x7E};
    stray.count = 1;
    master.setFault(stray);
    IdentInfo info;
    // The stray byte is taken for a length: the frame after it is misread
    // and abandoned once the line goes quiet.
    EXPECT_NE(IdentifyMaster(handle, &info), 0);
    EXPECT_EQ(IdentifyMaster(handle, &info), 0);
    EXPECT_STREQ(info.versionText, "2.0.2");
}

TEST_F(Link, EventBetweenRequestAndAnswerLeavesTheResponseSlotAlone) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    master.sendEvent(0x0042, {1, 2, 3, 4, 5});
    ASSERT_TRUE(WaitUntil([&] { return EventsCounted(connection) == 1; }));
    EXPECT_EQ(connection->responseStatus.load(), 0);
}

TEST_F(Link, SecondResponseBeforeReleaseIsDiscarded) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    const std::vector<uint8_t> first = MakeFrame(0x20, {1, 2, 3});
    const std::vector<uint8_t> second = MakeFrame(0x21, {4, 5, 6, 7});
    std::vector<uint8_t> both = first;
    both.insert(both.end(), second.begin(), second.end());
    AwaitAnswer(master, connection);
    master.sendRaw(both);
    EXPECT_EQ(HeldResponse(connection), first);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(HeldResponse(connection), first);
    ReleaseResponse(connection);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(connection->responseStatus.load(), 0) << "the second response was kept";
}

TEST_F(Link, BareHeaderIsCompleteAfterFiveBytes) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    for (uint8_t announced : {uint8_t{0}, uint8_t{3}, uint8_t{5}}) {
        AwaitAnswer(master, connection);
        master.sendRaw({announced, 0x00, 0x02, 0x31, 0x00});
        ASSERT_EQ(HeldResponse(connection).size(), announced);
        EXPECT_EQ(GetResponseType(connection), 0x31);
        EXPECT_EQ(ResponsePayloadLength(connection), 0);
        ReleaseResponse(connection);
    }
}

TEST_F(Link, OverlongFrameIsReadThroughAndDropped) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    for (size_t payload : {FRAME_BUFFER_SIZE - 5 + 1, ASSEMBLY_BUFFER_SIZE + 100}) {
        std::vector<uint8_t> stream = MakeFrame(0x33, std::vector<uint8_t>(payload, 0xAB));
        const std::vector<uint8_t> next = MakeFrame(0x34, {9});
        stream.insert(stream.end(), next.begin(), next.end());
        AwaitAnswer(master, connection);
        master.sendRaw(stream);
        // The long frame never reaches the slot; the one after it does.
        EXPECT_EQ(HeldResponse(connection), next) << payload;
        ReleaseResponse(connection);
    }
}

TEST_F(Link, LargestFrameIsDeliveredWhole) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    std::vector<uint8_t> payload(FRAME_BUFFER_SIZE - 5);
    for (size_t i = 0; i < payload.size(); ++i) {
        payload[i] = static_cast<uint8_t>(i * 7);
    }
    const std::vector<uint8_t> frame = MakeFrame(0x35, payload);
    AwaitAnswer(master, g_connectionTable[handle]);
    master.sendRaw(frame);
    EXPECT_EQ(HeldResponse(g_connectionTable[handle]), frame);
}

TEST_F(Link, StalledFramesAreAbandoned) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    const std::vector<uint8_t> good = MakeFrame(0x40, {1});

    // Stalled in the header: dropped without a trace, the next frame is fine.
    AwaitAnswer(master, connection);
    master.sendRaw({0x08, 0x00, 0x02});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(connection->responseStatus.load(), 0);
    master.sendRaw(good);
    EXPECT_EQ(HeldResponse(connection), good);
    ReleaseResponse(connection);

    // Stalled in the payload: the slot is marked abandoned...
    AwaitAnswer(master, connection);
    master.sendRaw({0x08, 0x00, 0x02, 0x40, 0x00, 0x01});
    ASSERT_TRUE(WaitUntil([&] { return connection->responseStatus.load() == 2; }));
    // ...which a wait reports as no response once its time is up.
    long long waited = MillisecondsOf([&] { EXPECT_EQ(WaitForResponse(connection), -6); });
    EXPECT_GE(waited, 150);
    // A complete response still satisfies a running wait.
    AwaitAnswer(master, connection);
    master.sendRaw({0x08, 0x00, 0x02, 0x40, 0x00, 0x01});
    ASSERT_TRUE(WaitUntil([&] { return connection->responseStatus.load() == 2; }));
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        master.sendRaw(good);
    });
    EXPECT_EQ(WaitForResponse(connection), 0);
    late.join();
    EXPECT_EQ(HeldResponse(connection), good);
}

// The response wait sleeps until the receiver wakes it, and takes the
// answer as it is handed over, not at the next look of a fixed period; but
// never sooner than 10 ms after its request was written, however fast the
// answer (requests stay that far apart).
struct CountedWaits {
    static inline std::atomic<int> calls{0};
    static bool Wait(PlatformSignal* signal, uint32_t microseconds) {
        ++calls;
        return PlatformDefaultOps()->signalWait(signal, microseconds);
    }
};

TEST_F(Link, TheWaitEndsWhenTheAnswerIsHandedOverAndNotBefore10Ms) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    g_platformOps.signalWait = CountedWaits::Wait;
    int64_t frequency = 0;
    ASSERT_TRUE(g_platformOps.counterFrequency(&frequency));
    const std::vector<uint8_t> answer = MakeFrame(0x20, {7});
    struct Case {
        int answerAfterMs;  // 0: answered within the write
        int limitMs;
    };
    // A long limit (4 s) against an answer at 150 ms: a wait that looked
    // every 10 ms would look 15 times.
    for (const Case c : {Case{0, SHORT_WAIT_MS}, Case{150, 4000}}) {
        g_shortWaitMs.store(c.limitMs);
        AwaitAnswer(master, connection);
        CountedWaits::calls = 0;
        std::thread late([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.answerAfterMs));
            master.sendRaw(answer);
        });
        EXPECT_EQ(WaitForResponse(connection), MLINK_OK) << c.answerAfterMs;
        const int64_t endedAt = g_platformOps.counterValue();
        late.join();
        const double sinceWriteMs = static_cast<double>(endedAt - connection->requestWrittenAt) *
                                    1000.0 / static_cast<double>(frequency);
        EXPECT_GE(sinceWriteMs, 10.0) << c.answerAfterMs;
        EXPECT_GE(sinceWriteMs, c.answerAfterMs) << c.answerAfterMs;
        // Woken by the answer, and once more for the rest of the 10 ms when
        // the answer came sooner; a spurious wake-up at most besides.
        EXPECT_LE(CountedWaits::calls.load(), 3) << c.answerAfterMs;
        EXPECT_EQ(HeldResponse(connection), answer);
        ReleaseResponse(connection);
    }
}

// ---- what the receiver hands over, and when ---------------------------------

// Frames that no request waits for are nobody's answer: dropped, and a
// request throws away whatever nobody claimed before it goes out.
TEST_F(Link, OnlyAWaitingRequestIsHandedAnAnswer) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    master.sendRaw(MakeFrame(0x20, {1}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(connection->responseStatus.load(), 0);

    // A response left in the slot (a command that never released it) is
    // thrown away by the next request.
    AwaitAnswer(master, connection);
    master.sendRaw(MakeFrame(0x20, {2}));
    ASSERT_EQ(HeldResponse(connection), MakeFrame(0x20, {2}));
    master.setFault({});
    IdentInfo info;
    EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_OK);
    EXPECT_STREQ(info.versionText, "2.0.2");
}

// Commands that timed out, and their answers come after all: the master
// answers in order, so the next command must get its own answer, not one of
// those, whether a late answer comes before the next request or while it
// waits, and whether it is of the next command's own type or another.
TEST_F(Link, LateAnswerIsNotTakenForTheNextCommandsAnswer) {
    const struct {
        const char* name;
        int delayMs;       // of the delayed answers, each
        int delayed;       // answers delayed, the first ones
        const char* late;  // the commands that time out: r read, i identification
        int pauseMs;       // between the timed-out commands and the next
        bool longWait;     // the next commands wait long (the late answers come meanwhile)
    } cases[] = {
        {"late read before the next read", 350, 1, "r", 300, false},
        {"late identification while a read waits", 350, 1, "i", 0, false},
        {"late read while the next read waits", 350, 1, "r", 0, true},
        // The read's answer comes only after the identification gave up too.
        {"late read and identification while a read waits", 600, 2, "ri", 0, true},
    };
    for (const auto& c : cases) {
        startOver();
        SetLongResponseWait(0);
        sim::SimMaster& master = addMaster("ttyUSB0");
        const int32_t handle = openPort("ttyUSB0");
        FaultSpec slow = MakeFault(Fault::Delay);
        slow.delayMs = c.delayMs;  // beyond the short wait of 200 ms
        slow.count = c.delayed;
        master.setFault(slow);
        IdentInfo info;
        for (const char* command = c.late; *command != '\0'; ++command) {
            ParameterRecord first{};
            first.index = 0x10;  // vendor name
            const int32_t timedOut =
                *command == 'i' ? IdentifyMaster(handle, &info) : ReadParameter(handle, &first);
            EXPECT_EQ(timedOut, MLINK_ERR_TIMEOUT) << c.name << ", " << *command;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
        SetLongResponseWait(c.longWait ? 1 : 0);

        ParameterRecord next{};
        next.index = 0x12;  // product name
        ASSERT_EQ(ReadParameter(handle, &next), MLINK_OK) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(next.data), next.count), "SIM-DEV-1")
            << c.name;
        // And every answer after it is in step.
        ASSERT_EQ(IdentifyMaster(handle, &info), MLINK_OK) << c.name;
        EXPECT_STREQ(info.versionText, "2.0.2") << c.name;
        next.index = 0x15;  // serial number
        ASSERT_EQ(ReadParameter(handle, &next), MLINK_OK) << c.name;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(next.data), next.count), "SN000001")
            << c.name;
        SetLongResponseWait(0);
    }
}

// The receiver gives up on a stalled frame while the requester still reads
// the response it was handed: that response stays as it is, and so does it
// when another frame follows.
TEST_F(Link, AbandonedFrameLeavesAHeldResponseAlone) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    const std::vector<uint8_t> held = MakeFrame(0x20, {1, 2, 3});
    AwaitAnswer(master, connection);
    master.sendRaw(held);
    ASSERT_EQ(HeldResponse(connection), held);
    master.sendRaw({0x08, 0x00, 0x02, 0x21, 0x00, 0x09});  // stalls in its payload
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    master.sendRaw(MakeFrame(0x22, {7, 7, 7, 7, 7, 7, 7}));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(connection->responseStatus.load(), 1);
    EXPECT_EQ(std::vector<uint8_t>(connection->responseFrame,
                                   connection->responseFrame + connection->responseLength),
              held);
    ReleaseResponse(connection);
}

// The master vanishes in the middle of a frame: the loss is reported once,
// the receiver stops reading (it does not spin on the failing reads), and
// the next command gets "master lost".
TEST_F(Link, UnplugInsideAFrameIsALoss) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    SetOutputStream(messages);
    AwaitAnswer(master, connection);
    master.sendRaw({0x20, 0x00, 0x02, 0x20, 0x00, 0x01, 0x02});  // 25 more bytes to come
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    master.unplug();
    EXPECT_TRUE(WaitUntil([&] { return connection->masterPresent.load() == 0; }));

    timespec before{};
    timespec after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    const long long cpuMs =
        (after.tv_sec - before.tv_sec) * 1000LL + (after.tv_nsec - before.tv_nsec) / 1000000LL;
    EXPECT_LT(cpuMs, 100) << "the receiver keeps reading a device that is gone";

    IdentInfo info;
    EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_MASTER_LOST);
    SetOutputStream(stdout);
    std::rewind(messages);
    char text[128] = {};
    const size_t read = std::fread(text, 1, sizeof text - 1, messages);
    std::fclose(messages);
    EXPECT_EQ(std::string(text, read), "USB-Master on ttyUSB0 Lost");
}

// ---- several threads on one connection ---------------------------------------

// A close from another thread while a command waits for its answer: the
// close waits for the command, which gets its answer; a command that comes
// while the close is under way is refused; afterwards the handle is gone.
TEST_F(Link, CloseWaitsForTheCommandInProgress) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    FaultSpec slow = MakeFault(Fault::Delay);
    slow.delayMs = 400;
    master.setFault(slow);
    SetLongResponseWait(1);

    std::atomic<int32_t> identified{1};
    IdentInfo info;
    std::thread command([&] { identified = IdentifyMaster(handle, &info); });
    ASSERT_TRUE(master.waitForRequests(1, 2000));
    std::atomic<int32_t> closed{1};
    std::atomic<bool> closeDone{false};
    std::thread closer([&] {
        closed = CloseMasterPort(handle);
        closeDone = true;
    });
    // The close is under way: a new command is refused at once.
    ASSERT_TRUE(WaitUntil([&] { return CheckConnectionHandle(handle) != MLINK_OK; }));
    uint32_t status = 0;
    EXPECT_EQ(GetLinkStatus(handle, &status), MLINK_ERR_INVALID_HANDLE);
    EXPECT_FALSE(closeDone.load()) << "the close did not wait for the command";
    command.join();
    closer.join();
    SetLongResponseWait(0);
    EXPECT_EQ(identified.load(), MLINK_OK);
    EXPECT_STREQ(info.versionText, "2.0.2");
    EXPECT_EQ(closed.load(), MLINK_OK);
    EXPECT_EQ(g_connectionTable[handle], nullptr);
    EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_INVALID_HANDLE);
}

// A thread issues commands (one exchange at a time, as a connection takes
// them) while another closes, at a different moment in each round: every
// command ends with a result of its own (its answer, or the handle refused),
// and none touches a freed record (the sanitizer builds run this too).
TEST_F(Link, CommandsRacingACloseEndCleanly) {
    addMaster("ttyUSB0");
    for (int round = 0; round < 20; ++round) {
        const int32_t handle = openPort("ttyUSB0");
        std::atomic<int> refused{0};
        std::atomic<int> other{0};
        std::thread commands([&] {
            for (int i = 0; i < 10; ++i) {
                uint32_t status = 0;
                const int32_t linked = GetLinkStatus(handle, &status);
                IdentInfo info;
                const int32_t identified = IdentifyMaster(handle, &info);
                for (const int32_t result : {linked, identified}) {
                    if (result == MLINK_ERR_INVALID_HANDLE) {
                        ++refused;
                    } else if (result != MLINK_OK) {
                        ++other;
                    }
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 7));
        EXPECT_EQ(CloseMasterPort(handle), MLINK_OK);
        commands.join();
        EXPECT_EQ(other.load(), 0) << "round " << round;
        EXPECT_EQ(g_connectionTable[handle], nullptr);
    }
}

// ---- what programs that use the library may set ------------------------------

// The link's messages go where a program says, or nowhere.
TEST_F(Link, MessagesGoToTheChosenStreamOrNowhere) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    EXPECT_EQ(GetOutputStream(), stdout);
    FILE* chosen = std::tmpfile();
    ASSERT_NE(chosen, nullptr);
    SetOutputStream(chosen);
    EXPECT_EQ(GetOutputStream(), chosen);
    master.pullDevice();  // "Sensor Lost"
    ASSERT_TRUE(WaitUntil([&] { return EventsCounted(connection) == 1; }));
    // The message follows the count.
    EXPECT_TRUE(WaitUntil([&] { return TextIn(chosen) == "Sensor Lost\n\r"; }));
    SetOutputStream(nullptr);
    EXPECT_EQ(GetOutputStream(), nullptr);
    ::testing::internal::CaptureStdout();
    master.plugDevice();  // "Sensor Found", to nobody
    ASSERT_TRUE(WaitUntil([&] { return EventsCounted(connection) == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // time to print, if it would
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    SetOutputStream(stdout);
    EXPECT_EQ(TextIn(chosen), "Sensor Lost\n\r");
    std::fclose(chosen);
}

// A program that needs slow answers asks for the long wait.
TEST_F(Link, LongResponseWaitIsTheProgramsChoice) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    FaultSpec slow = MakeFault(Fault::Delay);
    slow.delayMs = 400;
    master.setFault(slow);
    IdentInfo info;
    SetLongResponseWait(1);
    EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_OK);
    SetLongResponseWait(0);
    EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_TIMEOUT);
    EXPECT_EQ(g_shortTimeout.load(), 1);
}

// The long wait (about 20 s) is measured with the download commands.
TEST_F(Link, ShortWaitEndsAfterAboutTwoHundredMilliseconds) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    master.setFault(MakeFault(Fault::NoAnswer));
    const int32_t handle = openPort("ttyUSB0");
    IdentInfo info;
    const long long waited =
        MillisecondsOf([&] { EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_TIMEOUT); });
    EXPECT_GE(waited, 190);
    EXPECT_LT(waited, 1500);
    EXPECT_STREQ(info.versionText, "N/A");
}

// ---- losing the master ------------------------------------------------------------

TEST_F(Link, UnplugWhileIdleIsReportedOnceThenMinusFiveThenMinusSeven) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    ::testing::internal::CaptureStdout();
    master.unplug();
    ASSERT_TRUE(WaitUntil([&] { return g_connectionTable[handle]->masterPresent.load() == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    IdentInfo info;
    EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_MASTER_LOST);
    EXPECT_EQ(g_connectionTable[handle], nullptr);
    EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_INVALID_HANDLE);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "USB-Master on ttyUSB0 Lost");
}

// The master vanishes while a command waits for its answer: the receiver's
// report of the loss ends the wait at once, with "master lost", whether the
// wait is short or long (about 20 s); the connection is closed on the way.
TEST_F(Link, UnplugDuringTheWaitEndsItAtOnce) {
    for (const bool longWait : {false, true}) {
        startOver();
        sim::SimMaster& master = addMaster("ttyUSB0");
        master.setFault(MakeFault(Fault::UnplugOnRequest));
        const int32_t handle = openPort("ttyUSB0");
        SetLongResponseWait(longWait ? 1 : 0);
        ::testing::internal::CaptureStdout();
        IdentInfo info;
        const long long waited = MillisecondsOf(
            [&] { EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_MASTER_LOST) << longWait; });
        EXPECT_LT(waited, longWait ? 2000 : 190) << longWait;
        EXPECT_EQ(g_connectionTable[handle], nullptr) << longWait;
        EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_INVALID_HANDLE) << longWait;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "USB-Master on ttyUSB0 Lost")
            << longWait;
        SetLongResponseWait(0);
    }
}

// The same through the operating-system layer: from the first byte of a
// frame on, every read fails as on an unplug. One failed read is enough: the
// loss is reported once and the receiver reads no more.
TEST_F(Link, DeviceGoneInsideAFrameIsALossReportedOnce) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    static std::atomic<int> failedReads{0};
    static std::atomic<bool> gotFirst{false};
    failedReads = 0;
    gotFirst = false;
    g_platformOps.portReadByte = [](PlatformPort port, uint8_t* byte, uint32_t* error) {
        if (failedReads.load() > 0 || gotFirst.load()) {
            ++failedReads;
            *error = PLATFORM_ERROR_DEVICE_GONE;
            return static_cast<int>(PLATFORM_READ_FAILED);
        }
        const int result = PlatformDefaultOps()->portReadByte(port, byte, error);
        if (result == PLATFORM_READ_GOT_BYTE) {
            gotFirst = true;
        }
        return result;
    };
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    ::testing::internal::CaptureStdout();
    AwaitAnswer(master, connection);
    master.sendRaw(MakeFrame(0x50, {1}));
    const bool lost = WaitUntil([&] { return connection->masterPresent.load() == 0; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    IdentInfo info;
    const int32_t next = IdentifyMaster(handle, &info);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(lost);
    EXPECT_EQ(failedReads.load(), 1);
    EXPECT_EQ(next, MLINK_ERR_MASTER_LOST);
    EXPECT_EQ(printed, "USB-Master on ttyUSB0 Lost");
}

// ---- events ------------------------------------------------------------------------

// The receiver counts an event before it prints its message (outside the
// lock): each step waits for the text as well as for the count.
TEST_F(Link, SensorEventsPrintAndTrackTheSensor) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    struct Step {
        uint16_t code;
        uint8_t byte1;
        uint8_t byte3;
        uint8_t sensorState;
        uint8_t latestFlag;
        const char* printed;
    };
    const Step steps[] = {
        {0x0010, 0x80, 0x40, 2, 0, "Sensor Found\n\r"},
        {0x0010, 0xC0, 0x41, 1, 1, "Sensor Lost\n\r"},
        {0x0010, 0x81, 0x40, 1, 0, ""},  // another data byte 1: no sensor change
        {0x0011, 0x80, 0x00, 1, 1, ""},  // another code: no sensor change
    };
    FILE* messages = std::tmpfile();
    ASSERT_NE(messages, nullptr);
    SetOutputStream(messages);
    uint16_t sequence = 0;
    std::string printed;
    for (const Step& step : steps) {
        master.sendEvent(step.code, {0, step.byte1, 0, step.byte3, 0});
        ++sequence;
        printed += step.printed;
        ASSERT_TRUE(WaitUntil([&] { return EventsCounted(connection) == sequence; }));
        EXPECT_TRUE(WaitUntil([&] { return TextIn(messages) == printed; }))
            << "printed so far: " << TextIn(messages);
        EXPECT_EQ(connection->sensorState.load(), step.sensorState);
        EXPECT_EQ(connection->latestEventFlag.load(), step.latestFlag);
    }
    // Time for a message that should not come.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(TextIn(messages), printed);
    // A program that prints only results (the tool's -q) leaves the sensor's
    // lines out; the sensor is tracked all the same.
    g_sensorLinesOff.store(1);
    master.sendEvent(0x0010, {0, 0x80, 0, 0x40, 0});
    ASSERT_TRUE(WaitUntil([&] { return EventsCounted(connection) == sequence + 1; }));
    EXPECT_EQ(connection->sensorState.load(), 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(TextIn(messages), printed);
    g_sensorLinesOff.store(0);
    SetOutputStream(stdout);
    std::fclose(messages);
}

TEST_F(Link, EventSequenceWraps) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    LockConnections();
    connection->eventSequence = 65535;
    UnlockConnections();
    master.sendEvent(0x0001, {0, 0, 0, 0, 0});
    ASSERT_TRUE(WaitUntil([&] { return EventsCounted(connection) == 0; }));
    LockConnections();
    EXPECT_EQ(connection->eventRing[0].sequence, 0);
    UnlockConnections();
}

TEST_F(Link, ShortEventFramesAreIgnored) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    ::testing::internal::CaptureStdout();
    master.sendEvent(0x0010, {0, 0x80, 0, 0, 0}, 11);
    master.sendEvent(0x0010, {0, 0x80, 0, 0, 0}, 5);
    master.sendEvent(0x0055, {0, 0, 0, 0x40, 0}, 14);  // longer is fine
    ASSERT_TRUE(WaitUntil([&] { return EventsCounted(connection) == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(EventsCounted(connection), 1);
    EXPECT_EQ(connection->sensorState.load(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ---- delays --------------------------------------------------------------------------

struct SleepLog {
    static inline std::vector<uint32_t> sleeps;
    static inline int64_t frequency = 0;
    static void Sleep(uint32_t ms) { sleeps.push_back(ms); }
    static bool Frequency(int64_t* value) {
        *value = frequency;
        return frequency != 0;
    }
};

TEST_F(Link, DelayMicrosecondsSleepsInSafeModeAndWithoutACounter) {
    g_platformOps.sleepMilliseconds = SleepLog::Sleep;
    g_platformOps.counterFrequency = SleepLog::Frequency;
    struct Case {
        uint8_t safeMode;
        int64_t frequency;
        int32_t microseconds;
        std::vector<uint32_t> sleeps;
    };
    const Case cases[] = {
        {1, 1000000000, 0, {1}}, {1, 1000000000, 1000, {1}}, {1, 1000000000, 2500, {2}},
        {0, 0, 5, {1}},          {0, 0, 4000, {4}},          {0, 999999, 1000000, {}},
        {0, 1000000000, 0, {}},
    };
    for (const Case& c : cases) {
        SleepLog::sleeps.clear();
        SleepLog::frequency = c.frequency;
        g_safeMode.store(c.safeMode);
        DelayMicroseconds(c.microseconds);
        EXPECT_EQ(SleepLog::sleeps, c.sleeps) << "safe " << int(c.safeMode) << " frequency "
                                              << c.frequency << " us " << c.microseconds;
    }
}

TEST_F(Link, DelayMicrosecondsSpinsOnTheCounter) {
    const long long elapsedUs = [] {
        const auto start = std::chrono::steady_clock::now();
        DelayMicroseconds(3000);
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    }();
    EXPECT_GE(elapsedUs, 3000);
    EXPECT_LT(elapsedUs, 50000);
}

}  // namespace
