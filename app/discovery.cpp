// SPDX-License-Identifier: MIT
// Discovery of the masters attached to this computer.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "console.h"
#include "link.h"
#include "master_list.h"
#include "masterlink.h"
#include "port_lock.h"
#include "registry.h"
#include "text.h"

uint8_t g_masterCount = 0;
uint8_t g_updatableCount = 0;
MasterRecord g_masters[MAX_MASTERS];
DiscoveryHints g_discoveryHints;
char g_onlyPort[PLATFORM_RECORD_PORT_NAME_MAX + 1];
char g_onlyPorts[MAX_MASTERS][PLATFORM_RECORD_PORT_NAME_MAX + 1];
uint8_t g_onlyPortCount;

namespace {

// The udev rule that comes with the tool; the hints point to it.
constexpr const char* kUdevRule = "60-iolink-update.rules";

// The USB vendor of the masters' serial chip.
constexpr const char* kMasterVendor = "0403";

static_assert(sizeof UsbIdentity::serial == sizeof MasterRecord::serialNumber,
              "a record keeps the serial number that the listing reads");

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

// The product ID and serial number in a USB device path (see
// ReadUsbIdentity); empty when the path does not hold them.
void ReadDeviceIdentity(const char* devicePath, MasterRecord* record) {
    UsbIdentity identity;
    record->productId[0] = '\0';
    record->serialNumber[0] = '\0';
    if (ReadUsbIdentity(devicePath, &identity)) {
        CopyText(record->productId, identity.product);
        CopyText(record->serialNumber, identity.serial);
    }
}

void NoteDeniedPort(const char* portName) {
    NotePort(g_discoveryHints.deniedPorts, &g_discoveryHints.deniedCount, portName);
}

// A port whose lock another run holds is passed over, unopened. A run that
// only looks at the port (its own discovery, --list) holds the lock for a
// moment: that is waited out, an update's lock is not.
bool TakeLockForDiscovery(const char* portName, const char* devicePath) {
    uint32_t holder = 0;
    if (TakePortLockAfterALook(portName, &holder)) {
        return true;
    }
    NoteLockedPort(portName, devicePath, holder);
    return false;
}

bool IsLocked(const char* portName) {
    for (uint8_t i = 0; i < g_discoveryHints.lockedCount; ++i) {
        if (std::strcmp(g_discoveryHints.lockedPorts[i], portName) == 0) {
            return true;
        }
    }
    return false;
}

// The record of a master known only by its port and USB device (no version,
// no edition).
void UnopenedRecord(const char* portName, const char* devicePath, MasterRecord* record) {
    *record = MasterRecord{};
    CopyText(record->portName, portName);
    CopyText(record->devicePath, devicePath);
    ReadDeviceIdentity(record->devicePath, record);
}

// With --port or several named ports, discovery opens those alone.
bool MayOpen(const char* portName) {
    if (g_onlyPort[0] != '\0' && !SameName(portName, g_onlyPort)) {
        return false;
    }
    if (g_onlyPortCount == 0) {
        return true;
    }
    for (uint8_t i = 0; i < g_onlyPortCount; ++i) {
        if (SameName(portName, g_onlyPorts[i])) {
            return true;
        }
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

namespace {

// The master's port in the listing whose name (or, bySerial, whose USB serial
// number) is `wanted`, case aside; `known` gets the other masters' names (or
// serial numbers). Nothing is opened.
bool FindListedMaster(const char* wanted, bool bySerial, MasterPortLookup* found) {
    found->portName[0] = '\0';
    found->devicePath[0] = '\0';
    found->deviceDescription[0] = '\0';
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
        UsbIdentity identity;
        if (bySerial && (!ReadUsbIdentity(devicePath, &identity) || identity.serial[0] == '\0')) {
            continue;
        }
        const char* key = bySerial ? identity.serial : listed;
        if (SameName(key, wanted)) {
            CopyText(found->portName, listed);
            CopyText(found->devicePath, devicePath);
            CopyText(found->deviceDescription, entries[i].deviceDescription);
            matched = true;
        } else {
            AppendListItem(found->known, sizeof found->known, key);
        }
    }
    delete[] entries;
    return matched;
}

}  // namespace

bool FindMasterPort(const char* wanted, MasterPortLookup* found) {
    // A path to the port's device stands for the port it leads to.
    char named[PLATFORM_RECORD_PORT_NAME_MAX + 1];
    if (PlatformPortNameOfPath(wanted, named, sizeof named)) {
        wanted = named;
    }
    return FindListedMaster(wanted, false, found);
}

bool FindMasterBySerial(const char* serial, MasterPortLookup* found) {
    return FindListedMaster(serial, true, found);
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
        uint32_t fixedEdition = 1;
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
        if (!MayOpen(portName)) {
            continue;
        }
        if (!TakeLockForDiscovery(portName, devicePath)) {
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
        PrintProgress("%s found, try to get information\n", portName);

        IdentInfo info;
        if (IdentifyMaster(handle, &info) == MLINK_OK) {
            RegisterMaster(portName, devicePath, entry.deviceDescription, info);
        } else {
            const uint8_t before = g_discoveryHints.silentCount;
            NotePort(g_discoveryHints.silentPorts, &g_discoveryHints.silentCount, portName);
            if (g_discoveryHints.silentCount > before) {
                CopyText(g_discoveryHints.silentDevicePaths[before], devicePath);
            }
        }
        CloseMasterPort(handle);
        GivePortLock(portName);
    }
    delete[] entries;
}

bool RegisterMaster(const char* portName, const char* devicePath, const char* deviceDescription,
                    const IdentInfo& info) {
    if (g_masterCount >= MAX_MASTERS) {
        return false;
    }
    uint32_t fixedEdition = 0;
    (void)IsMasterDevice(devicePath, &fixedEdition);
    MasterRecord& record = g_masters[g_masterCount];
    record = MasterRecord{};
    record.fixedEdition = fixedEdition;
    CopyText(record.portName, portName);
    CopyText(record.devicePath, devicePath);
    CopyText(record.deviceDescription, deviceDescription);
    ReadDeviceIdentity(devicePath, &record);
    CopyText(record.editionCode, fixedEdition != 0 ? "SE" : info.editionCode);
    CopyText(record.versionText, info.versionText);
    ++g_masterCount;
    return true;
}

bool StillTheMasterFound(const MasterRecord& record) {
    MasterPortLookup now;
    return FindMasterPort(record.portName, &now) && SameName(now.devicePath, record.devicePath) &&
           std::strcmp(now.deviceDescription, record.deviceDescription) == 0;
}

void NoteLockedPort(const char* portName, const char* devicePath, uint32_t holderPid) {
    const uint8_t before = g_discoveryHints.lockedCount;
    NotePort(g_discoveryHints.lockedPorts, &g_discoveryHints.lockedCount, portName);
    if (g_discoveryHints.lockedCount > before) {
        g_discoveryHints.lockedHolders[before] = holderPid;
        CopyText(g_discoveryHints.lockedDevicePaths[before], devicePath);
    }
}

uint8_t LockedMasters(MasterRecord* out, uint32_t* holders, uint8_t maxCount) {
    uint8_t count = 0;
    for (uint8_t i = 0; i < g_discoveryHints.lockedCount && count < maxCount; ++i) {
        const char* port = g_discoveryHints.lockedPorts[i];
        if (IsRegistered(port)) {
            continue;
        }
        holders[count] = g_discoveryHints.lockedHolders[i];
        UnopenedRecord(port, g_discoveryHints.lockedDevicePaths[i], &out[count++]);
    }
    return count;
}

uint8_t SilentMasters(MasterRecord* out, uint8_t maxCount) {
    uint8_t count = 0;
    for (uint8_t i = 0; i < g_discoveryHints.silentCount && count < maxCount; ++i) {
        const char* port = g_discoveryHints.silentPorts[i];
        if (IsRegistered(port) || IsLocked(port)) {
            continue;
        }
        UnopenedRecord(port, g_discoveryHints.silentDevicePaths[i], &out[count++]);
    }
    return count;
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
        if (!IsRegistered(port) && !IsLocked(port)) {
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
    g_onlyPortCount = 0;
    g_masterCount = 0;
    g_updatableCount = 0;
    for (MasterRecord& record : g_masters) {
        record = MasterRecord{};
    }
}
