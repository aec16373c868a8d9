// SPDX-License-Identifier: MIT
// Benchmark of whole updates against the simulated master. Every run starts a
// fresh simulated master behind a fake device tree, discovers it, updates it
// phase by phase (the same library calls in the same order as UpdateMaster,
// with the flags set as it sets them), and then updates it once more through
// UpdateMaster itself, so that the two can be compared.
//
// For every phase the table gives the median wall time, the bytes moved on the
// line in both directions, the time those bytes need on a real line, and the
// CPU time spent. The table goes to standard output; everything else, the
// updater's own console output included, goes to standard error.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "catalogue.h"
#include "fake_tree.h"
#include "link.h"
#include "masterlink.h"
#include "platform.h"
#include "registry.h"
#include "sim_master.h"
#include "update.h"

namespace {

// The update's own timing (app/update.cpp).
constexpr int kBlockSize = 64;
constexpr uint32_t kReopenPauseMs = 400;
constexpr uint32_t kRestartPauseMs = 1000;
constexpr int32_t kRestartDelayMicroseconds = 50;

constexpr int kDefaultRuns = 5;
constexpr int kMaxRuns = 1000;

using Clock = std::chrono::steady_clock;

// ---- bytes on the line ---------------------------------------------------------
// The port calls of the operating-system layer are wrapped: every byte the
// host writes or reads is counted, with the time it needs on a real line at
// the speed and framing its port was last set to (start bit, data bits,
// parity bit, stop bits).

struct LineTally {
    uint64_t bytesOut = 0;
    uint64_t bytesIn = 0;
    double lineSeconds = 0.0;
};

std::mutex g_tallyMutex;
LineTally g_tally;
std::map<PlatformPort, double> g_secondsPerByte;
uint64_t g_bytesOnUnknownPorts = 0;
PlatformOps g_realOps;

void CountBytes(PlatformPort port, uint32_t count, bool out) {
    if (count == 0) {
        return;
    }
    std::lock_guard lock(g_tallyMutex);
    (out ? g_tally.bytesOut : g_tally.bytesIn) += count;
    const auto found = g_secondsPerByte.find(port);
    if (found == g_secondsPerByte.end()) {
        g_bytesOnUnknownPorts += count;
        return;
    }
    g_tally.lineSeconds += found->second * count;
}

bool CountingSetLineSettings(PlatformPort port, const PlatformLineSettings* settings) {
    const bool applied = g_realOps.portSetLineSettings(port, settings);
    if (applied) {
        uint32_t baud = 0;
        int parity = 0;
        int dataBits = 8;
        int stopBits = 1;
        PlatformDescribeLineSettings(settings, &baud, &parity, &dataBits, &stopBits);
        const int bitsPerByte = 1 + dataBits + (parity != 0 ? 1 : 0) + stopBits;
        std::lock_guard lock(g_tallyMutex);
        g_secondsPerByte[port] = baud > 0 ? static_cast<double>(bitsPerByte) / baud : 0.0;
    }
    return applied;
}

bool CountingWrite(PlatformPort port, const void* data, uint32_t size, uint32_t* written) {
    const bool result = g_realOps.portWrite(port, data, size, written);
    if (written != nullptr) {
        CountBytes(port, *written, true);
    }
    return result;
}

int CountingReadByte(PlatformPort port, uint8_t* byte, uint32_t* error) {
    const int result = g_realOps.portReadByte(port, byte, error);
    if (result == PLATFORM_READ_GOT_BYTE) {
        CountBytes(port, 1, false);
    }
    return result;
}

bool CountingClose(PlatformPort port) {
    {
        std::lock_guard lock(g_tallyMutex);
        g_secondsPerByte.erase(port);
    }
    return g_realOps.portClose(port);
}

void InstallCounters() {
    g_realOps = *PlatformDefaultOps();
    g_platformOps.portSetLineSettings = CountingSetLineSettings;
    g_platformOps.portWrite = CountingWrite;
    g_platformOps.portReadByte = CountingReadByte;
    g_platformOps.portClose = CountingClose;
}

LineTally CurrentTally() {
    std::lock_guard lock(g_tallyMutex);
    return g_tally;
}

// ---- CPU time --------------------------------------------------------------------

// CPU time (user and system) of the whole process: every thread, the
// simulator's included.
int64_t ProcessCpuNanoseconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) {
        return 0;
    }
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::set<long> TaskIds() {
    std::set<long> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        char* end = nullptr;
        const std::string name = entry.path().filename().string();
        const long id = std::strtol(name.c_str(), &end, 10);
        if (end != nullptr && *end == '\0') {
            ids.insert(id);
        }
    }
    return ids;
}

