// SPDX-License-Identifier: MIT
#include "second_look.h"

#include "link.h"
#include "port_lock.h"
#include "registry.h"
#include "text.h"

bool IdentifyPatiently(const char* portName, IdentInfo* info) {
    // Between exchanges, with no connection open: the receiver and the
    // delays read these flags.
    const uint8_t safeModeBefore = g_safeMode.load();
    const int32_t limitBefore = g_shortWaitMs.load();
    g_safeMode.store(1);
    g_shortWaitMs.store(PATIENT_WAIT_MS);
    bool answered = false;
    const int32_t handle = OpenMasterPort(portName, 0);
    if (handle > 0) {
        answered = IdentifyMaster(handle, info) == MLINK_OK;
        CloseMasterPort(handle);
    }
    g_shortWaitMs.store(limitBefore);
    g_safeMode.store(safeModeBefore);
    return answered;
}

void LookAgainAtSilentMasters() {
    DiscoveryHints& hints = g_discoveryHints;
    for (uint8_t i = 0; i < hints.silentCount; ++i) {
        const char* port = hints.silentPorts[i];
        bool registered = false;
        for (uint8_t m = 0; m < g_masterCount && !registered; ++m) {
            registered = SameName(g_masters[m].portName, port);
        }
        if (registered) {
            continue;  // it answered in a later pass
        }
        uint32_t holder = 0;
        if (!TakePortLock(port, &holder)) {
            NoteLockedPort(port, hints.silentDevicePaths[i], holder);
            continue;
        }
        MasterPortLookup lookup;
        IdentInfo info;
        if (FindMasterPort(port, &lookup) && IdentifyPatiently(lookup.portName, &info)) {
            RegisterMaster(lookup.portName, lookup.devicePath, lookup.deviceDescription, info);
        }
        GivePortLock(port);
    }
}
