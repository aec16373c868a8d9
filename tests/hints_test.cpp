// SPDX-License-Identifier: MIT
// Hints on standard error when masters cannot be used: a port refused for
// lack of permission, and a master's USB device without a serial port (the
// serial driver not bound). Standard output stays exactly the dialogue.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "safe_mode_notice.h"
#include "test_support.h"
#include "update.h"

namespace {

// The dialogue without masters: the retry in safe mode, then the end.
const std::string kNothingFound =
    "No USB-Masters found. Will try again with \"SafeMode\".\n\r"
    "No USB IO-Link Master found. Exiting...\n";
// The same with safe mode asked for: a single pass.
const std::string kNothingFoundSafe = "No USB IO-Link Master found. Exiting...\n";

std::string DeniedHint(const std::string& port) {
    return "iolink-update: permission denied on /dev/" + port +
           ": add your user to the group dialout (sudo usermod -aG dialout $USER, then log in "
           "again) or install the udev rule 60-iolink-update.rules\n";
}

std::string UnboundHint(const std::string& id, const std::string& device,
                        const std::string& more = "") {
    return "iolink-update: USB device " + id + " at /sys/bus/usb/devices/" + device + more +
           " has no serial port: the FTDI serial driver is not bound to it; install the udev "
           "rule 60-iolink-update.rules, then unplug the master and plug it in again\n";
}

using RunResult = ToolRun;

// Opens fail with a chosen reason for chosen ports; every other open is real.
struct RefusedOpens {
    static inline std::set<std::string> ports;
    static inline uint32_t reason = 0;
    static inline int refusals = 0;
    static PlatformPort Open(const char* name, uint32_t* error) {
        if (ports.count(name) != 0) {
            ++refusals;
            if (error != nullptr) {
                *error = reason;
            }
            return PLATFORM_INVALID_PORT;
        }
        return PlatformDefaultOps()->portOpen(name, error);
    }
    static void Install(std::set<std::string> refused, uint32_t why) {
        ports = std::move(refused);
        reason = why;
        refusals = 0;
        g_platformOps.portOpen = Open;
    }
};

class Hints : public SimulatedMasters {
  protected:
    // Runs the whole program as `iolink-update args...` with an empty input.
    RunResult run(const std::vector<std::string>& args = {}) { return RunTool(args, "", true); }
};

const std::string kBusyHint =
    "iolink-update: ttyUSB0 is in use by another program; it was passed over\n";

// Why an open failed decides whether the user hears of it: a refusal for
// lack of permission and a port another program holds get a line each, and
// that once although the tool searched twice. The dialogue on standard output
// is the same in every case.
TEST_F(Hints, OnlyAPermissionRefusalIsReportedOncePerRun) {
    struct Case {
        const char* name;
        uint32_t reason;
        std::string hint;
    };
    const Case cases[] = {
        {"access denied", PLATFORM_OPEN_ACCESS_DENIED, DeniedHint("ttyUSB0")},
        {"busy", PLATFORM_OPEN_BUSY, kBusyHint},
        {"not found", PLATFORM_OPEN_NOT_FOUND, ""},
        {"other failure", PLATFORM_OPEN_FAILED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        addMaster("ttyUSB0");
        RefusedOpens::Install({"ttyUSB0"}, c.reason);
        const RunResult result = run();
        EXPECT_EQ(RefusedOpens::refusals, 2) << "one refusal in each of the two passes";
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, kNothingFound);
        EXPECT_EQ(result.errors, kSafeModeTaken + c.hint);
        PlatformRestoreDefaultOps();
    }
}

// Each refused port is named, in listing order; a master that was found
// does not silence them, and the search for an unbound driver is not made.
TEST_F(Hints, EveryRefusedPortIsNamedBesideAFoundMaster) {
    addMaster("ttyUSB0");
    addMaster("ttyUSB1", {"2.0.1", "DE", {0, 0}});  // no image for this edition
    addMaster("ttyUSB2");
    tree().addUsbDeviceWithoutTty("0403", "aaa0");
    RefusedOpens::Install({"ttyUSB0", "ttyUSB2"}, PLATFORM_OPEN_ACCESS_DENIED);
    const RunResult result = run();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output,
              "ttyUSB1 found, try to get information\nNo Updateable USB Master Found...\n");
    EXPECT_EQ(result.errors, DeniedHint("ttyUSB0") + DeniedHint("ttyUSB2"));
}

