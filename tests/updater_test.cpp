// SPDX-License-Identifier: MIT
// The whole program, from its entry point with arguments and a scripted
// answer to its exit code and its output byte for byte, against simulated
// masters.
#include <cstring>
#include <filesystem>
#include <thread>

#include "catalogue.h"
#include "test_support.h"
#include "update.h"

namespace {

using sim::Fault;
using sim::FaultSpec;

using RunResult = ToolRun;

std::string Found(const std::string& tty) {
    return tty + " found, try to get information\n";
}

// What a successful update of a master at `version` prints.
std::string Updated(const std::string& version, const std::string& edition = "SE") {
    return "Current Master Version:  " + version + " " + edition +
           "\n\rFlashing: 2.0.2\n\rErasing flash...\nDownloading" + std::string(29, '.') +
           "Done\n\rNew Master Version:  2.0.2 SE\n\r";
}

class Updater : public SimulatedMasters {
  protected:
    // Runs the program as `iolink-update args...` with `answer` as its input.
    RunResult run(const std::vector<std::string>& args = {}, const std::string& answer = "") {
        return RunTool(args, answer);
    }

    // The flash holds the carried image, the rest of its last block 0xFF.
    void expectCarriedImage(const sim::SimMaster& master) {
        const FirmwareImage& image = g_firmwareCatalogue[0];
        const std::vector<uint8_t> flash = master.flash();
        EXPECT_EQ(0, std::memcmp(flash.data(), image.imageData, image.imageSize));
        const uint32_t blockEnd = (image.imageSize + 63) / 64 * 64;
        for (uint32_t address = image.imageSize; address < blockEnd; ++address) {
            ASSERT_EQ(flash[address], 0xFF) << address;
        }
        const std::vector<sim::FlashWrite> writes = master.flashWrites();
        ASSERT_EQ(writes.size(), 784u);
        EXPECT_EQ(writes.back().address, 0xC3C0);
        EXPECT_EQ(writes.back().bytes.size(), 64u);
    }
};

TEST_F(Updater, OneUpdatableMasterIsUpdatedWithoutAQuestion) {
    sim::SimMaster& master = addMaster("ttyUSB0", {"2.0.1", "SE", {0, 0}});
    const RunResult result = run();
    EXPECT_EQ(result.output, Found("ttyUSB0") +
                                 "Only one USB IO-Link Master on ttyUSB0 was found. Using that "
                                 "one.\n\r" +
                                 Updated("2.0.1"));
    EXPECT_EQ(result.exitCode, 0);
    expectCarriedImage(master);
    EXPECT_EQ(g_downloadMode.load(), 0);
    EXPECT_EQ(g_shortTimeout.load(), 0);
}

const char kServiceMessage[] =
    "Error your Master is to old (<1.0.4) for updates.\nPlease send it in to Velmorad:\n\n"
    "Velmorad\nAm Sensorpark 7\n12345 Musterstadt\n";

TEST_F(Updater, MastersThatCannotBeUpdated) {
    const struct {
        const char* version;
        const char* edition;
        std::string printed;
    } cases[] = {
        {"1.0.8", "DE", ""},
        {"2.0.3", "SE", ""},
        {"1.0.3", "SE", kServiceMessage},
    };
    for (const auto& c : cases) {
        startOver();
        addMaster("ttyUSB0", {c.version, c.edition, {0, 0}});
        const RunResult result = run();
        EXPECT_EQ(result.output,
                  Found("ttyUSB0") + c.printed + "No Updateable USB Master Found...\n")
            << c.edition << " " << c.version;
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(masters_[0]->flashWrites().empty());
    }
}

TEST_F(Updater, NoMasterSearchesAgainInSafeModeUnlessAskedFirst) {
    const struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{},
         "No USB-Masters found. Will try again with \"SafeMode\".\n\r"
         "No USB IO-Link Master found. Exiting...\n"},
        {{"S"},
         "No USB-Masters found. Will try again with \"SafeMode\".\n\r"
         "No USB IO-Link Master found. Exiting...\n"},
        {{"s"}, "No USB IO-Link Master found. Exiting...\n"},
        {{"slow", "more"}, "No USB IO-Link Master found. Exiting...\n"},
    };
    for (const auto& c : cases) {
        startOver();
        // A port that cannot be opened is passed over in silence.
        sim::SimMaster& held = addMaster("ttyUSB0");
        (void)held;
        const PlatformPort holder = g_platformOps.portOpen("ttyUSB0", nullptr);
        ASSERT_NE(holder, PLATFORM_INVALID_PORT);
        const RunResult result = run(c.args);
        g_platformOps.portClose(holder);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(g_safeMode.load(), 1);
    }
}

