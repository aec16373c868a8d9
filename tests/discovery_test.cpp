// SPDX-License-Identifier: MIT
// Discovery and the registry, on a fake device tree whose nodes lead to
// simulated masters.
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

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
    // Opened and registered; the port name is in the last parentheses, even
    // when the product string holds a port name of its own:
    Listing::Add("\\\\?\\USB#VID_0403&PID_AAA0#X#{guid}", "Master (ttyUSB0)");
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa1#x#{guid}", "IO-Link Master (ttyUSB1) (ttyUSB8)");
    // Never opened. An adapter of another product whose serial number holds
    // a master's product ID is no master, whatever form its path takes:
    Listing::Add("\\\\?\\usb#vid_0403&pid_6001#aaa0#{guid}", "Serial aaa0 (ttyUSB2)");
    Listing::Add("\\\\?\\usb#vid_0403&pid_6001#PID_AAA0#{guid}", "Serial PID_AAA0 (ttyUSB2)");
    Listing::Add("\\\\?\\ftdibus#vid_0403+pid_6001+PID_AAA0A#0000#{guid}", "Bus (ttyUSB2)");
    Listing::Add("USB\\VID_0403&PID_6001\\VID_0403&PID_AAA0", "Instance (ttyUSB2)");
    Listing::Add("\\\\?\\usb#vid_0403&pid_6001#x#{guid}", "Other FTDI (ttyUSB3)");
    Listing::Add("\\\\?\\usb#vid_0404&pid_aaa0#x#{guid}", "Other vendor (ttyUSB4)");
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa00#x#{guid}", "Longer product (ttyUSB4)");
    Listing::Add("\\\\?\\usb#xvid_0403&pid_aaa0#x#{guid}", "Longer vendor (ttyUSB4)");
    Listing::Add("\\\\?\\usb#vid_0403#pid_aaa0#{guid}", "Product outside the ID (ttyUSB4)");
    Listing::Add("\\\\?\\usb#pid_aaa0&vid_0403#x#{guid}", "Fields swapped (ttyUSB4)");
    // ...or a master's device without a port name that can be opened:
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa0#x#{guid}", "No port name");
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa0#x#{guid}", "Unclosed (ttyUSB5");
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa0#x#{guid}", "Not at the end (ttyUSB5) rev 2");
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa0#x#{guid}", "Other last (ttyUSB5) (rev 2)");
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa0#x#{guid}", "Lower marker (TTYUSB6)");
    const std::string tooLong = "Long (tty" + std::string(PLATFORM_PORT_NAME_MAX, 'x') + ")";
    Listing::Add("\\\\?\\usb#vid_0403&pid_aaa0#x#{guid}", tooLong.c_str());
    g_platformOps.listComPortInterfaces = Listing::List;
    OpenPorts::Install();
    EXPECT_EQ(discover(),
              "ttyUSB0 found, try to get information\n"
              "ttyUSB8 found, try to get information\n");
    EXPECT_EQ(OpenPorts::opens.load(), 2);
    ASSERT_EQ(g_masterCount, 2);
    EXPECT_STREQ(g_masters[1].portName, "ttyUSB8");
    EXPECT_EQ(g_masters[0].fixedEdition, 0u);
    EXPECT_EQ(g_masters[1].fixedEdition, 1u);
}

// The product ID and serial number as the list shows them, in each form of
// device path. A device without a serial number shows none: Windows and the
// POSIX listing name it by its place on the bus, with "&" in the name.
TEST_F(Discovery, DeviceIdentityIsReadFieldByField) {
    const std::string longSerial(80, 'S');
    const struct {
        std::string path;
        const char* product;
        std::string serial;
    } cases[] = {
        {"\\\\?\\USB#VID_0403&PID_AAA0#Ab#C#{guid}", "aaa0", "Ab#C"},
        {"\\\\?\\ftdibus#vid_0403+pid_aaa1+FT12AB3A#0000#{guid}", "aaa1", "FT12AB3A"},
        {"USB\\VID_0403&PID_AAA0\\SER-9", "aaa0", "SER-9"},
        {"\\\\?\\usb#vid_0403&pid_aaa0#5&2a4c0b1c&0&2#{guid}", "aaa0", ""},
        {"\\\\?\\usb#vid_0403&pid_aaa0#&1-3.2#{guid}", "aaa0", ""},
        {"\\\\?\\usb#vid_0403&pid_aaa0&mi_00#6&1a2b&0&0000#{guid}", "aaa0", ""},
        // A serial number of the device's own may hold "&".
        {"\\\\?\\usb#vid_0403&pid_aaa0#R&D-7#{guid}", "aaa0", "R&D-7"},
        {"\\\\?\\usb#vid_0403&pid_aaa0#A&B#{guid}", "aaa0", "A&B"},
        {"\\\\?\\usb#vid_0403&pid_aaa0#" + longSerial + "#{guid}", "aaa0",
         longSerial.substr(0, sizeof MasterRecord::serialNumber - 1)},
    };
    Listing::entries.clear();
    int port = 0;
    for (const auto& c : cases) {
        const std::string tty = "ttyUSB" + std::to_string(port++);
        addMaster(tty);
        Listing::Add(c.path.c_str(), ("Master (" + tty + ")").c_str());
    }
    g_platformOps.listComPortInterfaces = Listing::List;
    discover();
    ASSERT_EQ(g_masterCount, std::size(cases));
    for (uint8_t i = 0; i < g_masterCount; ++i) {
        EXPECT_STREQ(g_masters[i].productId, cases[i].product) << cases[i].path;
        EXPECT_EQ(g_masters[i].serialNumber, cases[i].serial) << cases[i].path;
        EXPECT_EQ(g_masters[i].devicePath, cases[i].path);
    }
}

