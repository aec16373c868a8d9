// SPDX-License-Identifier: MIT
// The built tool's command line and its safeguards, as a process of its own
// against simulated masters (see process_support.h): options it refuses,
// --list and --json, --port (one process per master), a master changed
// behind its port, the stand-in image, exit codes, stops held during an
// update, and ports that another program holds.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "options.h"
#include "process_support.h"

namespace {

const std::string kUsage =
    "usage: iolink-update [-q | -v] [--port PORT] [--list [--json]] [s]\n"
    "       iolink-update [-q | -v] --all [--jobs N] [--force] [--json] [s]\n"
    "       iolink-update [-q | -v] (--port PORT | --serial SERIAL)... [--json] [s]\n"
    "       iolink-update [-q | -v] --recover PORT [--yes] | -h | --help | --version\n";

const std::string kUpdateTail =
    "Current Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\rErasing flash...\nDownloading" +
    std::string(29, '.') + "Done\n\rNew Master Version:  2.0.2 SE\n\r";

std::string Found(const std::string& port) {
    return port + " found, try to get information\n";
}

// Arguments the tool does not know, or that do not go together: the reason
// and the usage on standard error, exit code 2, and no port touched.
TEST(ToolOptions, BadCommandLinesAreRefusedUntouched) {
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_NE(master, nullptr);
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"--lst"}, "unknown option --lst"},
        {{"-V"}, "unknown option -V"},
        {{"-s"}, "safe mode is the word s, without a dash: not -s"},
        {{"--list", "-x"}, "unknown option -x"},
        {{"--port"}, "--port wants one PORT (at most 20 --port)"},
        {{"--port", "--list"}, "--port wants one PORT (at most 20 --port)"},
        {{"--json"}, "--json goes with --list or --all"},
        {{"--json", "--port", "ttyUSB0"}, "--json goes with --list or --all"},
        {{"--all", "--list"}, "--all does not go with --list (which lists every master)"},
        {{"--jobs", "2"}, "--jobs goes with --all (or several --port or --serial)"},
        {{"--force", "--port", "ttyUSB0"},
         "--force goes with --all (or several --port or --serial)"},
        {{"--all", "--jobs", "0"}, "--jobs wants a number N from 1 to 99"},
        {{"--all", "--jobs", "x"}, "--jobs wants a number N from 1 to 99"},
        {{"--all", "--jobs"}, "--jobs wants a number N from 1 to 99"},
        {{"--serial"}, "--serial wants one SERIAL (at most 20 --serial)"},
        {{"--recover", "ttyUSB0", "--all"}, "--recover does not go with --all"},
        {{"--recover", "ttyUSB0", "--list"}, "--recover does not go with --list"},
        {{"--recover", "ttyUSB0", "s"}, "--recover does not go with s"},
        {{"-q", "-v"}, "--quiet and --verbose do not go together"},
        {{"--verbose", "--list", "--quiet"}, "--quiet and --verbose do not go together"},
        {{"--port="}, "--port wants one PORT (at most 20 --port)"},
        {{"--recover=ttyUSB0", "--recover", "ttyUSB0"}, "--recover wants one PORT"},
        {{"--all", "--jobs="}, "--jobs wants a number N from 1 to 99"},
        {{"--recover="}, "--recover wants one PORT"},
        {{"--portx=ttyUSB0"}, "unknown option --portx=ttyUSB0"},
        {{"--list=yes"}, "unknown option --list=yes"},
    };
    for (const auto& c : cases) {
        const ProcessResult result = RunToolInTree(tree, c.args);
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.output, "") << c.reason;
        EXPECT_EQ(result.errors, "iolink-update: " + c.reason + "\n" + kUsage);
        EXPECT_EQ(result.exitCode, 2) << c.reason;
    }
    EXPECT_EQ(master->requestCount(), 0u);
}

