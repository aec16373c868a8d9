// SPDX-License-Identifier: MIT
// Every master at once (--all, several --port, --serial): the real tool
// against simulated masters, each master's update in a process of its own.
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include "catalogue.h"

#include "process_support.h"

namespace {

using Masters = std::vector<std::unique_ptr<sim::SimMaster>>;

Masters StartMasters(sim::FakeTree& tree, const std::vector<std::string>& versions) {
    Masters masters;
    for (size_t i = 0; i < versions.size(); ++i) {
        masters.push_back(
            StartMaster(tree, "ttyUSB" + std::to_string(i), {versions[i], "SE", {0, 0}}, "aaa0"));
    }
    return masters;
}

std::map<std::string, nlohmann::json> ByPort(const nlohmann::json& document) {
    std::map<std::string, nlohmann::json> entries;
    for (const nlohmann::json& entry : document) {
        entries[entry.at("port").get<std::string>()] = entry;
    }
    return entries;
}

size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// Sends `signalNumber` to the tool `times` times (200 ms apart) once the
// master has taken `blocks` blocks.
std::thread SignalAfterBlocks(const sim::SimMaster& master, size_t blocks, int times,
                              int signalNumber = SIGINT) {
    return std::thread([&master, blocks, times, signalNumber] {
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        while (master.flashWrites().size() < blocks &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int i = 0; i < times; ++i) {
            if (i > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            const pid_t tool = g_toolProcess.load();
            if (tool > 0) {
                kill(tool, signalNumber);
            }
        }
    });
}

// Eight masters at once: one reports another version after its restart, one
// refuses the erase, one is unplugged during its download, an other edition is
// left alone; the four others end well. The record says so for each, the way
// back is named once for each master that may wait in its boot loader, and
// the run fails.
TEST(RackAll, FaultsStayWithTheirMasterAndTheRecordSaysSo) {
    sim::FakeTree tree;
    Masters masters = StartMasters(
        tree, {"2.0.1", "2.0.1", "2.0.1", "2.0.1", "1.0.8", "2.0.1", "2.0.1", "2.0.1"});
    masters.push_back(StartMaster(tree, "ttyUSB8", {"2.0.1", "DE", {0, 0}}, "aaa0"));
    for (const auto& master : masters) {
        ASSERT_NE(master, nullptr);
    }
    const FirmwareImage& image = g_firmwareCatalogue[0];
    masters[5]->registerImage(
        std::vector<uint8_t>(image.imageData, image.imageData + image.imageSize), "2.0.9", "SE");
    sim::FaultSpec refused;
    refused.kind = sim::Fault::Status;
    refused.type = kTypeErase;
    masters[6]->setFault(refused);
    sim::FaultSpec unplug;
    unplug.kind = sim::Fault::UnplugAfterBlocks;
    unplug.blocks = 100;
    masters[7]->setFault(unplug);

    const auto begun = std::chrono::steady_clock::now();
    const ProcessResult result = RunToolInTree(tree, {"--all", "--json"});
    const auto took = std::chrono::steady_clock::now() - begun;
    SKIP_WITHOUT_NAMESPACE(result);
    EXPECT_EQ(result.exitCode, 1) << result.errors;
    const nlohmann::json document = nlohmann::json::parse(result.output);
    ASSERT_EQ(document.size(), 9u) << result.output;
    auto entries = ByPort(document);
    for (const char* port : {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyUSB3", "ttyUSB4"}) {
        const nlohmann::json& entry = entries[port];
        EXPECT_EQ(entry["result"], "updated") << entry;
        EXPECT_EQ(entry["versionAfter"], "2.0.2") << entry;
        EXPECT_EQ(entry["usbSerialNumber"], std::string("SIM-") + port) << entry;
        EXPECT_EQ(entry["needsRecovery"], false) << entry;
        EXPECT_GT(entry["seconds"].get<double>(), 1.0) << entry;
    }
    EXPECT_EQ(entries["ttyUSB4"]["versionBefore"], "1.0.8");
    for (int i = 0; i < 5; ++i) {
        ExpectCarriedImage(*masters[i]);
        EXPECT_FALSE(masters[i]->inBootLoader()) << i;
    }
    EXPECT_EQ(entries["ttyUSB5"]["result"], "failed");
    EXPECT_EQ(entries["ttyUSB5"]["versionAfter"], "2.0.9");
    EXPECT_EQ(entries["ttyUSB5"]["message"],
              "The master on ttyUSB5 reports version 2.0.9 after the download, not 2.0.2.");
    EXPECT_EQ(entries["ttyUSB6"]["result"], "failed");
    EXPECT_EQ(
        entries["ttyUSB6"]["message"].get<std::string>().rfind("Error while erasing flash", 0), 0u)
        << entries["ttyUSB6"];
    EXPECT_EQ(entries["ttyUSB6"]["needsRecovery"], true);
    EXPECT_EQ(entries["ttyUSB7"]["result"], "failed");
    EXPECT_EQ(entries["ttyUSB7"]["needsRecovery"], true);
    EXPECT_EQ(entries["ttyUSB8"]["result"], "left-alone");
    EXPECT_EQ(entries["ttyUSB8"]["action"], "other-edition");
    EXPECT_TRUE(masters[8]->flashWrites().empty());
    // The way back, once for each master that may wait in its boot loader.
    for (const char* port : {"ttyUSB6", "ttyUSB7"}) {
        EXPECT_EQ(Count(result.errors, std::string("iolink-update --recover ") + port + " "), 1u)
            << port << "\n"
            << result.errors;
    }
    EXPECT_EQ(Count(result.errors, "--recover ttyUSB5"), 0u) << result.errors;
    // Side by side: the eight take little more than one (about 10 s).
    EXPECT_LT(took, std::chrono::seconds(25));
}

// --jobs 2: the third master is begun only when one of the first two has
// ended. --force updates the master at the carried version too. Without a
// terminal: one plain line per change of state, then the table.
TEST(RackAll, JobsLimitTheUpdatesAtOnceAndForceTakesTheCurrentOne) {
    sim::FakeTree tree;
    const Masters masters = StartMasters(tree, {"2.0.1", "2.0.1", "2.0.2"});
    for (const auto& master : masters) {
        ASSERT_NE(master, nullptr);
    }
    const ProcessResult result = RunToolInTree(tree, {"--all", "--jobs", "2", "--force"});
    SKIP_WITHOUT_NAMESPACE(result);
    EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
    for (const auto& master : masters) {
        ExpectCarriedImage(*master);
    }
    const std::string& out = result.output;
    const size_t thirdStarts = out.find("ttyUSB2    SIM-ttyUSB2          starting\n");
    const size_t firstDone = std::min(out.find("ttyUSB0    SIM-ttyUSB0          done: 2.0.2\n"),
                                      out.find("ttyUSB1    SIM-ttyUSB1          done: 2.0.2\n"));
    ASSERT_NE(thirdStarts, std::string::npos) << out;
    ASSERT_NE(firstDone, std::string::npos) << out;
    EXPECT_LT(firstDone, thirdStarts) << out;
    EXPECT_EQ(Count(out, "erasing\n"), 3u) << out;
    EXPECT_NE(out.find("\nPORT       SERIAL               BEFORE  AFTER   SECONDS  RESULT\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ttyUSB2    SIM-ttyUSB2          2.0.2   2.0.2   "), std::string::npos)
        << out;
    // The search's own lines go to standard error.
    EXPECT_NE(result.errors.find("ttyUSB0 found, try to get information\n"), std::string::npos);
}

// Without --force the master at the carried version is left alone, and a run
// with nothing else to do succeeds. --serial picks a master by its USB serial
// number: alone, exactly as --port does; an unknown one is refused untouched.
// -q leaves the table alone.
TEST(RackAll, CurrentMasterIsLeftAloneAndSerialPicksAMaster) {
    sim::FakeTree tree;
    const Masters masters = StartMasters(tree, {"2.0.2", "2.0.1"});
    ASSERT_TRUE(masters[0] && masters[1]);

    const ProcessResult unknown = RunToolInTree(tree, {"--serial", "SIM-ttyUSB9"});
    SKIP_WITHOUT_NAMESPACE(unknown);
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.output, "");
    EXPECT_EQ(unknown.errors,
              "iolink-update: no USB IO-Link master here has the serial number SIM-ttyUSB9; "
              "nothing was sent. Serial numbers of masters here: SIM-ttyUSB0, SIM-ttyUSB1\n");
    EXPECT_EQ(masters[0]->requestCount() + masters[1]->requestCount(), 0u);

    // With -q: the table alone, no live lines, no search lines.
    const ProcessResult current = RunToolInTree(tree, {"-q", "--all", "--serial=SIM-ttyUSB0"});
    EXPECT_EQ(current.exitCode, 0) << current.output;
    EXPECT_EQ(current.output,
              "\nPORT       SERIAL               BEFORE  AFTER   SECONDS  RESULT\n"
              "ttyUSB0    SIM-ttyUSB0          2.0.2   -           0.0  left alone: runs 2.0.2 "
              "already (--force updates it)\n");
    EXPECT_EQ(current.errors, "");
    EXPECT_EQ(masters[1]->requestCount(), 0u) << "a port not named was opened";
    EXPECT_TRUE(masters[0]->flashWrites().empty());

    const ProcessResult picked = RunToolInTree(tree, {"--serial", "sim-ttyusb1"});
    EXPECT_EQ(picked.exitCode, 0) << picked.output << picked.errors;
    EXPECT_EQ(picked.output.substr(0, picked.output.find("Current")),
              "ttyUSB1 found, try to get information\nOnly one USB IO-Link Master on ttyUSB1 was "
              "found. Using that one.\n\r");
    ExpectCarriedImage(*masters[1]);
    EXPECT_TRUE(masters[0]->flashWrites().empty());
}

// Two runs of --all at once, as from two terminals: each master is updated
// once, by one of them; the other leaves it alone as being updated by another
// run (or as current, had it looked after the update), and neither reports a
// failure.
TEST(RackTwoRuns, EachMasterIsUpdatedOnceByOneOfThem) {
    sim::FakeTree tree;
    const Masters masters = StartMasters(tree, {"2.0.1", "2.0.1", "2.0.1", "2.0.1"});
    for (const auto& master : masters) {
        ASSERT_NE(master, nullptr);
    }
    ProcessResult runs[2];
    std::thread second([&] { runs[1] = RunToolInTree(tree, {"--all", "--json"}); });
    runs[0] = RunToolInTree(tree, {"--all", "--json"});
    second.join();
    SKIP_WITHOUT_NAMESPACE(runs[0]);
    ASSERT_EQ(runs[1].failure, "");
    std::map<std::string, nlohmann::json> records[2];
    for (int run = 0; run < 2; ++run) {
        const auto document = nlohmann::json::parse(runs[run].output, nullptr, false);
        ASSERT_TRUE(document.is_array()) << runs[run].output << runs[run].errors;
        records[run] = ByPort(document);
    }
    // Masters each run leaves at the carried version: updated, or found current.
    int carriedBy[2] = {0, 0};
    for (size_t i = 0; i < masters.size(); ++i) {
        const std::string port = "ttyUSB" + std::to_string(i);
        SCOPED_TRACE(port);
        int updates = 0;
        for (int run = 0; run < 2; ++run) {
            ASSERT_EQ(records[run].count(port), 1u) << runs[run].output;
            const nlohmann::json& record = records[run][port];
            if (record["result"] == "updated") {
                ++updates;
                ++carriedBy[run];
                EXPECT_EQ(record["versionAfter"], "2.0.2");
            } else if (record["result"] == "left-alone") {
                EXPECT_EQ(record["action"], "other-run") << record;
            } else {
                EXPECT_EQ(record["result"], "current") << record;
                ++carriedBy[run];
            }
        }
        EXPECT_EQ(updates, 1);
        EXPECT_EQ(CountRequests(*masters[i], kTypeErase), 1u);
        ExpectCarriedImage(*masters[i]);
    }
    for (int run = 0; run < 2; ++run) {
        // A run that left no master at the carried version did nothing: as
        // when no master could be updated.
        EXPECT_EQ(runs[run].exitCode, carriedBy[run] > 0 ? 0 : 1) << runs[run].errors;
    }
}

// Ctrl+C once: the updates in progress end well, no further master is begun,
// the run fails. Twice: the updates in progress stop at once, and each of
// their masters is named with the way back.
TEST(RackStops, OnceLetsTheFlashesEndTwiceStopsThem) {
    for (const int times : {1, 2}) {
        sim::FakeTree tree;
        const Masters masters = StartMasters(tree, {"2.0.1", "2.0.1", "2.0.1"});
        std::thread sender = SignalAfterBlocks(*masters[0], 100, times);
        const ProcessResult result = RunToolInTree(tree, {"--all", "--jobs", "2", "--json"});
        sender.join();
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.exitCode, 1) << times;
        auto entries = ByPort(nlohmann::json::parse(result.output));
        ASSERT_EQ(entries.size(), 3u) << result.output;
        EXPECT_EQ(entries["ttyUSB2"]["result"], "not-begun") << times;
        EXPECT_FALSE(HasRequest(*masters[2], kTypeStartDownload)) << times;
        EXPECT_NE(result.errors.find("no further master is begun"), std::string::npos);
        for (int i = 0; i < 2; ++i) {
            const std::string port = "ttyUSB" + std::to_string(i);
            if (times == 1) {
                EXPECT_EQ(entries[port]["result"], "updated") << port;
                ExpectCarriedImage(*masters[i]);
            } else {
                EXPECT_EQ(entries[port]["result"], "failed") << port;
                EXPECT_EQ(entries[port]["message"],
                          "stopped by the second Ctrl+C during its flash");
                EXPECT_EQ(entries[port]["needsRecovery"], true);
                EXPECT_EQ(Count(result.errors, "iolink-update --recover " + port + " "), 1u)
                    << result.errors;
            }
        }
    }
}

// A termination request, as for a single update: the updates in progress end
// well, no further master is begun, and then the tool ends as asked.
TEST(RackStops, TerminationWaitsForTheFlashesInProgress) {
    sim::FakeTree tree;
    const Masters masters = StartMasters(tree, {"2.0.1", "2.0.1", "2.0.1"});
    std::thread sender = SignalAfterBlocks(*masters[0], 100, 1, SIGTERM);
    const ProcessResult result = RunToolInTree(tree, {"--all", "--jobs", "2"});
    sender.join();
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    EXPECT_EQ(result.failure, "the tool died of signal Terminated");
    EXPECT_NE(result.errors.find("asked to stop: no further master is begun"), std::string::npos)
        << result.errors;
    EXPECT_NE(result.output.find("ttyUSB2    SIM-ttyUSB2          2.0.1   -           0.0  not "
                                 "begun: the run was asked to stop before it was begun\n"),
              std::string::npos)
        << result.output;
    ExpectCarriedImage(*masters[0]);
    ExpectCarriedImage(*masters[1]);
    EXPECT_TRUE(masters[2]->flashWrites().empty());
}

}  // namespace