// A master found on the fake tree, then its port's device changed behind it:
// the check before a flash sees each change that it can see. Without a serial
// number it compares the place on the bus and the product string.
TEST_F(Discovery, SameMasterCheckComparesWhatTheDeviceHas) {
    enum Change { kNothing, kSerial, kProduct, kSocketsSwapped };
    const struct {
        const char* name;
        bool withSerial;
        Change change;
        bool same;
    } cases[] = {
        {"serial, unchanged", true, kNothing, true},
        {"serial, another device", true, kSerial, false},
        {"no serial, unchanged", false, kNothing, true},
        {"no serial, another product", false, kProduct, false},
        {"no serial, masters swapped between sockets", false, kSocketsSwapped, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        for (const char* tty : {"ttyUSB0", "ttyUSB1"}) {
            auto master = std::make_unique<sim::SimMaster>();
            ASSERT_TRUE(master->start());
            sim::FakeUsbSerial device;
            device.ttyName = tty;
            device.serial = c.withSerial ? std::string("SER-") + tty : "";
            device.devTarget = master->slavePath();
            tree().addUsbSerial(device);
            masters_.push_back(std::move(master));
        }
        discover();
        ASSERT_EQ(g_masterCount, 2);
        EXPECT_EQ(g_masters[0].serialNumber, std::string(c.withSerial ? "SER-ttyUSB0" : ""));
        const std::string root = tree().root();
        switch (c.change) {
            case kNothing:
                break;
            case kSerial:
                std::ofstream(root + "/sys/bus/usb/devices/1-1/serial") << "OTHER\n";
                break;
            case kProduct:
                std::ofstream(root + "/sys/bus/usb/devices/1-1/product") << "Other product\n";
                break;
            case kSocketsSwapped: {
                // ttyUSB0 now belongs to the device in the other socket.
                const std::filesystem::path tty = root + "/sys/class/tty";
                const auto first = std::filesystem::read_symlink(tty / "ttyUSB0");
                const auto second = std::filesystem::read_symlink(tty / "ttyUSB1");
                std::filesystem::remove(tty / "ttyUSB0");
                std::filesystem::remove(tty / "ttyUSB1");
                std::filesystem::create_directory_symlink(second, tty / "ttyUSB0");
                std::filesystem::create_directory_symlink(first, tty / "ttyUSB1");
                break;
            }
        }
        EXPECT_EQ(StillTheMasterFound(g_masters[0]), c.same);
    }
}

// A path to a master's port stands for that port: /dev/ttyUSB1, a link in
// /dev/serial/by-id, relative or absolute, looked up inside the tree.
TEST_F(Discovery, PathsToAPortNameThatPort) {
    addMaster("ttyUSB0");
    addMaster("ttyUSB1");
    addMaster("ttyUSB2", {}, "6001");  // an adapter, no master
    namespace fs = std::filesystem;
    const fs::path dev = fs::path(tree().root()) / "dev";
    fs::create_directories(dev / "serial/by-id");
    fs::create_directories(dev / "serial/by-path");
    fs::create_symlink("../../ttyUSB1",
                       dev / "serial/by-id/usb-FTDI_Master_SIM-ttyUSB1-if00-port0");
    fs::create_symlink("/dev/ttyUSB0", dev / "serial/by-path/absolute");
    fs::create_symlink("../by-id/usb-FTDI_Master_SIM-ttyUSB1-if00-port0",
                       dev / "serial/by-path/chain");
    fs::create_symlink("../../ttyUSB2", dev / "serial/by-id/usb-adapter");
    fs::create_symlink("loop", dev / "serial/by-id/loop");
    fs::create_symlink("../../../sys/class/tty/ttyUSB1", dev / "serial/by-id/outside");
    const struct {
        const char* wanted;
        const char* port;  // nullptr: refused
    } cases[] = {
        {"ttyUSB1", "ttyUSB1"},
        {"/dev/ttyUSB1", "ttyUSB1"},
        {"/dev/./serial/../ttyUSB0", "ttyUSB0"},
        {"/dev/serial/by-id/usb-FTDI_Master_SIM-ttyUSB1-if00-port0", "ttyUSB1"},
        {"/dev/serial/by-path/absolute", "ttyUSB0"},
        {"/dev/serial/by-path/chain", "ttyUSB1"},
        {"/dev/serial/by-id/usb-adapter", nullptr},
        {"/dev/serial/by-id/loop", nullptr},
        {"/dev/serial/by-id/outside", nullptr},
        {"/dev/serial/by-id/missing", nullptr},
        {"/dev/ttyUSB9", nullptr},
        {"/sys/class/tty/ttyUSB1", nullptr},
        {"/dev/ttyUSB1/", nullptr},
        {"/dev/", nullptr},
    };
    for (const auto& c : cases) {
        MasterPortLookup found;
        EXPECT_EQ(FindMasterPort(c.wanted, &found), c.port != nullptr) << c.wanted;
        EXPECT_STREQ(found.portName, c.port != nullptr ? c.port : "") << c.wanted;
        if (c.port == nullptr) {
            EXPECT_STREQ(found.known, "ttyUSB0, ttyUSB1") << c.wanted;
        }
    }
    // Relative to the working folder.
    char saved[PATH_MAX];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir((dev / "serial").c_str()), 0);
    MasterPortLookup found;
    EXPECT_TRUE(FindMasterPort("by-id/usb-FTDI_Master_SIM-ttyUSB1-if00-port0", &found));
    EXPECT_STREQ(found.portName, "ttyUSB1");
    EXPECT_TRUE(FindMasterPort("../ttyUSB0", &found));
    EXPECT_STREQ(found.portName, "ttyUSB0");
    ASSERT_EQ(chdir(saved), 0);
}

