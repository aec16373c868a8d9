// SPDX-License-Identifier: MIT
// An update interrupted at every moment: the simulated master vanishes (its
// side of the line closes, as when the cable is pulled) after any block of the
// carried image, or in any phase of the procedure. Every run must end with the
// exit code and the console text of that moment, with no connection, thread or
// descriptor left behind. Then the master is plugged in again over the flash
// it was left with: where that flash still holds complete firmware, the next
// discovery finds it; where not, the master waits in its boot loader (in
// either of the two ways a boot loader may wait, each case runs with both),
// discovery cannot identify it and says so on standard error, and
// `iolink-update --recover` brings it back with the carried image.
//
// Two sets of cases: Spread/ and Phases/ run with the unit tests (ctest label
// "interruption"); Matrix/ interrupts after every one of the 784 blocks (label
// "matrix", left out of the test presets: run it with
// `ctest --test-dir <build> -L matrix -j5`). A matrix run's figures (cases,
// recovered, found running, lost) come from `scripts/matrix_figures.sh`.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "catalogue.h"
#include "safe_mode_notice.h"
#include "test_support.h"

namespace {

using sim::BootWait;
using sim::Fault;

// The carried image: 783 full blocks, a tail block at 0xC3C0, a dot whenever
// the address passes a multiple of 50142 / 30 = 1671.
constexpr uint32_t kImageSize = 50142;
constexpr int kBlockSize = 64;
constexpr int kFullBlocks = kImageSize / kBlockSize;
constexpr int kBlocks = kFullBlocks + 1;
constexpr int kProgressStep = kImageSize / 30;

constexpr char kTty[] = "ttyUSB0";
constexpr char kLost[] = "USB-Master on ttyUSB0 Lost";

const std::string kHead =
    "ttyUSB0 found, try to get information\n"
    "Only one USB IO-Link Master on ttyUSB0 was found. Using that one.\n\r"
    "Current Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\r";
const std::string kReopenFails = "Error while reopening (baudrate-change) the Port...\n";
const std::string kReopenAfterDownloadFails =
    "Error while reopening (baudrate-change) the Port after downloading...\n";

// Whether the progress line shows a dot after the (successful) block `block`,
// all blocks before it having been written: the address has passed a
// multiple of the progress step. The tail block never shows one.
bool DotAfter(int block) {
    return block > 0 && block < kFullBlocks &&
           block * kBlockSize / kProgressStep > (block - 1) * kBlockSize / kProgressStep;
}

// From "Erasing flash..." to "Done" when blocks 0 to lastAnswered were written
// and every later one failed (-1: none was written).
std::string Download(int lastAnswered) {
    std::string text = "Erasing flash...\nDownloading";
    for (int block = 0; block < kBlocks; ++block) {
        if (block <= lastAnswered) {
            text += DotAfter(block) ? "." : "";
            continue;
        }
        char line[64];
        std::snprintf(line, sizeof line, "\n\rError while writing to Address 0x%04X.\n\r",
                      static_cast<unsigned>(block * kBlockSize));
        text += line;
    }
    return text + "Done\n\r";
}

// The master's fault record of that kind, all else as by default.
template <typename Record>
Record FaultOfKind(void (sim::SimMaster::*)(const Record&), Fault kind) {
    Record record;
    record.kind = kind;
    return record;
}

// Where the test pulls the cable. The moments are taken at the operating-
// system layer (its table of operations), on the main thread, so that each
// one falls exactly where it is meant to: an answer the host has taken is
// never lost in the hang-up.
struct Pull {
    // Before the n-th port close of the run (discovery's is the first), with
    // the receiver of that connection already stopped. 0: not there.
    int atClose = 0;
    // Before the request that follows block `afterBlock` (the next block, or
    // the restart after the tail); -1: before the first block. kNoBlock: not there.
    int afterBlock = kNoBlock;
    // At the update's pauses (400 ms before the reopen at download speed,
    // 1000 ms after the restart).
    enum What { Nothing, Now, OnTheNextRequest, WhileTheHostWaits };
    What atReopenPause = Nothing;
    What atRestartPause = Nothing;

    static constexpr int kNoBlock = -2;
};

// The replaced operations. The response wait ends as soon as its answer is
// there, or the master is found gone. While the short wait is on
// (discovery), its limit is 1 s: these tests share a loaded machine, and
// 200 ms are too short a time there to count on an answer from a simulated
// master; a master missing from the start is not the subject here.
struct Cable {
    static constexpr uint32_t kReopenPauseMs = 400;
    static constexpr uint32_t kRestartPauseMs = 1000;
    static constexpr int32_t kStretchedShortWaitMs = 1000;
    static constexpr uint8_t kTypeWriteBlock = 0xCB;

