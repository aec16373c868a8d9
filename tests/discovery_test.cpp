// SPDX-License-Identifier: MIT
// Discovery and the registry, on a fake device tree whose nodes lead to
// simulated masters.
#include <atomic>
#include <cstring>

#include "test_support.h"

namespace {

using sim::Fault;
using sim::FaultSpec;

class Discovery : public SimulatedMasters {
  protected:
    // Runs one pass and returns what it printed.
    std::string discover() {
        ::testing::internal::CaptureStdout();
        DiscoverMasters();
        return ::testing::internal::GetCapturedStdout();
    }
};

// Counts open ports, and remembers the most that were open at once.
struct OpenPorts {
    static inline std::atomic<int> open{0};
    static inline std::atomic<int> most{0};
    static inline std::atomic<int> opens{0};
    static PlatformPort Open(const char* name, uint32_t* error) {
        const PlatformPort port = PlatformDefaultOps()->portOpen(name, error);
        ++opens;
        if (port != PLATFORM_INVALID_PORT && ++open > most) {
            most = open.load();
        }
        return port;
    }
    static bool Close(PlatformPort port) {
        --open;
        return PlatformDefaultOps()->portClose(port);
    }
    static void Install() {
        open = most = opens = 0;
        g_platformOps.portOpen = Open;
        g_platformOps.portClose = Close;
    }
};

TEST_F(Discovery, RegistersMastersInListingOrderOneOpenPortAtATime) {
    addMaster("ttyUSB3", {"2.0.1", "TS", {0, 0}});
    addMaster("ttyUSB7", {"1.0.8", "DE", {0, 0}}, "aaa1");
    OpenPorts::Install();
    EXPECT_EQ(discover(),
              "ttyUSB3 found, try to get information\n"
              "ttyUSB7 found, try to get information\n");
    ASSERT_EQ(g_masterCount, 2);
    EXPECT_EQ(OpenPorts::most.load(), 1);
    EXPECT_EQ(OpenPorts::open.load(), 0);

    struct Expected {
        const char* port;
        const char* code;
        const char* version;
        uint32_t fixed;
        const char* name;
    };
    // The aaa1 product is always the standard edition, whatever it reports.
    const Expected expected[] = {{"ttyUSB3", "TS", "2.0.1", 0, "Testsystem"},
                                 {"ttyUSB7", "SE", "1.0.8", 1, "Standard"}};
    for (uint8_t i = 0; i < 2; ++i) {
        SetEditionName(i);
        const MasterRecord& record = g_masters[i];
        EXPECT_STREQ(record.portName, expected[i].port);
        EXPECT_STREQ(record.editionCode, expected[i].code);
        EXPECT_STREQ(record.versionText, expected[i].version);
        EXPECT_EQ(record.fixedEdition, expected[i].fixed);
        EXPECT_STREQ(record.editionName, expected[i].name);
        EXPECT_EQ(record.catalogueEntry, 0);
    }
}

TEST_F(Discovery, EditionNames) {
    const struct {
        const char* code;
        const char* name;
    } cases[] = {{"TS", "Testsystem"}, {"DE", "Development"},
                 {"SE", "Standard"},   {"XX", ""},
                 {"se", ""},           {"S", ""}};
    for (const auto& c : cases) {
        g_masters[0] = MasterRecord{};
        std::snprintf(g_masters[0].editionCode, sizeof g_masters[0].editionCode, "%s", c.code);
        SetEditionName(0);
        EXPECT_STREQ(g_masters[0].editionName, c.name) << c.code;
    }
}

TEST_F(Discovery, SecondPassAppends) {
    addMaster("ttyUSB0");
    discover();
    discover();
    EXPECT_EQ(g_masterCount, 2);
    EXPECT_STREQ(g_masters[1].portName, "ttyUSB0");
}

TEST_F(Discovery, PortHeldByAnotherProgramPrintsNothing) {
    addMaster("ttyUSB0");
    const PlatformPort holder = g_platformOps.portOpen("ttyUSB0", nullptr);
    ASSERT_NE(holder, PLATFORM_INVALID_PORT);
    EXPECT_EQ(discover(), "");
    EXPECT_EQ(g_masterCount, 0);
    g_platformOps.portClose(holder);
}

TEST_F(Discovery, SilentOrConfusedMasterLeavesOnlyItsFoundLine) {
    FaultSpec silent;
    silent.kind = Fault::NoAnswer;
    FaultSpec foreign;
    foreign.kind = Fault::WrongType;
    foreign.type = 0x66;
    for (const FaultSpec& fault : {silent, foreign}) {
        ResetRegistry();
        sim::SimMaster& master = addMaster("ttyUSB" + std::to_string(masters_.size()));
        master.setFault(fault);
        const std::string line =
            "ttyUSB" + std::to_string(masters_.size() - 1) + " found, try to get information\n";
        OpenPorts::Install();
        const std::string printed = discover();
        EXPECT_NE(printed.find(line), std::string::npos) << printed;
        EXPECT_EQ(g_masterCount, masters_.size() - 1);
        EXPECT_EQ(OpenPorts::open.load(), 0);
        master.setFault({});
    }
}

// Discovery's own rules, on listings made up for the purpose.
struct Listing {
    static inline std::vector<ComPortInterface> entries;
    static int List(ComPortInterface* out, int maxEntries) {
        int stored = 0;
        for (const ComPortInterface& entry : entries) {
            if (stored == maxEntries) {
                break;
            }
            out[stored++] = entry;
        }
        return stored;
    }
    static void Add(const char* path, const char* friendly) {
        ComPortInterface entry{};
        std::snprintf(entry.devicePath, sizeof entry.devicePath, "%s", path);
        std::snprintf(entry.friendlyName, sizeof entry.friendlyName, "%s", friendly);
        std::snprintf(entry.deviceDescription, sizeof entry.deviceDescription, "Serial");
        entries.push_back(entry);
    }
};

TEST_F(Discovery, DevicePathAndFriendlyNameRules) {
    for (int i = 0; i < 9; ++i) {
        addMaster("ttyUSB" + std::to_string(i));
    }
    Listing::entries.clear();
    // Opened and registered:
    Listing::Add("\\\\?\\USB#VID_0403&PID_AAA0#X#{guid}", "Master (ttyUSB0)");
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa1#x#{guid}", "Master (ttyUSB1) (ttyUSB8)");
    // Never opened (an adapter of another product whose serial number holds
    // a master's product ID is no master):
    Listing::Add("\\\\?\\usb#vid_0403&pid_6001#aaa0#{guid}", "Serial aaa0 (ttyUSB2)");
    Listing::Add("\\\\?\\usb#vid_0403&pid_6001#x#{guid}", "Other FTDI (ttyUSB3)");
    Listing::Add("\\\\?\\usb#vid_0404&pid_aaa0#x#{guid}", "Other vendor (ttyUSB4)");
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa0#x#{guid}", "No port name");
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa0#x#{guid}", "Unclosed (ttyUSB5");
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa0#x#{guid}", "Lower marker (TTYUSB6)");
    const std::string tooLong = "Long (tty" + std::string(PLATFORM_PORT_NAME_MAX, 'x') + ")";
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa0#x#{guid}", tooLong.c_str());
    g_platformOps.listComPortInterfaces = Listing::List;
    OpenPorts::Install();
    EXPECT_EQ(discover(),
              "ttyUSB0 found, try to get information\n"
              "ttyUSB1 found, try to get information\n");
    EXPECT_EQ(OpenPorts::opens.load(), 2);
    ASSERT_EQ(g_masterCount, 2);
    EXPECT_STREQ(g_masters[1].portName, "ttyUSB1");
    EXPECT_EQ(g_masters[0].fixedEdition, 0u);
    EXPECT_EQ(g_masters[1].fixedEdition, 1u);
}

TEST_F(Discovery, OnlyTheFirstHundredListedInterfacesAreExamined) {
    // A hundred devices without a node sort ahead of a real master.
    for (int i = 0; i < 100; ++i) {
        sim::FakeUsbSerial device;
        device.ttyName = "ttyUSB" + std::to_string(i);
        tree().addUsbSerial(device);
    }
    addMaster("ttyUSB100");
    EXPECT_EQ(discover(), "");
    EXPECT_EQ(g_masterCount, 0);
}

TEST_F(Discovery, TwentyMastersAtMost) {
    for (int i = 0; i < 21; ++i) {
        addMaster("ttyUSB" + std::to_string(i));
    }
    const std::string printed = discover();
    EXPECT_EQ(g_masterCount, 20);
    EXPECT_STREQ(g_masters[19].portName, "ttyUSB19");
    EXPECT_EQ(printed.find("ttyUSB20 found"), std::string::npos);
    EXPECT_NE(
        printed.find("More than 20 USB IO-Link Masters attached; only the first 20 are used.\n\r"),
        std::string::npos);
}

}  // namespace
