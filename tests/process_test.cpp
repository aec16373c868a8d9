// SPDX-License-Identifier: MIT
// The built tool as a process of its own against simulated masters, in a
// private mount namespace (see process_support.h): updates, hints and
// recoveries.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "process_support.h"

namespace {

TEST(ProcessTool, UpdatesTheOnlyUpdatableMasterWithoutAQuestion) {
    sim::FakeTree tree;
    const auto standard = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0x12, 0x34}}, "aaa0");
    const auto development = StartMaster(tree, "ttyUSB1", {"1.0.8", "DE", {0x12, 0x34}}, "aaa0");
    ASSERT_NE(standard, nullptr);
    ASSERT_NE(development, nullptr);

    const ProcessResult result = RunToolInTree(tree);
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.output, ReadExpected("demo_default.txt"));
    EXPECT_EQ(result.exitCode, 0);

    // The flash holds the carried image, the rest of its last block 0xFF.
    const FirmwareImage& image = g_firmwareCatalogue[0];
    const std::vector<uint8_t> flash = standard->flash();
    const uint32_t blockEnd = (image.imageSize + 63) / 64 * 64;
    ASSERT_GE(flash.size(), blockEnd);
    std::vector<uint8_t> expected(image.imageData, image.imageData + image.imageSize);
    expected.resize(blockEnd, 0xFF);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()))
        << "the flash does not hold the carried image";
    EXPECT_FALSE(standard->inBootLoader());
    // The master that was not chosen is left alone.
    EXPECT_TRUE(development->flashWrites().empty());
    EXPECT_FALSE(development->inBootLoader());
}

TEST(ProcessTool, WithoutMastersSearchesTwiceAndGivesUp) {
    sim::FakeTree tree;  // an empty sys/class/tty
    const ProcessResult result = RunToolInTree(tree);
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.output, ReadExpected("tool_without_masters.txt"));
    EXPECT_EQ(result.errors, kSafeModeTaken);
    EXPECT_EQ(result.exitCode, 1);
}

// Hints on standard error; standard output stays exactly the dialogue
// without masters.
std::string DeniedHint(const std::string& port) {
    return "iolink-update: permission denied on /dev/" + port +
           ": add your user to the group dialout (sudo usermod -aG dialout $USER, then log in "
           "again) or install the udev rule 60-iolink-update.rules\n";
}

// A master's port that belongs to root alone, opened by a user who may not:
// the kernel refuses the open, the tool names the port and the fix, once,
// although it searched twice.
TEST(ProcessTool, PortWithoutPermissionGetsOneHint) {
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0x12, 0x34}}, "aaa0");
    ASSERT_NE(master, nullptr);
    ASSERT_EQ(chmod(master->slavePath().c_str(), 0600), 0) << strerror(errno);

    const ProcessResult result = RunToolInTree(tree, {}, true);
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.output, ReadExpected("tool_without_masters.txt"));
    EXPECT_EQ(result.errors, kSafeModeTaken + DeniedHint("ttyUSB0"));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(master->flashWrites().empty());
}

// The same port and tool as root: the master is opened and identified, so
// the hint above came from the refusal and from nothing else.
TEST(ProcessTool, HintsStaySilentWhenNothingIsWrong) {
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "DE", {0x12, 0x34}}, "aaa0");
    ASSERT_NE(master, nullptr);
    ASSERT_EQ(chmod(master->slavePath().c_str(), 0600), 0) << strerror(errno);

    const ProcessResult result = RunToolInTree(tree);
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.output,
              "ttyUSB0 found, try to get information\nNo Updateable USB Master Found...\n");
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.exitCode, 1);
}

