// SPDX-License-Identifier: MIT
// Discovery of the masters attached to this computer: the search of the
// system's ports and the registry of the masters found. What the search
// passed over, and why, is kept and said by discovery_hints.cpp.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "console.h"
#include "discovery_internal.h"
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

static_assert(sizeof UsbIdentity::serial == sizeof MasterRecord::serialNumber,
              "a record keeps the serial number that the listing reads");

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

}  // namespace

// The record of a master known only by its port and USB device (no version,
// no edition).
void UnopenedRecord(const char* portName, const char* devicePath, MasterRecord* record) {
    *record = MasterRecord{};
    CopyText(record->portName, portName);
    CopyText(record->devicePath, devicePath);
    ReadDeviceIdentity(record->devicePath, record);
}

bool IsRegistered(const char* portName) {
    for (uint8_t i = 0; i < g_masterCount; ++i) {
        if (std::strcmp(g_masters[i].portName, portName) == 0) {
            return true;
        }
    }
    return false;
}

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
                NoteBusyPort(portName);
            }
            continue;
        }
        PrintProgress("%s found, try to get information\n", portName);

        IdentInfo info;
        if (IdentifyMaster(handle, &info) == MLINK_OK) {
            RegisterMaster(portName, devicePath, entry.deviceDescription, info);
        } else {
            NoteSilentPort(portName, devicePath);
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
