// SPDX-License-Identifier: MIT
#include "fault_injection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>

namespace {

// Puts a counting wrapper in front of the platform operations so that tests can make chosen calls
// fail. InstallFaultInjector saves the current table in g_realOps and puts the wrappers in its
// place; it must run before a wrapper is used, since they hand on through that copy. Each wrapper
// asks Hits, which counts the call and compares its number with the range armed in the operation's
// OpState, and then either reports a failure or calls the real operation. InjectFault arms a range
// relative to the calls already made, and DisarmFault moves its start out of reach.
constexpr int kOpCount = static_cast<int>(PlatformOp::Count);

// Serves as the first failing call of an operation that is not armed, so Hits needs no separate
// flag for that state.
constexpr int kNever = INT_MAX;

// One operation's counters and armed fault. The fields are atomic because wrappers may run on
// several threads while a test arms or disarms; firstFailing is the one that publishes the others.
struct OpState {
    std::atomic<int> calls{0};
    std::atomic<int> failed{0};
    // The calls firstFailing, + every, ... up to lastFailing (1-based,
    // inclusive) fail.
    std::atomic<int> firstFailing{kNever};
    std::atomic<int> lastFailing{kNever};
    std::atomic<int> every{1};
    // Its meaning depends on the wrapper: an error code, a number of bytes to write, a number of
    // list entries to keep or the process id of a lock holder.
    std::atomic<uint32_t> value{0};
    std::atomic<int> mode{0};
};

OpState g_states[kOpCount];
// Covers all operations and is not reset by InstallFaultInjector, unlike the counters in OpState.
std::atomic<long long> g_totalInjected{0};
// The operations the wrappers hand on to: the table as it was at install.
PlatformOps g_realOps;

OpState& StateOf(PlatformOp op) {
    return g_states[static_cast<int>(op)];
}

// Counts the call; true when it is to fail.
bool Hits(PlatformOp op) {
    OpState& state = StateOf(op);
    // fetch_add gives the count before this call, so adding one makes the first call number 1.
    const int call = state.calls.fetch_add(1, std::memory_order_relaxed) + 1;
    // Pairs with the release store in InjectFault: a thread that sees the new first call also sees
    // the value, mode, step and last call stored before it.
    const int first = state.firstFailing.load(std::memory_order_acquire);
    // With first 3, last 7 and every 2, calls 3, 5 and 7 fail, while 4 and 6 lie in the range but
    // off the step. The test against first comes before the modulo, so the difference is never
    // negative.
    if (call < first || call > state.lastFailing.load(std::memory_order_relaxed) ||
        (call - first) % state.every.load(std::memory_order_relaxed) != 0) {
        return false;
    }
    state.failed.fetch_add(1, std::memory_order_relaxed);
    g_totalInjected.fetch_add(1, std::memory_order_relaxed);
    return true;
}

uint32_t ValueOf(PlatformOp op) {
    return StateOf(op).value.load(std::memory_order_relaxed);
}

FaultMode ModeOf(PlatformOp op) {
    return static_cast<FaultMode>(StateOf(op).mode.load(std::memory_order_relaxed));
}

PlatformPort PortOpen(const char* portName, uint32_t* error) {
    // A failing open does not reach the real operation, so there is no port to close afterwards.
    if (Hits(PlatformOp::PortOpen)) {
        if (error != nullptr) {
            *error = ValueOf(PlatformOp::PortOpen);
        }
        return PLATFORM_INVALID_PORT;
    }
    return g_realOps.portOpen(portName, error);
}

bool PortSetQueues(PlatformPort port, uint32_t inputSize, uint32_t outputSize) {
    // Hits stands first so that the call is counted in either case; when it hits, the && skips the
    // real operation. The other one-line wrappers that return bool and can fail work the same way.
    return !Hits(PlatformOp::PortSetQueues) && g_realOps.portSetQueues(port, inputSize, outputSize);
}

bool PortGetLineSettings(PlatformPort port, PlatformLineSettings* settings) {
    return !Hits(PlatformOp::PortGetLineSettings) && g_realOps.portGetLineSettings(port, settings);
}

bool PortSetLineSettings(PlatformPort port, const PlatformLineSettings* settings) {
    return !Hits(PlatformOp::PortSetLineSettings) && g_realOps.portSetLineSettings(port, settings);
}

bool PortSetReturnAtOnce(PlatformPort port) {
    return !Hits(PlatformOp::PortSetReturnAtOnce) && g_realOps.portSetReturnAtOnce(port);
}

int PortReadByte(PlatformPort port, uint8_t* byte, uint32_t* error) {
    if (Hits(PlatformOp::PortReadByte)) {
        // Short looks like a quiet line rather than an error. The real port is not read, so a byte
        // already waiting there stays for a later call.
        if (ModeOf(PlatformOp::PortReadByte) == FaultMode::Short) {
            return PLATFORM_READ_NO_DATA;
        }
        if (error != nullptr) {
            *error = ValueOf(PlatformOp::PortReadByte);
        }
        return PLATFORM_READ_FAILED;
    }
    return g_realOps.portReadByte(port, byte, error);
}

bool PortWrite(PlatformPort port, const void* data, uint32_t size, uint32_t* written) {
    if (Hits(PlatformOp::PortWrite)) {
        // Cleared first, because two of the paths below return without calling the real write.
        if (written != nullptr) {
            *written = 0;
        }
        if (ModeOf(PlatformOp::PortWrite) == FaultMode::Fail) {
            return false;
        }
        // A short write leaves at least one byte unsent: of 10 bytes, a value of 4 sends 4 and a
        // value of 50 sends 9. With a value of 0 or a size of at most 1 nothing is sent, yet the
        // call reports success with 0 written.
        const uint32_t part = std::min(ValueOf(PlatformOp::PortWrite), size > 0 ? size - 1 : 0);
        return part == 0 || g_realOps.portWrite(port, data, part, written);
    }
    return g_realOps.portWrite(port, data, size, written);
}

// A close that fails has closed all the same, as close() on Linux has freed
// the descriptor when it reports a failure.
bool PortClose(PlatformPort port) {
    const bool failing = Hits(PlatformOp::PortClose);
    // Called whatever Hits said; joining the two with && would leave the port open on an injected
    // failure.
    const bool closed = g_realOps.portClose(port);
    return !failing && closed;
}

int ListComPortInterfaces(ComPortInterface* entries, int maxEntries) {
    if (Hits(PlatformOp::ListComPortInterfaces)) {
        // The fault shortens the list instead of failing the call: a value of 2 offers the real
        // operation room for two entries, and 0 for none. ListUsbDevicesWithoutPort does the same.
        const int kept = static_cast<int>(ValueOf(PlatformOp::ListComPortInterfaces));
        return g_realOps.listComPortInterfaces(entries, std::min(kept, maxEntries));
    }
    return g_realOps.listComPortInterfaces(entries, maxEntries);
}

bool CounterFrequency(int64_t* ticksPerSecond) {
    return !Hits(PlatformOp::CounterFrequency) && g_realOps.counterFrequency(ticksPerSecond);
}

int64_t CounterValue() {
    // Only the count matters here, so the result is dropped. CanFail names the operations handled
    // like this, and InjectFault refuses to arm them.
    Hits(PlatformOp::CounterValue);
    return g_realOps.counterValue();
}

void SleepMilliseconds(uint32_t milliseconds) {
    Hits(PlatformOp::SleepMilliseconds);
    g_realOps.sleepMilliseconds(milliseconds);
}

void LockInit(PlatformLock* lock) {
    Hits(PlatformOp::LockInit);
    g_realOps.lockInit(lock);
}

void LockEnter(PlatformLock* lock) {
    Hits(PlatformOp::LockEnter);
    g_realOps.lockEnter(lock);
}

void LockLeave(PlatformLock* lock) {
    Hits(PlatformOp::LockLeave);
    g_realOps.lockLeave(lock);
}

void LockDelete(PlatformLock* lock) {
    Hits(PlatformOp::LockDelete);
    g_realOps.lockDelete(lock);
}

bool ThreadStart(PlatformThreadRoutine routine, void* argument, PlatformThread* thread) {
    return !Hits(PlatformOp::ThreadStart) && g_realOps.threadStart(routine, argument, thread);
}

bool ThreadJoin(PlatformThread thread) {
    // The join is carried out in every case, so an injected fault cannot leave a thread running
    // unjoined.
    Hits(PlatformOp::ThreadJoin);
    return g_realOps.threadJoin(thread);
}

int ListUsbDevicesWithoutPort(const char* vendorId, UsbDeviceEntry* entries, int maxEntries) {
    if (Hits(PlatformOp::ListUsbDevicesWithoutPort)) {
        const int kept = static_cast<int>(ValueOf(PlatformOp::ListUsbDevicesWithoutPort));
        return g_realOps.listUsbDevicesWithoutPort(vendorId, entries, std::min(kept, maxEntries));
    }
    return g_realOps.listUsbDevicesWithoutPort(vendorId, entries, maxEntries);
}

bool PortSetLowLatency(PlatformPort port, bool on) {
    return !Hits(PlatformOp::PortSetLowLatency) && g_realOps.portSetLowLatency(port, on);
}

void PortIdleWait(PlatformPort port, uint32_t microseconds) {
    Hits(PlatformOp::PortIdleWait);
    g_realOps.portIdleWait(port, microseconds);
}

void PortEndIdleWait(PlatformPort port) {
    Hits(PlatformOp::PortEndIdleWait);
    g_realOps.portEndIdleWait(port);
}

int PortLockTake(const char* portName, PlatformPortLock* lock, uint32_t* holderPid) {
    // Acts as if another process held the port, with the value as its process id. The real lock is
    // not taken, so there is none to give back.
    if (Hits(PlatformOp::PortLockTake)) {
        if (holderPid != nullptr) {
            *holderPid = ValueOf(PlatformOp::PortLockTake);
        }
        return PLATFORM_PORT_LOCK_HELD;
    }
    return g_realOps.portLockTake(portName, lock, holderPid);
}

void PortLockGive(PlatformPortLock* lock) {
    Hits(PlatformOp::PortLockGive);
    g_realOps.portLockGive(lock);
}

bool SignalInit(PlatformSignal* signal) {
    return !Hits(PlatformOp::SignalInit) && g_realOps.signalInit(signal);
}

void SignalSet(PlatformSignal* signal) {
    Hits(PlatformOp::SignalSet);
    g_realOps.signalSet(signal);
}

// A failing wait ends at once without the signal, as a wait the system cut
// short would.
bool SignalWait(PlatformSignal* signal, uint32_t microseconds) {
    if (Hits(PlatformOp::SignalWait)) {
        return false;
    }
    return g_realOps.signalWait(signal, microseconds);
}

void SignalDelete(PlatformSignal* signal) {
    Hits(PlatformOp::SignalDelete);
    g_realOps.signalDelete(signal);
}

// A failing look finds no setting.
int PortLatencyTimer(const char* portName) {
    return Hits(PlatformOp::PortLatencyTimer) ? -1 : g_realOps.portLatencyTimer(portName);
}

// A failing look finds no name.
bool ProcessName(uint32_t pid, char* name, size_t size) {
    // On an injected failure the name buffer is left as the caller had it.
    return !Hits(PlatformOp::ProcessName) && g_realOps.processName(pid, name, size);
}

// The wrappers' table, entry by entry from the one list of PlatformOps: an
// entry without its wrapper (a function of the entry's name) does not
// compile.
#define WRAPPER_ENTRY(member, Name) .member = Name,
constexpr PlatformOps kWrappers = {PLATFORM_OPERATIONS(WRAPPER_ENTRY)};
#undef WRAPPER_ENTRY

#define NAME_ENTRY(member, Name) #member,
// The texts are the member names, such as portOpen. NameOf indexes them by PlatformOp, so the
// operation list and the enum must keep the same order.
constexpr const char* kNames[kOpCount] = {PLATFORM_OPERATIONS(NAME_ENTRY)};
#undef NAME_ENTRY

// The figure for the run's summary: how many faults this run injected.
class InjectedFaultsReport : public ::testing::Environment {
  public:
    // googletest calls this after the tests have run; a run without injected faults prints
    // nothing.
    void TearDown() override {
        const long long total = g_totalInjected.load();
        if (total > 0) {
            std::printf("[ faults   ] %lld faults injected at the operating-system seam\n", total);
        }
    }
};

::testing::Environment* const g_report =
    ::testing::AddGlobalTestEnvironment(new InjectedFaultsReport);

}  // namespace

