// SPDX-License-Identifier: MIT
// A master left in its boot loader: the hint that names it, and
// `iolink-update --recover PORT`, which flashes it again. Every case that
// involves a master in its boot loader runs against both ways a boot loader
// may wait: in its download state at once, or for the start request first.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "options.h"
#include "recover.h"
#include "safe_mode_notice.h"
#include "test_support.h"

namespace {

using sim::BootWait;
using sim::Fault;
using sim::FaultSpec;

constexpr char kTty[] = "ttyUSB0";
constexpr uint8_t kTypeIdentify = 0x67;
constexpr uint8_t kTypeStartDownload = 0xC9;
constexpr uint8_t kTypeErase = 0xCA;
constexpr uint8_t kTypeWriteBlock = 0xCB;

const std::string kNothingFound =
    "ttyUSB0 found, try to get information\n"
    "No USB-Masters found. Will try again with \"SafeMode\".\n\r"
    "ttyUSB0 found, try to get information\n"
    "No USB IO-Link Master found. Exiting...\n";

std::string SilentHint(const std::string& port) {
    return "iolink-update: the master on " + port +
           " did not answer; a master whose update was interrupted waits in its boot loader: "
           "iolink-update --recover " +
           port + " flashes it again\n";
}

std::string FailedRecoveryHint(const std::string& port) {
    return "iolink-update: the recovery of the master on " + port +
           " failed after its flash was erased; it may still wait in its boot loader: "
           "iolink-update --recover " +
           port + " flashes it again\n";
}

std::string FailedUpdateHint(const std::string& port) {
    return "iolink-update: the update of the master on " + port +
           " failed after its flash was erased; it may now wait in its boot loader: "
           "iolink-update --recover " +
           port + " flashes it again\n";
}

const std::string kQuestion =
    "The master on ttyUSB0 does not answer at normal speed. A master in its boot loader cannot "
    "tell its edition: flash firmware 2.0.2, edition SE, into it only if it is an SE master. "
    "Flash it? [y/N] ";

// The download of the carried image, from the erase to "Done": 29 dots.
const std::string kDownload = "Erasing flash...\nDownloading" + std::string(29, '.') + "Done\n\r";

const std::string kRecovered = "Flashing: 2.0.2\n\r" + kDownload +
                               "New Master Version:  2.0.2 SE\n\r"
                               "The master on ttyUSB0 runs firmware 2.0.2 again.\n";

std::string WayName(const ::testing::TestParamInfo<BootWait>& info) {
    return info.param == BootWait::DownloadState ? "WaitingInItsDownloadState"
                                                 : "WaitingForTheStartRequest";
}

bool SentAny(const sim::SimMaster& master, uint8_t type) {
    for (const std::vector<uint8_t>& request : master.requests()) {
        if (request.size() > 3 && request[3] == type) {
            return true;
        }
    }
    return false;
}

class Recovery : public SimulatedMasters {
  protected:
    // A master whose download was cut short after `blocks` blocks of the
    // carried image: nothing to run, so its boot loader waits.
    sim::SimMaster& addInterrupted(BootWait way, size_t blocks = 100,
                                   const std::string& productId = "aaa0") {
        const FirmwareImage& image = g_firmwareCatalogue[0];
        auto master = std::make_unique<sim::SimMaster>(sim::Identity{"2.0.1", "SE", {0, 0}});
        master->loadFlash(std::vector<uint8_t>(image.imageData, image.imageData + blocks * 64));
        master->setBootWait(way);
        return plugIn(std::move(master), kTty, productId);
    }

