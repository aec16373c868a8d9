// SPDX-License-Identifier: MIT
#include "port_lock.h"

#include <cstdio>

#include "console.h"
#include "platform.h"
#include "registry.h"
#include "second_look.h"
#include "text.h"

namespace {

// The ports this run holds, with how many takes each has open.
struct HeldPort {
    char portName[PLATFORM_RECORD_PORT_NAME_MAX + 1];
    PlatformPortLock lock;
    uint32_t takes;
    bool locked;  // false: no lock could be made, the port is used without
};

HeldPort g_heldPorts[MAX_MASTERS];

HeldPort* Find(const char* portName) {
    for (HeldPort& held : g_heldPorts) {
        if (held.takes > 0 && SameName(held.portName, portName)) {
            return &held;
        }
    }
    return nullptr;
}

}  // namespace

bool TakePortLock(const char* portName, uint32_t* holderPid) {
    if (holderPid != nullptr) {
        *holderPid = 0;
    }
    HeldPort* held = Find(portName);
    if (held != nullptr) {
        ++held->takes;
        return true;
    }
    HeldPort* place = nullptr;
    for (HeldPort& candidate : g_heldPorts) {
        if (candidate.takes == 0) {
            place = &candidate;
            break;
        }
    }
    PlatformPortLock lock;
    const int taken = g_platformOps.portLockTake(portName, &lock, holderPid);
    if (taken == PLATFORM_PORT_LOCK_HELD) {
        return false;
    }
    if (place == nullptr) {
        // More ports at once than a run ever works on: the port is used, and
        // its lock is not kept.
        if (taken == PLATFORM_PORT_LOCK_TAKEN) {
            g_platformOps.portLockGive(&lock);
        }
        return true;
    }
    CopyText(place->portName, portName);
    place->lock = lock;
    place->locked = taken == PLATFORM_PORT_LOCK_TAKEN;
    place->takes = 1;
    return true;
}

namespace {

bool TakePortLockWaiting(const char* portName, uint32_t* holderPid, uint32_t kLookMs) {
    constexpr uint32_t kPollMs = 20;
    for (uint32_t waited = 0;; waited += kPollMs) {
        if (TakePortLock(portName, holderPid)) {
            return true;
        }
        if (waited >= kLookMs) {
            return false;
        }
        g_platformOps.sleepMilliseconds(kPollMs);
    }
}

}  // namespace

bool TakePortLockAfterALook(const char* portName, uint32_t* holderPid) {
    return TakePortLockWaiting(portName, holderPid, 500);
}

bool TakePortLockAfterAnyLook(const char* portName, uint32_t* holderPid) {
    return TakePortLockWaiting(portName, holderPid, PATIENT_WAIT_MS + 1000);
}

void GivePortLock(const char* portName) {
    HeldPort* held = Find(portName);
    if (held == nullptr || --held->takes > 0) {
        return;
    }
    if (held->locked) {
        g_platformOps.portLockGive(&held->lock);
    }
    *held = HeldPort{};
}

void DescribeOtherRun(uint32_t holderPid, char* text, size_t size) {
    if (holderPid != 0) {
        std::snprintf(text, size, "another run of iolink-update (pid %u)",
                      static_cast<unsigned>(holderPid));
    } else {
        std::snprintf(text, size, "another run of iolink-update");
    }
}

void HintPortLockHeld(const char* portName, uint32_t holderPid, const char* outcome) {
    char holder[64];
    DescribeOtherRun(holderPid, holder, sizeof holder);
    PrintHint("iolink-update: %s is being updated by %s; %s\n", portName, holder, outcome);
}