void InstallFaultInjector() {
    // Must come before the table is replaced, and only while it holds the real operations: saving
    // the wrappers here would make each of them call itself without end.
    g_realOps = g_platformOps;
    for (OpState& state : g_states) {
        // Disarming is enough for the fault itself, since InjectFault sets the value, mode, step
        // and last call anew each time.
        state.firstFailing.store(kNever);
        state.lastFailing.store(kNever);
        state.calls.store(0);
        state.failed.store(0);
    }
    g_platformOps = kWrappers;
}

// Tells which operations have a wrapper that acts on a hit. The listed ones ignore it, so arming
// them would count faults that no caller ever saw.
bool CanFail(PlatformOp op) {
    switch (op) {
        case PlatformOp::CounterValue:
        case PlatformOp::SleepMilliseconds:
        case PlatformOp::PortIdleWait:
        case PlatformOp::PortEndIdleWait:
        case PlatformOp::LockInit:
        case PlatformOp::LockEnter:
        case PlatformOp::LockLeave:
        case PlatformOp::LockDelete:
        case PlatformOp::ThreadJoin:
        case PlatformOp::PortLockGive:
        case PlatformOp::SignalSet:
        case PlatformOp::SignalDelete:
        case PlatformOp::Count:
            return false;
        // A new operation counts as able to fail unless it is listed above, so one whose wrapper
        // drops the result of Hits needs a case here.
        default:
            return true;
    }
}

