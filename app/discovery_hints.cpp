// SPDX-License-Identifier: MIT
// The hints of a search: the ports it passed over (permission denied, in use
// by another program, held by another run, a master that did not answer)
// kept as the search goes, the masters known only by their port for --list,
// and the lines on standard error that say what to do.
#include <cstdio>
#include <cstring>

#include "console.h"
#include "discovery_internal.h"
#include "link.h"
#include "master_list.h"
#include "port_lock.h"
#include "registry.h"
#include "text.h"

namespace {

// The udev rule that comes with the tool; the hints point to it.
constexpr const char* kUdevRule = "60-iolink-update.rules";

// The USB vendor of the masters' serial chip.
constexpr const char* kMasterVendor = "0403";

// Keeps a port in a list of the hints, once; true when it was new.
bool NotePort(char (*ports)[PLATFORM_RECORD_PORT_NAME_MAX + 1], uint8_t* count,
              const char* portName) {
    // A second pass of the search can meet the same port again; its first entry stands.
    for (uint8_t i = 0; i < *count; ++i) {
        if (std::strcmp(ports[i], portName) == 0) {
            return false;
        }
    }
    // A full list drops the port and answers false, as for a known one. Callers write their
    // parallel arrays only on true, so they never use an index past the last entry.
    if (*count < MAX_MASTERS) {
        CopyText(ports[*count], portName);
        ++*count;
        return true;
    }
    return false;
}

}  // namespace

void NoteDeniedPort(const char* portName) {
    NotePort(g_discoveryHints.deniedPorts, &g_discoveryHints.deniedCount, portName);
}

void NoteBusyPort(const char* portName) {
    // Read before NotePort raises the count, as this is the slot a new port will take: with two
    // busy ports kept, the third goes to index 2, and so does its holder, while the count becomes
    // 3.
    const uint8_t at = g_discoveryHints.busyCount;
    char holder[sizeof g_discoveryHints.busyHolders[0]];
    // The holder is asked for only when the port is new. Where the platform cannot tell it, the
    // slot stays empty and PrintDiscoveryHints leaves the program out of its line.
    if (NotePort(g_discoveryHints.busyPorts, &g_discoveryHints.busyCount, portName) &&
        PlatformDescribePortHolder(holder, sizeof holder)) {
        CopyText(g_discoveryHints.busyHolders[at], holder);
    }
}

void NoteSilentPort(const char* portName, const char* devicePath) {
    DiscoveryHints& hints = g_discoveryHints;
    const uint8_t at = hints.silentCount;
    if (NotePort(hints.silentPorts, &hints.silentCount, portName)) {
        CopyText(hints.silentDevicePaths[at], devicePath);
    }
    // Runs for a port already listed too, so its place follows the latest look. The place is the
    // number of masters registered by then: a port that stays silent after two masters were
    // registered gets place 2.
    for (uint8_t i = 0; i < hints.silentCount; ++i) {
        if (std::strcmp(hints.silentPorts[i], portName) == 0) {
            hints.silentPlaces[i] = g_masterCount;
        }
    }
}

bool IsLocked(const char* portName) {
    for (uint8_t i = 0; i < g_discoveryHints.lockedCount; ++i) {
        if (std::strcmp(g_discoveryHints.lockedPorts[i], portName) == 0) {
            return true;
        }
    }
    return false;
}

// Port, holder and device path share one index. A port noted again keeps the process ID and path
// of its first entry.
void NoteLockedPort(const char* portName, const char* devicePath, uint32_t holderPid) {
    const uint8_t at = g_discoveryHints.lockedCount;
    if (NotePort(g_discoveryHints.lockedPorts, &g_discoveryHints.lockedCount, portName)) {
        g_discoveryHints.lockedHolders[at] = holderPid;
        CopyText(g_discoveryHints.lockedDevicePaths[at], devicePath);
    }
}

// Fills out and holders in step, at most maxCount of each, and returns how many were written.
// Entries past that count are left untouched.
uint8_t LockedMasters(MasterRecord* out, uint32_t* holders, uint8_t maxCount) {
    uint8_t count = 0;
    for (uint8_t i = 0; i < g_discoveryHints.lockedCount && count < maxCount; ++i) {
        const char* port = g_discoveryHints.lockedPorts[i];
        // A port locked in one pass may have been free in a later one; its master is then in the
        // registry and must not be listed twice.
        if (IsRegistered(port)) {
            continue;
        }
        // The holder is stored before count moves on in the next statement, so that both arrays
        // get the same index.
        holders[count] = g_discoveryHints.lockedHolders[i];
        UnopenedRecord(port, g_discoveryHints.lockedDevicePaths[i], &out[count++]);
    }
    return count;
}

uint8_t SilentMasters(MasterRecord* out, uint8_t maxCount) {
    uint8_t count = 0;
    for (uint8_t i = 0; i < g_discoveryHints.silentCount && count < maxCount; ++i) {
        const char* port = g_discoveryHints.silentPorts[i];
        // A port in both lists is left to LockedMasters, so a caller that joins the two results
        // gets it once.
        if (IsRegistered(port) || IsLocked(port)) {
            continue;
        }
        UnopenedRecord(port, g_discoveryHints.silentDevicePaths[i], &out[count++]);
    }
    return count;
}