TEST_F(Updater, TwoMastersOneUpdatable) {
    addMaster("ttyUSB0", {"1.0.8", "DE", {0, 0}});
    sim::SimMaster& updatable = addMaster("ttyUSB1", {"1.0.4", "SE", {0, 0}}, "aaa1");
    const RunResult result = run();
    EXPECT_EQ(result.output,
              Found("ttyUSB0") + Found("ttyUSB1") +
                  "Found 2 USB IO-Link Masters. Only one is updateable by this program.\n\r"
                  "   Development Edition (1.0.8) on ttyUSB0\n\r"
                  "-> Standard Edition (1.0.4) on ttyUSB1\n\r" +
                  Updated("1.0.4"));
    EXPECT_EQ(result.exitCode, 0);
    expectCarriedImage(updatable);
    EXPECT_TRUE(masters_[0]->flashWrites().empty());
}

// Three masters, the first and the third updatable, and what the user types.
struct MenuCase {
    const char* name;
    const char* answer;
    int updated;  // 0: none; 1 or 3: that master; 13: both
};

class Menu : public Updater, public ::testing::WithParamInterface<MenuCase> {};

const std::string kMenu =
    Found("ttyUSB0") + Found("ttyUSB1") + Found("ttyUSB2") +
    "Found 3 USB IO-Link Masters. 2 can be updated by this program. Please select one:\n\r"
    " 1 -> Standard Edition (2.0.1) on ttyUSB0\n\r"
    "      Testsystem Edition (2.0.1) on ttyUSB1\n\r"
    " 3 -> Standard Edition (1.0.9) on ttyUSB2\n\r"
    "\n\r a = updates all Masters\n\r";

TEST_P(Menu, AnswerDecidesWhatIsUpdated) {
    addMaster("ttyUSB0", {"2.0.1", "SE", {0, 0}});
    addMaster("ttyUSB1", {"2.0.1", "TS", {0, 0}});
    addMaster("ttyUSB2", {"1.0.9", "SE", {0, 0}});
    const RunResult result = run({}, GetParam().answer);
    std::string expected = kMenu;
    switch (GetParam().updated) {
        case 0:
            expected += "No valid selection. Exiting...\n";
            break;
        case 1:
            expected += Updated("2.0.1");
            break;
        case 3:
            expected += Updated("1.0.9");
            break;
        default:
            expected += "Updating ttyUSB0\n" + Updated("2.0.1") + "\nUpdating ttyUSB2\n" +
                        Updated("1.0.9") + "\n";
    }
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.exitCode, GetParam().updated == 0 ? 1 : 0);
    const int updated = GetParam().updated;
    EXPECT_EQ(masters_[0]->flashWrites().empty(), updated != 1 && updated != 13);
    EXPECT_TRUE(masters_[1]->flashWrites().empty());
    EXPECT_EQ(masters_[2]->flashWrites().empty(), updated != 3 && updated != 13);
    for (const auto& master : masters_) {
        if (!master->flashWrites().empty()) {
            expectCarriedImage(*master);
        }
    }
}