// A port that another program really holds (the exclusive lock) stays
// silent on standard output, and is named once on standard error.
TEST_F(Hints, PortHeldByAnotherProgramIsNamedOnce) {
    addMaster("ttyUSB0");
    const int32_t held = openPort("ttyUSB0");
    const RunResult result = run({"s"});
    EXPECT_EQ(result.output, kNothingFoundSafe);
    EXPECT_EQ(result.errors, kSafeModeAsked + kBusyHint);
    EXPECT_EQ(CloseMasterPort(held), 0);
}

// A master's USB device without a serial port is reported when no master
// was found; other devices without a port, and devices that have one, are not.
TEST_F(Hints, UnboundDriverIsReportedForAMasterDeviceOnly) {
    struct Device {
        const char* vendor;
        const char* product;
        bool withTty;  // a tty with no node behind it: opening it finds nothing
    };
    struct Case {
        const char* name;
        std::vector<Device> devices;
        std::vector<std::string> args;
        std::string output;
        std::string errors;
    };
    const Case cases[] = {
        {"aaa0 without a port",
         {{"0403", "aaa0", false}},
         {},
         kNothingFound,
         UnboundHint("0403:aaa0", "1-1")},
        {"aaa1 without a port, safe mode",
         {{"0403", "aaa1", false}},
         {"s"},
         kNothingFoundSafe,
         UnboundHint("0403:aaa1", "1-1")},
        {"upper-case product ID",
         {{"0403", "AAA1", false}},
         {},
         kNothingFound,
         UnboundHint("0403:AAA1", "1-1")},
        {"two masters without a port, after other devices",
         {{"0403", "6001", false}, {"0403", "aaa1", false}, {"0403", "aaa0", false}},
         {},
         kNothingFound,
         UnboundHint("0403:aaa1", "1-2", " (and 1 more)")},
        {"another product of the vendor", {{"0403", "6001", false}}, {}, kNothingFound, ""},
        {"another vendor", {{"1234", "aaa0", false}}, {}, kNothingFound, ""},
        {"a master whose driver is bound", {{"0403", "aaa0", true}}, {}, kNothingFound, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        int tty = 0;
        for (const Device& device : c.devices) {
            if (device.withTty) {
                sim::FakeUsbSerial serial;
                serial.ttyName = "ttyUSB" + std::to_string(tty++);
                serial.idVendor = device.vendor;
                serial.idProduct = device.product;
                tree().addUsbSerial(serial);
            } else {
                tree().addUsbDeviceWithoutTty(device.vendor, device.product);
            }
        }
        const RunResult result = run(c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, c.output);
        const bool asked = !c.args.empty() && c.args[0] == "s";
        EXPECT_EQ(result.errors, (asked ? kSafeModeAsked : kSafeModeTaken) + c.errors);
    }
}

// The listing behind that hint, on the fake tree: only devices of the vendor
// with no tty below them (either tty layout), in order of their bus names.
TEST_F(Hints, ListingOfDevicesWithoutPort) {
    for (int i = 1; i <= 9; ++i) {  // bus names 1-1 to 1-9
        if (i == 2) {
            tree().addUsbDeviceWithoutTty("0403", "aaa1");
        } else if (i == 3) {
            sim::FakeUsbSerial acm;  // cdc-acm layout: the tty hangs off the interface
            acm.ttyName = "ttyACM0";
            tree().addUsbSerial(acm);
        } else if (i == 4) {
            sim::FakeUsbSerial serial;  // usb-serial layout
            serial.ttyName = "ttyUSB0";
            tree().addUsbSerial(serial);
        } else {
            tree().addUsbDeviceWithoutTty(i == 5 ? "0403" : "1d6b", "0002");
        }
    }
    tree().addUsbDeviceWithoutTty("0403", "aaa0");  // 1-10, sorted after 1-9
    UsbDeviceEntry entries[8];
    const int count = g_platformOps.listUsbDevicesWithoutPort("0403", entries, 8);
    ASSERT_EQ(count, 3);
    const char* expected[][2] = {{"1-2", "aaa1"}, {"1-5", "0002"}, {"1-10", "aaa0"}};
    for (int i = 0; i < count; ++i) {
        EXPECT_STREQ(entries[i].deviceName, expected[i][0]);
        EXPECT_STREQ(entries[i].productId, expected[i][1]);
    }
    EXPECT_EQ(g_platformOps.listUsbDevicesWithoutPort("0403", entries, 2), 2);
    EXPECT_EQ(g_platformOps.listUsbDevicesWithoutPort("abcd", entries, 8), 0);
}

// A port whose lock another process holds is named with that process: a
// run of iolink-update updates it, another program that takes the same lock
// (iolink-device watching a sensor) has it in use. Where the system does not
// tell the program, it is taken for a run of iolink-update, as before.
struct LockHolder {
    static constexpr uint32_t kPid = 4321;
    static inline const char* program = nullptr;  // nullptr: the system does not tell
    static int Take(const char*, PlatformPortLock*, uint32_t* holderPid) {
        *holderPid = kPid;
        return PLATFORM_PORT_LOCK_HELD;
    }
    static bool Name(uint32_t pid, char* name, size_t size) {
        if (pid != kPid || program == nullptr) {
            return false;
        }
        std::snprintf(name, size, "%s", program);
        return true;
    }
    // The waits for the lock pass at once.
    static void Sleep(uint32_t) {}
};

TEST_F(Hints, APortLockHolderIsNamedByItsProgram) {
    const struct {
        const char* program;
        std::string held;
    } kCases[] = {
        {"iolink-device", "in use by iolink-device (pid 4321)"},
        {"iolink-update", "being updated by another run of iolink-update (pid 4321)"},
        {nullptr, "being updated by another run of iolink-update (pid 4321)"},
    };
    addMaster("ttyUSB0");
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.held);
        LockHolder::program = c.program;
        g_platformOps.portLockTake = LockHolder::Take;
        g_platformOps.processName = LockHolder::Name;
        g_platformOps.sleepMilliseconds = LockHolder::Sleep;

        const RunResult list = run({"--list"});
        EXPECT_NE(list.output.find(": leave it: " + c.held + "\n"), std::string::npos)
            << list.output;
        EXPECT_NE(
            list.errors.find("iolink-update: ttyUSB0 is " + c.held + "; it was passed over\n"),
            std::string::npos)
            << list.errors;

        const RunResult port = run({"--port", "ttyUSB0"});
        EXPECT_EQ(port.exitCode, 1);
        EXPECT_EQ(port.output, "");
        EXPECT_EQ(port.errors, "iolink-update: ttyUSB0 is " + c.held + "; nothing was done\n");
        PlatformRestoreDefaultOps();
    }
}

