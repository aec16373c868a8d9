// SPDX-License-Identifier: MIT
// One answer lost on the line during an update, at every phase, with the real
// tool: the request that lost it waits its one long wait and fails as the
// dialogue says, and everything after it gets its own answer at once (the
// master answers every other request without delay).
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "catalogue.h"
#include "process_support.h"

namespace {

constexpr uint8_t kTypeIdentify = 0x67;
constexpr uint8_t kTypeWriteBlock = 0xCB;
constexpr uint8_t kTypeRestart = 0xCD;

struct LostAnswer {
    const char* name;
    uint8_t type;
    int address;       // of the block whose answer is lost; -1: any request of the type
    int skip;          // requests of the type answered before the lost one
    const char* line;  // the dialogue's line for it; nullptr: none
    int exitCode;
    bool imageWritten;  // every block reached the flash
};

class OneLostAnswer : public ::testing::TestWithParam<LostAnswer> {};

TEST_P(OneLostAnswer, CostsOneWaitAndNothingAfterIt) {
    const LostAnswer& c = GetParam();
    const FirmwareImage& image = g_firmwareCatalogue[0];
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0x12, 0x34}}, "aaa0");
    ASSERT_NE(master, nullptr);
    sim::FaultSpec lost;
    lost.kind = sim::Fault::NoAnswer;
    lost.count = 1;
    lost.onlyType = c.type;
    lost.skip = c.skip;
    if (c.address >= 0) {
        lost.matchAddress = true;
        lost.address = static_cast<uint16_t>(c.address);
    }
    master->setFault(lost);

    const auto begun = std::chrono::steady_clock::now();
    const ProcessResult run = RunToolInTree(tree, {"--port", "ttyUSB0"});
    const auto seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
    SKIP_WITHOUT_NAMESPACE(run);

    // The lost answer's one long wait (20 s), the update's own 10 s, and
    // room for a loaded machine or a sanitizer build. A second lost answer
    // would show as a second error line below; the cascade that a lost
    // answer once set off would run far past this.
    EXPECT_LT(seconds, 55.0) << run.output;
    EXPECT_EQ(run.exitCode, c.exitCode) << run.output << run.errors;
    if (c.line != nullptr) {
        EXPECT_NE(run.output.find(c.line), std::string::npos) << run.output;
    }
    // No other request lost its answer: one error line at most.
    size_t errors = 0;
    for (size_t at = run.output.find("Error"); at != std::string::npos;
         at = run.output.find("Error", at + 1)) {
        errors += at == 0 || run.output[at - 1] == '\n' || run.output[at - 1] == '\r' ? 1 : 0;
    }
    EXPECT_EQ(errors,
              c.line != nullptr && std::string(c.line).find("Error") != std::string::npos ? 1u : 0u)
        << run.output;
    if (c.imageWritten) {
        // The master carried out the request whose answer was lost: the
        // flash holds the whole image, every later block written once.
        ExpectCarriedImage(*master);
        EXPECT_EQ(CountRequests(*master, kTypeWriteBlock), (image.imageSize + 63) / 64);
    }
}

// The last block: the tail of the image, filled up to 64 bytes.
constexpr int kLastBlock = static_cast<int>(50142 / 64 * 64);

INSTANTIATE_TEST_SUITE_P(
    EveryPhase, OneLostAnswer,
    ::testing::Values(
        LostAnswer{"StartRequest", kTypeStartDownload, -1, 0,
                   "Error while initializing Download...", 1, false},
        LostAnswer{"Erase", kTypeErase, -1, 0, "Error while erasing flash... (Error -6)", 1, false},
        LostAnswer{"FirstBlock", kTypeWriteBlock, 0x0000, 0,
                   "Error while writing to Address 0x0000.", 1, true},
        LostAnswer{"MiddleBlock", kTypeWriteBlock, 0x6000, 0,
                   "Error while writing to Address 0x6000.", 1, true},
        LostAnswer{"LastBlock", kTypeWriteBlock, kLastBlock, 0,
                   "Error while writing to Address 0xC3C0.", 1, true},
        LostAnswer{"Restart", kTypeRestart, -1, 0, "New Master Version:  2.0.2 SE", 0, true},
        // The first identification is the search's.
        LostAnswer{"IdentificationAfterRestart", kTypeIdentify, -1, 1,
                   "Error in Restart of Master: -6", 1, true}),
    [](const ::testing::TestParamInfo<LostAnswer>& param) { return param.param.name; });

}  // namespace