namespace {

// Writes `serial` into the USB device that holds `oldSerial` in the tree: the
// master behind that port was exchanged for another.
void ExchangeMaster(const sim::FakeTree& tree, const std::string& oldSerial,
                    const std::string& serial) {
    namespace fs = std::filesystem;
    for (const auto& file : fs::recursive_directory_iterator(
             tree.root() + "/sys", fs::directory_options::skip_permission_denied)) {
        if (!file.is_symlink() && file.path().filename() == "serial") {
            std::ifstream in(file.path());
            std::string text;
            std::getline(in, text);
            if (text == oldSerial) {
                std::ofstream(file.path()) << serial << "\n";
                return;
            }
        }
    }
    ADD_FAILURE() << "no device with serial " << oldSerial;
}

// Calls `change` once the master has taken its first blocks.
std::thread AfterBlocks(const sim::SimMaster& master, std::function<void()> change) {
    return std::thread([&master, change] {
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        while (master.flashWrites().size() < 10 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        change();
    });
}

// Each child flashes only the master its run rated there: a master exchanged
// behind a named port while another was flashed is left alone, and so is one
// that another run updated meanwhile (it runs the carried version now), each
// reported as such.
TEST(RackChildren, FlashOnlyWhatTheirRunRated) {
    {
        sim::FakeTree tree;
        const Masters masters = StartMasters(tree, {"2.0.1", "2.0.1"});
        ASSERT_TRUE(masters[0] && masters[1]);
        std::thread exchange =
            AfterBlocks(*masters[0], [&tree] { ExchangeMaster(tree, "SIM-ttyUSB1", "SIM-OTHER"); });
        const ProcessResult result = RunToolInTree(
            tree, {"--serial", "SIM-ttyUSB0", "--serial", "SIM-ttyUSB1", "--jobs", "1", "--json"});
        exchange.join();
        SKIP_WITHOUT_NAMESPACE(result);
        const auto entries = ByPort(nlohmann::json::parse(result.output));
        ASSERT_EQ(entries.size(), 2u) << result.output;
        EXPECT_EQ(entries.at("ttyUSB0").at("result"), "updated");
        const nlohmann::json& exchanged = entries.at("ttyUSB1");
        EXPECT_EQ(exchanged.at("result"), "left-alone") << exchanged;
        EXPECT_EQ(exchanged.at("action"), "changed") << exchanged;
        EXPECT_EQ(exchanged.at("message"),
                  "another master is on ttyUSB1 now (SIM-OTHER), not the one this run found: "
                  "nothing was flashed");
        EXPECT_TRUE(masters[1]->flashWrites().empty());
        EXPECT_FALSE(masters[1]->inBootLoader());
        ExpectCarriedImage(*masters[0]);
    }
    {
        sim::FakeTree tree;
        const Masters masters = StartMasters(tree, {"2.0.1", "2.0.1", "2.0.1"});
        ASSERT_TRUE(masters[0] && masters[1] && masters[2]);
        std::thread another = AfterBlocks(*masters[0], [&masters] {
            masters[2]->setIdentity({"2.0.2", "SE", {0, 0}});
        });
        const ProcessResult result = RunToolInTree(tree, {"--all", "--jobs", "1", "--json"});
        another.join();
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
        const auto entries = ByPort(nlohmann::json::parse(result.output));
        ASSERT_EQ(entries.size(), 3u) << result.output;
        const nlohmann::json& updated = entries.at("ttyUSB2");
        EXPECT_EQ(updated.at("result"), "current") << updated;
        EXPECT_EQ(updated.at("versionBefore"), "2.0.2") << updated;
        EXPECT_EQ(updated.at("versionAfter"), "") << updated;
        EXPECT_TRUE(masters[2]->flashWrites().empty());
        ExpectCarriedImage(*masters[1]);
    }
}

// A run that finds no master at all still writes its record: an empty one.
TEST(RackAll, NothingFoundIsAnEmptyRecord) {
    sim::FakeTree tree;
    const ProcessResult result = RunToolInTree(tree, {"--all", "--json"});
    SKIP_WITHOUT_NAMESPACE(result);
    EXPECT_EQ(result.output, "[]\n");
    EXPECT_EQ(result.exitCode, 1);
}

// --all -v relays each child's trace after its port: the flash's requests,
// not only the search's identifications.
TEST(RackAll, VerboseRelaysEachChildsTrace) {
    sim::FakeTree tree;
    const Masters masters = StartMasters(tree, {"2.0.1", "2.0.1"});
    ASSERT_TRUE(masters[0] && masters[1]);
    const ProcessResult result = RunToolInTree(tree, {"--all", "-v", "--json"});
    SKIP_WITHOUT_NAMESPACE(result);
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    for (const std::string port : {"ttyUSB0", "ttyUSB1"}) {
        EXPECT_NE(result.errors.find(port + ": iolink-update: "), std::string::npos)
            << result.errors.substr(0, 2000);
    }
    // No record of a child reaches the user.
    EXPECT_EQ(result.errors.find('\x1e'), std::string::npos);
    EXPECT_EQ(result.output.find('\x1e'), std::string::npos);
}

}  // namespace