// Words that a run would pass over although they name an option or a port,
// and options after a first argument that begins with s: each is refused with
// what was meant, before any port is touched. An updatable master on ttyUSB0
// and a newer one on ttyUSB1, which such command lines once passed over to
// flash ttyUSB0.
TEST(ToolOptions, WordsMeantAsOptionsAreRefusedUntouched) {
    sim::FakeTree tree;
    const auto updatable = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    const auto newer = StartMaster(tree, "ttyUSB1", {"2.0.3", "SE", {0, 0}}, "aaa0");
    ASSERT_TRUE(updatable && newer);
    const std::string first = "put the options first: iolink-update ";
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"ttyUSB1"}, "ttyUSB1 names a port; did you mean --port ttyUSB1?"},
        {{"list"}, "list is not an option; did you mean --list?"},
        {{"recover", "ttyUSB1"}, "recover is not an option; did you mean --recover?"},
        {{"port", "ttyUSB1"}, "port is not an option; did you mean --port?"},
        {{"--list", "json"}, "json is not an option; did you mean --json?"},
        {{"help"}, "help is not an option; did you mean --help?"},
        {{"all"}, "all is not an option; did you mean --all?"},
        {{"--all", "force"}, "force is not an option; did you mean --force?"},
        {{"Version"}, "Version is not an option; did you mean --version?"},
        {{"quiet"}, "quiet is not an option; did you mean --quiet?"},
        {{"--list", "verbose"}, "verbose is not an option; did you mean --verbose?"},
        {{"--recover", "ttyUSB0", "yes"}, "yes is not an option; did you mean --yes?"},
        {{"COM7"}, "COM7 names a port; did you mean --port COM7?"},
        {{"/dev/ttyUSB1"}, "/dev/ttyUSB1 names a port; did you mean --port ttyUSB1?"},
        {{"/dev/serial/by-id/usb-x"},
         "/dev/serial/by-id/usb-x names a port; did you mean --port /dev/serial/by-id/usb-x?"},
        {{"--port", "ttyUSB0", "ttyUSB1"}, "ttyUSB1 names a port; did you mean --port ttyUSB1?"},
        {{"s", "--list"}, "options go before s, not after it; " + first + "--list s"},
        {{"s", "--port", "ttyUSB1"},
         "options go before s, not after it; " + first + "--port ttyUSB1 s"},
        {{"safe", "ttyUSB1"},
         "options go before safe, not after it; " + first + "--port ttyUSB1 safe"},
        {{"s", "port", "/dev/ttyUSB1", "-x"},
         "options go before s, not after it; " + first + "--port /dev/ttyUSB1 -x s"},
        {{"s", "list"}, "options go before s, not after it; " + first + "--list s"},
        // Any other word: refused, with the option it comes close to.
        {{"lsit"}, "lsit is not an option; did you mean --list?"},
        {{"--port", "ttyUSB0", "froce"}, "froce is not an option; did you mean --force?"},
        {{"info"}, "info is not an option (options begin with --; safe mode is the word s)"},
        {{"S", "list2"}, "list2 is not an option; did you mean --list?"},
        {{"tty"}, "tty is not an option (options begin with --; safe mode is the word s)"},
    };
    for (const auto& c : cases) {
        const ProcessResult result = RunToolInTree(tree, c.args);
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.output, "") << c.reason;
        EXPECT_EQ(result.errors, "iolink-update: " + c.reason + "\n" + kUsage);
        EXPECT_EQ(result.exitCode, 2) << c.reason;
    }
    for (const auto* master : {updatable.get(), newer.get()}) {
        EXPECT_EQ(master->requestCount() + master->ignoredCount(), 0u);
        EXPECT_TRUE(master->flashWrites().empty());
        EXPECT_FALSE(master->inBootLoader());
    }
}