    static void expectCarriedImage(const sim::SimMaster& master) {
        const FirmwareImage& image = g_firmwareCatalogue[0];
        const std::vector<uint8_t> flash = master.flash();
        EXPECT_EQ(0, std::memcmp(flash.data(), image.imageData, image.imageSize));
        for (uint32_t address = image.imageSize; address < 0xC400; ++address) {
            ASSERT_EQ(flash[address], 0xFF) << address;
        }
        EXPECT_EQ(master.flashWrites().size(), 784u);
    }
};

class RecoveryInBothWays : public Recovery, public ::testing::WithParamInterface<BootWait> {};

// The whole way back: discovery cannot identify the master and says what to
// do; --recover asks, flashes it and reads the carried version back; the
// next normal run finds it again.
TEST_P(RecoveryInBothWays, BringsBackAMasterWhoseDownloadWasCutShort) {
    sim::SimMaster& master = addInterrupted(GetParam());
    const ToolRun search = RunTool({}, "", true);
    EXPECT_EQ(search.output, kNothingFound);
    // Once, although it searched twice; after the line that says why the
    // second search was slower.
    EXPECT_EQ(search.errors, kSafeModeTaken + SilentHint(kTty));
    EXPECT_EQ(search.exitCode, 1);
    EXPECT_TRUE(master.flashWrites().empty());

    const ToolRun recovery = RunTool({"--recover", kTty}, "y\n", true);
    EXPECT_EQ(recovery.output, kQuestion + kRecovered);
    EXPECT_EQ(recovery.errors, "");
    EXPECT_EQ(recovery.exitCode, 0);
    expectCarriedImage(master);
    EXPECT_FALSE(master.inBootLoader());
    EXPECT_EQ(g_downloadMode.load(), 0);

    ResetRegistry();
    g_shortTimeout.store(1);
    ::testing::internal::CaptureStdout();
    DiscoverMasters();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ttyUSB0 found, try to get information\n");
    ASSERT_EQ(g_masterCount, 1);
    EXPECT_STREQ(g_masters[0].versionText, "2.0.2");
    EXPECT_STREQ(g_masters[0].editionCode, "SE");
}

// Only "y" or "yes", in any case, goes on; anything else, or no answer at all, leaves the
// master as it was: not one request after the identification.
TEST_P(RecoveryInBothWays, AnythingButYesFlashesNothing) {
    const std::string longLine = "y" + std::string(70, ' ') + "s\n";
    for (const std::string& answer :
         {std::string("n\n"), std::string(""), std::string("no\n"), std::string("YE\n"),
          std::string("yes please\n"), std::string("\n"), std::string("y es\n"), longLine,
          std::string("n"), std::string("\ny\n")}) {
        startOver();
        sim::SimMaster& master = addInterrupted(GetParam());
        const ToolRun run = RunTool({"--recover", kTty}, answer, true);
        // The end of the input before a line end: that line end is printed.
        const std::string ending = answer.find('\n') == std::string::npos ? "\n" : "";
        EXPECT_EQ(run.output, kQuestion + ending + "Nothing was flashed.\n") << answer;
        EXPECT_EQ(run.exitCode, 1) << answer;
        EXPECT_FALSE(SentAny(master, kTypeStartDownload)) << answer;
        EXPECT_FALSE(SentAny(master, kTypeErase)) << answer;
        EXPECT_TRUE(master.inBootLoader());
    }
}

// What goes on: "y", "yes" in any case, blanks around them, a last line
// without its end, and --yes without any input. The erase is refused here to keep each run
// short: that it was sent is what counts.
TEST_P(RecoveryInBothWays, YesInAnyOfItsFormsGoesOn) {
    const struct {
        std::vector<std::string> args;
        std::string answer;
        std::string afterQuestion;
    } cases[] = {
        {{"--recover", kTty}, "y\n", ""},
        {{"--recover", kTty}, "yes\n", ""},
        {{"--recover", kTty}, "Y\n", ""},
        {{"--recover", kTty}, "YES\n", ""},
        {{"--recover", kTty}, " yEs\n", ""},
        {{"--recover", kTty}, "  yes \r\n", ""},
        {{"--recover", kTty}, "y", "\n"},  // the input's end took the line end
        {{"--recover", kTty}, "\t yes" + std::string(70, ' ') + "\n", ""},
        {{"--recover", kTty, "--yes"}, "", "yes (--yes)\n"},
        {{"--yes", "--recover", kTty}, "n\n", "yes (--yes)\n"},
    };
    for (const auto& c : cases) {
        startOver();
        sim::SimMaster& master = addInterrupted(GetParam());
        FaultSpec refused;
        refused.kind = Fault::Status;
        refused.type = kTypeErase;
        refused.status = 5;
        master.setFault(refused);
        const ToolRun run = RunTool(c.args, c.answer, true);
        EXPECT_EQ(run.output, kQuestion + c.afterQuestion +
                                  "Flashing: 2.0.2\n\rErasing flash...\n"
                                  "Error while erasing flash... (Error 5)\n\r")
            << c.answer;
        EXPECT_EQ(run.errors, FailedRecoveryHint(kTty));
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(SentAny(master, kTypeErase)) << c.answer;
    }
}

INSTANTIATE_TEST_SUITE_P(Recover, RecoveryInBothWays,
                         ::testing::Values(BootWait::DownloadState, BootWait::StartRequest),
                         WayName);

// A master that runs its firmware is not flashed from here: the tool says
// what it runs and that a normal run updates it.
TEST_F(Recovery, RunningMasterIsLeftToANormalRun) {
    sim::SimMaster& master = addMaster(kTty, {"2.0.1", "SE", {0, 0}});
    const ToolRun run = RunTool({"--recover", kTty, "--yes"}, "", true);
    EXPECT_EQ(run.output,
              "The master on ttyUSB0 runs its firmware, version 2.0.1, edition SE: it does not "
              "wait in its boot loader. A normal run of iolink-update updates it.\n");
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_EQ(master.requestCount(), 1u);
    EXPECT_EQ(master.requests()[0][3], kTypeIdentify);
}

// Ports that are not a master's: exit code 2 and not one byte sent.
TEST_F(Recovery, PortThatIsNoMastersIsRefusedUntouched) {
    const struct {
        const char* port;
        std::string known;
    } cases[] = {
        {"ttyUSB1", "ttyUSB0"},  // a USB serial adapter of another product
        {"ttyUSB2", "ttyUSB0"},  // another vendor
        {"ttyS0", "ttyUSB0"},    // no USB device at all
        {"ttyUSB7", "ttyUSB0"},  // no such port
        {"", "ttyUSB0"},
    };
    sim::SimMaster& master = addInterrupted(BootWait::StartRequest);
    sim::SimMaster& adapter = addMaster("ttyUSB1", {}, "6001");
    masters_.push_back(std::make_unique<sim::SimMaster>());
    sim::SimMaster& foreign = *masters_.back();
    ASSERT_TRUE(foreign.start());
    sim::FakeUsbSerial otherVendor;
    otherVendor.ttyName = "ttyUSB2";
    otherVendor.idVendor = "067b";
    otherVendor.devTarget = foreign.slavePath();
    tree().addUsbSerial(otherVendor);
    tree().addPlatformSerial("ttyS0");
    for (const auto& c : cases) {
        const ToolRun run = RunTool({"--recover", c.port, "--yes"}, "y\n", true);
        EXPECT_EQ(run.output, "") << c.port;
        EXPECT_EQ(run.errors, std::string("iolink-update: ") + c.port +
                                  " is not the port of a USB IO-Link master (USB device "
                                  "0403:aaa0 or 0403:aaa1); nothing was sent to it. Ports of "
                                  "masters here: " +
                                  c.known + "\n");
        EXPECT_EQ(run.exitCode, 2) << c.port;
    }
    EXPECT_EQ(master.requestCount() + master.ignoredCount(), 0u);
    EXPECT_EQ(adapter.requestCount() + adapter.ignoredCount(), 0u);
    EXPECT_EQ(foreign.requestCount() + foreign.ignoredCount(), 0u);
}

// The port name is matched without regard to case (COM7 and com7 on
// Windows), and the listed spelling is the one used.
TEST_F(Recovery, PortNameIsMatchedWithoutRegardToCase) {
    addMaster(kTty, {"2.0.1", "SE", {0, 0}});
    const ToolRun run = RunTool({"--recover", "TTYusb0"}, "", true);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("The master on ttyUSB0 runs its firmware"), std::string::npos);
}