// The library's ListMasters reads the listing that discovery reads and opens
// nothing: every master's port with its product ID and serial number, also
// one without a node to open; no adapter of another product.
TEST_F(Discovery, ListMastersGivesTheMastersPortsWithoutOpeningThem) {
    addMaster("ttyUSB3");
    addMaster("ttyUSB7", {}, "aaa1");
    addMaster("ttyUSB2", {}, "6001");  // an adapter, no master
    sim::FakeUsbSerial unopenable;
    unopenable.ttyName = "ttyACM1";
    unopenable.serial = "";
    tree().addUsbSerial(unopenable);
    OpenPorts::Install();

    const struct {
        const char* port;
        const char* product;
        const char* serial;
    } expected[] = {
        {"ttyACM1", "aaa0", ""},
        {"ttyUSB3", "aaa0", "SIM-ttyUSB3"},
        {"ttyUSB7", "aaa1", "SIM-ttyUSB7"},
    };
    MasterListEntry entries[8];
    std::memset(entries, 0x5A, sizeof entries);
    ASSERT_EQ(ListMasters(entries, 8), 3);
    EXPECT_EQ(OpenPorts::opens.load(), 0);
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_STREQ(entries[i].portName, expected[i].port);
        EXPECT_STREQ(entries[i].productId, expected[i].product);
        EXPECT_STREQ(entries[i].serialNumber, expected[i].serial);
    }
    EXPECT_EQ(entries[3].portName[0], 0x5A);

    // Discovery, on the same listing, registers the two that answer alike.
    discover();
    ASSERT_EQ(g_masterCount, 2);
    for (uint8_t i = 0; i < g_masterCount; ++i) {
        EXPECT_STREQ(g_masters[i].portName, entries[i + 1].portName);
        EXPECT_STREQ(g_masters[i].productId, entries[i + 1].productId);
        EXPECT_STREQ(g_masters[i].serialNumber, entries[i + 1].serialNumber);
    }

    // A short array gets the first masters and the count of all; no array
    // gets the count alone.
    std::memset(entries, 0x5A, sizeof entries);
    EXPECT_EQ(ListMasters(entries, 1), 3);
    EXPECT_STREQ(entries[0].portName, "ttyACM1");
    EXPECT_EQ(entries[1].portName[0], 0x5A);
    EXPECT_EQ(ListMasters(nullptr, 0), 3);
    EXPECT_EQ(ListMasters(nullptr, 8), 3);
    std::memset(entries, 0x5A, sizeof entries);
    EXPECT_EQ(ListMasters(entries, -1), 3);
    EXPECT_EQ(entries[0].portName[0], 0x5A);

    // The same limit of a hundred listed ports as discovery.
    startOver();
    for (int i = 0; i < 100; ++i) {
        sim::FakeUsbSerial device;
        device.ttyName = "ttyUSB" + std::to_string(i);
        device.idProduct = "6001";
        tree().addUsbSerial(device);
    }
    addMaster("ttyUSB100");
    EXPECT_EQ(ListMasters(entries, 8), 0);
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