    // Set before the run; `master` is read by receiver threads too.
    static inline std::atomic<sim::SimMaster*> master{nullptr};
    static inline Pull pull;
    static inline std::string devNode;
    // Main thread only.
    static inline int closes = 0;
    static inline int blocksSent = 0;
    static inline long unplugOnceRequestsAbove = -1;

    static void Install(sim::SimMaster& watched, const Pull& where, const std::string& node) {
        master = &watched;
        pull = where;
        devNode = node;
        closes = 0;
        blocksSent = 0;
        unplugOnceRequestsAbove = -1;
        g_shortWaitMs.store(kStretchedShortWaitMs);
        g_platformOps.sleepMilliseconds = Sleep;
        g_platformOps.signalWait = Wait;
        g_platformOps.portWrite = Write;
        g_platformOps.portClose = Close;
    }

    // For the recovery after the run: nothing pulled, and the short wait as
    // it is (a master in its boot loader is not meant to answer it).
    static void InstallQuickPolls(sim::SimMaster& watched) {
        Install(watched, Pull{}, "");
        g_shortWaitMs.store(SHORT_WAIT_MS);
    }

    static void Unplug() {
        if (!master.load()->unplugged()) {
            master.load()->unplug();
        }
    }

    // The response wait: the cable goes while the host waits for an answer.
    static bool Wait(PlatformSignal* signal, uint32_t microseconds) {
        sim::SimMaster* watched = master.load();
        if (watched != nullptr && unplugOnceRequestsAbove >= 0 &&
            static_cast<long>(watched->requestCount()) > unplugOnceRequestsAbove) {
            unplugOnceRequestsAbove = -1;
            Unplug();
        }
        return PlatformDefaultOps()->signalWait(signal, microseconds);
    }

    static void Sleep(uint32_t milliseconds) {
        sim::SimMaster* watched = master.load();
        if (watched != nullptr && milliseconds == kReopenPauseMs) {
            ActAtPause(*watched, pull.atReopenPause);
        }
        if (watched != nullptr && milliseconds == kRestartPauseMs) {
            ActAtPause(*watched, pull.atRestartPause);
        }
        PlatformDefaultOps()->sleepMilliseconds(milliseconds);
        // A pulled USB device takes its device node with it. (The number of
        // the closed pseudo-terminal may meanwhile go to a simulated master
        // of another test: the old name must not lead there.)
        if (watched != nullptr && milliseconds >= kReopenPauseMs && watched->unplugged()) {
            std::error_code ignored;
            std::filesystem::remove(devNode, ignored);
        }
    }

    static void ActAtPause(sim::SimMaster& watched, Pull::What what) {
        switch (what) {
            case Pull::Nothing:
                return;
            case Pull::Now:
                Unplug();
                return;
            case Pull::OnTheNextRequest:
                watched.setFault(FaultOfKind(&sim::SimMaster::setFault, Fault::UnplugOnRequest));
                return;
            case Pull::WhileTheHostWaits:
                unplugOnceRequestsAbove = static_cast<long>(watched.requestCount());
                return;
        }
    }

    // At download speed every request goes out in one write.
    static bool Write(PlatformPort port, const void* data, uint32_t size, uint32_t* written) {
        const auto* frame = static_cast<const uint8_t*>(data);
        if (g_downloadMode.load() != 0 && size > 3) {
            const bool block = frame[3] == kTypeWriteBlock;
            if (pull.afterBlock != Pull::kNoBlock && blocksSent == pull.afterBlock + 1 &&
                (block || pull.afterBlock >= 0)) {
                Unplug();
            }
            blocksSent += block;
        }
        return PlatformDefaultOps()->portWrite(port, data, size, written);
    }

