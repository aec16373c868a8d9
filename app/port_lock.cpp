// SPDX-License-Identifier: MIT
#include "port_lock.h"

#include <cstdio>
#include <cstring>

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

namespace {

// The holder's words; true when it is another program that takes the same
// lock (iolink-device watching a sensor), by its name where the system
// tells, not a run of this tool.
bool DescribeHolder(uint32_t holderPid, char* text, size_t size) {
    char program[32];
    const auto pid = static_cast<unsigned>(holderPid);
    if (holderPid != 0 && g_platformOps.processName(holderPid, program, sizeof program) &&
        std::strcmp(program, "iolink-update") != 0) {
        std::snprintf(text, size, "%s (pid %u)", program, pid);
        return true;
    }
    if (holderPid != 0) {
        std::snprintf(text, size, "another run of iolink-update (pid %u)", pid);
    } else {
        std::snprintf(text, size, "another run of iolink-update");
    }
    return false;
}

}  // namespace

void DescribeLockHolder(uint32_t holderPid, char* text, size_t size) {
    DescribeHolder(holderPid, text, size);
}

void DescribeHeldPort(uint32_t holderPid, char* text, size_t size) {
    char holder[64];
    const bool other = DescribeHolder(holderPid, holder, sizeof holder);
    std::snprintf(text, size, "%s by %s", other ? "in use" : "being updated", holder);
}

void HintPortLockHeld(const char* portName, uint32_t holderPid, const char* outcome) {
    char held[96];
    DescribeHeldPort(holderPid, held, sizeof held);
    PrintHint("iolink-update: %s is %s; %s\n", portName, held, outcome);
}
