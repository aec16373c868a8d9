// The masters found by discovery, and discovery itself.
#pragma once

#include <cstdint>

#include "platform.h"

#define MAX_MASTERS 20
#define MAX_PORT_INTERFACES 100

struct MasterRecord {
    char portName[PLATFORM_RECORD_PORT_NAME_MAX + 1];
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
// error: the ports it was refused for lack of permission (each port once,
// however many passes ran).
struct DiscoveryHints {
    char deniedPorts[MAX_MASTERS][PLATFORM_RECORD_PORT_NAME_MAX + 1];
    uint8_t deniedCount;
};

extern DiscoveryHints g_discoveryHints;

// One discovery pass: appends every master it can identify to the registry.
void DiscoverMasters();
int ListComPortInterfaces(ComPortInterface* entries, int maxEntries);
void SetEditionName(uint8_t position);

// After the last pass, one line on standard error for each port refused for
// lack of permission, and, when no master was found, one line if a master's
// USB device is present without a serial port (its driver is not bound).
void PrintDiscoveryHints();

// Empties the registry and the hints (tests and the demo run several passes
// in one process).
void ResetRegistry();
