// SPDX-License-Identifier: MIT
// The masters found by discovery, and discovery itself.
#pragma once

#include <cstddef>
#include <cstdint>

#include "masterlink.h"
#include "platform.h"

#define MAX_MASTERS 20
#define MAX_PORT_INTERFACES 100

struct MasterRecord {
    char portName[PLATFORM_RECORD_PORT_NAME_MAX + 1];
    // The USB device the port belonged to when the master was found: its
    // path (which holds the serial number, or where the device has none, its
    // place on the bus), its description (the USB product string on Linux),
    // product ID and serial number (empty when the device has none).
    char devicePath[COM_PORT_PATH_SIZE];
    char deviceDescription[COM_PORT_PROPERTY_SIZE];
    char productId[5];
    char serialNumber[64];
    char editionName[30];
    char editionCode[3];
    char versionText[7];
    uint8_t catalogueEntry;  // 0: not updatable; else catalogue index + 1
    uint32_t fixedEdition;   // 1 when the product ID fixed the edition to "SE"
};

extern uint8_t g_masterCount;
extern uint8_t g_updatableCount;
extern MasterRecord g_masters[MAX_MASTERS];

// What discovery saw of masters it could not use, for the hints on standard
// error: the ports it was refused for lack of permission, and the ports it
// opened whose master did not answer (each port once, however many passes ran).
struct DiscoveryHints {
    char deniedPorts[MAX_MASTERS][PLATFORM_RECORD_PORT_NAME_MAX + 1];
    uint8_t deniedCount;
    char silentPorts[MAX_MASTERS][PLATFORM_RECORD_PORT_NAME_MAX + 1];
    char silentDevicePaths[MAX_MASTERS][COM_PORT_PATH_SIZE];  // of each silent port
    // How many masters the pass that last found each silent port had found
    // before it: its place among them, should it answer the second look.
    uint8_t silentPlaces[MAX_MASTERS];
    uint8_t silentCount;
    char busyPorts[MAX_MASTERS][PLATFORM_RECORD_PORT_NAME_MAX + 1];
    char busyHolders[MAX_MASTERS][64];  // which program, where the system tells
    uint8_t busyCount;
    // Ports another run of the tool holds (it updates them), with its
    // process id (0 when unknown).
    char lockedPorts[MAX_MASTERS][PLATFORM_RECORD_PORT_NAME_MAX + 1];
    uint32_t lockedHolders[MAX_MASTERS];
    char lockedDevicePaths[MAX_MASTERS][COM_PORT_PATH_SIZE];
    uint8_t lockedCount;
};

extern DiscoveryHints g_discoveryHints;

// With a port name here (--port), discovery opens that port alone.
extern char g_onlyPort[PLATFORM_RECORD_PORT_NAME_MAX + 1];
// With ports here (several named), discovery opens those alone.
extern char g_onlyPorts[MAX_MASTERS][PLATFORM_RECORD_PORT_NAME_MAX + 1];
extern uint8_t g_onlyPortCount;

// One discovery pass: appends every master it can identify to the registry.
void DiscoverMasters();
int ListComPortInterfaces(ComPortInterface* entries, int maxEntries);
// Whether a listed port interface belongs to a master (USB 0403:aaa0 or
// 0403:aaa1, the vendor and product fields of its device path): then its port
// name, from the last parentheses of the friendly name, goes to portName, and
// fixedEdition is 1 for aaa1 (whose edition is always SE). False also when the
// name does not fit.
bool MasterPortOf(ComPortInterface* entry, char* portName, size_t size, uint32_t* fixedEdition);
void SetEditionName(uint8_t position);
// Appends a master that answered on portName (USB device path and
// description as listed) to the registry; false when the registry is full.
bool RegisterMaster(const char* portName, const char* devicePath, const char* deviceDescription,
                    const IdentInfo& info);

// The master's port named `wanted` (case aside) in the listing that discovery
// uses, without opening anything. `wanted` may also be a path to the port's
// device (/dev/ttyUSB1, a /dev/serial/by-id link, \\.\COM10), taken as the
// port it leads to. On success its listed spelling goes to portName and its
// USB device path and description to devicePath and deviceDescription;
// otherwise `known` gets the masters' ports there are, for a message.
struct MasterPortLookup {
    char portName[PLATFORM_RECORD_PORT_NAME_MAX + 1];
    char devicePath[COM_PORT_PATH_SIZE];
    char deviceDescription[COM_PORT_PROPERTY_SIZE];
    char known[128];
};
bool FindMasterPort(const char* wanted, MasterPortLookup* found);
// The same for the master whose USB serial number is `serial` (case aside);
// `known` gets the masters' serial numbers there are.
bool FindMasterBySerial(const char* serial, MasterPortLookup* found);
// Whether the registered master's port still belongs to the USB device it
// was found on: the same device path (vendor, product and serial number; for
// a device without a serial number, its place on the bus) and the same
// description (the product string on Linux). Two masters without serial
// numbers of the same product, exchanged in the same USB socket, look alike.
bool StillTheMasterFound(const MasterRecord& record);
// The masters that discovery opened but that never answered, in no pass (a
// master may wait in its boot loader): their port, device path, product ID
// and serial number, in `out` (no version, no edition). Returns how many.
uint8_t SilentMasters(MasterRecord* out, uint8_t maxCount);
// A port that discovery passed over because another run of the tool holds its
// lock (it updates the master there), with that run's process id (0 when
// unknown); noted once.
void NoteLockedPort(const char* portName, const char* devicePath, uint32_t holderPid);
// Those ports as records (port, device path, product ID and serial number),
// with the holders' process ids in `holders`. Returns how many.
uint8_t LockedMasters(MasterRecord* out, uint32_t* holders, uint8_t maxCount);
// Whether two port names or device paths are the same, case aside.
bool SameName(const char* a, const char* b);

// After the last pass, one line on standard error for each port refused for
// lack of permission, one for each port another program holds, one for each
// port another run of the tool is updating, one for each
// port whose master did not answer and was
// not found in the end (it may wait in its boot loader), and, when no master
// was found, one line if a master's USB device is present without a serial
// port (its driver is not bound).
void PrintDiscoveryHints();

// The hint for a port this user may not open: the group, or the udev rule.
void HintPermissionDenied(const char* portName);

// Why a port would not open (a PlatformOpenError), as a hint on standard
// error: no such port, permission denied (with the set-up hint), busy.
void ReportOpenFailure(const char* portName, uint32_t openError);

// Empties the registry and the hints (tests and the demo run several passes
// in one process).
void ResetRegistry();