// Command lines the tool cannot take: the usage, exit code 2, no port touched.
TEST_F(Recovery, BadCommandLinesAreRefusedUntouched) {
    const std::string usage = kUsage;
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--recover"}, "--recover wants one PORT"},
        {{"--recover", "--yes"}, "--recover wants one PORT"},
        {{"--recover", kTty, "--recover", kTty}, "--recover wants one PORT"},
        {{"--yes"}, "--yes goes with --recover PORT"},
        {{"--recover", kTty, "s"}, "--recover does not go with s"},
        {{"--recover", kTty, "--list"}, "--recover does not go with --list"},
        {{"--recover", kTty, "--port", kTty}, "--recover does not go with --port"},
    };
    sim::SimMaster& master = addInterrupted(BootWait::StartRequest);
    for (const auto& c : cases) {
        const ToolRun run = RunTool(c.args, "y\n", true);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errors, "iolink-update: " + c.message + "\n" + usage);
        EXPECT_EQ(run.exitCode, 2);
    }
    EXPECT_EQ(master.requestCount() + master.ignoredCount(), 0u);
}

// Opens fail with a chosen reason; every other operation is real.
struct RefusedOpen {
    static inline uint32_t reason = 0;
    static PlatformPort Open(const char*, uint32_t* error) {
        *error = reason;
        return PLATFORM_INVALID_PORT;
    }
};