    static bool Close(PlatformPort port) {
        if (++closes == pull.atClose) {
            Unplug();
        }
        return PlatformDefaultOps()->portClose(port);
    }
};

// What one interrupted run must give.
struct Outcome {
    std::string afterHead;  // the console text after kHead, the loss report taken out
    int exitCode = 1;
    int lostReportsAtLeast = 0;  // "USB-Master on ttyUSB0 Lost": 0 when no
    int lostReportsAtMost = 1;   // connection was open, else at most once
    int blocksWritten = 0;
    // The erase went out: the factory firmware is gone, and a failed update
    // names the way back on standard error.
    bool eraseBegun = true;
};

const std::string kNoSuchPort = "iolink-update: cannot open ttyUSB0: there is no such port\n";
const std::string kFailedUpdateHint =
    "iolink-update: the update of the master on ttyUSB0 failed after its flash was erased; it may "
    "now wait in its boot loader: iolink-update --recover ttyUSB0 flashes it again\n";
const std::string kSilentHint =
    "iolink-update: the master on ttyUSB0 did not answer; a master whose update was interrupted "
    "waits in its boot loader: iolink-update --recover ttyUSB0 flashes it again\n";

class Interruption : public SimulatedMasters {
  protected:
    void SetUp() override {
        SimulatedMasters::SetUp();
        ASSERT_EQ(g_firmwareCatalogue[0].imageSize, kImageSize);
        // A thread started and ended first: a sanitizer's own helper thread,
        // started with the first thread, then already counts as before.
        std::thread([] {}).join();
        before_ = CountProcessResources();
        master_ = &addMaster(kTty, {"2.0.1", "SE", {0, 0}});
    }

    void TearDown() override {
        Cable::master = nullptr;
        SimulatedMasters::TearDown();
    }

    // Runs the tool (one master: no question is asked) with the cable pulled
    // where `pull` says, checks the run's end, then plugs the master in again
    // and checks what the next discovery makes of it.
    void runAndCheck(BootWait way, const Pull& pull, const Outcome& expected) {
        master_->setBootWait(way);
        Cable::Install(*master_, pull, tree().root() + "/dev/" + kTty);
        const ToolRun run = RunTool({}, "", true);  // no question is asked of its input
        const int exitCode = run.exitCode;
        std::string output = run.output;

        // The receiver reports the loss from its own thread, wherever the
        // main thread's output stands at that moment.
        int lostReports = 0;
        for (size_t at = output.find(kLost); at != std::string::npos; at = output.find(kLost)) {
            output.erase(at, sizeof kLost - 1);
            ++lostReports;
        }
        EXPECT_EQ(output, kHead + expected.afterHead);
        EXPECT_EQ(exitCode, expected.exitCode);
        // A reopening that failed says why: the port went with the cable.
        const std::string reason =
            expected.afterHead.find("Error while reopening") != std::string::npos ? kNoSuchPort
                                                                                  : "";
        EXPECT_EQ(
            run.errors,
            reason + (expected.eraseBegun && expected.exitCode != 0 ? kFailedUpdateHint : ""));
        EXPECT_GE(lostReports, expected.lostReportsAtLeast);
        EXPECT_LE(lostReports, expected.lostReportsAtMost);
        EXPECT_TRUE(WaitUntil([this] { return master_->unplugged(); }));

        // What the master took is the image, block for block.
        const std::vector<sim::FlashWrite> writes = master_->flashWrites();
        ASSERT_EQ(writes.size(), static_cast<size_t>(expected.blocksWritten));
        const std::vector<uint8_t> flash = master_->flash();
        const size_t written = std::min<size_t>(writes.size() * kBlockSize, kImageSize);
        EXPECT_EQ(0, std::memcmp(flash.data(), g_firmwareCatalogue[0].imageData, written));

        // Nothing left open, the flags as the procedure leaves them.
        for (int32_t handle = 1; handle < CONNECTION_SLOTS; ++handle) {
            ASSERT_EQ(g_connectionTable[handle], nullptr) << "connection " << handle;
        }
        EXPECT_EQ(g_downloadMode.load(), 0);
        EXPECT_EQ(g_shortTimeout.load(), 0);

        expectReplug(expected);
    }