// What stays as it was: a first argument that begins with a lower-case s is
// safe mode whatever words follow it; a word that begins with S counts as no
// option.
TEST(ToolOptions, OtherWordsAreTakenAsBefore) {
    const struct {
        std::vector<std::string> args;
        bool safeMode;
        const char* port;
        bool list;
    } cases[] = {
        {{"safe"}, true, nullptr, false},
        {{"s", "more", "words"}, true, nullptr, false},
        {{"Sxyz"}, false, nullptr, false},
        {{"S"}, false, nullptr, false},
        {{"--list", "Sxyz"}, false, nullptr, true},
        {{"--port", "ttyUSB1", "s"}, true, "ttyUSB1", false},
        {{"--list", "slow"}, true, nullptr, true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> words = {"iolink-update"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        ToolOptions options;
        ::testing::internal::CaptureStderr();
        const int usage = ParseToolOptions(static_cast<int>(words.size()), argv.data(), &options);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << words[1];
        EXPECT_EQ(usage, 0) << words[1];
        EXPECT_EQ(options.safeMode, c.safeMode) << words[1];
        EXPECT_EQ(options.port == nullptr ? "" : std::string(options.port),
                  c.port == nullptr ? "" : c.port)
            << words[1];
        EXPECT_EQ(options.list, c.list) << words[1];
        EXPECT_EQ(options.recoverPort, nullptr) << words[1];
    }
}

// Four masters, one of each rating: --list names each with what a normal run
// would do, flashes nothing and asks nothing. The too old one gets the
// service message during the rating, as in a normal run.
class ToolList : public ::testing::Test {
  protected:
    void SetUp() override {
        const struct {
            const char* tty;
            sim::Identity identity;
            const char* product;
        } masters[] = {
            {"ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0"},
            {"ttyUSB1", {"2.0.1", "DE", {0, 0}}, "aaa0"},
            {"ttyUSB2", {"2.0.3", "SE", {0, 0}}, "aaa1"},
            {"ttyUSB3", {"1.0.3", "SE", {0, 0}}, "aaa0"},
        };
        for (const auto& m : masters) {
            auto master = std::make_unique<sim::SimMaster>(m.identity);
            ASSERT_TRUE(master->start());
            sim::FakeUsbSerial device;
            device.ttyName = m.tty;
            device.idProduct = m.product;
            device.serial = std::string("SER-") + m.tty;
            device.devTarget = master->slavePath();
            if (std::string(m.tty) == "ttyUSB1") {
                device.serial = "q\"b\\s\xc3\xa9";  // quote, backslash, two bytes of UTF-8
            }
            tree_.addUsbSerial(device);
            masters_.push_back(std::move(master));
        }
    }

    void expectNothingFlashed() {
        for (const auto& master : masters_) {
            EXPECT_TRUE(master->flashWrites().empty());
            EXPECT_FALSE(master->inBootLoader());
        }
    }

    sim::FakeTree tree_;
    std::vector<std::unique_ptr<sim::SimMaster>> masters_;
};

const std::string kServiceMessage =
    "Error your Master is to old (<1.0.4) for updates.\nPlease send it in to Velmorad:\n\n"
    "Velmorad\nAm Sensorpark 7\n12345 Musterstadt\n";

// Standard output holds the listing alone; the search's own lines and the
// service message go to standard error.
TEST_F(ToolList, LinesNameEachMasterAndWhatARunWouldDo) {
    const ProcessResult result = RunToolInTree(tree_, {"--list"});
    SKIP_WITHOUT_NAMESPACE(result);
    EXPECT_EQ(result.output,
              "ttyUSB0: USB 0403:aaa0, serial SER-ttyUSB0, version 2.0.1, edition SE "
              "(Standard): update it to 2.0.2\n"
              "ttyUSB1: USB 0403:aaa0, serial q\"b\\s\xc3\xa9, version 2.0.1, edition DE "
              "(Development): leave it: another edition\n"
              "ttyUSB2: USB 0403:aaa1, serial SER-ttyUSB2, version 2.0.3, edition SE "
              "(Standard): leave it: newer than the carried image\n"
              "ttyUSB3: USB 0403:aaa0, serial SER-ttyUSB3, version 1.0.3, edition SE "
              "(Standard): service message: too old\n");
    EXPECT_EQ(result.errors, Found("ttyUSB0") + Found("ttyUSB1") + Found("ttyUSB2") +
                                 Found("ttyUSB3") + kServiceMessage);
    EXPECT_EQ(result.exitCode, 0);
    expectNothingFlashed();
}

TEST_F(ToolList, JsonIsOneDocumentOnStandardOutput) {
    const ProcessResult result = RunToolInTree(tree_, {"--json", "--list"});
    SKIP_WITHOUT_NAMESPACE(result);
    // The search's own lines go to standard error.
    EXPECT_EQ(result.errors, Found("ttyUSB0") + Found("ttyUSB1") + Found("ttyUSB2") +
                                 Found("ttyUSB3") + kServiceMessage);
    const nlohmann::json document = nlohmann::json::parse(result.output);
    ASSERT_TRUE(document.is_array());
    ASSERT_EQ(document.size(), 4u);
    const struct {
        const char* port;
        const char* product;
        const char* serial;
        const char* version;
        const char* code;
        const char* name;
        const char* action;
    } expected[] = {
        {"ttyUSB0", "aaa0", "SER-ttyUSB0", "2.0.1", "SE", "Standard", "update"},
        // UTF-8 comes through as it is: "é", not "Ã©".
        {"ttyUSB1", "aaa0", "q\"b\\s\u00e9", "2.0.1", "DE", "Development", "other-edition"},
        {"ttyUSB2", "aaa1", "SER-ttyUSB2", "2.0.3", "SE", "Standard", "newer"},
        {"ttyUSB3", "aaa0", "SER-ttyUSB3", "1.0.3", "SE", "Standard", "too-old"},
    };
    for (size_t i = 0; i < 4; ++i) {
        const nlohmann::json& master = document[i];
        EXPECT_EQ(master.at("port"), expected[i].port);
        EXPECT_EQ(master.at("usbProductId"), expected[i].product);
        EXPECT_EQ(master.at("usbSerialNumber"), expected[i].serial);
        EXPECT_EQ(master.at("version"), expected[i].version);
        EXPECT_EQ(master.at("editionCode"), expected[i].code);
        EXPECT_EQ(master.at("editionName"), expected[i].name);
        EXPECT_EQ(master.at("action"), expected[i].action);
        EXPECT_TRUE(master.at("actionText").is_string());
    }
    EXPECT_EQ(document[0].at("actionText"), "update it to 2.0.2");
    EXPECT_EQ(result.exitCode, 0);
    expectNothingFlashed();
}

// A master that was opened but did not answer (it may wait in its boot
// loader) is listed with the way to --recover it, its port, product ID and
// serial number kept; a device without a serial number shows none. With no
// master that answered, the list still names the silent one, and the exit
// code is 1, as for a run that found none.
TEST(ToolListSilent, SilentMasterIsListedWithTheWayToRecoverIt) {
    sim::FakeTree tree;
    auto answering = std::make_unique<sim::SimMaster>(sim::Identity{"2.0.1", "SE", {0, 0}});
    ASSERT_TRUE(answering->start());
    sim::FakeUsbSerial device;
    device.ttyName = "ttyUSB0";
    device.serial = "";  // the device has none
    device.devTarget = answering->slavePath();
    tree.addUsbSerial(device);
    const auto silent = StartMaster(tree, "ttyUSB1", {"2.0.1", "SE", {0, 0}}, "aaa1");
    ASSERT_NE(silent, nullptr);
    sim::FaultSpec noAnswer;
    noAnswer.kind = sim::Fault::NoAnswer;
    silent->setFault(noAnswer);
    const std::string recoverText =
        "no answer: it may wait in its boot loader; iolink-update --recover ttyUSB1 flashes it "
        "again";
    const std::string silentHint =
        "iolink-update: the master on ttyUSB1 did not answer; a master whose update was "
        "interrupted waits in its boot loader: iolink-update --recover ttyUSB1 flashes it again\n";

    const ProcessResult lines = RunToolInTree(tree, {"--list"});
    SKIP_WITHOUT_NAMESPACE(lines);
    EXPECT_EQ(lines.output,
              "ttyUSB0: USB 0403:aaa0, no serial number, version 2.0.1, edition SE (Standard): "
              "update it to 2.0.2\n"
              "ttyUSB1: USB 0403:aaa1, serial SIM-ttyUSB1, version unknown, edition unknown: " +
                  recoverText + "\n");
    EXPECT_EQ(lines.errors, Found("ttyUSB0") + Found("ttyUSB1") + silentHint);
    EXPECT_EQ(lines.exitCode, 0);

    const ProcessResult json = RunToolInTree(tree, {"--list", "--json"});
    ASSERT_EQ(json.failure, "");
    const nlohmann::json document = nlohmann::json::parse(json.output);
    ASSERT_EQ(document.size(), 2u);
    EXPECT_EQ(document[0].at("usbSerialNumber"), "");
    EXPECT_EQ(document[0].at("action"), "update");
    const nlohmann::json expected = {
        {"port", "ttyUSB1"},     {"usbProductId", "aaa1"},   {"usbSerialNumber", "SIM-ttyUSB1"},
        {"version", ""},         {"editionCode", ""},        {"editionName", ""},
        {"action", "no-answer"}, {"actionText", recoverText}};
    EXPECT_EQ(document[1], expected);
    EXPECT_EQ(json.exitCode, 0);

    const ProcessResult alone = RunToolInTree(tree, {"--list", "--json", "--port", "ttyUSB1"});
    ASSERT_EQ(alone.failure, "");
    const nlohmann::json onlySilent = nlohmann::json::parse(alone.output);
    ASSERT_EQ(onlySilent.size(), 1u);
    EXPECT_EQ(onlySilent[0], expected);
    EXPECT_EQ(alone.errors, Found("ttyUSB1") +
                                "No USB-Masters found. Will try again with \"SafeMode\".\n\r" +
                                kSafeModeTaken + Found("ttyUSB1") + silentHint +
                                "No USB IO-Link Master found. Exiting...\n");
    EXPECT_EQ(alone.exitCode, 1);
    EXPECT_TRUE(silent->flashWrites().empty());
    EXPECT_TRUE(answering->flashWrites().empty());
}

TEST(ToolListEmpty, NoMasterIsAnEmptyArrayAndExitCodeOne) {
    sim::FakeTree tree;
    const ProcessResult result = RunToolInTree(tree, {"--list", "--json"});
    SKIP_WITHOUT_NAMESPACE(result);
    EXPECT_EQ(nlohmann::json::parse(result.output), nlohmann::json::array());
    EXPECT_NE(result.errors.find("No USB IO-Link Master found. Exiting..."), std::string::npos);
    EXPECT_EQ(result.exitCode, 1);
}

// --port: the other master's port is never opened, and the run goes on as
// with that master alone. A port that is no master's is refused.
TEST(ToolPort, WorksOnThatMasterAlone) {
    sim::FakeTree tree;
    const auto first = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    const auto second = StartMaster(tree, "ttyUSB1", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_TRUE(first && second);
    const ProcessResult refused = RunToolInTree(tree, {"--port", "ttyUSB7"});
    SKIP_WITHOUT_NAMESPACE(refused);
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.errors,
              "iolink-update: ttyUSB7 is not the port of a USB IO-Link master (USB device "
              "0403:aaa0 or 0403:aaa1); nothing was sent to it. Ports of masters here: ttyUSB0, "
              "ttyUSB1\n");
    EXPECT_EQ(refused.exitCode, 2);

    const ProcessResult result = RunToolInTree(tree, {"--port", "ttyUSB1", "s"});
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.output, Found("ttyUSB1") +
                                 "Only one USB IO-Link Master on ttyUSB1 was found. Using that "
                                 "one.\n\r" +
                                 kUpdateTail);
    EXPECT_EQ(result.exitCode, 0);
    ExpectCarriedImage(*second);
    EXPECT_EQ(first->requestCount(), 0u);
}

// A path to a master's port names that port, as device paths do for other
// flashers: /dev/ttyUSB1, or a /dev/serial/by-id link to it. A path that
// leads to no master's port is refused as any other name.
TEST(ToolPort, APathToAMastersPortIsThatPort) {
    sim::FakeTree tree;
    const auto first = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    const auto second = StartMaster(tree, "ttyUSB1", {"2.0.1", "DE", {0, 0}}, "aaa0");
    ASSERT_TRUE(first && second);
    const std::string byId = "/dev/serial/by-id/usb-FTDI_USB_IO-Link_Master_SIM-ttyUSB1-if00-port0";
    std::filesystem::create_directories(tree.root() + "/dev/serial/by-id");
    std::filesystem::create_symlink("../../ttyUSB1", tree.root() + byId);
    const std::string secondLine =
        "ttyUSB1: USB 0403:aaa0, serial SIM-ttyUSB1, version 2.0.1, edition DE (Development): "
        "leave it: another edition\n";
    for (const std::string& path : {std::string("/dev/ttyUSB1"), byId}) {
        const ProcessResult result = RunToolInTree(tree, {"--list", "--port", path});
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.output, secondLine) << path;
        EXPECT_EQ(result.errors, Found("ttyUSB1")) << path;
        EXPECT_EQ(result.exitCode, 0) << path;
    }
    EXPECT_EQ(first->requestCount(), 0u);

    // --recover takes it alike: this master runs its firmware and is left be.
    const ProcessResult recovery = RunToolInTree(tree, {"--recover", "/dev/ttyUSB0"}, false, "y\n");
    ASSERT_EQ(recovery.failure, "");
    EXPECT_EQ(recovery.output,
              "The master on ttyUSB0 runs its firmware, version 2.0.1, edition SE: it does not "
              "wait in its boot loader. A normal run of iolink-update updates it.\n");
    EXPECT_EQ(recovery.exitCode, 1);

    const ProcessResult refused = RunToolInTree(tree, {"--port", "/dev/serial/by-id/missing"});
    ASSERT_EQ(refused.failure, "");
    EXPECT_EQ(refused.output, "");
    EXPECT_EQ(refused.errors,
              "iolink-update: /dev/serial/by-id/missing is not the port of a USB IO-Link master "
              "(USB device 0403:aaa0 or 0403:aaa1); nothing was sent to it. Ports of masters "
              "here: ttyUSB0, ttyUSB1\n");
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_TRUE(first->flashWrites().empty());
    EXPECT_TRUE(second->flashWrites().empty());
}