bool InjectFault(const InjectedFault& fault) {
    // Nothing is changed when the request is refused. An at of 1 means the very next call, and a
    // times of 0 means no limit.
    if (!CanFail(fault.op) || fault.at < 1 || fault.times < 0 || fault.every < 1) {
        return false;
    }
    OpState& state = StateOf(fault.op);
    // Disarms first, so that calls coming in meanwhile do not match the old start against
    // half-changed settings.
    state.firstFailing.store(kNever, std::memory_order_release);
    state.value.store(fault.value, std::memory_order_relaxed);
    state.mode.store(static_cast<int>(fault.mode), std::memory_order_relaxed);
    // Counts from the calls already made: after 12 calls, an at of 3 makes call 15 the first to
    // fail.
    const int first = state.calls.load(std::memory_order_relaxed) + fault.at;
    state.every.store(fault.every, std::memory_order_relaxed);
    // With first 15, times 4 and every 2 the last failing call is 21, which gives 15, 17, 19 and
    // 21.
    state.lastFailing.store(fault.times == 0 ? kNever - 1 : first + (fault.times - 1) * fault.every,
                            std::memory_order_relaxed);
    // Stored last, as this is what arms the fault for the wrappers.
    state.firstFailing.store(first, std::memory_order_release);
    return true;
}

void DisarmFault(PlatformOp op) {
    // The counts of calls and failures stay, so a test can still read them after disarming.
    StateOf(op).firstFailing.store(kNever, std::memory_order_release);
}

void DisarmAllFaults() {
    for (int op = 0; op < kOpCount; ++op) {
        DisarmFault(static_cast<PlatformOp>(op));
    }
}

const char* NameOf(PlatformOp op) {
    const int index = static_cast<int>(op);
    // Count and values outside the enum give "?" instead of reading past the names.
    return index >= 0 && index < kOpCount ? kNames[index] : "?";
}

int CallsOf(PlatformOp op) {
    // Counts since the last install, failed calls included, whether or not a fault was armed.
    return StateOf(op).calls.load();
}

int FaultsInjected(PlatformOp op) {
    return StateOf(op).failed.load();
}

long long TotalFaultsInjected() {
    return g_totalInjected.load();
}