    // The cable goes back in: a new device node for the same master over the
    // flash it was left with. A master whose firmware is whole runs it and
    // the next discovery finds it; any other waits in its boot loader, which
    // discovery cannot identify, and --recover flashes it again. In the end
    // no descriptor or thread is left.
    void expectReplug(const Outcome& expected) {
        PlatformRestoreDefaultOps();  // no receiver runs now
        Cable::master = nullptr;
        auto replugged = std::make_unique<sim::SimMaster>();
        replugged->powerUpOver(*master_);
        master_ = nullptr;
        masters_.clear();
        tree_.reset();
        tree_ = std::make_unique<sim::FakeTree>();
        tree_->activate();
        sim::SimMaster& master = plugIn(std::move(replugged), kTty);
        ResetRegistry();
        g_safeMode.store(0);
        g_shortTimeout.store(1);
        g_shortWaitMs.store(SHORT_WAIT_MS);

        const bool downloaded = expected.blocksWritten == kBlocks;
        if (!expected.eraseBegun || downloaded) {
            ::testing::internal::CaptureStdout();
            DiscoverMasters();
            EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                      "ttyUSB0 found, try to get information\n");
            ASSERT_EQ(g_masterCount, 1);
            EXPECT_STREQ(g_masters[0].portName, kTty);
            EXPECT_STREQ(g_masters[0].versionText, downloaded ? "2.0.2" : "2.0.1");
            EXPECT_STREQ(g_masters[0].editionCode, "SE");
            if (!::testing::Test::HasFailure()) {
                std::printf("[ found running ]\n");
            }
        } else {
            EXPECT_TRUE(master.inBootLoader());
            const ToolRun search = RunTool({}, "", true);
            EXPECT_EQ(search.output,
                      "ttyUSB0 found, try to get information\n"
                      "No USB-Masters found. Will try again with \"SafeMode\".\n\r"
                      "ttyUSB0 found, try to get information\n"
                      "No USB IO-Link Master found. Exiting...\n");
            // After the line that says why the second search was slower.
            EXPECT_EQ(search.errors, kSafeModeTaken + kSilentHint);

            Cable::InstallQuickPolls(master);
            const ToolRun recovery = RunTool({"--recover", kTty}, "y\n", true);
            PlatformRestoreDefaultOps();
            Cable::master = nullptr;
            EXPECT_EQ(recovery.exitCode, 0) << recovery.output;
            EXPECT_EQ(recovery.errors, "");
            const std::vector<uint8_t> flash = master.flash();
            EXPECT_EQ(0, std::memcmp(flash.data(), g_firmwareCatalogue[0].imageData, kImageSize));
            for (size_t address = kImageSize; address < kBlocks * kBlockSize; ++address) {
                ASSERT_EQ(flash[address], 0xFF) << address;
            }
            EXPECT_FALSE(master.inBootLoader());
            // Counted by scripts/matrix_figures.sh: only a recovery that did
            // everything it should.
            if (!::testing::Test::HasFailure()) {
                std::printf("[ recovered ]\n");
            }
        }

        masters_.clear();
        const ProcessResources after = WaitForResourcesAtMost(before_);
        EXPECT_LE(after.descriptors, before_.descriptors);
        EXPECT_LE(after.threads, before_.threads);
    }

    sim::SimMaster* master_ = nullptr;
    ProcessResources before_;
};

// ---- after each block ----

std::string WayName(BootWait way) {
    return way == BootWait::DownloadState ? "WaitingInItsDownloadState"
                                          : "WaitingForTheStartRequest";
}

const auto kBothWays = ::testing::Values(BootWait::DownloadState, BootWait::StartRequest);

class InterruptedAfterBlock : public Interruption,
                              public ::testing::WithParamInterface<std::tuple<BootWait, int>> {};

// The cable comes out once the host has the answer to block GetParam(): every
// later block fails and says so, "Done" follows, the restart goes nowhere and
// the reopen after the download finds no port.
TEST_P(InterruptedAfterBlock, LaterBlocksFailAndTheReopenFindsNoPort) {
    const auto [way, block] = GetParam();
    Pull pull;
    pull.afterBlock = block;
    Outcome expected;
    expected.afterHead = Download(block) + kReopenAfterDownloadFails;
    expected.blocksWritten = block + 1;
    runAndCheck(way, pull, expected);
}

std::string BlockName(const ::testing::TestParamInfo<std::tuple<BootWait, int>>& info) {
    char name[32];
    std::snprintf(name, sizeof name, "AfterBlockAt0x%04X",
                  static_cast<unsigned>(std::get<1>(info.param) * kBlockSize));
    return name + std::string("_") + WayName(std::get<0>(info.param));
}

// The first blocks (0x0040 among them), every block that prints a dot, the
// last full block and the tail.
std::vector<int> SpreadOfBlocks() {
    std::vector<int> blocks = {0, 1, 2};
    for (int block = 3; block < kFullBlocks - 1; ++block) {
        if (DotAfter(block)) {
            blocks.push_back(block);
        }
    }
    blocks.push_back(kFullBlocks - 1);
    blocks.push_back(kFullBlocks);
    return blocks;
}

INSTANTIATE_TEST_SUITE_P(Spread, InterruptedAfterBlock,
                         ::testing::Combine(kBothWays, ::testing::ValuesIn(SpreadOfBlocks())),
                         BlockName);
INSTANTIATE_TEST_SUITE_P(Matrix, InterruptedAfterBlock,
                         ::testing::Combine(kBothWays, ::testing::Range(0, kBlocks)), BlockName);

