// SPDX-License-Identifier: MIT
// Shared pieces of the tests: simulated masters behind a fake device tree,
// and a record of the operating-system calls for tests that wrap them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_tree.h"
#include "link.h"
#include "registry.h"
#include "sim_master.h"

// Every test starts with the link's flags at their start values, the real
// operating-system calls, an empty registry and no open connection, and
// leaves things that way.
class SimulatedMasters : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts a simulated master and presents it as dev/<ttyName> with the
    // given USB product ID; returns the master.
    sim::SimMaster& addMaster(const std::string& ttyName, sim::Identity identity = {},
                              const std::string& productId = "aaa0");
    // Starts a master prepared by the test (its flash, its way of waiting in
    // its boot loader) and presents it as dev/<ttyName>; returns it.
    sim::SimMaster& plugIn(std::unique_ptr<sim::SimMaster> master, const std::string& ttyName,
                           const std::string& productId = "aaa0");
    // Opens the master's port at normal speed and expects success.
    int32_t openPort(const std::string& ttyName);
    // Closes every connection, stops the masters and starts an empty tree.
    void startOver();
    sim::FakeTree& tree() { return *tree_; }

    std::unique_ptr<sim::FakeTree> tree_ = std::make_unique<sim::FakeTree>();
    std::vector<std::unique_ptr<sim::SimMaster>> masters_;
};

// One simulated master on ttyUSB0, its port open at normal speed.
class OneMaster : public SimulatedMasters {
  protected:
    void SetUp() override {
        SimulatedMasters::SetUp();
        master_ = &addMaster("ttyUSB0");
        handle_ = openPort("ttyUSB0");
        connection_ = g_connectionTable[handle_];
    }

    sim::SimMaster* master_ = nullptr;
    int32_t handle_ = 0;
    MasterConnection* connection_ = nullptr;
};

// Milliseconds that a callable takes.
template <typename F>
long long MillisecondsOf(F&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// Waits until condition() holds, for at most timeoutMs; returns whether it did.
template <typename F>
bool WaitUntil(F&& condition, int timeoutMs = 2000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Makes the response wait's long limit pass in a moment: while the long
// limit is on, a wait on a connection's signal that is not woken within
// 0.1 ms counts as having waited its whole time, the link's clock (the
// counter) moved on by the rest. An answer still ends the wait as it comes.
// Install before connections are opened; the fixture restores the table.
void InstallQuickLongWaits();

// Events counted on a connection so far (read under the lock, as the
// receiver writes it under the lock).
uint16_t EventsCounted(const MasterConnection* connection);

// What a temporary file holds so far, read beside the stream that writes it.
std::string TextIn(FILE* file);

// The link prints an event's text after it has counted the event, from the
// receiver thread: a test that looks at the text routes the link's output to
// a file for its lifetime and waits for the text there.
class LinkTextCatcher {
  public:
    LinkTextCatcher();
    ~LinkTextCatcher();
    LinkTextCatcher(const LinkTextCatcher&) = delete;
    LinkTextCatcher& operator=(const LinkTextCatcher&) = delete;
    // Waits (at most 2 s) until the text caught is `expected`; returns the text.
    std::string waitFor(const std::string& expected);

  private:
    FILE* file_;
};

// Builds a frame as the master sends it: length, sync, type, 0, payload.
std::vector<uint8_t> MakeFrame(uint8_t type, const std::vector<uint8_t>& payload);

// What the process holds, for leak checks: open descriptors and threads.
struct ProcessResources {
    int descriptors = 0;
    int threads = 0;
};
ProcessResources CountProcessResources();
// A closed connection's receiver is joined by the close, but a simulated
// master's own threads and descriptors go a little after it is stopped:
// waits (at most timeoutMs) until the process holds no more than `baseline`,
// and returns what it counted last.
ProcessResources WaitForResourcesAtMost(const ProcessResources& baseline, int timeoutMs = 2000);
// Descriptors of this process open on `path` (a simulated master's port).
int DescriptorsOn(const std::string& path);

// A run of the whole program in this process.
struct ToolRun {
    int exitCode = 0;
    std::string output;  // standard output
    std::string errors;  // standard error, when it was captured
};
// Runs the program as `iolink-update args...` with `answer` as its standard
// input, capturing standard output (and standard error when asked). The
// program starts with the link's flags as a new process has them, and sets up
// and removes the connection lock itself; the fixture's lock is back in place
// afterwards.
ToolRun RunTool(const std::vector<std::string>& args = {}, const std::string& answer = "",
                bool captureErrors = false);
