// SPDX-License-Identifier: MIT
// iolink-device as a process of its own against simulated masters (see
// process_support.h): parameters, identification, process data, events, and
// the refusals before anything is sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "process_support.h"

namespace {

ProcessResult Device(const sim::FakeTree& tree, const std::vector<std::string>& args) {
    ToolRunPlan plan;
    plan.program = IOLINK_DEVICE_PATH;
    plan.args = args;
    return RunToolInTree(tree, plan);
}

std::unique_ptr<sim::SimMaster> OneMaster(sim::FakeTree& tree, const std::string& tty = "ttyUSB0") {
    return StartMaster(tree, tty, {"2.0.2", "SE", {0, 0}}, "aaa0");
}

// Reads and writes of the plain simulated device, each through the real
// tool: the value by its type, the device's refusals by their IO-Link names,
// and --json's one object.
TEST(DeviceTool, ParametersAreReadAndWrittenByTypeAndRefusalsNamed) {
    sim::FakeTree tree;
    const auto master = OneMaster(tree);
    ASSERT_NE(master, nullptr);
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string output;  // exactly, or "" for no check
        std::string error;   // a part of standard error
    } cases[] = {
        {{"read", "product-name"}, 0, "product-name: SIM-DEV-1\n", ""},
        {{"-q", "read", "0x12"}, 0, "SIM-DEV-1\n", ""},
        {{"-q", "read", "0x12", "--as", "hex"}, 0, "53 49 4d 2d 44 45 56 2d 31\n", ""},
        {{"-q", "read", "0:6", "--as", "u8"}, 0, "16\n", ""},
        {{"-q", "read", "0:9", "--as", "i8"}, 0, "44\n", ""},
        // A value not of the type's size is shown as its bytes.
        {{"-q", "read", "0:8", "--as", "u16"}, 0, "01\n", ""},
        {{"read", "0:17"}, 1, "", "0x8012 subindex not available"},
        {{"read", "0x99"}, 1, "", "the device refused: 0x8011 index not available"},
        {{"read", "0x12:3"}, 1, "", "0x8012 subindex not available"},
        {{"write", "vendor-name", "x"}, 1, "", "0x8023 access denied"},
        {{"write", "application-tag", std::string(33, 'x')},
         1,
         "",
         "0x8033 parameter length overrun"},
        {{"-q", "write", "application-tag", "line 4"}, 0, "", ""},
        {{"-q", "read", "application-tag"}, 0, "line 4\n", ""},
        {{"-q", "write", "0x18", "4c 32"}, 0, "", ""},
        {{"-q", "read", "application-tag"}, 0, "4c 32\n", ""},
        {{"-q", "write", "0x18", "4c 32", "--as", "hex"}, 0, "", ""},
        {{"-q", "read", "application-tag"}, 0, "L2\n", ""},
    };
    for (const auto& c : cases) {
        const ProcessResult result = Device(tree, c.args);
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args.back() << result.errors;
        if (!c.output.empty() || c.exitCode != 0) {
            EXPECT_EQ(result.output, c.output) << c.args.back();
        }
        EXPECT_NE(result.errors.find(c.error), std::string::npos) << result.errors;
    }

    const ProcessResult json = Device(tree, {"--json", "read", "serial-number"});
    const nlohmann::json read = nlohmann::json::parse(json.output);
    EXPECT_EQ(read.at("index"), 0x15);
    EXPECT_EQ(read.at("subindex"), 0);
    EXPECT_EQ(read.at("type"), "text");
    EXPECT_EQ(read.at("value"), "SN000001");
    EXPECT_EQ(read.at("hex"), "53 4e 30 30 30 30 30 31");
    EXPECT_EQ(read.at("port"), "ttyUSB0");

    const ProcessResult refused = Device(tree, {"--json", "read", "0x99"});
    EXPECT_EQ(refused.exitCode, 1);
    const nlohmann::json error = nlohmann::json::parse(refused.output).at("error");
    EXPECT_EQ(error.at("code"), 0x8011);
    EXPECT_EQ(error.at("text"), "the device refused: 0x8011 index not available");
}