TEST(InterruptionSpread, HasTheFirstBlocksEveryDotTheLastFullBlockAndTheTail) {
    const std::vector<int> blocks = SpreadOfBlocks();
    int dots = 0;
    for (int block = 0; block < kBlocks; ++block) {
        dots += DotAfter(block);
    }
    EXPECT_EQ(dots, 29);
    EXPECT_EQ(blocks.size(), 3u + 29u + 2u);
    EXPECT_EQ(blocks[1] * kBlockSize, 0x0040);
    EXPECT_EQ(blocks[3] * kBlockSize, 0x06C0);  // the first dot
    EXPECT_EQ(blocks[blocks.size() - 2] * kBlockSize, 0xC380);
    EXPECT_EQ(blocks.back() * kBlockSize, 0xC3C0);
}

// ---- in each phase ----

struct PhaseCase {
    const char* name;
    Pull pull;
    int eraseMs;
    Outcome expected;
};

// Shown with the case's name in test listings.
void PrintTo(const PhaseCase& phase, std::ostream* out) {
    *out << phase.name;
}

class InterruptedPhase : public Interruption,
                         public ::testing::WithParamInterface<std::tuple<BootWait, PhaseCase>> {};

TEST_P(InterruptedPhase, EndsWithTheTextOfThatMoment) {
    const auto& [way, phase] = GetParam();
    master_->setEraseTime(phase.eraseMs);
    runAndCheck(way, phase.pull, phase.expected);
}

Pull AtClose(int close) {
    Pull pull;
    pull.atClose = close;
    return pull;
}

Pull AtPauses(Pull::What atReopen, Pull::What atRestart) {
    Pull pull;
    pull.atReopenPause = atReopen;
    pull.atRestartPause = atRestart;
    return pull;
}

Pull BeforeTheFirstBlock() {
    Pull pull;
    pull.afterBlock = -1;
    return pull;
}

// The port closes of a run: discovery's, then one per connection of the update.
constexpr int kCloseAfterStart = 2;
constexpr int kCloseAfterRestart = 3;
constexpr int kCloseAfterIdentification = 4;

constexpr int kQuickErase = 50;
constexpr int kLongErase = 5000;  // the cable is pulled in the middle of it

const std::string kWholeDownload = Download(kFullBlocks);

INSTANTIATE_TEST_SUITE_P(
    Phases, InterruptedPhase,
    ::testing::Combine(
        kBothWays,
        ::testing::Values(
            PhaseCase{"AfterTheStartAnswer", AtClose(kCloseAfterStart), kQuickErase,
                      Outcome{kReopenFails, 1, 0, 0, 0, false}},
            PhaseCase{"DuringThePauseBeforeTheReopen", AtPauses(Pull::Now, Pull::Nothing),
                      kQuickErase, Outcome{kReopenFails, 1, 0, 0, 0, false}},
            // The erase is never answered: the wait ends as the loss is seen.
            PhaseCase{"DuringTheErase", AtPauses(Pull::WhileTheHostWaits, Pull::Nothing),
                      kLongErase,
                      Outcome{"Erasing flash...\nError while erasing flash... (Error -5)\n\r", 1, 1,
                              1, 0}},
            PhaseCase{"AfterTheEraseAnswer", BeforeTheFirstBlock(), kQuickErase,
                      Outcome{Download(-1) + kReopenAfterDownloadFails, 1, 0, 1, 0}},
            PhaseCase{"AfterTheRestartAnswer", AtClose(kCloseAfterRestart), kQuickErase,
                      Outcome{kWholeDownload + kReopenAfterDownloadFails, 1, 0, 0, kBlocks}},
            PhaseCase{"DuringThePauseAfterTheRestart", AtPauses(Pull::Nothing, Pull::Now),
                      kQuickErase,
                      Outcome{kWholeDownload + kReopenAfterDownloadFails, 1, 0, 0, kBlocks}},
            // The identification is never answered: the wait ends as the
            // loss is seen.
            PhaseCase{
                "DuringTheIdentification", AtPauses(Pull::Nothing, Pull::OnTheNextRequest),
                kQuickErase,
                Outcome{kWholeDownload + "Error in Restart of Master: -5\n", 1, 1, 1, kBlocks}},
            // Everything was done when the cable came out: a success.
            PhaseCase{
                "AfterTheIdentificationAnswer", AtClose(kCloseAfterIdentification), kQuickErase,
                Outcome{kWholeDownload + "New Master Version:  2.0.2 SE\n\r", 0, 0, 0, kBlocks}})),
    [](const auto& param) {
        return std::string(std::get<1>(param.param).name) + "_" + WayName(std::get<0>(param.param));
    });

}  // namespace