TEST_F(Recovery, PortThatCannotBeOpenedGetsTheReason) {
    const std::string prefix = "iolink-update: cannot open ttyUSB0: ";
    const struct {
        uint32_t reason;
        std::string errors;
    } cases[] = {
        {PLATFORM_OPEN_NOT_FOUND, prefix + "there is no such port\n"},
        {PLATFORM_OPEN_ACCESS_DENIED,
         prefix +
             "permission denied\niolink-update: permission denied on /dev/ttyUSB0: add your "
             "user to the group dialout (sudo usermod -aG dialout $USER, then log in again) or "
             "install the udev rule 60-iolink-update.rules\n"},
        {PLATFORM_OPEN_BUSY,
         prefix + "another program has it open; close that program and try again\n"},
        {PLATFORM_OPEN_FAILED, "iolink-update: cannot open ttyUSB0\n"},
    };
    addInterrupted(BootWait::DownloadState);
    g_platformOps.portOpen = RefusedOpen::Open;
    for (const auto& c : cases) {
        RefusedOpen::reason = c.reason;
        const ToolRun run = RunTool({"--recover", kTty}, "y\n", true);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errors, c.errors);
        EXPECT_EQ(run.exitCode, 1);
    }
}

// Another program that really holds the port: busy.
TEST_F(Recovery, PortHeldByAnotherOpenerIsBusy) {
    addInterrupted(BootWait::DownloadState);
    const PlatformPort holder = g_platformOps.portOpen(kTty, nullptr);
    ASSERT_NE(holder, PLATFORM_INVALID_PORT);
    const ToolRun run = RunTool({"--recover", kTty, "--yes"}, "", true);
    g_platformOps.portClose(holder);
    EXPECT_EQ(run.errors,
              "iolink-update: cannot open ttyUSB0: another program has it open; close that "
              "program and try again\n");
    EXPECT_EQ(run.exitCode, 1);
}

// No master waits on the port: the erase goes unanswered. The response
// wait's long limit passes in a moment (InstallQuickLongWaits).
// The erase may have begun though it got no answer: the tool says what it
// saw and names the way back.
TEST_F(Recovery, UnansweredEraseIsSaidAndTheWayBackNamed) {
    sim::SimMaster& master = addMaster(kTty);
    FaultSpec silent;
    silent.kind = Fault::NoAnswer;
    master.setFault(silent);
    InstallQuickLongWaits();
    const ToolRun run = RunTool({"--recover", kTty}, "yes\n", true);
    EXPECT_EQ(run.output, kQuestion +
                              "Flashing: 2.0.2\n\rErasing flash...\n"
                              "The erase got no answer from the master on ttyUSB0.\n");
    EXPECT_EQ(run.errors, FailedRecoveryHint(kTty));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(SentAny(master, kTypeWriteBlock));
}

// Recovery sends a master of unknown version no more than the oldest masters
// take: an image longer than that is refused, as it would be cut short. The
// carried image is short enough, so records of chosen sizes stand in for it.
TEST(RecoveryImage, ImageLongerThanTheCarefulSizeIsRefused) {
    const FirmwareImage& carried = g_firmwareCatalogue[0];
    const uint32_t careful = static_cast<uint32_t>(DownloadSize(&carried, 0));
    ASSERT_EQ(careful, std::min<uint32_t>(carried.imageSize, OLD_MASTER_DOWNLOAD_LIMIT));
    const uint32_t limit = OLD_MASTER_DOWNLOAD_LIMIT;
    std::vector<uint8_t> bytes(limit + 64, 0x5A);
    const struct {
        uint32_t size;
        bool refused;
    } cases[] = {{carried.imageSize, carried.imageSize > limit},
                 {limit, false},
                 {limit + 1, true},
                 {limit + 64, true}};
    for (const auto& c : cases) {
        FirmwareImage image = carried;
        image.imageSize = c.size;
        image.imageData = c.size <= bytes.size() ? bytes.data() : carried.imageData;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(RecoveryWouldCutImageShort(image, kTty), c.refused) << c.size;
        const std::string errors = ::testing::internal::GetCapturedStderr();
        if (c.refused) {
            EXPECT_EQ(errors,
                      "iolink-update: --recover cannot flash firmware 2.0.2 into the "
                      "master on ttyUSB0: the image has " +
                          std::to_string(c.size) +
                          " bytes, but a master of unknown version is sent no more "
                          "than 57343, and the rest would be missing from its flash; "
                          "nothing was sent to it\n");
        } else {
            EXPECT_EQ(errors, "") << c.size;
        }
    }
}