// A master's USB device without a serial port (the FTDI driver not bound to
// an ID it does not know): one line pointing to the rule.
TEST(ProcessTool, MasterWithoutSerialPortGetsOneHint) {
    sim::FakeTree tree;
    tree.addUsbDeviceWithoutTty("0403", "aaa1");
    const ProcessResult result = RunToolInTree(tree);
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.output, ReadExpected("tool_without_masters.txt"));
    EXPECT_EQ(result.errors,
              kSafeModeTaken +
                  "iolink-update: USB device 0403:aaa1 at /sys/bus/usb/devices/1-1 has no serial "
                  "port: the FTDI serial driver is not bound to it; install the udev rule "
                  "60-iolink-update.rules, then unplug the master and plug it in again\n");
    EXPECT_EQ(result.exitCode, 1);
}

// ---- the menu ----

std::string MenuLine(unsigned number, const std::string& version, const std::string& port) {
    char shown[4];
    std::snprintf(shown, sizeof shown, "%2u", number);
    return std::string(shown) + " -> Standard Edition (" + version + ") on " + port + "\n\r";
}

// Digits typed together are one number. Twelve masters, the last one newer
// than the carried image: 11 updates the eleventh and no other, and 12,
// shown for no updatable master, updates nothing.
TEST(ProcessMenu, TwoDigitsAreOneNumber) {
    sim::FakeTree tree;
    std::vector<std::unique_ptr<sim::SimMaster>> masters;
    std::string menu;
    for (unsigned i = 0; i < 12; ++i) {
        const std::string tty = "ttyUSB" + std::to_string(i);
        const char* version = i == 11 ? "2.0.3" : "2.0.1";
        masters.push_back(StartMaster(tree, tty, {version, "SE", {0, 0}}, "aaa0"));
        ASSERT_NE(masters.back(), nullptr);
        menu += i == 11 ? "      Standard Edition (2.0.3) on ttyUSB11\n\r"
                        : MenuLine(i + 1, version, tty);
    }
    menu =
        "Found 12 USB IO-Link Masters. 11 can be updated by this program. Please select "
        "one:\n\r" +
        menu + "\n\r a = updates all Masters\n\r";

    const ProcessResult eleven = RunToolInTree(tree, {}, false, "11\n");
    if (!eleven.skipReason.empty()) {
        GTEST_SKIP() << eleven.skipReason;
    }
    ASSERT_EQ(eleven.failure, "");
    const std::string chosen =
        menu +
        "Current Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\rErasing flash...\nDownloading" +
        std::string(29, '.') + "Done\n\rNew Master Version:  2.0.2 SE\n\r";
    ASSERT_GE(eleven.output.size(), chosen.size());
    EXPECT_EQ(eleven.output.substr(eleven.output.size() - chosen.size()), chosen);
    EXPECT_EQ(eleven.exitCode, 0);
    ExpectCarriedImage(*masters[10]);
    for (size_t i = 0; i < masters.size(); ++i) {
        if (i != 10) {
            EXPECT_FALSE(HasRequest(*masters[i], kTypeStartDownload)) << i;
            EXPECT_TRUE(masters[i]->flashWrites().empty()) << i;
        }
    }

    // The eleventh master now runs the carried version: ten updatable.
    const ProcessResult twelve = RunToolInTree(tree, {}, false, "12\n");
    ASSERT_EQ(twelve.failure, "");
    const std::string refused =
        "      Standard Edition (2.0.3) on ttyUSB11\n\r\n\r a = updates all "
        "Masters\n\rNo valid selection. Exiting...\n";
    ASSERT_GE(twelve.output.size(), refused.size());
    EXPECT_EQ(twelve.output.substr(twelve.output.size() - refused.size()), refused);
    EXPECT_EQ(twelve.exitCode, 1);
    for (size_t i = 0; i < masters.size(); ++i) {
        EXPECT_EQ(masters[i]->flashWrites().size(), i == 10 ? 784u : 0u) << i;
    }
}

