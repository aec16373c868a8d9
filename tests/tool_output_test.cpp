// SPDX-License-Identifier: MIT
// How much the built tool says, as a process of its own against simulated
// masters (see process_support.h): --quiet keeps errors, questions and each
// action's result; --verbose adds the link's traffic on standard error and
// leaves standard output as it is; safe mode is said once; --port=PORT and
// --recover=PORT are the options with their values.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "catalogue.h"
#include "process_support.h"

namespace {

const std::string kUpdateTail =
    "Current Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\rErasing flash...\nDownloading" +
    std::string(29, '.') + "Done\n\rNew Master Version:  2.0.2 SE\n\r";
const std::string kNewVersion = "New Master Version:  2.0.2 SE\n\r";

std::string Found(const std::string& port) {
    return port + " found, try to get information\n";
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A master in its boot loader behind ttyName, waiting for the start request.
std::unique_ptr<sim::SimMaster> StartWaitingMaster(sim::FakeTree& tree, const std::string& tty) {
    auto master = std::make_unique<sim::SimMaster>();
    master->loadFlash({});
    master->setBootWait(sim::BootWait::StartRequest);
    if (!master->start()) {
        return nullptr;
    }
    sim::FakeUsbSerial device;
    device.ttyName = tty;
    device.serial = "SIM-" + tty;
    device.devTarget = master->slavePath();
    tree.addUsbSerial(device);
    return master;
}

// Every action under --quiet: what is left of its dialogue, and the exit
// code it would have without it. No progress: no "found" line, no
// selection, no steps or dots; the too old master's service message, the
// menu's question and the recovery's result stay.
TEST(ToolQuiet, KeepsErrorsQuestionsAndTheResult) {
    sim::FakeTree tree;
    const auto first = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    const auto tooOld = StartMaster(tree, "ttyUSB1", {"1.0.3", "SE", {0, 0}}, "aaa0");
    const auto waiting = StartWaitingMaster(tree, "ttyUSB2");
    const auto last = StartMaster(tree, "ttyUSB3", {"2.0.1", "SE", {0, 0}}, "aaa1");
    ASSERT_TRUE(first && tooOld && waiting && last);
    const std::string serviceMessage =
        "Error your Master is to old (<1.0.4) for updates.\nPlease send it in to Velmorad:\n\n"
        "Velmorad\nAm Sensorpark 7\n12345 Musterstadt\n";
    const struct {
        std::vector<std::string> args;
        std::string output;
        std::string errors;
        int exitCode;
    } cases[] = {
        // The list is the result: standard error keeps the service message
        // and the silent master's hint, not the search's lines.
        {{"--list", "-q"},
         "ttyUSB0: USB 0403:aaa0, serial SIM-ttyUSB0, version 2.0.1, edition SE (Standard): "
         "update it to 2.0.2\n"
         "ttyUSB1: USB 0403:aaa0, serial SIM-ttyUSB1, version 1.0.3, edition SE (Standard): "
         "service message: too old\n"
         "ttyUSB3: USB 0403:aaa1, serial SIM-ttyUSB3, version 2.0.1, edition SE (Standard): "
         "update it to 2.0.2\n"
         "ttyUSB2: USB 0403:aaa0, serial SIM-ttyUSB2, version unknown, edition unknown: no "
         "answer: it may wait in its boot loader; iolink-update --recover ttyUSB2 flashes it "
         "again\n",
         "iolink-update: the master on ttyUSB2 did not answer; a master whose update was "
         "interrupted waits in its boot loader: iolink-update --recover ttyUSB2 flashes it "
         "again\n" +
             serviceMessage,
         0},
        // A master left as it is: the result is the reason, an error.
        {{"--quiet", "--port", "ttyUSB1"},
         serviceMessage + "No Updateable USB Master Found...\n",
         "",
         1},
        // The recovery answered by --yes: its last line alone.
        {{"-q", "--recover", "ttyUSB2", "--yes"},
         "The master on ttyUSB2 runs firmware 2.0.2 again.\n",
         "",
         0},
    };
    for (const auto& c : cases) {
        const ProcessResult result = RunToolInTree(tree, c.args);
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.output, c.output) << c.args[0];
        EXPECT_EQ(result.errors, c.errors) << c.args[0];
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0];
    }
    ExpectCarriedImage(*waiting);
    EXPECT_FALSE(waiting->inBootLoader());
    EXPECT_TRUE(first->flashWrites().empty());

