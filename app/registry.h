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

// One discovery pass: appends every master it can identify to the registry.
void DiscoverMasters();
int ListComPortInterfaces(ComPortInterface* entries, int maxEntries);
void SetEditionName(uint8_t position);

// Empties the registry (tests and the demo run several passes in one process).
void ResetRegistry();