// With three masters no answer of two digits names one: 12 is not 1, nor is
// 21 or 33 any master's; the tool updates nothing and ends with exit code 1.
TEST(ProcessMenu, NumberNoMasterHasUpdatesNothing) {
    sim::FakeTree tree;
    std::vector<std::unique_ptr<sim::SimMaster>> masters;
    for (const char* tty : {"ttyUSB0", "ttyUSB1", "ttyUSB2"}) {
        masters.push_back(StartMaster(tree, tty, {"2.0.1", "SE", {0, 0}}, "aaa0"));
        ASSERT_NE(masters.back(), nullptr);
    }
    const std::string menuEnd = MenuLine(3, "2.0.1", "ttyUSB2") +
                                "\n\r a = updates all Masters\n\rNo valid selection. Exiting...\n";
    for (const char* answer : {"12\n", "21\n", "33", "100000000000000000001\n"}) {
        const ProcessResult result = RunToolInTree(tree, {}, false, answer);
        if (!result.skipReason.empty()) {
            GTEST_SKIP() << result.skipReason;
        }
        ASSERT_EQ(result.failure, "") << answer;
        ASSERT_GE(result.output.size(), menuEnd.size()) << answer;
        EXPECT_EQ(result.output.substr(result.output.size() - menuEnd.size()), menuEnd) << answer;
        EXPECT_EQ(result.exitCode, 1) << answer;
    }
    for (const auto& master : masters) {
        EXPECT_FALSE(HasRequest(*master, kTypeStartDownload));
        EXPECT_TRUE(master->flashWrites().empty());
    }
}

// ---- a master left in its boot loader, and --recover ----

const std::string kSearchedInVain =
    "ttyUSB0 found, try to get information\n"
    "No USB-Masters found. Will try again with \"SafeMode\".\n\r"
    "ttyUSB0 found, try to get information\n"
    "No USB IO-Link Master found. Exiting...\n";

const std::string kSilentHint =
    "iolink-update: the master on ttyUSB0 did not answer; a master whose update was interrupted "
    "waits in its boot loader: iolink-update --recover ttyUSB0 flashes it again\n";

const std::string kFailedUpdateHint =
    "iolink-update: the update of the master on ttyUSB0 failed after its flash was erased; it may "
    "now wait in its boot loader: iolink-update --recover ttyUSB0 flashes it again\n";

const std::string kQuestion =
    "The master on ttyUSB0 does not answer at normal speed. A master in its boot loader cannot "
    "tell its edition: flash firmware 2.0.2, edition SE, into it only if it is an SE master. "
    "Flash it? [y/N] ";

struct Interrupted {
    sim::BootWait way;
    bool atTheErase;  // the tool killed at the erase; else the cable out after block 100
};

class ProcessRecovery : public ::testing::TestWithParam<Interrupted> {};