    // Three masters can be updated (ttyUSB2 takes its version again): the menu is a question and
    // stays; the chosen update says its new version alone.
    const ProcessResult chosen = RunToolInTree(tree, {"-q"}, false, "4\n");
    ASSERT_EQ(chosen.failure, "");
    EXPECT_EQ(chosen.output,
              serviceMessage +
                  "Found 4 USB IO-Link Masters. 3 can be updated by this program. Please select "
                  "one:\n\r"
                  " 1 -> Standard Edition (2.0.1) on ttyUSB0\n\r"
                  "      Standard Edition (1.0.3) on ttyUSB1\n\r"
                  " 3 -> Standard Edition (2.0.2) on ttyUSB2\n\r"
                  " 4 -> Standard Edition (2.0.1) on ttyUSB3\n\r"
                  "\n\r a = updates all Masters\n\r" +
                  kNewVersion);
    EXPECT_EQ(chosen.errors, "");
    EXPECT_EQ(chosen.exitCode, 0);
    ExpectCarriedImage(*last);
    EXPECT_TRUE(first->flashWrites().empty());
}

// An update that fails keeps its error lines under --quiet, and nothing is
// said at all when no master is there but the final line.
TEST(ToolQuiet, FailuresAreStillSaid) {
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_NE(master, nullptr);
    const FirmwareImage& image = g_firmwareCatalogue[0];
    master->registerImage(std::vector<uint8_t>(image.imageData, image.imageData + image.imageSize),
                          "2.0.9", "SE");
    const ProcessResult result = RunToolInTree(tree, {"--quiet"});
    SKIP_WITHOUT_NAMESPACE(result);
    EXPECT_EQ(result.output,
              "New Master Version:  2.0.9 SE\n\rThe master on ttyUSB0 reports version 2.0.9 after "
              "the download, not 2.0.2.\n");
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.exitCode, 1);

    sim::FakeTree empty;
    const ProcessResult none = RunToolInTree(empty, {"-q"});
    ASSERT_EQ(none.failure, "");
    EXPECT_EQ(none.output, "No USB IO-Link Master found. Exiting...\n");
    EXPECT_EQ(none.errors, "");
    EXPECT_EQ(none.exitCode, 1);
}

// One line of the trace: the milliseconds since the start, the port, what
// happened.
struct TraceLine {
    long ms;
    std::string port;
    std::string what;
};

std::vector<TraceLine> TraceLines(const std::string& errors, std::vector<std::string>* others) {
    static const std::regex kLine(R"(iolink-update: +(\d+) ms ([A-Za-z0-9]+): (.*))");
    std::vector<TraceLine> lines;
    std::istringstream stream(errors);
    std::string line;
    while (std::getline(stream, line)) {
        std::smatch match;
        if (std::regex_match(line, match, kLine)) {
            lines.push_back({std::stol(match[1]), match[2], match[3]});
        } else {
            others->push_back(line);
        }
    }
    return lines;
}

// --verbose on an update: standard output byte for byte as without it; on
// standard error every connection, request and answer in order, with times
// that never go back: the identification, the start request, the reopening
// at download speed, the erase, each of the 784 blocks, the restart and the
// identification of the new firmware.
TEST(ToolVerbose, TracesEveryExchangeOfAnUpdate) {
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_NE(master, nullptr);
    const ProcessResult result = RunToolInTree(tree, {"-v"});
    SKIP_WITHOUT_NAMESPACE(result);
    EXPECT_EQ(result.output, Found("ttyUSB0") +
                                 "Only one USB IO-Link Master on ttyUSB0 was found. Using that "
                                 "one.\n\r" +
                                 kUpdateTail);
    EXPECT_EQ(result.exitCode, 0);
    ExpectCarriedImage(*master);

    std::vector<std::string> others;
    const std::vector<TraceLine> lines = TraceLines(result.errors, &others);
    EXPECT_TRUE(others.empty()) << others.front();
    long previous = 0;
    std::string kinds;  // o open, c close, > request, < answer
    size_t blocks = 0;
    for (const TraceLine& line : lines) {
        EXPECT_EQ(line.port, "ttyUSB0");
        EXPECT_GE(line.ms, previous) << line.what;
        previous = line.ms;
        if (line.what.rfind("> 72 bytes: 48 00 02 cb 00 40 ", 0) == 0) {
            ++blocks;
            continue;
        }
        if (line.what.rfind("< 6 bytes: 06 00 02 cb 00 00", 0) == 0) {
            continue;
        }
        kinds += line.what + "\n";
    }
    EXPECT_EQ(blocks, 784u);
    EXPECT_EQ(kinds,
              "open at normal speed: connection 1\n"
              "> 5 bytes: 05 00 02 67 00\n"
              "< 13 bytes: 0d 00 02 67 00 32 30 31 53 45 00 00 00\n"
              "close\n"
              "open at normal speed: connection 1\n"
              "> 5 bytes: 05 00 02 c9 00\n"
              "< 6 bytes: 06 00 02 c9 00 00\n"
              "close\n"
              "open at download speed: connection 1\n"
              "> 5 bytes: 05 00 02 ca 00\n"
              "< 6 bytes: 06 00 02 ca 00 00\n"
              "> 5 bytes: 05 00 02 cd 00\n"
              "< 6 bytes: 06 00 02 cd 00 00\n"
              "close\n"
              "open at normal speed: connection 1\n"
              "> 5 bytes: 05 00 02 67 00\n"
              "< 13 bytes: 0d 00 02 67 00 32 30 32 53 45 00 00 00\n"
              "close\n");
    // The 400 ms pause before the download and the 1000 ms after the restart.
    EXPECT_GE(previous, 1400);
}