// A master that answers only the second, patient question keeps the place
// of its port in the menu, and its number: the same menu as when all three
// answered at once, and "1" updates it.
TEST_F(Updater, AMasterThatAnswersLateKeepsItsPlaceInTheMenu) {
    sim::SimMaster& late = addMaster("ttyUSB0", {"2.0.1", "SE", {0, 0}});
    addMaster("ttyUSB1", {"2.0.1", "TS", {0, 0}});
    addMaster("ttyUSB2", {"1.0.9", "SE", {0, 0}});
    sim::FaultSpec delay;
    delay.kind = sim::Fault::Delay;
    delay.delayMs = 600;  // past the short wait, within the patient one
    delay.count = 1;
    late.setFault(delay);
    const RunResult result = run({}, "1\n");
    EXPECT_EQ(result.output, kMenu + Updated("2.0.1"));
    EXPECT_EQ(result.exitCode, 0);
    expectCarriedImage(late);
    EXPECT_TRUE(masters_[2]->flashWrites().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, Menu,
    ::testing::Values(
        MenuCase{"Three", "3\n", 3}, MenuCase{"BlanksTabsAndLinesFirst", " \t\n\n 3", 3},
        MenuCase{"TwoDigitsAreOneNumber", "12\n", 0}, MenuCase{"LeadingZero", "03\n", 3},
        MenuCase{"BlanksAfterTheNumber", "3 \t\n", 3},
        MenuCase{"ManyBlanksAfterTheNumber", "3                                \r\n", 3},
        MenuCase{"DigitsAndMoreAreNoNumber", "3a\n", 0}, MenuCase{"DigitThenLetter", "1x\n", 0},
        MenuCase{"All", "a\n", 13}, MenuCase{"AllAtTheEndOfTheInput", "a", 13},
        MenuCase{"AWordBeginningWithA", "abort\n", 0}, MenuCase{"NumberNotShown", "2\n", 0},
        MenuCase{"NumberBeyondTheList", "4\n", 0}, MenuCase{"Zero", "0\n", 0},
        MenuCase{"UpperCaseA", "A\n", 0}, MenuCase{"OtherCharacter", "x", 0},
        MenuCase{"EndOfInput", "", 0}, MenuCase{"OnlyBlanks", "  \n\t", 0}),
    [](const auto& param) { return std::string(param.param.name); });

// With "a", a failed update does not stop the others, and the run fails
// although the last update succeeded; the failed ports are named once.
TEST_F(Updater, AllGoesOnAfterAFailedUpdateAndTheRunFails) {
    sim::SimMaster& first = addMaster("ttyUSB0", {"2.0.1", "SE", {0, 0}});
    addMaster("ttyUSB1", {"2.0.0", "SE", {0, 0}});
    FaultSpec refuse;
    refuse.kind = Fault::Status;
    refuse.type = 0xC9;
    refuse.status = 3;
    first.setFault(refuse);
    const RunResult result = RunTool({}, "a", true);  // standard error too
    EXPECT_EQ(result.output,
              Found("ttyUSB0") + Found("ttyUSB1") +
                  "Found 2 USB IO-Link Masters. 2 can be updated by this program. Please select "
                  "one:\n\r"
                  " 1 -> Standard Edition (2.0.1) on ttyUSB0\n\r"
                  " 2 -> Standard Edition (2.0.0) on ttyUSB1\n\r"
                  "\n\r a = updates all Masters\n\r"
                  "Updating ttyUSB0\n"
                  "Current Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\r"
                  "Error while initializing Download...\n"
                  "\nUpdating ttyUSB1\n" +
                  Updated("2.0.0") + "\n");
    EXPECT_EQ(result.errors, "iolink-update: the update failed on ttyUSB0\n");
    EXPECT_EQ(result.exitCode, 1);
}

FaultSpec FailingBlock(uint16_t address) {
    FaultSpec fault;
    fault.kind = Fault::Status;
    fault.type = 0xCB;
    fault.status = 9;
    fault.address = address;
    fault.matchAddress = true;
    return fault;
}

const char kOnlyOne[] = "Only one USB IO-Link Master on ttyUSB0 was found. Using that one.\n\r";

TEST_F(Updater, FailedBlockIsReportedTheDownloadGoesOnAndTheUpdateFails) {
    sim::SimMaster& master = addMaster("ttyUSB0", {"2.0.1", "SE", {0, 0}});
    // The master comes back although one block is missing: it recognises the
    // first block as its firmware.
    const uint8_t* image = g_firmwareCatalogue[0].imageData;
    master.registerImage(std::vector<uint8_t>(image, image + 0x40), "2.0.2", "SE");
    master.setFault(FailingBlock(0x0040));
    const RunResult result = run();
    EXPECT_EQ(result.output, Found("ttyUSB0") + kOnlyOne +
                                 "Current Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\r"
                                 "Erasing flash...\nDownloading\n\r"
                                 "Error while writing to Address 0x0040.\n\r" +
                                 std::string(29, '.') +
                                 "Done\n\rNew Master Version:  2.0.2 SE\n\r");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(master.flashWrites().size(), 783u);
}

TEST_F(Updater, MasterThatDoesNotComeBackAfterTheRestart) {
    sim::SimMaster& master = addMaster("ttyUSB0", {"2.0.1", "SE", {0, 0}});
    // With its last block missing the master finds no firmware it knows and
    // stays silent in its boot loader: the identification waits its full time.
    master.setFault(FailingBlock(0xC3C0));
    const RunResult result = run();
    EXPECT_EQ(result.output, Found("ttyUSB0") + kOnlyOne +
                                 "Current Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\r"
                                 "Erasing flash...\nDownloading" +
                                 std::string(29, '.') +
                                 "\n\rError while writing to Address 0xC3C0.\n\r"
                                 "Done\n\rError in Restart of Master: -6\n");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(master.inBootLoader());
}

TEST_F(Updater, UnplugDuringTheDownload) {
    sim::SimMaster& master = addMaster("ttyUSB0", {"2.0.1", "SE", {0, 0}});
    FaultSpec unplug;
    unplug.kind = Fault::UnplugAfterBlocks;
    unplug.blocks = 5;
    master.setFault(unplug);
    // As on a real unplug, the device node goes away with the master. Kept,
    // its link would lead to a pseudo-terminal number the system may hand to
    // another test's master meanwhile.
    const std::string devNode = tree().root() + "/dev/ttyUSB0";
    std::thread unplugged([&master, devNode] {
        WaitUntil([&master] { return master.unplugged(); }, 30000);
        std::error_code ignored;
        std::filesystem::remove(devNode, ignored);
    });
    RunResult result = run();
    unplugged.join();

    // Every block after the loss fails and says so; the procedure still
    // restarts, waits and tries to reopen the vanished port.
    std::string expected = Found("ttyUSB0") + kOnlyOne +
                           "Current Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\r"
                           "Erasing flash...\nDownloading";
    char line[64];
    for (unsigned address = 5 * 64; address <= 0xC3C0; address += 64) {
        std::snprintf(line, sizeof line, "\n\rError while writing to Address 0x%04X.\n\r", address);
        expected += line;
    }
    expected += "Done\n\rError while reopening (baudrate-change) the Port after downloading...\n";
    // The receiver reports the loss from its own thread, once, wherever the
    // main thread's output stands at that moment.
    const std::string lost = "USB-Master on ttyUSB0 Lost";
    const size_t at = result.output.find(lost);
    ASSERT_NE(at, std::string::npos);
    result.output.erase(at, lost.size());
    EXPECT_EQ(result.output.find(lost), std::string::npos);
    EXPECT_EQ(result.output, expected);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(master.flashWrites().size(), 5u);
}

// The update's steps that can fail before the master runs again, each with
// what is printed last.
struct FailureCase {
    const char* name;
    int failingOpen;  // the update's open that fails (1 to 3), or 0
    bool eraseFails;
    const char* tail;
};

class UpdateFailure : public Updater, public ::testing::WithParamInterface<FailureCase> {};

struct FailingOpen {
    static inline std::atomic<int> opens{0};
    static inline int failing = 0;
    static PlatformPort Open(const char* name, uint32_t* error) {
        // Discovery's open comes first; the update's are counted from 1.
        if (opens++ == failing) {
            *error = PLATFORM_OPEN_NOT_FOUND;
            return PLATFORM_INVALID_PORT;
        }
        return PlatformDefaultOps()->portOpen(name, error);
    }
};

TEST_P(UpdateFailure, EndsWithItsMessageAndNoConnectionLeft) {
    sim::SimMaster& master = addMaster("ttyUSB0", {"2.0.1", "SE", {0, 0}});
    if (GetParam().failingOpen != 0) {
        FailingOpen::opens = 0;
        FailingOpen::failing = GetParam().failingOpen;
        g_platformOps.portOpen = FailingOpen::Open;
    }
    if (GetParam().eraseFails) {
        FaultSpec erase;
        erase.kind = Fault::Status;
        erase.type = 0xCA;
        erase.status = 5;
        master.setFault(erase);
    }
    const RunResult result = run();
    EXPECT_EQ(result.output, Found("ttyUSB0") + kOnlyOne +
                                 "Current Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\r" +
                                 GetParam().tail);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(g_downloadMode.load(), 0);
    for (int32_t handle = 1; handle < CONNECTION_SLOTS; ++handle) {
        EXPECT_EQ(g_connectionTable[handle], nullptr);
    }
    if (GetParam().failingOpen == 1) {
        EXPECT_EQ(FailingOpen::opens.load(), 2) << "no further open after the first failed";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, UpdateFailure,
    ::testing::Values(
        FailureCase{"PortCannotBeOpened", 1, false, "Error while initializing Download...\n"},
        FailureCase{"ReopenAtDownloadSpeedFails", 2, false,
                    "Error while reopening (baudrate-change) the Port...\n"},
        FailureCase{"EraseFails", 0, true,
                    "Erasing flash...\nError while erasing flash... (Error 5)\n\r"},
        FailureCase{"ReopenAfterTheDownloadFails", 3, false,
                    "Erasing flash...\nDownloading.............................Done\n\r"
                    "Error while reopening (baudrate-change) the Port after downloading...\n"}),
    [](const auto& param) { return std::string(param.param.name); });

// The progress dots and the tail block for images of other sizes, on a
// master in its boot loader.
TEST_F(Updater, BlocksDotsAndTailForOtherSizes) {
    std::vector<uint8_t> data(60000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    const struct {
        int size;
        size_t blocks;
        size_t dots;
    } cases[] = {
        {0, 0, 0},         // nothing to send
        {20, 1, 0},        // too small for a progress step: no dots
        {1920, 30, 0},     // step 64: every remainder is 0
        {1984, 31, 29},    // step 66: remainders 0, 64, 62, 60, ...
        {57343, 896, 29},  // the limit for older masters: a last block at 0xDFC0
    };
    for (const auto& c : cases) {
        startOver();
        g_shortTimeout.store(0);
        sim::SimMaster& master = addMaster("ttyUSB0");
        int32_t handle = openPort("ttyUSB0");
        ASSERT_EQ(StartDownload(handle), 0);
        CloseMasterPort(handle);
        ASSERT_TRUE(WaitUntil([&] { return master.inBootLoader(); }));
        g_downloadMode.store(1);
        handle = OpenMasterPort("ttyUSB0", 1);
        ASSERT_GT(handle, 0);
        const FirmwareImage image = {static_cast<uint32_t>(c.size), "SE", "2.0.2", data.data()};
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(DownloadImage(handle, image, c.size));
        const std::string printed = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(printed, "Downloading" + std::string(c.dots, '.') + "Done\n\r") << c.size;

        const std::vector<sim::FlashWrite> writes = master.flashWrites();
        ASSERT_EQ(writes.size(), c.blocks) << c.size;
        const std::vector<uint8_t> flash = master.flash();
        EXPECT_EQ(0, std::memcmp(flash.data(), data.data(), static_cast<size_t>(c.size)));
        for (size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].address, i * 64);
            EXPECT_EQ(writes[i].bytes.size(), 64u);
        }
        for (size_t address = static_cast<size_t>(c.size); address < c.blocks * 64; ++address) {
            ASSERT_EQ(flash[address], 0xFF) << c.size << " at " << address;
        }
    }
}

TEST_F(Updater, HelpAndVersionNeverTouchAPort) {
    sim::SimMaster& master = addMaster("ttyUSB0", {"2.0.1", "SE", {0, 0}});
    for (const char* argument : {"--help", "-h", "-?", "/?", "--version"}) {
        const RunResult result = run({argument});
        EXPECT_EQ(result.exitCode, 0) << argument;
        EXPECT_EQ(result.output.find("try to get information"), std::string::npos) << argument;
        EXPECT_NE(result.output.find("iolink-update"), std::string::npos) << argument;
    }
    EXPECT_EQ(master.requestCount(), 0u);
    EXPECT_TRUE(master.flashWrites().empty());
}

}  // namespace
