// SPDX-License-Identifier: MIT
// Two runs of the real tool at once: a second run started while the first
// updates a master never opens its port, at any moment of the update, and
// the first update ends well.
#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "process_support.h"

namespace {

constexpr uint8_t kTypeIdentify = 0x67;

enum class Moment {
    StartRequest,  // the master has just been sent the start request
    Pause,         // the port is closed between the first and the second connection
    Blocks,        // the download is under way
};

struct SecondRun {
    const char* name;
    Moment moment;
    std::vector<std::string> args;
    int exitCode;
    // What standard error ends with, after the port and the first run's
    // process id.
    std::string error;
    // What --list prints of the port, before the first run's process id.
    std::string listing;
};

class TwoRuns : public ::testing::TestWithParam<SecondRun> {};

bool WaitForMoment(const sim::SimMaster& master, Moment moment) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        switch (moment) {
            case Moment::StartRequest:
                if (HasRequest(master, kTypeStartDownload)) {
                    return true;
                }
                break;
            case Moment::Pause:
                // The first connection closes at once after the answer; the
                // second opens 400 ms later.
                if (HasRequest(master, kTypeStartDownload)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(150));
                    return true;
                }
                break;
            case Moment::Blocks:
                if (master.flashWrites().size() >= 50) {
                    return true;
                }
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_P(TwoRuns, SecondRunLeavesTheUpdateAlone) {
    const SecondRun& second = GetParam();
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0x12, 0x34}}, "aaa0");
    ASSERT_NE(master, nullptr);

    ProcessResult first;
    std::thread firstRun([&] { first = RunToolInTree(tree, {"--port", "ttyUSB0"}); });
    const bool reached = WaitForMoment(*master, second.moment);
    const pid_t firstPid = g_toolProcess.load();
    ProcessResult other;
    if (reached) {
        other = RunToolInTree(tree, second.args);
    }
    firstRun.join();
    if (!first.skipReason.empty()) {
        GTEST_SKIP() << first.skipReason;
    }
    ASSERT_TRUE(reached) << first.output << first.errors;
    ASSERT_EQ(first.failure, "");
    ASSERT_EQ(other.failure, "");

    // The update went through untouched.
    EXPECT_EQ(first.exitCode, 0) << first.output << first.errors;
    EXPECT_EQ(first.errors, "");
    ExpectCarriedImage(*master);
    EXPECT_FALSE(master->inBootLoader());
    // Only the first run identified the master: at its search and after the
    // restart.
    EXPECT_EQ(CountRequests(*master, kTypeIdentify), 2u);

    EXPECT_EQ(other.exitCode, second.exitCode) << other.output;
    const std::string pid = std::to_string(firstPid);
    const std::string hint =
        "iolink-update: ttyUSB0 is being updated by another run of "
        "iolink-update (pid " +
        pid + "); " + second.error + "\n";
    if (second.listing.empty()) {
        EXPECT_EQ(other.errors, hint);
        EXPECT_EQ(other.output, "");
    } else if (second.listing == "json") {
        EXPECT_NE(other.errors.find(hint), std::string::npos) << other.errors;
        const auto document = nlohmann::json::parse(other.output, nullptr, false);
        ASSERT_TRUE(document.is_array() && document.size() == 1) << other.output;
        EXPECT_EQ(document[0]["port"], "ttyUSB0");
        EXPECT_EQ(document[0]["usbSerialNumber"], "SIM-ttyUSB0");
        EXPECT_EQ(document[0]["action"], "other-run");
        EXPECT_EQ(document[0]["otherRunPid"], firstPid);
        EXPECT_EQ(document[0]["version"], "");
    } else {
        // The list's search says more on standard error; standard output
        // holds the listing alone.
        EXPECT_NE(other.errors.find(hint), std::string::npos) << other.errors;
        EXPECT_EQ(other.output, second.listing + pid + ")\n");
    }
}

// A run that only looks at a port holds its lock for a moment: an update
// started meanwhile waits for the look to end instead of giving up.
TEST(LookThenUpdate, AnUpdateWaitsOutAnotherRunsLook) {
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0x12, 0x34}}, "aaa0");
    ASSERT_NE(master, nullptr);
    // The look's identification is answered late (within the short wait):
    // the listing holds the lock that long.
    sim::FaultSpec late;
    late.kind = sim::Fault::Delay;
    late.delayMs = 150;
    late.count = 1;
    master->setFault(late);
    ProcessResult list;
    std::thread looking([&] { list = RunToolInTree(tree, {"--list"}); });
    const bool asked = WaitUntilTrue([&] { return master->requestCount() > 0; });
    ProcessResult update;
    if (asked) {
        update = RunToolInTree(tree, {"--port", "ttyUSB0"});
    }
    looking.join();
    SKIP_WITHOUT_NAMESPACE(list);
    ASSERT_TRUE(asked) << list.errors;
    ASSERT_EQ(update.failure, "");
    EXPECT_EQ(list.exitCode, 0) << list.errors;
    EXPECT_NE(list.output.find("version 2.0.1"), std::string::npos) << list.output;
    EXPECT_EQ(update.exitCode, 0) << update.output << update.errors;
    EXPECT_EQ(update.errors.find("being updated"), std::string::npos) << update.errors;
    ExpectCarriedImage(*master);
}

INSTANTIATE_TEST_SUITE_P(
    AtEachMoment, TwoRuns,
    ::testing::Values(
        // A master that did not answer is no master found: exit code 1.
        SecondRun{"ListAtTheStartRequest",
                  Moment::StartRequest,
                  {"--list"},
                  1,
                  "it was passed over",
                  "ttyUSB0: USB 0403:aaa0, serial SIM-ttyUSB0, version unknown, edition unknown: "
                  "leave it: being updated by another run of iolink-update (pid "},
        SecondRun{
            "PortInThePause", Moment::Pause, {"--port", "ttyUSB0"}, 1, "nothing was done", ""},
        SecondRun{"JsonListDuringTheBlocks",
                  Moment::Blocks,
                  {"--list", "--json"},
                  1,
                  "it was passed over",
                  "json"},
        SecondRun{"RecoverDuringTheBlocks",
                  Moment::Blocks,
                  {"--recover", "ttyUSB0", "--yes"},
                  1,
                  "nothing was done",
                  ""}),
    [](const ::testing::TestParamInfo<SecondRun>& param) { return param.param.name; });

}  // namespace