// Refuses the block at 0x0040 of the carried image. The master is made to
// know a flash that starts with the image's first block as firmware 2.0.2,
// so that it comes back after the restart all the same (else the
// identification would wait out its full limit).
void RefuseTheSecondBlock(sim::SimMaster& master) {
    const FirmwareImage& image = g_firmwareCatalogue[0];
    master.registerImage({image.imageData, image.imageData + 64}, "2.0.2", "SE");
    FaultSpec block;
    block.kind = Fault::Status;
    block.type = kTypeWriteBlock;
    block.matchAddress = true;
    block.address = 0x0040;
    master.setFault(block);
}

// A download that does not end as it should is no recovery: a failed block,
// or a master that reports another version than the carried one.
TEST_F(Recovery, FailedBlockOrAnotherVersionIsNoSuccess) {
    {
        sim::SimMaster& master = addInterrupted(BootWait::DownloadState);
        RefuseTheSecondBlock(master);
        const ToolRun run = RunTool({"--recover", kTty, "--yes"}, "", true);
        EXPECT_NE(run.output.find("Downloading\n\rError while writing to Address 0x0040.\n\r"),
                  std::string::npos);
        EXPECT_NE(run.output.find("New Master Version:  2.0.2 SE\n\r"), std::string::npos);
        EXPECT_EQ(run.errors, FailedRecoveryHint(kTty));
        EXPECT_EQ(run.exitCode, 1);
    }
    {
        startOver();
        sim::SimMaster& master = addInterrupted(BootWait::StartRequest);
        const FirmwareImage& image = g_firmwareCatalogue[0];
        master.registerImage({image.imageData, image.imageData + image.imageSize}, "2.0.1", "SE");
        const ToolRun run = RunTool({"--recover", kTty, "--yes"}, "", true);
        EXPECT_EQ(run.output, kQuestion + "yes (--yes)\nFlashing: 2.0.2\n\r" + kDownload +
                                  "New Master Version:  2.0.1 SE\n\r"
                                  "The master on ttyUSB0 reports version 2.0.1 after the "
                                  "download, not 2.0.2.\n");
        EXPECT_EQ(run.exitCode, 1);
    }
}

// ---- the hints of a normal run ----

// Each master that was opened but did not answer gets its line, once; a
// master that answered gets none, nor does the dialogue on standard output
// change.
TEST_F(Recovery, DiscoveryNamesEverySilentMasterOnce) {
    addInterrupted(BootWait::DownloadState);
    sim::SimMaster& other = addMaster("ttyUSB1", {"1.0.8", "DE", {0, 0}});
    (void)other;
    auto waiting = std::make_unique<sim::SimMaster>();
    waiting->loadFlash({});
    waiting->setBootWait(BootWait::StartRequest);
    plugIn(std::move(waiting), "ttyUSB2", "aaa1");
    const ToolRun run = RunTool({}, "", true);
    EXPECT_EQ(run.output,
              "ttyUSB0 found, try to get information\n"
              "ttyUSB1 found, try to get information\n"
              "ttyUSB2 found, try to get information\n"
              "No Updateable USB Master Found...\n");
    EXPECT_EQ(run.errors, SilentHint("ttyUSB0") + SilentHint("ttyUSB2"));
}

// After an update that failed once the erase had begun, the same way back;
// a failure before the erase leaves the master's firmware as it was and
// gets no hint.
TEST_F(Recovery, FailedUpdateAfterTheEraseNamesTheWayBack) {
    const struct {
        const char* name;
        uint8_t type;
        bool hint;
    } cases[] = {
        {"start refused", kTypeStartDownload, false},
        {"erase refused", kTypeErase, true},
        {"block refused", kTypeWriteBlock, true},
    };
    for (const auto& c : cases) {
        startOver();
        sim::SimMaster& master = addMaster(kTty, {"2.0.1", "SE", {0, 0}});
        if (c.type == kTypeWriteBlock) {
            RefuseTheSecondBlock(master);
        } else {
            FaultSpec refused;
            refused.kind = Fault::Status;
            refused.type = c.type;
            master.setFault(refused);
        }
        const ToolRun run = RunTool({}, "", true);
        EXPECT_EQ(run.exitCode, 1) << c.name;
        EXPECT_EQ(run.errors, c.hint ? FailedUpdateHint(kTty) : "") << c.name;
    }
}

}  // namespace
