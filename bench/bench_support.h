// SPDX-License-Identifier: MIT
// What the update benchmark's parts share: the count of bytes on the line,
// CPU clocks, the phases of an update and an update run phase by phase.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "catalogue.h"
#include "fake_tree.h"
#include "platform.h"
#include "protocol.h"
#include "sim_master.h"

namespace bench {

using Clock = std::chrono::steady_clock;

// ---- bytes on the line ----
// The port calls of the operating-system layer are wrapped: every byte the
// host writes or reads is counted, with the time it needs on a real line at
// the speed and framing its port was last set to (start bit, data bits,
// parity bit, stop bits).
struct LineTally {
    uint64_t bytesOut = 0;
    uint64_t bytesIn = 0;
    double lineSeconds = 0.0;
};
void InstallCounters();
LineTally CurrentTally();
// Bytes moved on ports whose settings were not known (missing from the time).
uint64_t BytesOnUnknownPorts();

// ---- CPU time ----
// CPU time (user and system) of the whole process: every thread, the
// simulator's included.
int64_t ProcessCpuNanoseconds();
// The threads of this process.
std::set<long> TaskIds();
// CPU nanoseconds of one thread of this process from the scheduler's account
// (/proc/self/task/ID/schedstat); -1 when it cannot be read.
int64_t TaskCpuNanoseconds(long id);

// The CPU time of the simulator's threads: those that `after` holds and
// `before` does not.
class SimThreadClock {
  public:
    SimThreadClock() = default;
    SimThreadClock(const std::set<long>& before, const std::set<long>& after);
    bool known() const { return !ids_.empty(); }
    // -1 when it cannot be read.
    int64_t nanoseconds() const;

  private:
    std::vector<long> ids_;
};

// ---- phases ----
enum Phase {
    kDiscovery,
    kStartAndReopen,
    kErase,
    kBlocks,
    kRestartAndIdentify,
    kWholePhases,
    kWholeUpdateMaster,
    kPhaseCount,
};
extern const char* const kPhaseNames[kPhaseCount];

struct Snapshot {
    Clock::time_point wall;
    int64_t processCpu = 0;
    int64_t simCpu = -1;
    LineTally tally;
};
Snapshot Take(const SimThreadClock& simClock);

struct Sample {
    double wallMs = 0.0;
    double cpuMs = 0.0;
    double simCpuMs = -1.0;  // negative: not known
    uint64_t bytesOut = 0;
    uint64_t bytesIn = 0;
    double lineMs = 0.0;
};
Sample Between(const Snapshot& from, const Snapshot& to);
using RunSamples = std::array<Sample, kPhaseCount>;

void Diagnose(const char* text);
// The version and edition of the carried image, for a master that is to take it.
sim::Identity CarriedIdentity();
// Starts `master` (set up by the caller), has it know the carried image again
// in its flash and presents it as ttyUSB0 in `tree`, which it activates;
// *clock then reads its threads' CPU. False when it cannot start.
bool StartPresented(sim::SimMaster& master, sim::FakeTree& tree, SimThreadClock* clock);
// The registry empty and the link's flags as a freshly started tool has them.
void FreshToolState();
// Every block of the image, as DownloadImage sends them: the full blocks, then
// the tail filled up with 0xFF. Returns how many writes failed.
int WriteImage(int32_t handle, const FirmwareImage& image, int downloadSize);
bool FlashHoldsImage(const sim::SimMaster& master, const FirmwareImage& image);
// The update of the master at registry position 0, phase by phase, with a
// snapshot before each phase and one after the last.
bool UpdateInPhases(const SimThreadClock& simClock, std::array<Snapshot, 5>* marks);

double Median(std::vector<double> values);

}  // namespace bench

namespace bench {

// Whole updates on the simulated master's line model, one row for each way a
// user's system may behave, `runs` updates each, interleaved; calls
// `beforeTable` and prints the table. False when an update failed.
bool RunLineRows(int runs, const std::function<void()>& beforeTable);
// The CPU that open connections use while they wait for events: one, then
// as many as the link holds, each for `seconds`; prints the figures.
bool RunIdleFigures(int seconds);

}  // namespace bench
