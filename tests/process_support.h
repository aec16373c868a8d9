// SPDX-License-Identifier: MIT
// The built tool as a process of its own, against simulated masters. The tool
// always looks at the machine's /sys and /dev, so the child sets up a private
// mount namespace in which a fake tree stands at those paths, and then runs
// the tool with its standard output and standard error on pipes to the test,
// as root or as an unprivileged user. Needs root (or CAP_SYS_ADMIN); without
// it the tests are skipped.
//
// Mounts happen only inside the child's own namespace, which is made private
// before anything is mounted, so nothing reaches the machine's mount table;
// the only files written are those of the temporary tree.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_tree.h"
#include "safe_mode_notice.h"
#include "sim_master.h"

// The whole run of the tool, from fork to exit; an update takes about 10 s.
constexpr auto kRunLimit = std::chrono::seconds(60);

struct ProcessResult {
    std::string skipReason;  // not empty: no private mount namespace here
    std::string failure;     // not empty: the run went wrong before or around the tool
    std::string output;      // the tool's standard output
    std::string errors;      // the tool's standard error
    int exitCode = -1;
};

// How the tool is run: its arguments, as the unprivileged user nobody or not,
// and what is typed on its standard input (then the input ends): at once, or
// once its standard output holds `typeAfter` (after beforeTyping ran). With
// closeOutputAfter, the test stops reading the tool's standard output once it
// holds that text, as a pager that was quit. `output` starts the tool with its
// standard output on the test's pipe, closed (>&-), or on /dev/full.
enum class ToolOutput { Pipe, Closed, Full };
struct ToolRunPlan {
    std::vector<std::string> args;
    std::string program;  // the program to run; empty: iolink-update
    bool unprivileged = false;
    std::string typed;
    std::string typeAfter;
    std::function<void()> beforeTyping;
    std::string closeOutputAfter;
    ToolOutput output = ToolOutput::Pipe;
};

// The tool's process while RunToolInTree runs it (0 otherwise), for a test
// that kills it or sends it signals on purpose.
extern std::atomic<pid_t> g_toolProcess;

// Runs `iolink-update args...` with the tree standing at /sys and /dev.
ProcessResult RunToolInTree(const sim::FakeTree& tree, const ToolRunPlan& run);
ProcessResult RunToolInTree(const sim::FakeTree& tree, const std::vector<std::string>& args = {},
                            bool unprivileged = false, const std::string& typed = "");

// In a test: skips it where no private mount namespace can be made, and
// fails it when the run went wrong around the tool.
#define SKIP_WITHOUT_NAMESPACE(result)       \
    if (!(result).skipReason.empty()) {      \
        GTEST_SKIP() << (result).skipReason; \
    }                                        \
    ASSERT_EQ((result).failure, "") << (result).errors

// The text of an expected-output file of tests/expected.
std::string ReadExpected(const std::string& name);

// A simulated master behind ttyName in the tree, as USB product productId
// with the serial number "SIM-<ttyName>"; nullptr if it could not start.
// Unplugged, it takes its device node in the tree with it.
std::unique_ptr<sim::SimMaster> StartMaster(sim::FakeTree& tree, const std::string& ttyName,
                                            const sim::Identity& identity,
                                            const std::string& productId);

constexpr uint8_t kTypeStartDownload = 0xC9;
constexpr uint8_t kTypeErase = 0xCA;

// Waits (at most 5 s) until condition() holds.
template <typename F>
bool WaitUntilTrue(F&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether the master has received a request of this frame type.
bool HasRequest(const sim::SimMaster& master, uint8_t type);
// How many requests of this frame type the master has received.
size_t CountRequests(const sim::SimMaster& master, uint8_t type);
// Expects the master's flash to hold the carried image and its filler.
void ExpectCarriedImage(const sim::SimMaster& master);
