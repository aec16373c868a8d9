// SPDX-License-Identifier: MIT
// Discovery of the masters attached to this computer.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "console.h"
#include "link.h"
#include "masterlink.h"
#include "port_lock.h"
#include "registry.h"
#include "text.h"

uint8_t g_masterCount = 0;
uint8_t g_updatableCount = 0;
MasterRecord g_masters[MAX_MASTERS];
DiscoveryHints g_discoveryHints;
char g_onlyPort[PLATFORM_RECORD_PORT_NAME_MAX + 1];

namespace {

void LowerCase(char* text) {
    for (; *text != '\0'; ++text) {
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
    }
}

// The port name stands in parentheses in the friendly name: "... (COM7)".
// False when there is none, or when it is too long to be opened.
bool TakePortName(const char* friendlyName, char* portName, size_t size) {
    const char* start = std::strstr(friendlyName, PLATFORM_PORT_NAME_MARKER);
    if (start == nullptr) {
        return false;
    }
    ++start;  // past "("
    const char* end = std::strchr(start, ')');
    if (end == nullptr) {
        return false;
    }
    const size_t length = static_cast<size_t>(end - start);
    if (length > PLATFORM_PORT_NAME_MAX || length >= size) {
        return false;
    }
    std::memcpy(portName, start, length);
    portName[length] = '\0';
    return true;
}

// The udev rule that comes with the tool; the hints point to it.
constexpr const char* kUdevRule = "60-iolink-update.rules";

// The USB vendor of the masters' serial chip, and the products that are masters.
constexpr const char* kMasterVendor = "0403";

bool IsMasterProduct(const char* productId) {
    char lower[sizeof UsbDeviceEntry::productId];
    CopyText(lower, productId);
    LowerCase(lower);
    return std::strcmp(lower, "aaa0") == 0 || std::strcmp(lower, "aaa1") == 0;
}

// A master's USB device by its path (lower-cased here): vid_0403 with
// pid_aaa0, or with pid_aaa1, whose edition is fixed to SE. The product is
// looked for with its "pid_" so that an adapter of another product whose
// serial number happens to hold those letters is not taken for a master.
bool IsMasterDevice(char* devicePath, uint32_t* fixedEdition) {
    LowerCase(devicePath);
    if (std::strstr(devicePath, "vid_0403") == nullptr) {
        return false;
    }
    if (std::strstr(devicePath, "pid_aaa0") != nullptr) {
        *fixedEdition = 0;
        return true;
    }
    *fixedEdition = 1;
    return std::strstr(devicePath, "pid_aaa1") != nullptr;
}

// Keeps a port in a list of the hints, once.
void NotePort(char (*ports)[PLATFORM_RECORD_PORT_NAME_MAX + 1], uint8_t* count,
              const char* portName) {
    for (uint8_t i = 0; i < *count; ++i) {
        if (std::strcmp(ports[i], portName) == 0) {
            return;
        }
    }
    if (*count < MAX_MASTERS) {
        CopyText(ports[*count], portName);
        ++*count;
    }
}

// The product ID and serial number in a USB device path: "...pid_aaa0#SERIAL#..."
// as the system lists a USB device, "...pid_aaa0+SERIALA\..." as a serial
// driver's bus may. Empty when the path does not hold them.
void ReadDeviceIdentity(const char* devicePath, MasterRecord* record) {
    record->productId[0] = '\0';
    record->serialNumber[0] = '\0';
    // Found in a lower-cased copy; the serial number is taken from the path
    // itself, in its own case.
    char lower[COM_PORT_PATH_SIZE];
    CopyText(lower, devicePath);
    LowerCase(lower);
    const char* pid = std::strstr(lower, "pid_");
    if (pid == nullptr || strnlen(pid + 4, 4) < 4) {
        return;
    }
    std::memcpy(record->productId, pid + 4, 4);
    record->productId[4] = '\0';
    const char* at = devicePath + (pid + 4 - lower);
    const char* serial = at + 4;
    if (*serial != '#' && *serial != '+') {
        return;
    }
    // It ends where the path's next part begins.
    const char* end = *serial == '+' ? "+#" : "#";
    ++serial;
    size_t length = std::strcspn(serial, end);
    if (length >= sizeof record->serialNumber) {
        length = sizeof record->serialNumber - 1;
    }
    std::memcpy(record->serialNumber, serial, length);
    record->serialNumber[length] = '\0';
}

void NoteDeniedPort(const char* portName) {
    NotePort(g_discoveryHints.deniedPorts, &g_discoveryHints.deniedCount, portName);
}

// A port whose lock another run holds is passed over, unopened. A run that
// only looks at the port (its own discovery, --list) holds the lock for a
// moment: that is waited out, an update's lock is not.
constexpr uint32_t kLockWaitMs = 500;
constexpr uint32_t kLockPollMs = 20;

bool TakeLockForDiscovery(const char* portName) {
    uint32_t holder = 0;
    for (uint32_t waited = 0;; waited += kLockPollMs) {
        if (TakePortLock(portName, &holder)) {
            return true;
        }
        if (waited >= kLockWaitMs) {
            break;
        }
        g_platformOps.sleepMilliseconds(kLockPollMs);
    }
    const uint8_t before = g_discoveryHints.lockedCount;
    NotePort(g_discoveryHints.lockedPorts, &g_discoveryHints.lockedCount, portName);
    if (g_discoveryHints.lockedCount > before) {
        g_discoveryHints.lockedHolders[before] = holder;
    }
    return false;
}

bool IsRegistered(const char* portName) {
    for (uint8_t i = 0; i < g_masterCount; ++i) {
        if (std::strcmp(g_masters[i].portName, portName) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

int ListComPortInterfaces(ComPortInterface* entries, int maxEntries) {
    return g_platformOps.listComPortInterfaces(entries, maxEntries);
}

bool SameName(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

bool FindMasterPort(const char* wanted, MasterPortLookup* found) {
    found->portName[0] = '\0';
    found->devicePath[0] = '\0';
    found->known[0] = '\0';
    ComPortInterface* entries = new (std::nothrow) ComPortInterface[MAX_PORT_INTERFACES];
    if (entries == nullptr) {
        return false;
    }
    bool matched = false;
    const int count = ListComPortInterfaces(entries, MAX_PORT_INTERFACES);
    for (int i = 0; i < count && !matched; ++i) {
        char listed[PLATFORM_RECORD_PORT_NAME_MAX + 1];
        char devicePath[COM_PORT_PATH_SIZE];
        CopyText(devicePath, entries[i].devicePath);
        uint32_t fixedEdition = 0;
        if (!MasterPortOf(&entries[i], listed, sizeof listed, &fixedEdition)) {
            continue;
        }
        if (SameName(listed, wanted)) {
            CopyText(found->portName, listed);
            CopyText(found->devicePath, devicePath);
            matched = true;
        } else {
            AppendListItem(found->known, sizeof found->known, listed);
        }
    }
    delete[] entries;
    return matched;
}

bool MasterPortOf(ComPortInterface* entry, char* portName, size_t size, uint32_t* fixedEdition) {
    return IsMasterDevice(entry->devicePath, fixedEdition) &&
           TakePortName(entry->friendlyName, portName, size);
}

void DiscoverMasters() {
    ComPortInterface* entries = new (std::nothrow) ComPortInterface[MAX_PORT_INTERFACES];
    if (entries == nullptr) {
        return;
    }
    const int count = ListComPortInterfaces(entries, MAX_PORT_INTERFACES);
    for (int i = 0; i < count; ++i) {
        ComPortInterface& entry = entries[i];
        // As listed: the serial number keeps its case.
        char devicePath[COM_PORT_PATH_SIZE];
        CopyText(devicePath, entry.devicePath);
        uint32_t fixedEdition = 1;  // read again from the path by RegisterMaster
        if (!IsMasterDevice(entry.devicePath, &fixedEdition)) {
            continue;
        }
        // The registry is full: a further master is neither opened nor kept.
        if (g_masterCount >= MAX_MASTERS) {
            Print("More than %d USB IO-Link Masters attached; only the first %d are used.\n\r",
                  MAX_MASTERS, MAX_MASTERS);
            break;
        }
        char portName[PLATFORM_RECORD_PORT_NAME_MAX + 1];
        if (!TakePortName(entry.friendlyName, portName, sizeof portName)) {
            continue;
        }
        if (g_onlyPort[0] != '\0' && !SameName(portName, g_onlyPort)) {
            continue;
        }
        if (!TakeLockForDiscovery(portName)) {
            continue;
        }
        uint32_t openError = 0;
        const int32_t handle = OpenMasterPortWithReason(portName, 0, &openError);
        if (handle <= 0) {
            GivePortLock(portName);
            // Silent on standard output; a refusal for lack of permission
            // becomes a hint on standard error after the last pass.
            if (openError == PLATFORM_OPEN_ACCESS_DENIED) {
                NoteDeniedPort(portName);
            } else if (openError == PLATFORM_OPEN_BUSY) {
                const uint8_t before = g_discoveryHints.busyCount;
                NotePort(g_discoveryHints.busyPorts, &g_discoveryHints.busyCount, portName);
                char holder[sizeof g_discoveryHints.busyHolders[0]];
                if (PlatformDescribePortHolder(holder, sizeof holder) &&
                    g_discoveryHints.busyCount > before) {
                    CopyText(g_discoveryHints.busyHolders[before], holder);
                }
            }
            continue;
        }
        Print("%s found, try to get information\n", portName);

        IdentInfo info;
        if (IdentifyMaster(handle, &info) == MLINK_OK) {
            RegisterMaster(portName, devicePath, info);
        } else {
            NotePort(g_discoveryHints.silentPorts, &g_discoveryHints.silentCount, portName);
        }
        CloseMasterPort(handle);
        GivePortLock(portName);
    }
    delete[] entries;
}

bool RegisterMaster(const char* portName, const char* devicePath, const IdentInfo& info) {
    if (g_masterCount >= MAX_MASTERS) {
        return false;
    }
    char lower[COM_PORT_PATH_SIZE];
    CopyText(lower, devicePath);
    uint32_t fixedEdition = 0;
    (void)IsMasterDevice(lower, &fixedEdition);
    MasterRecord& record = g_masters[g_masterCount];
    record = MasterRecord{};
    record.fixedEdition = fixedEdition;
    CopyText(record.portName, portName);
    CopyText(record.devicePath, devicePath);
    ReadDeviceIdentity(devicePath, &record);
    CopyText(record.editionCode, fixedEdition != 0 ? "SE" : info.editionCode);
    CopyText(record.versionText, info.versionText);
    ++g_masterCount;
    return true;
}

void SetEditionName(uint8_t position) {
    static const struct {
        const char* code;
        const char* name;
    } kEditions[] = {{"TS", "Testsystem"}, {"DE", "Development"}, {"SE", "Standard"}};
    MasterRecord& record = g_masters[position];
    for (const auto& edition : kEditions) {
        if (std::strcmp(record.editionCode, edition.code) == 0) {
            CopyText(record.editionName, edition.name);
            return;
        }
    }
}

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
        case PLATFORM_OPEN_ACCESS_DENIED:
            PrintHint("iolink-update: cannot open %s: permission denied\n", portName);
            HintPermissionDenied(portName);
            return;
        case PLATFORM_OPEN_BUSY: {
            char holder[64];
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
    for (uint8_t i = 0; i < g_discoveryHints.lockedCount; ++i) {
        const char* port = g_discoveryHints.lockedPorts[i];
        if (!IsRegistered(port)) {
            HintPortLockHeld(port, g_discoveryHints.lockedHolders[i], "it was passed over");
        }
    }
    // A master that was opened but never answered, in neither pass.
    for (uint8_t i = 0; i < g_discoveryHints.silentCount; ++i) {
        const char* port = g_discoveryHints.silentPorts[i];
        if (!IsRegistered(port)) {
            PrintHint(
                "iolink-update: the master on %s did not answer; a master whose update was "
                "interrupted waits in its boot loader: iolink-update --recover %s flashes it "
                "again\n",
                port, port);
        }
    }
    if (g_masterCount != 0) {
        return;
    }
    UsbDeviceEntry devices[8];
    const int count = g_platformOps.listUsbDevicesWithoutPort(kMasterVendor, devices, 8);
    const UsbDeviceEntry* first = nullptr;
    int others = 0;
    for (int i = 0; i < count; ++i) {
        if (!IsMasterProduct(devices[i].productId)) {
            continue;
        }
        if (first == nullptr) {
            first = &devices[i];
        } else {
            ++others;
        }
    }
    if (first == nullptr) {
        return;
    }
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

void ResetRegistry() {
    g_discoveryHints = DiscoveryHints{};
    g_onlyPort[0] = '\0';
    g_masterCount = 0;
    g_updatableCount = 0;
    for (MasterRecord& record : g_masters) {
        record = MasterRecord{};
    }
}