// A command line the tool cannot take is refused with exit code 2 before
// anything is sent to any master.
TEST(DeviceTool, BadCommandLinesSendNothing) {
    sim::FakeTree tree;
    const auto master = OneMaster(tree);
    ASSERT_NE(master, nullptr);
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{}, "which command?"},
        {{"reed", "0x12"}, "unknown command reed"},
        {{"read"}, "read: an argument is missing"},
        {{"read", "0x10000"}, "0x10000: not INDEX[:SUBINDEX]"},
        {{"read", "0x12:256"}, "0x12:256: not INDEX[:SUBINDEX]"},
        {{"write", "0x40", "70000", "--as", "u16"}, "70000: out of range for u16"},
        {{"write", "0x40", "-1", "--as", "u8"}, "-1: not a whole number for u8"},
        {{"write", "0x18", std::string(256, 'x')}, "more than 255 bytes"},
        {{"write", "0x40", "zz"}, "zz: not hex bytes"},
        {{"write", "0x40", "abc"}, "abc: an odd number of hex digits"},
        {{"read", "0x12", "--as", "u7"}, "--as u7: not a type"},
        {{"command", "reboot"}, "reboot: not a system command"},
        {{"pd", "--count", "3"}, "--interval and --count go with pd --watch"},
        {{"events", "--watch"}, "--watch, --interval and --count go with pd"},
        {{"--port", "ttyUSB9", "info"}, "port ttyUSB9 is no USB IO-Link master's here"},
        {{"--serial", "NOPE", "info"}, "serial number NOPE is no USB IO-Link master's here"},
    };
    for (const auto& c : cases) {
        const ProcessResult result = Device(tree, c.args);
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.exitCode, 2) << c.reason;
        EXPECT_EQ(result.output, "") << c.reason;
        EXPECT_NE(result.errors.find(c.reason), std::string::npos) << result.errors;
    }
    EXPECT_EQ(master->requestCount(), 0u);
}

// info and list tell the master, its port and its device; with several
// masters and none chosen, the tool refuses and names them.
TEST(DeviceTool, InfoAndListTellTheMasterAndItsDevice) {
    sim::FakeTree tree;
    const auto first = OneMaster(tree, "ttyUSB0");
    const auto second = OneMaster(tree, "ttyUSB1");
    ASSERT_TRUE(first && second);
    second->pullDevice();

    const ProcessResult several = Device(tree, {"info"});
    SKIP_WITHOUT_NAMESPACE(several);
    EXPECT_EQ(several.exitCode, 2);
    EXPECT_EQ(several.output, "");
    EXPECT_NE(several.errors.find("2 masters found; choose one with --port or --serial"),
              std::string::npos)
        << several.errors;
    EXPECT_NE(several.errors.find("  ttyUSB1  serial SIM-ttyUSB1  version 2.0.2 SE"),
              std::string::npos)
        << several.errors;

    const ProcessResult info = Device(tree, {"--port", "ttyUSB0", "--json", "info"});
    EXPECT_EQ(info.exitCode, 0) << info.errors;
    const nlohmann::json document = nlohmann::json::parse(info.output);
    EXPECT_EQ(document.at("master").at("version"), "2.0.2");
    EXPECT_EQ(document.at("master").at("edition"), "SE");
    EXPECT_EQ(document.at("ioLinkPort").at("state"), "operate");
    EXPECT_EQ(document.at("ioLinkPort").at("comSpeed"), "COM2 (38.4 kbit/s)");
    const nlohmann::json& device = document.at("device");
    EXPECT_EQ(device.at("vendorId"), 0x012C);
    EXPECT_EQ(device.at("deviceId"), 0x001234);
    EXPECT_EQ(device.at("productName"), "SIM-DEV-1");
    EXPECT_EQ(device.at("serialNumber"), "SN000001");
    EXPECT_EQ(device.at("processDataIn"), "16 bits");
    EXPECT_FALSE(device.contains("vendorText")) << "a text the device does not have";

    const ProcessResult list = Device(tree, {"list"});
    EXPECT_EQ(list.exitCode, 0) << list.errors;
    EXPECT_EQ(list.output,
              "ttyUSB0: serial SIM-ttyUSB0, version 2.0.2 SE: vendor 0x012C, device "
              "0x001234, SIM-DEV-1\n"
              "ttyUSB1: serial SIM-ttyUSB1, version 2.0.2 SE: no device\n");
    // The search's own lines stay off standard output.
    EXPECT_NE(list.errors.find("ttyUSB0 found, try to get information"), std::string::npos);

    const ProcessResult empty = Device(tree, {"--port", "ttyUSB1", "read", "product-name"});
    EXPECT_EQ(empty.exitCode, 1);
    EXPECT_NE(empty.errors.find("no device on the port of ttyUSB1"), std::string::npos)
        << empty.errors;
}

