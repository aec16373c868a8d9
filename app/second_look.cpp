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

namespace {

// Moves the master registered last to `position`; those from there on move
// up one.
void TakePlace(uint8_t position) {
    if (g_masterCount == 0 || position >= g_masterCount - 1) {
        return;
    }
    const MasterRecord latest = g_masters[g_masterCount - 1];
    for (uint8_t i = static_cast<uint8_t>(g_masterCount - 1); i > position; --i) {
        g_masters[i] = g_masters[i - 1];
    }
    g_masters[position] = latest;
}

}  // namespace

void LookAgainAtSilentMasters() {
    DiscoveryHints& hints = g_discoveryHints;
    uint8_t answeredLate = 0;  // masters registered here so far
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
        if (FindMasterPort(port, &lookup) && IdentifyPatiently(lookup.portName, &info) &&
            RegisterMaster(lookup.portName, lookup.devicePath, lookup.deviceDescription, info)) {
            // It keeps the place its port has among the others, as the
            // search's lines named them: the menu's numbers do not depend on
            // how fast a master answered.
            TakePlace(static_cast<uint8_t>(hints.silentPlaces[i] + answeredLate));
            ++answeredLate;
        }
        GivePortLock(port);
    }
}