// --verbose names what went wrong: a port that another program holds, and a
// master that does not answer (its second, patient question included).
TEST(ToolVerbose, TracesFailedOpensAndMissingAnswers) {
    sim::FakeTree tree;
    const auto silent = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    ASSERT_NE(silent, nullptr);
    sim::FaultSpec noAnswer;
    noAnswer.kind = sim::Fault::NoAnswer;
    silent->setFault(noAnswer);
    const ProcessResult result = RunToolInTree(tree, {"--verbose", "--list"});
    SKIP_WITHOUT_NAMESPACE(result);
    std::vector<std::string> others;
    const std::vector<TraceLine> lines = TraceLines(result.errors, &others);
    size_t missing = 0;
    for (const TraceLine& line : lines) {
        if (line.what == "< no answer: -6, no answer in time, or a write moved nothing") {
            ++missing;
        }
    }
    // Twice at normal speed (the search and its retry in safe mode), then
    // the patient question.
    EXPECT_EQ(missing, 3u) << result.errors;
    EXPECT_EQ(result.exitCode, 1);
}

// Safe mode is said once on standard error, whether asked for or taken by
// the retry; standard output stays as it was, and --quiet leaves it out.
TEST(ToolSafeMode, SaidOnceOnStandardError) {
    sim::FakeTree empty;
    const ProcessResult retried = RunToolInTree(empty);
    SKIP_WITHOUT_NAMESPACE(retried);
    EXPECT_EQ(retried.output, ReadExpected("tool_without_masters.txt"));
    EXPECT_EQ(retried.errors, kSafeModeTaken);

    const ProcessResult asked = RunToolInTree(empty, {"s"});
    ASSERT_EQ(asked.failure, "");
    EXPECT_EQ(asked.output, ReadExpected("tool_without_masters_safe.txt"));
    EXPECT_EQ(asked.errors, kSafeModeAsked);

    const ProcessResult quiet = RunToolInTree(empty, {"-q", "s"});
    ASSERT_EQ(quiet.failure, "");
    EXPECT_EQ(quiet.errors, "");

    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.3", "SE", {0, 0}}, "aaa0");
    ASSERT_NE(master, nullptr);
    const ProcessResult listed = RunToolInTree(tree, {"--list", "safe"});
    ASSERT_EQ(listed.failure, "");
    EXPECT_EQ(CountOf(listed.errors, "safe mode"), 1u) << listed.errors;
    EXPECT_EQ(listed.errors.find(kSafeModeAsked), 0u) << listed.errors;
}

// --port=PORT and --recover=PORT are --port PORT and --recover PORT: the
// other master is not touched.
TEST(ToolValueAfterEquals, IsTheOptionsValue) {
    sim::FakeTree tree;
    const auto first = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0, 0}}, "aaa0");
    const auto second = StartMaster(tree, "ttyUSB1", {"2.0.1", "DE", {0, 0}}, "aaa0");
    ASSERT_TRUE(first && second);
    const ProcessResult listed = RunToolInTree(tree, {"--list", "--port=/dev/ttyUSB1"});
    SKIP_WITHOUT_NAMESPACE(listed);
    EXPECT_EQ(listed.output,
              "ttyUSB1: USB 0403:aaa0, serial SIM-ttyUSB1, version 2.0.1, edition DE "
              "(Development): leave it: another edition\n");
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(first->requestCount(), 0u);

    const ProcessResult recovery = RunToolInTree(tree, {"--recover=ttyUSB1"}, false, "y\n");
    ASSERT_EQ(recovery.failure, "");
    EXPECT_EQ(recovery.output,
              "The master on ttyUSB1 runs its firmware, version 2.0.1, edition DE: it does not "
              "wait in its boot loader. A normal run of iolink-update updates it.\n");
    EXPECT_EQ(recovery.exitCode, 1);
    EXPECT_EQ(first->requestCount(), 0u);
    EXPECT_TRUE(second->flashWrites().empty());
}

}  // namespace