// Process data out and in (the plain device echoes its outputs on its
// inputs), a watch of N reads with time stamps, and the events as they come
// with --follow until Ctrl+C, which ends the tool cleanly.
TEST(DeviceTool, ProcessDataAndEvents) {
    sim::FakeTree tree;
    const auto master = OneMaster(tree);
    ASSERT_NE(master, nullptr);
    const ProcessResult out = Device(tree, {"-q", "pd-out", "2a"});
    SKIP_WITHOUT_NAMESPACE(out);
    EXPECT_EQ(out.exitCode, 0) << out.errors;
    EXPECT_EQ(master->processDataOut(), std::vector<uint8_t>{0x2A});

    const ProcessResult watch =
        Device(tree, {"--json", "pd", "--watch", "--count", "3", "--interval", "0"});
    EXPECT_EQ(watch.exitCode, 0) << watch.errors;
    std::vector<nlohmann::json> lines;
    size_t at = 0;
    for (size_t end = watch.output.find('\n'); end != std::string::npos;
         at = end + 1, end = watch.output.find('\n', at)) {
        lines.push_back(nlohmann::json::parse(watch.output.substr(at, end - at)));
    }
    ASSERT_EQ(lines.size(), 3u) << watch.output;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].at("hex"), "2a 00");
        if (i > 0) {
            EXPECT_GE(lines[i].at("time").get<double>(), lines[i - 1].at("time").get<double>());
        }
    }

    std::thread plug([&master] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        master->pullDevice();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        master->plugDevice();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const pid_t tool = g_toolProcess.load();
        if (tool > 0) {
            kill(tool, SIGINT);
        }
    });
    const ProcessResult events = Device(tree, {"--json", "events", "--follow"});
    plug.join();
    EXPECT_EQ(events.exitCode, 0) << events.errors;
    EXPECT_NE(events.output.find("\"text\":\"device pulled (sensor lost)\""), std::string::npos)
        << events.output;
    EXPECT_NE(events.output.find("\"text\":\"device plugged (sensor found)\""), std::string::npos)
        << events.output;
    EXPECT_EQ(events.output.find("Sensor"), std::string::npos) << "the library's own lines";
}

// A master unplugged during a watch, or while events are followed, ends the
// tool at once with exit code 1 and a line on standard error.
TEST(DeviceTool, MasterLostDuringAWatchEndsTheTool) {
    for (const auto& args : {std::vector<std::string>{"pd", "--watch"},
                             std::vector<std::string>{"events", "--follow"}}) {
        SCOPED_TRACE(args[0]);
        sim::FakeTree tree;
        const auto master = OneMaster(tree);
        ASSERT_NE(master, nullptr);
        std::thread unplug([&master] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            master->unplug();
        });
        const auto begun = std::chrono::steady_clock::now();
        const ProcessResult watch = Device(tree, args);
        unplug.join();
        SKIP_WITHOUT_NAMESPACE(watch);
        EXPECT_EQ(watch.exitCode, 1);
        EXPECT_NE(watch.errors.find("iolink-device: the master on ttyUSB0 was lost"),
                  std::string::npos)
            << watch.errors;
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(15));
    }
}

}  // namespace