// The CPU time of the simulator's serving thread, read from the scheduler's
// account of it (/proc/self/task/ID/schedstat, nanoseconds on the CPU).
class SimThreadClock {
  public:
    // The thread is the one task that `after` holds and `before` does not.
    SimThreadClock(const std::set<long>& before, const std::set<long>& after) {
        std::vector<long> added;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                            std::back_inserter(added));
        if (added.size() == 1) {
            path_ = "/proc/self/task/" + std::to_string(added[0]) + "/schedstat";
            if (nanoseconds() < 0) {
                path_.clear();
            }
        }
    }

    bool known() const { return !path_.empty(); }

    // -1 when it cannot be read.
    int64_t nanoseconds() const {
        if (path_.empty()) {
            return -1;
        }
        std::ifstream file(path_);
        long long value = -1;
        if (!(file >> value)) {
            return -1;
        }
        return value;
    }

  private:
    std::string path_;
};

// ---- phases ----------------------------------------------------------------------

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

constexpr const char* kPhaseNames[kPhaseCount] = {
    "discovery",      "start and reopen",     "erase", "blocks", "restart and identification",
    "whole (phases)", "whole (UpdateMaster)",
};

struct Snapshot {
    Clock::time_point wall;
    int64_t processCpu = 0;
    int64_t simCpu = -1;
    LineTally tally;
};

Snapshot Take(const SimThreadClock& simClock) {
    Snapshot snapshot;
    snapshot.tally = CurrentTally();
    snapshot.simCpu = simClock.nanoseconds();
    snapshot.processCpu = ProcessCpuNanoseconds();
    snapshot.wall = Clock::now();
    return snapshot;
}

struct Sample {
    double wallMs = 0.0;
    double cpuMs = 0.0;
    double simCpuMs = -1.0;  // negative: not known
    uint64_t bytesOut = 0;
    uint64_t bytesIn = 0;
    double lineMs = 0.0;
};

Sample Between(const Snapshot& from, const Snapshot& to) {
    Sample sample;
    sample.wallMs = std::chrono::duration<double, std::milli>(to.wall - from.wall).count();
    sample.cpuMs = static_cast<double>(to.processCpu - from.processCpu) / 1e6;
    if (from.simCpu >= 0 && to.simCpu >= 0) {
        sample.simCpuMs = static_cast<double>(to.simCpu - from.simCpu) / 1e6;
    }
    sample.bytesOut = to.tally.bytesOut - from.tally.bytesOut;
    sample.bytesIn = to.tally.bytesIn - from.tally.bytesIn;
    sample.lineMs = (to.tally.lineSeconds - from.tally.lineSeconds) * 1e3;
    return sample;
}

using RunSamples = std::array<Sample, kPhaseCount>;

void Diagnose(const char* text) {
    std::fprintf(stderr, "update_bench: %s\n", text);
}

// Every block of the image, as DownloadImage sends them: the full blocks, then
// the tail filled up with 0xFF. Returns how many writes failed.
int WriteImage(int32_t handle, const FirmwareImage& image, int downloadSize) {
    int failures = 0;
    int address = 0;
    for (; address < downloadSize - downloadSize % kBlockSize; address += kBlockSize) {
        if (WriteFlashBlock(handle, static_cast<uint16_t>(address & 0xFFFF), kBlockSize,
                            image.imageData + address) != 0) {
            ++failures;
        }
    }
    const int tail = downloadSize % kBlockSize;
    if (tail != 0) {
        uint8_t block[kBlockSize];
        std::memset(block, 0xFF, sizeof block);
        std::memcpy(block, image.imageData + address, static_cast<size_t>(tail));
        if (WriteFlashBlock(handle, static_cast<uint16_t>(address & 0xFFFF), kBlockSize, block) !=
            0) {
            ++failures;
        }
    }
    return failures;
}

