// SPDX-License-Identifier: MIT
// iolink-device with the device's description (--iodd) as a process of its
// own against the simulated distance sensor and the description shipped
// for it: values named and scaled, writes checked before they are sent, the
// process data by its layout, and parameters kept and written back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "process_support.h"

namespace {

ProcessResult Device(const sim::FakeTree& tree, std::vector<std::string> args) {
    ToolRunPlan plan;
    plan.program = IOLINK_DEVICE_PATH;
    plan.args = std::move(args);
    return RunToolInTree(tree, plan);
}

std::unique_ptr<sim::SimMaster> Sensor(sim::FakeTree& tree, const std::string& tty) {
    auto master = StartMaster(tree, tty, {"2.0.2", "SE", {0, 0}}, "aaa0");
    if (master) {
        master->setDevice(sim::SensorDevice());
    }
    return master;
}

std::string ReadAll(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The files a test writes for the tool, in the tree's /tmp, which the tool
// sees as /tmp: the paths returned are the tool's.
class Files {
  public:
    explicit Files(const sim::FakeTree& tree) : tree_(tree.root() + "/tmp") {}
    ~Files() {
        for (const std::string& name : written_) {
            std::remove((tree_ + "/" + name).c_str());
        }
    }
    std::string write(const std::string& name, const std::string& text) {
        std::ofstream(tree_ + "/" + name) << text;
        written_.push_back(name);
        return "/tmp/" + name;
    }

  private:
    std::string tree_;
    std::vector<std::string> written_;
};

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// The sensor's description in the sources; the tool is given a copy in the
// tree's /tmp, which it sees wherever the sources lie.
const std::string kIoddSource = SENSOR_IODD_PATH;

// The sensor read by its description: the process data's items named, with
// their unit and the names of the switches' values, in the language asked
// for; a parameter by its name or index, scaled and with its unit.
TEST(DeviceIodd, TheSensorIsReadByItsDescription) {
    sim::FakeTree tree;
    Files files(tree);
    const std::string kIodd = files.write("sensor.xml", ReadAll(kIoddSource));
    const auto master = Sensor(tree, "ttyUSB0");
    ASSERT_NE(master, nullptr);
    master->setSensorDistance(1234);
    const struct {
        std::vector<std::string> args;
        std::string output;
    } cases[] = {
        {{"--iodd", kIodd, "-q", "pd"}, "Distance 1234 mm, Switch 1 off, Switch 2 on\n"},
        {{"--iodd", kIodd, "--lang", "de", "-q", "pd"},
         "Abstand 1234 mm, Schalter 1 aus, Schalter 2 ein\n"},
        {{"--iodd", kIodd, "read", "switch point 2"}, "Switch point 2: 1500 mm\n"},
        {{"--iodd", kIodd, "read", "0x41"}, "Switch point 2: 1500 mm\n"},
        {{"--iodd", kIodd, "-q", "read", "V_OperatingHours"}, "1234 h\n"},
        {{"--iodd", kIodd, "-q", "read", "device status"}, "0 (Device is operating properly)\n"},
        {{"--iodd", kIodd, "-q", "write", "Switch point 1", "1250"}, ""},
        {{"--iodd", kIodd, "-q", "pd"}, "Distance 1234 mm, Switch 1 on, Switch 2 on\n"},
        // --as reads the bytes as the type given, as without a description.
        {{"--iodd", kIodd, "-q", "read", "0x40", "--as", "hex"}, "04 e2\n"},
    };
    for (const auto& c : cases) {
        const ProcessResult result = Device(tree, c.args);
        SKIP_WITHOUT_NAMESPACE(result);
        EXPECT_EQ(result.exitCode, 0) << c.args.back() << result.errors;
        EXPECT_EQ(result.output, c.output) << c.args.back();
    }
    EXPECT_EQ(master->sensorSwitchPoint1(), 1250);

    const ProcessResult pd = Device(tree, {"--iodd", kIodd, "--json", "pd"});
    const nlohmann::json items = nlohmann::json::parse(pd.output).at("items");
    ASSERT_EQ(items.size(), 3u) << pd.output;
    EXPECT_EQ(items[0].at("name"), "Distance");
    EXPECT_EQ(items[0].at("value"), 1234);
    EXPECT_EQ(items[0].at("unit"), "mm");
    EXPECT_EQ(items[1].at("value"), true);
    EXPECT_EQ(items[1].at("text"), "on");

    const ProcessResult info = Device(tree, {"--iodd", kIodd, "--json", "info"});
    EXPECT_EQ(nlohmann::json::parse(info.output).at("iodd").at("matches"), true) << info.output;
    EXPECT_EQ(info.errors.find("warning"), std::string::npos) << info.errors;
}

// What the description rules out is refused with exit code 2 before the
// port is opened: nothing reaches the master.
TEST(DeviceIodd, WritesTheDescriptionRulesOutAreNeverSent) {
    sim::FakeTree tree;
    Files files(tree);
    const std::string kIodd = files.write("sensor.xml", ReadAll(kIoddSource));
    const auto master = Sensor(tree, "ttyUSB0");
    ASSERT_NE(master, nullptr);
    const std::string broken =
        files.write("broken.xml", Replaced(ReadAll(kIoddSource), R"(index="65" )", ""));
    const std::string zip = files.write("sensor.zip", std::string("PK\x03\x04", 4) + "rest");
    const struct {
        std::vector<std::string> args;
        std::string reason;
    } cases[] = {
        {{"--iodd", kIodd, "write", "Switch point 1", "2001"},
         "Switch point 1: 2001 outside the allowed values: 0 to 2000; nothing was sent"},
        {{"--iodd", kIodd, "write", "0x40", "-1"}, "-1 does not fit 16 bits unsigned"},
        {{"--iodd", kIodd, "write", "Operating hours", "1"},
         "Operating hours is read-only in the device's description"},
        {{"--iodd", kIodd, "write", "vendor-name", "x"},
         "Vendor Name is read-only in the device's description"},
        {{"--iodd", kIodd, "read", "Speed"}, "Speed: no variable of that id or name in"},
        {{"--iodd", kIodd, "read", "Switch point 1:2"}, "Switch point 1 has no item 2"},
        {{"--iodd", kIodd, "pd-out", "Brightness=2"},
         "the process data out has no item Brightness (Indicator)"},
        {{"--iodd", kIodd, "pd-out", "Indicator=blinking"},
         "Indicator=blinking: not a whole number nor a value's name: 0 (dark), 1 (lit), 2 "
         "(flashing)"},
        {{"--iodd", broken, "info"},
         "broken.xml, line 63: the variable V_SwitchPoint2 has no index"},
        {{"--iodd", zip, "info"}, "sensor.zip: a zip archive: unzip it and give the .xml"},
        {{"params"}, "params wants the device's description: --iodd FILE"},
        {{"--lang", "de", "pd"}, "--lang goes with --iodd"},
        {{"--iodd", kIodd, "restore", "/tmp/none.json"}, "none.json: cannot be read"},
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

// A sensor's settings kept with params and written to its replacement with
// restore, then read back; a record of another device is refused unless
// forced, and then what the device refuses is reported while the rest goes
// on.
TEST(DeviceIodd, ParamsThenRestoreOnAReplacement) {
    sim::FakeTree tree;
    Files files(tree);
    const std::string kIodd = files.write("sensor.xml", ReadAll(kIoddSource));
    const auto old = Sensor(tree, "ttyUSB0");
    const auto replacement = Sensor(tree, "ttyUSB1");
    ASSERT_TRUE(old && replacement);
    const std::vector<std::string> first = {"--port", "ttyUSB0", "--iodd", kIodd};
    const auto on = [](std::vector<std::string> args, std::initializer_list<std::string> more) {
        args.insert(args.end(), more);
        return args;
    };
    for (const auto& set : {on(first, {"write", "Switch point 1", "700"}),
                            on(first, {"write", "Switch point 2", "900"}),
                            on(first, {"write", "application-tag", "line 4"})}) {
        const ProcessResult written = Device(tree, set);
        SKIP_WITHOUT_NAMESPACE(written);
        ASSERT_EQ(written.exitCode, 0) << written.errors;
    }
    const ProcessResult params = Device(tree, on(first, {"--json", "params"}));
    ASSERT_EQ(params.exitCode, 0) << params.errors;
    const std::string record = files.write("record.json", params.output);
    const nlohmann::json kept = nlohmann::json::parse(params.output);
    EXPECT_EQ(kept.at("vendorId"), 300);
    EXPECT_EQ(kept.at("deviceId"), 2561);

    const ProcessResult restored =
        Device(tree, {"--port", "ttyUSB1", "--iodd", kIodd, "restore", record});
    EXPECT_EQ(restored.exitCode, 0) << restored.errors;
    EXPECT_EQ(restored.output,
              "Application Specific Tag     written\n"
              "Switch point 1               written\n"
              "Switch point 2               written\n");
    EXPECT_EQ(replacement->sensorSwitchPoint1(), 700);
    EXPECT_EQ(replacement->sensorSwitchPoint2(), 900);
    EXPECT_EQ(replacement->device().applicationTag, "line 4");

    // Another vendor's device: refused, nothing written.
    sim::DeviceSpec other = sim::SensorDevice();
    other.vendorId = 0x0777;
    replacement->setDevice(other);
    const ProcessResult refused =
        Device(tree, {"--port", "ttyUSB1", "--iodd", kIodd, "restore", record});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.errors.find("the record is of vendor ID 300, device ID 2561; the device on "
                                  "ttyUSB1 is vendor ID 1911, device ID 2561: nothing was written"),
              std::string::npos)
        << refused.errors;
    EXPECT_EQ(replacement->sensorSwitchPoint1(), 1000);

    // Forced onto a device that refuses one value (the description allows
    // more than this record's device takes): the refusal is named, the rest
    // is written, and the run fails.
    nlohmann::json wide = kept;
    for (nlohmann::json& entry : wide.at("parameters")) {
        if (entry.at("id") == "V_SwitchPoint2") {
            entry["hex"] = "09 c4";  // 2500
        }
    }
    const std::string widened = files.write(
        "wide.xml", Replaced(ReadAll(kIoddSource), R"(<ValueRange lowerValue="0" upperValue="2000"/>
          </Datatype>
          <Name textId="TN_SwitchPoint2"/>)",
                             R"(<ValueRange lowerValue="0" upperValue="3000"/>
          </Datatype>
          <Name textId="TN_SwitchPoint2"/>)"));
    const std::string wideRecord = files.write("wide.json", wide.dump());
    const ProcessResult forced = Device(
        tree, {"--port", "ttyUSB1", "--iodd", widened, "--json", "restore", wideRecord, "--force"});
    EXPECT_EQ(forced.exitCode, 1) << forced.errors;
    const nlohmann::json report = nlohmann::json::parse(forced.output);
    EXPECT_EQ(report.at("allWritten"), false);
    ASSERT_EQ(report.at("parameters").size(), 3u);
    EXPECT_EQ(report.at("parameters")[2].at("error").at("code"), 0x8030);
    EXPECT_NE(forced.errors.find("Switch point 2: refused: the device refused: 0x8030"),
              std::string::npos)
        << forced.errors;
    EXPECT_EQ(replacement->sensorSwitchPoint1(), 700);
    EXPECT_EQ(replacement->sensorSwitchPoint2(), 1500);
}

// A description whose process data layout depends on a setting: the layout
// the setting's current value selects; pd-out packs named items.
TEST(DeviceIodd, TheSettingChoosesTheLayoutAndPdOutPacksItems) {
    sim::FakeTree tree;
    Files files(tree);
    const std::string kIodd = files.write("sensor.xml", ReadAll(kIoddSource));
    const auto master = Sensor(tree, "ttyUSB0");
    ASSERT_NE(master, nullptr);
    master->setSensorDistance(1500);
    // Two layouts: the one of switch point 1 at 1000 names the distance
    // "Distance", the other (at 600) "Far distance" and a scale of 0.1 cm.
    std::string text = ReadAll(kIoddSource);
    const size_t begin = text.find("<ProcessData id=\"P_Distance\">");
    const size_t end = text.find("</ProcessData>", begin) + std::string("</ProcessData>").size();
    ASSERT_NE(begin, std::string::npos);
    const std::string one = text.substr(begin, end - begin);
    std::string near = Replaced(one, "<ProcessDataIn id=\"PI_Distance\"",
                                "<Condition variableId=\"V_SwitchPoint1\" value=\"1000\"/>\n"
                                "<ProcessDataIn id=\"PI_Distance\"");
    std::string far = Replaced(one, "<ProcessDataIn id=\"PI_Distance\"",
                               "<Condition variableId=\"V_SwitchPoint1\" value=\"600\"/>\n"
                               "<ProcessDataIn id=\"PI_Far\"");
    far = Replaced(far, "P_Distance", "P_Far");
    far = Replaced(far, "PO_Indicator", "PO_Far");
    far = Replaced(far, "TN_PI_Distance", "TN_PI_Far");
    text.replace(begin, end - begin, near + "\n" + far);
    text = Replaced(text, "</ProcessDataRefCollection>",
                    "<ProcessDataRef processDataId=\"PI_Far\"><ProcessDataRecordItemInfo "
                    "subindex=\"1\" gradient=\"0.1\" unitCode=\"1012\" displayFormat=\"Dec.1\"/>"
                    "</ProcessDataRef></ProcessDataRefCollection>");
    text = Replaced(text, "</PrimaryLanguage>",
                    "<Text id=\"TN_PI_Far\" value=\"Far distance\"/></PrimaryLanguage>");
    const std::string layouts = files.write("layouts.xml", text);

    const ProcessResult first = Device(tree, {"--iodd", layouts, "-q", "pd"});
    SKIP_WITHOUT_NAMESPACE(first);
    EXPECT_EQ(first.output, "Distance 1500 mm, Switch 1 off, Switch 2 off\n") << first.errors;
    ASSERT_EQ(Device(tree, {"-q", "write", "0x40", "600", "--as", "u16"}).exitCode, 0);
    const ProcessResult second = Device(tree, {"--iodd", layouts, "-q", "pd"});
    EXPECT_EQ(second.output, "Far distance 150.0 cm, Switch 1 off, Switch 2 off\n")
        << second.errors;

    const ProcessResult out = Device(tree, {"--iodd", kIodd, "pd-out", "Indicator=flashing"});
    EXPECT_EQ(out.exitCode, 0) << out.errors;
    EXPECT_EQ(master->processDataOut(), std::vector<uint8_t>{0x02});
}

// A description of another device is named as such, and info goes on.
TEST(DeviceIodd, InfoWarnsOfAnotherDevicesDescription) {
    sim::FakeTree tree;
    Files files(tree);
    const std::string kIodd = files.write("sensor.xml", ReadAll(kIoddSource));
    const auto master = Sensor(tree, "ttyUSB0");
    ASSERT_NE(master, nullptr);
    const std::string other = files.write(
        "other.xml", Replaced(ReadAll(kIoddSource), R"(deviceId="2561")", R"(deviceId="2562")"));
    const ProcessResult info = Device(tree, {"--iodd", other, "info"});
    SKIP_WITHOUT_NAMESPACE(info);
    EXPECT_EQ(info.exitCode, 0) << info.errors;
    EXPECT_NE(info.errors.find("warning: " + other +
                               " describes vendor ID 300, device ID 2562 (SIM-DIST-1); the device "
                               "on ttyUSB0 is vendor ID 300, device ID 2561"),
              std::string::npos)
        << info.errors;
    EXPECT_NE(info.output.find("  description: " + other + " is for another device\n"),
              std::string::npos)
        << info.output;
}

}  // namespace
