// SPDX-License-Identifier: MIT
// Fault injection at the operating-system seam. InstallFaultInjector() puts a
// counting wrapper in front of every entry of g_platformOps; a test then arms
// one operation at a time to fail at its k-th call from now, once or for a
// number of calls in a row, the way a real system fails it. No mock objects:
// the wrappers call the real operations whenever they do not fail.
//
// Install before any connection is opened (receivers read the table) and
// leave the restoring to the fixture, after every connection is closed.
// Arming and counting are atomic, so faults may be armed while receivers run.
#pragma once

#include <cstdint>

#include "platform.h"

// One value per entry of PlatformOps, in the table's order.
// Each entry of PlatformOps, by the name its wrapper carries; Count last.
#define PLATFORM_OP_ENTRY(member, Name) Name,
enum class PlatformOp : int { PLATFORM_OPERATIONS(PLATFORM_OP_ENTRY) Count };
#undef PLATFORM_OP_ENTRY

enum class FaultMode {
    // The operation reports failure without doing anything:
    //   portOpen          invalid port, *error = `value` (a PlatformOpenError)
    //   portReadByte      PLATFORM_READ_FAILED, *error = `value` (a system code;
    //                     PLATFORM_ERROR_DEVICE_GONE is the unplug)
    //   portWrite         false, nothing written
    //   portClose         false, the port closed all the same (as a failed
    //                     close() on Linux has freed the descriptor)
    //   portLockTake      held by another run, whose process id is `value`
    //   listings          stop after `value` entries (0: fail at once), as
    //                     a listing that fails at a later step does
    //   others            false
    Fail,
    // A read or write that succeeds and moves less than asked: a read with no
    // byte, a write that moves `value` bytes (fewer than asked) and reports
    // success.
    Short,
};

struct InjectedFault {
    PlatformOp op = PlatformOp::PortOpen;
    FaultMode mode = FaultMode::Fail;
    uint32_t value = 0;
    int at = 1;     // the call, counted from arming, that fails first (1 = the next)
    int times = 1;  // how many calls fail; 0 = no end
    int every = 1;  // the failing calls are this far apart (2: every other call)
};

// Wraps every entry of g_platformOps (as it stands now), counters at zero,
// nothing armed.
void InstallFaultInjector();
// Arms a fault, replacing what was armed for its operation. Operations that
// cannot fail on a real system (the counter's value, sleeping, the lock, the
// join of a thread started joinable) refuse: false.
bool InjectFault(const InjectedFault& fault);
void DisarmFault(PlatformOp op);
void DisarmAllFaults();
bool CanFail(PlatformOp op);
const char* NameOf(PlatformOp op);

// Calls made through the wrappers since InstallFaultInjector(), and how many
// of them were made to fail.
int CallsOf(PlatformOp op);
int FaultsInjected(PlatformOp op);
// Faults injected in this process so far, over all tests.
long long TotalFaultsInjected();