// An update ends half way: the cable comes out after block 100, or the tool
// is killed at the erase. Plugged in again, the master has no complete
// firmware and waits in its boot loader. A normal run cannot
// identify it and says how to bring it back; --recover does; the next
// normal run finds it at the carried version.
TEST_P(ProcessRecovery, InterruptedUpdateIsBroughtBack) {
    const Interrupted& c = GetParam();
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0x12, 0x34}}, "aaa0");
    ASSERT_NE(master, nullptr);
    master->setBootWait(c.way);
    // At the erase the tool is killed (the erase takes long, so the moment
    // is sure): the master goes on erasing for nobody, its flash blank.
    std::thread killer;
    if (c.atTheErase) {
        master->setEraseTime(15000);
        killer = std::thread([&master] {
            const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
            while (!HasRequest(*master, kTypeErase) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const pid_t tool = g_toolProcess.load();
            if (tool > 0) {
                kill(tool, SIGKILL);
            }
        });
    } else {
        sim::FaultSpec unplug;
        unplug.kind = sim::Fault::UnplugAfterBlocks;
        unplug.blocks = 100;
        master->setFault(unplug);
    }
    const ProcessResult update = RunToolInTree(tree);
    if (killer.joinable()) {
        killer.join();
    }
    if (!update.skipReason.empty()) {
        GTEST_SKIP() << update.skipReason;
    }
    if (c.atTheErase) {
        EXPECT_EQ(update.failure, "the tool died of signal Killed") << update.errors;
        const std::string tail = "Erasing flash...\n";
        ASSERT_GE(update.output.size(), tail.size());
        EXPECT_EQ(update.output.substr(update.output.size() - tail.size()), tail);
        EXPECT_TRUE(WaitUntilTrue([&master] { return !master->holdsFactoryFirmware(); }));
        master->unplug();  // the power goes, and the long erase with it
    } else {
        ASSERT_EQ(update.failure, "");
        EXPECT_EQ(update.exitCode, 1);
        // The restart's reopening finds no port: the cable is out.
        EXPECT_EQ(update.errors, "iolink-update: cannot open ttyUSB0: there is no such port\n" +
                                     kFailedUpdateHint);
    }
    ASSERT_TRUE(master->unplugged());

    // Plugged in again: a new device node, the same flash.
    sim::FakeTree replugTree;
    auto replugged = std::make_unique<sim::SimMaster>();
    replugged->powerUpOver(*master);
    ASSERT_TRUE(replugged->start());
    sim::FakeUsbSerial device;
    device.devTarget = replugged->slavePath();
    replugTree.addUsbSerial(device);
    EXPECT_TRUE(replugged->inBootLoader());

    const ProcessResult search = RunToolInTree(replugTree);
    ASSERT_EQ(search.failure, "");
    EXPECT_EQ(search.output, kSearchedInVain);
    EXPECT_EQ(search.errors, kSafeModeTaken + kSilentHint);
    EXPECT_EQ(search.exitCode, 1);

    const ProcessResult recovery =
        RunToolInTree(replugTree, {"--recover", "ttyUSB0"}, false, "y\n");
    ASSERT_EQ(recovery.failure, "");
    EXPECT_EQ(recovery.output, kQuestion + "Flashing: 2.0.2\n\rErasing flash...\nDownloading" +
                                   std::string(29, '.') +
                                   "Done\n\rNew Master Version:  2.0.2 SE\n\r"
                                   "The master on ttyUSB0 runs firmware 2.0.2 again.\n");
    EXPECT_EQ(recovery.errors, "");
    EXPECT_EQ(recovery.exitCode, 0);
    ExpectCarriedImage(*replugged);
    EXPECT_FALSE(replugged->inBootLoader());

    if (!c.atTheErase) {
        const ProcessResult next = RunToolInTree(replugTree);
        ASSERT_EQ(next.failure, "");
        const std::string found =
            "ttyUSB0 found, try to get information\nOnly one USB IO-Link Master on ttyUSB0 was "
            "found. Using that one.\n\rCurrent Master Version:  2.0.2 SE\n\r";
        EXPECT_EQ(next.output.substr(0, found.size()), found);
        EXPECT_EQ(next.exitCode, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(BothWaysOfWaiting, ProcessRecovery,
                         ::testing::Values(Interrupted{sim::BootWait::DownloadState, false},
                                           Interrupted{sim::BootWait::DownloadState, true},
                                           Interrupted{sim::BootWait::StartRequest, false},
                                           Interrupted{sim::BootWait::StartRequest, true}),
                         [](const ::testing::TestParamInfo<Interrupted>& param) {
                             return std::string(param.param.way == sim::BootWait::DownloadState
                                                    ? "DownloadState"
                                                    : "StartRequest") +
                                    (param.param.atTheErase ? "AtTheErase" : "AfterABlock");
                         });

// What --recover refuses, and what it leaves alone. A port of a running
// master, of a foreign USB device, or of no device at all; a port where no
// boot loader answers the erase (the one run that waits out the full
// response limit); and every answer but yes.
TEST(ProcessTool, RecoverRefusesWhatItMustNotFlash) {
    sim::FakeTree tree;
    const auto running = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0x12, 0x34}}, "aaa0");
    const auto adapter = StartMaster(tree, "ttyUSB1", {"2.0.1", "SE", {0x12, 0x34}}, "6001");
    const auto silent = StartMaster(tree, "ttyUSB2", {"2.0.1", "SE", {0x12, 0x34}}, "aaa1");
    auto waiting = std::make_unique<sim::SimMaster>();
    waiting->loadFlash({});
    waiting->setBootWait(sim::BootWait::StartRequest);
    ASSERT_TRUE(waiting->start());
    sim::FakeUsbSerial device;
    device.ttyName = "ttyUSB3";
    device.devTarget = waiting->slavePath();
    tree.addUsbSerial(device);
    ASSERT_NE(running, nullptr);
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(silent, nullptr);
    sim::FaultSpec noAnswer;
    noAnswer.kind = sim::Fault::NoAnswer;
    silent->setFault(noAnswer);

    const std::string notAMaster =
        " is not the port of a USB IO-Link master (USB device 0403:aaa0 or 0403:aaa1); nothing "
        "was sent to it. Ports of masters here: ";
    const std::string waitingQuestion =
        "The master on ttyUSB3 does not answer at normal speed. A master in its boot loader "
        "cannot tell its edition: flash firmware 2.0.2, edition SE, into it only if it is an SE "
        "master. Flash it? [y/N] ";
    const struct {
        const char* port;
        const char* typed;
        std::string output;
        std::string errors;
        int exitCode;
    } cases[] = {
        {"ttyUSB0", "y\n",
         "The master on ttyUSB0 runs its firmware, version 2.0.1, edition SE: it does not wait in "
         "its boot loader. A normal run of iolink-update updates it.\n",
         "", 1},
        {"ttyUSB1", "y\n", "",
         "iolink-update: ttyUSB1" + notAMaster + "ttyUSB0, ttyUSB2, ttyUSB3\n", 2},
        {"ttyUSB9", "y\n", "",
         "iolink-update: ttyUSB9" + notAMaster + "ttyUSB0, ttyUSB2, ttyUSB3\n", 2},
        {"ttyUSB3", "n\n", waitingQuestion + "Nothing was flashed.\n", "", 1},
        {"ttyUSB3", "", waitingQuestion + "\nNothing was flashed.\n", "", 1},
        {"ttyUSB2", "y\n",
         "The master on ttyUSB2 does not answer at normal speed. A master in its boot loader "
         "cannot tell its edition: flash firmware 2.0.2, edition SE, into it only if it is an SE "
         "master. Flash it? [y/N] Flashing: 2.0.2\n\rErasing flash...\nThe erase got no "
         "answer from the master on ttyUSB2.\n",
         "iolink-update: the recovery of the master on ttyUSB2 failed after its flash was "
         "erased; it may still wait in its boot loader: iolink-update --recover ttyUSB2 flashes "
         "it again\n",
         1},
    };
    for (const auto& c : cases) {
        const ProcessResult result = RunToolInTree(tree, {"--recover", c.port}, false, c.typed);
        if (!result.skipReason.empty()) {
            GTEST_SKIP() << result.skipReason;
        }
        ASSERT_EQ(result.failure, "") << c.port;
        EXPECT_EQ(result.output, c.output) << c.port;
        EXPECT_EQ(result.errors, c.errors) << c.port;
        EXPECT_EQ(result.exitCode, c.exitCode) << c.port;
    }
    EXPECT_EQ(running->requestCount(), 1u);  // the identification, nothing more
    EXPECT_EQ(adapter->requestCount() + adapter->ignoredCount(), 0u);
    EXPECT_TRUE(waiting->flashWrites().empty());
    EXPECT_TRUE(waiting->inBootLoader());
    EXPECT_FALSE(HasRequest(*waiting, kTypeStartDownload));
}

}  // namespace