// The chip's latency timer as the driver keeps it (Windows; the layer's
// table stands in for it here): above 4 ms one line says what it costs and
// where to set it; at 4 ms and below, or where the system does not tell,
// nothing.
struct KeptLatency {
    static inline int value = -1;
    static int Of(const char*) { return value; }
};

TEST_F(Hints, ASlowLatencyTimerIsNamedWithWhereToSetIt) {
    g_platformOps.portLatencyTimer = KeptLatency::Of;
    const struct {
        int latency;
        bool hint;
    } kCases[] = {{16, true}, {5, true}, {4, false}, {1, false}, {-1, false}};
    for (const auto& c : kCases) {
        KeptLatency::value = c.latency;
        ::testing::internal::CaptureStderr();
        HintLatencyTimer("COM7");
        const std::string errors = ::testing::internal::GetCapturedStderr();
        if (!c.hint) {
            EXPECT_EQ(errors, "") << c.latency;
            continue;
        }
        EXPECT_EQ(errors,
                  "iolink-update: the USB-serial chip of COM7 holds each answer of the "
                  "master up to " +
                      std::to_string(c.latency) +
                      " ms (its latency timer; at 16 ms an update takes about 14 s "
                      "instead of 10 s at 1 ms). To set it to 1: Device Manager, Ports "
                      "(COM & LPT), the port COM7, Properties, Port Settings, "
                      "Advanced..., Latency Timer (msec)\n");
    }
}

}  // namespace