bool FlashHoldsImage(const sim::SimMaster& master, const FirmwareImage& image) {
    const std::vector<uint8_t> flash = master.flash();
    return flash.size() >= image.imageSize &&
           std::memcmp(flash.data(), image.imageData, image.imageSize) == 0;
}

// The update of the master at registry position 0, phase by phase, with a
// snapshot before each phase and one after the last.
bool UpdateInPhases(const SimThreadClock& simClock, std::array<Snapshot, 5>* marks) {
    const MasterRecord& record = g_masters[0];
    const FirmwareImage& image = g_firmwareCatalogue[record.catalogueEntry - 1];

    (*marks)[0] = Take(simClock);
    int32_t handle = OpenMasterPort(record.portName, 0);
    g_shortTimeout.store(0);
    if (StartDownload(handle) != 0) {
        Diagnose("StartDownload failed");
        CloseMasterPort(handle);
        return false;
    }
    CloseMasterPort(handle);
    g_platformOps.sleepMilliseconds(kReopenPauseMs);
    g_downloadMode.store(1);
    handle = OpenMasterPort(record.portName, 1);
    if (handle <= 0) {
        Diagnose("reopening at download speed failed");
        g_downloadMode.store(0);
        return false;
    }

    (*marks)[1] = Take(simClock);
    const int32_t erased = EraseFlash(handle);
    if (erased != 0) {
        std::fprintf(stderr, "update_bench: EraseFlash failed (%d)\n", erased);
        CloseMasterPort(handle);
        g_downloadMode.store(0);
        return false;
    }

    (*marks)[2] = Take(simClock);
    const int downloadSize = DownloadSize(&image, VersionNumber(record.versionText));
    const int failures = WriteImage(handle, image, downloadSize);

    (*marks)[3] = Take(simClock);
    DelayMicroseconds(kRestartDelayMicroseconds);
    const int32_t restarted = RestartMaster(handle);
    CloseMasterPort(handle);
    g_downloadMode.store(0);
    g_platformOps.sleepMilliseconds(kRestartPauseMs);
    handle = OpenMasterPort(record.portName, 0);
    if (handle <= 0) {
        Diagnose("reopening after the restart failed");
        return false;
    }
    IdentInfo info;
    const int32_t identified = IdentifyMaster(handle, &info);
    CloseMasterPort(handle);
    (*marks)[4] = Take(simClock);

    if (failures != 0 || restarted != 0 || identified != 0) {
        std::fprintf(stderr,
                     "update_bench: %d block writes failed, RestartMaster gave %d, "
                     "IdentifyMaster gave %d\n",
                     failures, restarted, identified);
        return false;
    }
    return true;
}