// One process per port: two masters updated at the same time, the pair well
// under the time of the two one after the other.
TEST(ToolPort, TwoProcessesUpdateTwoMastersAtOnce) {
    sim::FakeTree tree;
    const auto first = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    const auto second = StartMaster(tree, "ttyUSB1", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_TRUE(first && second);
    using Clock = std::chrono::steady_clock;
    ProcessResult results[2];
    Clock::duration took[2] = {};
    const auto start = Clock::now();
    std::thread runs[2];
    for (int i = 0; i < 2; ++i) {
        runs[i] = std::thread([&, i] {
            const auto begun = Clock::now();
            results[i] = RunToolInTree(tree, {"--port", i == 0 ? "ttyUSB0" : "ttyUSB1"});
            took[i] = Clock::now() - begun;
        });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    const auto together = Clock::now() - start;
    for (const ProcessResult& result : results) {
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
    ExpectCarriedImage(*first);
    ExpectCarriedImage(*second);
    EXPECT_LT(together, (took[0] + took[1]) * 3 / 4) << "the two updates did not run side by side";
}

// Between the search and the update (the user reading the menu) another
// master comes to the port: it is not flashed.
TEST(ToolSafeguards, MasterChangedBehindItsPortIsNotFlashed) {
    sim::FakeTree tree;
    const auto first = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    const auto second = StartMaster(tree, "ttyUSB1", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_TRUE(first && second);
    ToolRunPlan plan;
    plan.typed = "1\n";
    plan.typeAfter = " a = updates all Masters\n\r";
    // Another device (another serial number) on the bus port of ttyUSB0.
    plan.beforeTyping = [&tree] {
        std::ofstream(tree.root() + "/sys/bus/usb/devices/1-1/serial") << "OTHER-DEVICE";
    };
    const ProcessResult result = RunToolInTree(tree, plan);
    SKIP_WITHOUT_NAMESPACE(result);
    const std::string tail =
        "The master on ttyUSB0 has changed since it was found: nothing was flashed.\n";
    ASSERT_GE(result.output.size(), tail.size());
    EXPECT_EQ(result.output.substr(result.output.size() - tail.size()), tail);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(first->flashWrites().empty());
    EXPECT_FALSE(first->inBootLoader());
}

// A build with the stand-in image flashes only with IOLINK_UPDATE_STANDIN_OK=1.
TEST(ToolSafeguards, StandInImageFlashesOnlyWhenAllowed) {
    if (!g_firmwareIsStandIn) {
        GTEST_SKIP() << "this build carries a real image";
    }
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_NE(master, nullptr);
    for (const char* value : {static_cast<const char*>(nullptr), "0", "yes"}) {
        if (value == nullptr) {
            unsetenv("IOLINK_UPDATE_STANDIN_OK");
        } else {
            setenv("IOLINK_UPDATE_STANDIN_OK", value, 1);
        }
        const ProcessResult result = RunToolInTree(tree);
        setenv("IOLINK_UPDATE_STANDIN_OK", "1", 1);
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.output, Found("ttyUSB0") +
                                     "Only one USB IO-Link Master on ttyUSB0 was found. Using "
                                     "that one.\n\r");
        EXPECT_EQ(result.errors,
                  "iolink-update: this build carries the stand-in firmware image, which is for "
                  "simulated masters only; nothing was sent to the master on ttyUSB0. Build the "
                  "tool with the real image (-DMLINK_FIRMWARE_IMAGE=...), or set "
                  "IOLINK_UPDATE_STANDIN_OK=1 for a simulated master\n");
        EXPECT_EQ(result.exitCode, 1);
    }
    EXPECT_FALSE(HasRequest(*master, kTypeStartDownload));
    EXPECT_TRUE(master->flashWrites().empty());
}

// With "a", one failed update makes the run fail, whatever comes after it:
// here the first master reports another version than the one flashed.
TEST(ToolExitCode, AllFailsWhenAnyUpdateFailed) {
    sim::FakeTree tree;
    const auto first = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    const auto second = StartMaster(tree, "ttyUSB1", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_TRUE(first && second);
    const FirmwareImage& image = g_firmwareCatalogue[0];
    first->registerImage(std::vector<uint8_t>(image.imageData, image.imageData + image.imageSize),
                         "2.0.9", "SE");
    const ProcessResult result = RunToolInTree(tree, {}, false, "a\n");
    SKIP_WITHOUT_NAMESPACE(result);
    EXPECT_NE(result.output.find("The master on ttyUSB0 reports version 2.0.9 after the download, "
                                 "not 2.0.2.\n"),
              std::string::npos);
    EXPECT_EQ(result.output.substr(result.output.size() - kUpdateTail.size() - 1),
              kUpdateTail + "\n");  // the second update succeeded
    EXPECT_EQ(result.errors, "iolink-update: the update failed on ttyUSB0\n");
    EXPECT_EQ(result.exitCode, 1);
    ExpectCarriedImage(*second);
}

// A master that reports another version than the one just flashed is no
// success, though every block went in.
TEST(ToolExitCode, AnotherVersionAfterTheRestartIsAFailure) {
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_NE(master, nullptr);
    const FirmwareImage& image = g_firmwareCatalogue[0];
    master->registerImage(std::vector<uint8_t>(image.imageData, image.imageData + image.imageSize),
                          "2.0.9", "SE");
    const ProcessResult result = RunToolInTree(tree);
    SKIP_WITHOUT_NAMESPACE(result);
    const std::string tail =
        "New Master Version:  2.0.9 SE\n\rThe master on ttyUSB0 reports version 2.0.9 after the "
        "download, not 2.0.2.\n";
    ASSERT_GE(result.output.size(), tail.size());
    EXPECT_EQ(result.output.substr(result.output.size() - tail.size()), tail);
    EXPECT_EQ(result.exitCode, 1);
}

// Signals while the master's flash may be incomplete: a hang-up or a
// termination waits for the end of the update and says so; one Ctrl+C only
// warns, a second within five seconds stops the tool. Each line names the
// way back.
struct StopCase {
    const char* name;
    int signalNumber;
    bool atTheErase;  // else after block 200
    bool twice;
    std::string failure;  // how the run ends: "" for exit code 0
};

class ToolStops : public ::testing::TestWithParam<StopCase> {};

// What the stops print while the master on `port` is flashed.
std::string Warning(const std::string& port) {
    return "iolink-update: interrupting now leaves the master on " + port +
           " in its boot loader (iolink-update --recover " + port +
           " would flash it again); press Ctrl+C again within five seconds to stop anyway, else "
           "the tool stops once this flash has ended\n";
}

std::string StoppedMidFlash(const std::string& port) {
    return "iolink-update: stopped during the flash of the master on " + port +
           "; it may now wait in its boot loader: iolink-update --recover " + port +
           " flashes it again\n";
}

std::string FinishesFirst(const std::string& port) {
    return "iolink-update: the flash of the master on " + port +
           " finishes first; the tool stops once it has ended\n";
}

TEST_P(ToolStops, HeldUntilTheUpdateHasEnded) {
    const StopCase& c = GetParam();
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_NE(master, nullptr);
    if (c.atTheErase) {
        master->setEraseTime(1500);
    }
    std::thread sender([&master, &c] {
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        auto due = [&] {
            return c.atTheErase ? HasRequest(*master, kTypeErase)
                                : master->flashWrites().size() >= 200;
        };
        while (!due() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const pid_t tool = g_toolProcess.load();
        if (tool > 0) {
            kill(tool, c.signalNumber);
            if (c.twice) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                kill(tool, c.signalNumber);
            }
        }
    });
    const ProcessResult result = RunToolInTree(tree);
    sender.join();
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    EXPECT_EQ(result.failure, c.failure);
    if (c.twice) {
        // Stopped in the middle: the master waits in its boot loader.
        EXPECT_EQ(result.errors, Warning("ttyUSB0") + StoppedMidFlash("ttyUSB0"));
        EXPECT_TRUE(WaitUntilTrue([&master] { return master->inBootLoader(); }));
        return;
    }
    EXPECT_EQ(result.output, Found("ttyUSB0") +
                                 "Only one USB IO-Link Master on ttyUSB0 was found. Using that "
                                 "one.\n\r" +
                                 kUpdateTail);
    EXPECT_EQ(result.errors,
              c.signalNumber == SIGINT ? Warning("ttyUSB0") : FinishesFirst("ttyUSB0"));
    if (c.failure.empty()) {
        EXPECT_EQ(result.exitCode, 0);
    }
    ExpectCarriedImage(*master);
    EXPECT_FALSE(master->inBootLoader());
}

INSTANTIATE_TEST_SUITE_P(Signals, ToolStops,
                         ::testing::Values(StopCase{"TermAtTheErase", SIGTERM, true, false,
                                                    "the tool died of signal Terminated"},
                                           StopCase{"HangUpInTheBlocks", SIGHUP, false, false,
                                                    "the tool died of signal Hangup"},
                                           StopCase{"OneInterruptInTheBlocks", SIGINT, false, false,
                                                    ""},
                                           StopCase{"TwoInterruptsInTheBlocks", SIGINT, false, true,
                                                    "the tool died of signal Interrupt"}),
                         [](const auto& param) { return std::string(param.param.name); });

// Three updatable masters and the answer a: one Ctrl+C during the first
// flash lets that flash end, then no further master is begun; the run names
// the masters left as they were and fails.
TEST(ToolStopsAll, OneInterruptBeginsNoFurtherMaster) {
    sim::FakeTree tree;
    std::vector<std::unique_ptr<sim::SimMaster>> masters;
    for (const char* tty : {"ttyUSB0", "ttyUSB1", "ttyUSB2"}) {
        masters.push_back(StartMaster(tree, tty, {"2.0.1", "SE", {0, 0}}, "aaa0"));
        ASSERT_NE(masters.back(), nullptr);
    }
    std::thread sender([&masters] {
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        while (masters[0]->flashWrites().size() < 200 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const pid_t tool = g_toolProcess.load();
        if (tool > 0) {
            kill(tool, SIGINT);
        }
    });
    const ProcessResult result = RunToolInTree(tree, {}, false, "a\n");
    sender.join();
    SKIP_WITHOUT_NAMESPACE(result);
    EXPECT_EQ(result.errors,
              Warning("ttyUSB0") +
                  "iolink-update: stopped by Ctrl+C; not updated, left as they were: ttyUSB1, "
                  "ttyUSB2\n");
    EXPECT_EQ(result.exitCode, 1);
    const std::string tail = "Updating ttyUSB0\n" + kUpdateTail + "\n";
    ASSERT_GE(result.output.size(), tail.size());
    EXPECT_EQ(result.output.substr(result.output.size() - tail.size()), tail);
    ExpectCarriedImage(*masters[0]);
    EXPECT_FALSE(masters[0]->inBootLoader());
    for (size_t i = 1; i < masters.size(); ++i) {
        EXPECT_FALSE(HasRequest(*masters[i], kTypeStartDownload)) << i;
        EXPECT_TRUE(masters[i]->flashWrites().empty()) << i;
        EXPECT_FALSE(masters[i]->inBootLoader()) << i;
    }
}

// A reader of the tool's output that goes away (a pager quit), or no standard
// output at all (>&-), does not stop the update: it goes on to its end and
// keeps its own result, and one line on standard error says what was lost.
// Without a standard output, the port opened never takes its number, so none
// of the dialogue reaches the master.
TEST(ToolStopsNot, ClosedOutputDoesNotAbandonTheMaster) {
    const struct {
        const char* name;
        ToolOutput output;
        const char* closeAfter;
        const char* reason;
    } cases[] = {
        {"pager quit", ToolOutput::Pipe, "Erasing flash...\n", "Broken pipe"},
        {"started without", ToolOutput::Closed, "", "Bad file descriptor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::FakeTree tree;
        const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
        ASSERT_NE(master, nullptr);
        ToolRunPlan plan;
        plan.closeOutputAfter = c.closeAfter;
        plan.output = c.output;
        const ProcessResult result = RunToolInTree(tree, plan);
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.errors, std::string("iolink-update: error writing to standard output: ") +
                                     c.reason + "\n");
        ExpectCarriedImage(*master);
        EXPECT_FALSE(master->inBootLoader());
        EXPECT_EQ(master->droppedByteCount(), 0u);  // nothing but frames on its line
    }
}

// Output that could not be written fails a run whose output is its result,
// with one line on standard error: the version, the help, the list.
TEST(ToolOutputLost, ListVersionAndHelpEndWithExitCodeOne) {
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_NE(master, nullptr);
    const struct {
        std::vector<std::string> args;
        ToolOutput output;
        const char* reason;
    } cases[] = {
        {{"--version"}, ToolOutput::Closed, "Bad file descriptor"},
        {{"--version"}, ToolOutput::Full, "No space left on device"},
        {{"--help"}, ToolOutput::Full, "No space left on device"},
        {{"--list"}, ToolOutput::Closed, "Bad file descriptor"},
        {{"--list", "--json"}, ToolOutput::Full, "No space left on device"},
    };
    for (const auto& c : cases) {
        ToolRunPlan plan;
        plan.args = c.args;
        plan.output = c.output;
        const ProcessResult result = RunToolInTree(tree, plan);
        SKIP_WITHOUT_NAMESPACE(result);
        const std::string line =
            std::string("iolink-update: error writing to standard output: ") + c.reason + "\n";
        ASSERT_GE(result.errors.size(), line.size()) << c.args[0];
        EXPECT_EQ(result.errors.substr(result.errors.size() - line.size()), line) << c.args[0];
        EXPECT_EQ(result.exitCode, 1) << c.args[0];
    }
    EXPECT_TRUE(master->flashWrites().empty());
}

// A port that another program holds is passed over with one hint.
TEST(ToolHints, PortInUseIsNamed) {
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_NE(master, nullptr);
    // Held the way the tool itself holds a port.
    const int holder = open(master->slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    const ProcessResult result = RunToolInTree(tree);
    close(holder);
    SKIP_WITHOUT_NAMESPACE(result);
    EXPECT_EQ(result.output, ReadExpected("tool_without_masters.txt"));
    EXPECT_EQ(result.errors, kSafeModeTaken +
                                 "iolink-update: ttyUSB0 is in use by another program; it was "
                                 "passed over\n");
    EXPECT_EQ(result.exitCode, 1);
}

}  // namespace