// The port name is put after /dev/, so it must be the bare name, such as ttyUSB0, and not a path.
void HintPermissionDenied(const char* portName) {
    PrintHint(
        "iolink-update: permission denied on /dev/%s: add your user to the group dialout "
        "(sudo usermod -aG dialout $USER, then log in again) or install the udev rule %s\n",
        portName, kUdevRule);
}

void ReportOpenFailure(const char* portName, uint32_t openError) {
    switch (openError) {
        case PLATFORM_OPEN_NOT_FOUND:
            PrintHint("iolink-update: cannot open %s: there is no such port\n", portName);
            return;
        // Gives two lines: what failed, then the same remedy that the search prints for a denied
        // port.
        case PLATFORM_OPEN_ACCESS_DENIED:
            PrintHint("iolink-update: cannot open %s: permission denied\n", portName);
            HintPermissionDenied(portName);
            return;
        case PLATFORM_OPEN_BUSY: {
            char holder[64];
            // The holder's name is optional: when the platform cannot give one, the same advice
            // goes out without it.
            if (PlatformDescribePortHolder(holder, sizeof holder)) {
                PrintHint(
                    "iolink-update: cannot open %s: another program (%s) has it open; close "
                    "that program and try again\n",
                    portName, holder);
            } else {
                PrintHint(
                    "iolink-update: cannot open %s: another program has it open; close that "
                    "program and try again\n",
                    portName);
            }
            return;
        }
        default:
            PrintHint("iolink-update: cannot open %s\n", portName);
            return;
    }
}

// Belongs after the last pass of the search: the checks against the registry drop ports whose
// master was found after all, and an earlier call would still complain about them.
void PrintDiscoveryHints() {
    for (uint8_t i = 0; i < g_discoveryHints.deniedCount; ++i) {
        HintPermissionDenied(g_discoveryHints.deniedPorts[i]);
    }
    for (uint8_t i = 0; i < g_discoveryHints.busyCount; ++i) {
        const char* port = g_discoveryHints.busyPorts[i];
        const char* holder = g_discoveryHints.busyHolders[i];
        if (IsRegistered(port)) {
            continue;
        }
        if (holder[0] != '\0') {
            PrintHint("iolink-update: %s is in use by another program (%s); it was passed over\n",
                      port, holder);
        } else {
            PrintHint("iolink-update: %s is in use by another program; it was passed over\n", port);
        }
    }
    // The holder's process ID noted by the search goes into the line, which HintPortLockHeld
    // words.
    for (uint8_t i = 0; i < g_discoveryHints.lockedCount; ++i) {
        const char* port = g_discoveryHints.lockedPorts[i];
        if (!IsRegistered(port)) {
            HintPortLockHeld(port, g_discoveryHints.lockedHolders[i], "it was passed over");
        }
    }
    // A master that was opened but never answered, in neither pass.
    for (uint8_t i = 0; i < g_discoveryHints.silentCount; ++i) {
        const char* port = g_discoveryHints.silentPorts[i];
        // A locked port already got its line above. Advising --recover for it as well would send
        // the user to a port that another run is working on.
        if (!IsRegistered(port) && !IsLocked(port)) {
            PrintHint(
                "iolink-update: the master on %s did not answer; a master whose update was "
                "interrupted waits in its boot loader: iolink-update --recover %s flashes it "
                "again\n",
                port, port);
        }
    }
    // The look for USB devices without a serial port is only for a search that found no master at
    // all; one registered master is enough to skip it.
    if (g_masterCount != 0) {
        return;
    }
    // At most eight devices are looked at, so the number of further ones in the hint counts only
    // among these.
    UsbDeviceEntry devices[8];
    const int count = g_platformOps.listUsbDevicesWithoutPort(kMasterVendor, devices, 8);
    const UsbDeviceEntry* first = nullptr;
    int others = 0;
    for (int i = 0; i < count; ++i) {
        // The vendor ID belongs to the serial chip, which other products use too; the product ID
        // picks out the masters.
        if (!IsMasterProduct(devices[i].productId)) {
            continue;
        }
        if (first == nullptr) {
            first = &devices[i];
        } else {
            ++others;
        }
    }
    // No master without a port either: the hints end here, and first can be used below.
    if (first == nullptr) {
        return;
    }
    // Stays empty for a single device, so the hint reads on without a gap. With three matching
    // devices, first is the one named and others is 2, which gives " (and 2 more)".
    char more[32] = "";
    if (others > 0) {
        std::snprintf(more, sizeof more, " (and %d more)", others);
    }
    PrintHint(
        "iolink-update: USB device %s:%s at /sys/bus/usb/devices/%s%s has no serial port: the "
        "FTDI serial driver is not bound to it; install the udev rule %s, then unplug the "
        "master and plug it in again\n",
        kMasterVendor, first->productId, first->deviceName, more, kUdevRule);
}