bool RunOnce(int run, RunSamples* samples) {
    const FirmwareImage& carried = g_firmwareCatalogue[0];
    sim::Identity identity;
    identity.version = carried.imageVersion;
    identity.edition = carried.imageEdition;
    sim::SimMaster master(identity);
    const std::set<long> tasksBefore = TaskIds();
    if (!master.start()) {
        Diagnose("cannot start a simulated master");
        return false;
    }
    const SimThreadClock simClock(tasksBefore, TaskIds());
    if (run == 0 && !simClock.known()) {
        Diagnose("the simulator's thread cannot be told apart; its CPU time is not shown");
    }
    master.registerImage(
        std::vector<uint8_t>(carried.imageData, carried.imageData + carried.imageSize),
        carried.imageVersion, carried.imageEdition);

    sim::FakeTree tree;
    sim::FakeUsbSerial device;
    device.ttyName = "ttyUSB0";
    device.devTarget = master.slavePath();
    tree.addUsbSerial(device);
    tree.activate();

    // The flags as a freshly started tool has them.
    ResetRegistry();
    g_safeMode.store(0);
    g_shortTimeout.store(1);
    g_downloadMode.store(0);

    const Snapshot discoveryStart = Take(simClock);
    DiscoverMasters();
    const Snapshot discoveryEnd = Take(simClock);
    if (g_masterCount != 1) {
        Diagnose("discovery did not find the simulated master");
        return false;
    }
    CheckUpdatable(0);
    if (g_masters[0].catalogueEntry == 0) {
        Diagnose("the simulated master is not offered the carried image");
        return false;
    }

    std::array<Snapshot, 5> marks;
    if (!UpdateInPhases(simClock, &marks)) {
        return false;
    }
    if (!FlashHoldsImage(master, carried)) {
        Diagnose("after the phased update the flash does not hold the image");
        return false;
    }

    const Snapshot updateStart = Take(simClock);
    const int updated = UpdateMaster(0);
    const Snapshot updateEnd = Take(simClock);
    if (updated != 0) {
        Diagnose("UpdateMaster failed");
        return false;
    }
    if (!FlashHoldsImage(master, carried)) {
        Diagnose("after UpdateMaster the flash does not hold the image");
        return false;
    }

    (*samples)[kDiscovery] = Between(discoveryStart, discoveryEnd);
    (*samples)[kStartAndReopen] = Between(marks[0], marks[1]);
    (*samples)[kErase] = Between(marks[1], marks[2]);
    (*samples)[kBlocks] = Between(marks[2], marks[3]);
    (*samples)[kRestartAndIdentify] = Between(marks[3], marks[4]);
    (*samples)[kWholePhases] = Between(marks[0], marks[4]);
    (*samples)[kWholeUpdateMaster] = Between(updateStart, updateEnd);
    return true;
}

// ---- the table -------------------------------------------------------------------

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n == 0) {
        return 0.0;
    }
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

template <typename Field>
double MedianOf(const std::vector<RunSamples>& runs, int phase, Field field) {
    std::vector<double> values;
    values.reserve(runs.size());
    for (const RunSamples& run : runs) {
        values.push_back(field(run[phase]));
    }
    return Median(values);
}

// The byte counts of every run should agree; a difference points at a retry
// or a lost answer.
void CheckByteCounts(const std::vector<RunSamples>& runs) {
    for (int phase = 0; phase < kPhaseCount; ++phase) {
        for (const RunSamples& run : runs) {
            if (run[phase].bytesOut != runs[0][phase].bytesOut ||
                run[phase].bytesIn != runs[0][phase].bytesIn) {
                std::fprintf(stderr,
                             "update_bench: the byte counts of '%s' differ between runs; "
                             "the table shows the first run's\n",
                             kPhaseNames[phase]);
                break;
            }
        }
    }
}

void PrintTable(const std::vector<RunSamples>& runs, bool simKnown) {
    const FirmwareImage& image = g_firmwareCatalogue[0];
    const unsigned blocks = (image.imageSize + kBlockSize - 1) / kBlockSize;
    std::printf("update_bench: %zu runs, image %s %s of %u bytes in %u blocks of %d bytes\n",
                runs.size(), image.imageVersion, image.imageEdition,
                static_cast<unsigned>(image.imageSize), blocks, kBlockSize);
    std::printf("\n");
    std::printf("%-28s %10s %8s %8s %9s %7s %9s %9s\n", "phase", "median ms", "out B", "in B",
                "line ms", "ratio", "cpu ms", "sim cpu");
    for (int phase = 0; phase < kPhaseCount; ++phase) {
        const double wall = MedianOf(runs, phase, [](const Sample& s) { return s.wallMs; });
        const double line = MedianOf(runs, phase, [](const Sample& s) { return s.lineMs; });
        const double cpu = MedianOf(runs, phase, [](const Sample& s) { return s.cpuMs; });
        const double simCpu = MedianOf(runs, phase, [](const Sample& s) { return s.simCpuMs; });
        char ratio[16] = "-";
        if (line > 0.0) {
            std::snprintf(ratio, sizeof ratio, "%.1f", wall / line);
        }
        char simText[16] = "n/a";
        if (simKnown) {
            std::snprintf(simText, sizeof simText, "%.1f", simCpu);
        }
        std::printf("%-28s %10.1f %8llu %8llu %9.1f %7s %9.1f %9s\n", kPhaseNames[phase], wall,
                    static_cast<unsigned long long>(runs[0][phase].bytesOut),
                    static_cast<unsigned long long>(runs[0][phase].bytesIn), line, ratio, cpu,
                    simText);
    }
    std::printf(
        "\n"
        "median ms  wall time, median over the runs\n"
        "out B      bytes the host wrote (request frames); in B: bytes it read (answer frames)\n"
        "line ms    time those bytes need on the line at the port's settings:\n"
        "           921600 baud 8N1 = 10 bits a byte, 230400 baud 8E1 = 11 bits a byte\n"
        "ratio      median ms / line ms\n"
        "cpu ms     CPU time (user+system) of the whole process, median: the updater's\n"
        "           threads, the link's receiver threads and the simulator's thread\n"
        "sim cpu    CPU ms of the simulator's thread alone (part of cpu ms), median\n"
        "whole      start and reopen to identification, without discovery: once\n"
        "           through the phases above, once through UpdateMaster itself\n");
    std::fflush(stdout);
}