namespace {

// A watch holds the port's lock for as long as it runs: a second
// iolink-device and an update started meanwhile pass the port over, and the
// port is free again once the watch has ended.
TEST(DeviceTool, AWatchKeepsOtherRunsOffItsPort) {
    sim::FakeTree tree;
    const auto master = OneMaster(tree);
    ASSERT_NE(master, nullptr);
    ProcessResult watch;
    std::thread watcher([&tree, &watch] {
        // Long enough for both others to wait out a look (4 s each) and give up,
        // on a loaded machine too.
        watch = Device(tree, {"-q", "pd", "--watch", "--interval", "100", "--count", "200"});
    });
    // The watch has begun once the master sees process-data reads.
    const bool begun = WaitUntilTrue([&master] { return CountRequests(*master, 0x0A) > 2; });
    const pid_t watchPid = g_toolProcess.load();
    const ProcessResult other = Device(tree, {"--port", "ttyUSB0", "info"});
    const ProcessResult update = RunToolInTree(tree, {"--port", "ttyUSB0"});
    const ProcessResult list = RunToolInTree(tree, {"--list"});
    watcher.join();
    SKIP_WITHOUT_NAMESPACE(watch);
    ASSERT_TRUE(begun);
    EXPECT_EQ(watch.exitCode, 0) << watch.errors;
    EXPECT_EQ(other.exitCode, 1);
    // Each names the watch by its program and process id.
    const std::string holder = "iolink-device (pid " + std::to_string(watchPid) + ")";
    EXPECT_NE(other.errors.find("ttyUSB0 is held by " + holder + "; nothing was sent to it"),
              std::string::npos)
        << other.errors;
    EXPECT_EQ(update.exitCode, 1);
    EXPECT_EQ(update.errors,
              "iolink-update: ttyUSB0 is in use by " + holder + "; nothing was done\n");
    EXPECT_NE(list.output.find(": leave it: in use by " + holder + "\n"), std::string::npos)
        << list.output;
    EXPECT_TRUE(master->flashWrites().empty());
    EXPECT_FALSE(master->inBootLoader());
    // Free again.
    const ProcessResult after = Device(tree, {"-q", "read", "product-name"});
    EXPECT_EQ(after.output, "SIM-DEV-1\n");
}

}  // namespace

namespace {

// The simulated distance sensor through the tool: a switch point by its
// range, the system commands, the measured value with its switch bits, the
// device status and the range warning as an event in words.
TEST(DeviceTool, TheSimulatedSensorThroughEveryVerb) {
    sim::FakeTree tree;
    const auto master = OneMaster(tree);
    ASSERT_NE(master, nullptr);
    master->setDevice(sim::SensorDevice());
    master->setSensorDistance(1200);
    const struct {
        std::vector<std::string> args;
        int exitCode;
        std::string output;
        std::string error;
    } cases[] = {
        {{"-q", "read", "product-name"}, 0, "SIM-DIST-1\n", ""},
        {{"-q", "read", "0x40", "--as", "u16"}, 0, "1000\n", ""},
        {{"-q", "write", "0x40", "1300", "--as", "u16"}, 0, "", ""},
        {{"-q", "read", "0x40", "--as", "u16"}, 0, "1300\n", ""},
        // 1200 mm is nearer than switch point 1 (1300) and 2 (1500).
        {{"-q", "pd"}, 0, "04 b0 03\n", ""},
        {{"-q", "pd", "--as", "u16"}, 0, "04 b0 03\n", ""},
        {{"write", "0x40", "2500", "--as", "u16"}, 1, "", "0x8030 parameter value out of range"},
        {{"write", "0x40", "5", "--as", "u8"}, 1, "", "0x8034 parameter length underrun"},
        {{"write", "0x50", "1", "--as", "u32"}, 1, "", "0x8023 access denied"},
        {{"command", "0x99"}, 1, "", "0x8035 function not available"},
        {{"-q", "command", "restore-factory"}, 0, "", ""},
        {{"-q", "read", "0x40", "--as", "u16"}, 0, "1000\n", ""},
        {{"-q", "read", "device-status"}, 0, "0\n", ""},
    };
    for (const auto& c : cases) {
        const ProcessResult result = Device(tree, c.args);
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.exitCode, c.exitCode)
            << c.args[1] << " " << c.args.back() << result.errors;
        if (!c.output.empty() || c.exitCode != 0) {
            EXPECT_EQ(result.output, c.output) << c.args[1] << " " << c.args.back();
        }
        EXPECT_NE(result.errors.find(c.error), std::string::npos) << result.errors;
    }

    // Past 1800 mm the warning appears as an event, and info says so.
    std::thread far([&master] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        master->setSensorDistance(1850);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const pid_t tool = g_toolProcess.load();
        if (tool > 0) {
            kill(tool, SIGINT);
        }
    });
    const ProcessResult events = Device(tree, {"events", "--follow"});
    far.join();
    EXPECT_EQ(events.exitCode, 0) << events.errors;
    EXPECT_NE(events.output.find("0x8C10  00 e4 00 40 00  process variable range over-run "
                                 "(warning, appears)"),
              std::string::npos)
        << events.output;
    const ProcessResult info = Device(tree, {"info"});
    EXPECT_NE(info.output.find("  device status: out of its specified range\n"), std::string::npos)
        << info.output;
    EXPECT_NE(info.output.find("  product text: Simulated distance sensor\n"), std::string::npos)
        << info.output;
}

}  // namespace