void PrintHelp() {
    std::printf(
        "usage: update_bench [--runs N] [--help]\n"
        "\n"
        "Runs whole updates of the carried firmware image against a simulated\n"
        "master and prints, for each phase, the median wall time, the bytes on\n"
        "the line, their time on a real line and the CPU time.\n"
        "\n"
        "  --runs N   number of runs (default %d, at most %d); each takes about\n"
        "             20 seconds (one phased update and one UpdateMaster call)\n"
        "  --help     show this text\n",
        kDefaultRuns, kMaxRuns);
}

bool ParseRuns(const char* text, int* runs) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > kMaxRuns) {
        return false;
    }
    *runs = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The benchmark's masters are simulated: the stand-in image may go into them.
    setenv("IOLINK_UPDATE_STANDIN_OK", "1", 1);
    int runs = kDefaultRuns;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            if (!ParseRuns(argv[++i], &runs)) {
                std::fprintf(stderr, "update_bench: bad --runs value '%s' (1 to %d)\n", argv[i],
                             kMaxRuns);
                return 2;
            }
        } else {
            std::fprintf(stderr, "update_bench: unknown argument '%s' (try --help)\n", argv[i]);
            return 2;
        }
    }

    // The updater prints its progress on standard output: send it to standard
    // error while the runs last, so that standard output holds the table only.
    std::fflush(stdout);
    const int tableFd = ::dup(STDOUT_FILENO);
    if (tableFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        Diagnose("cannot divert the updater's output; it stays on standard output");
    }

    InitConnectionLock();
    InstallCounters();

    std::vector<RunSamples> samples;
    bool simKnown = true;
    bool ok = true;
    for (int run = 0; run < runs; ++run) {
        RunSamples one;
        if (!RunOnce(run, &one)) {
            std::fprintf(stderr, "update_bench: run %d of %d failed\n", run + 1, runs);
            ok = false;
            break;
        }
        for (const Sample& sample : one) {
            simKnown = simKnown && sample.simCpuMs >= 0.0;
        }
        std::fprintf(stderr, "\nupdate_bench: run %d of %d: phases %.0f ms, UpdateMaster %.0f ms\n",
                     run + 1, runs, one[kWholePhases].wallMs, one[kWholeUpdateMaster].wallMs);
        samples.push_back(one);
    }

    PlatformRestoreDefaultOps();
    DeleteConnectionLock();
    if (g_bytesOnUnknownPorts != 0) {
        std::fprintf(stderr,
                     "update_bench: %llu bytes moved on ports of unknown settings; they are "
                     "missing from line ms\n",
                     static_cast<unsigned long long>(g_bytesOnUnknownPorts));
    }

    std::fflush(stdout);
    if (tableFd >= 0) {
        ::dup2(tableFd, STDOUT_FILENO);
        ::close(tableFd);
    }
    if (!ok) {
        return 1;
    }
    CheckByteCounts(samples);
    PrintTable(samples, simKnown);
    return 0;
}
