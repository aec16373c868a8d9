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
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench_support.h"
#include "catalogue.h"
#include "fake_tree.h"
#include "link.h"
#include "masterlink.h"
#include "platform.h"
#include "rack_row.h"
#include "registry.h"
#include "sim_master.h"
#include "update.h"

using namespace bench;

namespace {

// Runs up to four measurements in turn: updates on the instant line, updates on the line model,
// idle connections and many masters at once. main first checks whether it was started as a child
// of the last part, then reads the options and points standard output at standard error, switching
// it back only while a table is printed. RunOnce turns one run into a RunSamples, and PrintTable
// reduces the collected runs to medians. The connection lock and the byte counters are set up
// before the first run. A part that fails keeps the later ones from running and makes the exit
// code 1.
constexpr int kDefaultRuns = 5;
constexpr int kDefaultLineRuns = 3;
constexpr int kDefaultRackRuns = 1;
// Tied to the updater's own limit, so the rack run and the help text follow when MAX_MASTERS
// changes.
constexpr int kRackMasters = MAX_MASTERS;
constexpr int kDefaultIdleSeconds = 60;
// Upper bound for --runs, --line-runs and --rack-runs alike; --idle-seconds has its own below.
constexpr int kMaxRuns = 1000;
constexpr int kMaxIdleSeconds = 3600;

// Writes the samples only after both updates and both flash comparisons have succeeded, so a false
// result leaves the caller's array untouched. The master and its tree are locals, which gives each
// run a new pair.
bool RunOnce(int run, RunSamples* samples) {
    const FirmwareImage& carried = g_firmwareCatalogue[0];
    sim::SimMaster master(CarriedIdentity());
    sim::FakeTree tree;
    SimThreadClock simClock;
    if (!StartPresented(master, tree, &simClock)) {
        return false;
    }
    // Said in the first run only, so that the note does not come back with each run. The run goes
    // on without the simulator's share.
    if (run == 0 && !simClock.known()) {
        Diagnose("the simulator's threads cannot be told apart; their CPU time is not shown");
    }
    FreshToolState();

    const Snapshot discoveryStart = Take(simClock);
    DiscoverMasters();
    const Snapshot discoveryEnd = Take(simClock);
    // Exactly one master is required, because everything below addresses it as index 0.
    if (g_masterCount != 1) {
        Diagnose("discovery did not find the simulated master");
        return false;
    }
    // Has to come before the test of catalogueEntry, where 0 means that no image is offered.
    CheckUpdatable(0);
    if (g_masters[0].catalogueEntry == 0) {
        Diagnose("the simulated master is not offered the carried image");
        return false;
    }

    // Five marks bound four phases: marks[0] to marks[1] is start and reopen, marks[3] to marks[4]
    // is restart and identification, and marks[0] to marks[4] is the whole update.
    std::array<Snapshot, 5> marks;
    if (!UpdateInPhases(simClock, &marks)) {
        return false;
    }
    // Compared between the two measured spans, so the time it takes is in neither of them.
    if (!FlashHoldsImage(master, carried)) {
        Diagnose("after the phased update the flash does not hold the image");
        return false;
    }

    // The second update goes to the same master, which already holds the image, and is measured as
    // a single span to set against the sum of the phases.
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
template <typename Field>
double MedianOf(const std::vector<RunSamples>& runs, int phase, Field field) {
    // Gathers one figure of one phase from all runs. `field` picks the figure from a Sample, so
    // one function serves every time column of the table.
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
    // Each run is held against the first. With no runs the inner loop has no turns and runs[0] is
    // not read.
    for (int phase = 0; phase < kPhaseCount; ++phase) {
        for (const RunSamples& run : runs) {
            if (run[phase].bytesOut != runs[0][phase].bytesOut ||
                run[phase].bytesIn != runs[0][phase].bytesIn) {
                std::fprintf(stderr,
                             "update_bench: the byte counts of '%s' differ between runs; "
                             "the table shows the first run's\n",
                             kPhaseNames[phase]);
                // Leaves the inner loop only: a phase is reported at most once, and the next phase
                // is still checked.
                break;
            }
        }
    }
}

// Needs at least one run, since the byte counts are taken from runs[0]; the times are medians over
// all of them.
void PrintTable(const std::vector<RunSamples>& runs, bool simKnown) {
    const FirmwareImage& image = g_firmwareCatalogue[0];
    // Rounds up so that a partly filled last block counts: if blocks were 128 bytes, an image of
    // 1000 bytes would give 1127 / 128 = 8 blocks, where plain division gives 7.
    const unsigned blocks = (image.imageSize + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE;
    std::printf("update_bench: %zu runs, image %s %s of %u bytes in %u blocks of %d bytes\n",
                runs.size(), image.imageVersion, image.imageEdition,
                static_cast<unsigned>(image.imageSize), blocks, UPDATE_BLOCK_SIZE);
    std::printf("\n");
    std::printf("%-28s %10s %8s %8s %9s %7s %9s %9s\n", "phase", "median ms", "out B", "in B",
                "line ms", "ratio", "cpu ms", "sim cpu");
    for (int phase = 0; phase < kPhaseCount; ++phase) {
        const double wall = MedianOf(runs, phase, [](const Sample& s) { return s.wallMs; });
        const double line = MedianOf(runs, phase, [](const Sample& s) { return s.lineMs; });
        const double cpu = MedianOf(runs, phase, [](const Sample& s) { return s.cpuMs; });
        const double simCpu = MedianOf(runs, phase, [](const Sample& s) { return s.simCpuMs; });
        char ratio[16] = "-";
        // A phase with no line time keeps the "-" instead of dividing by zero. Otherwise 150 ms of
        // wall time over 100 ms on the line shows as 1.5.
        if (line > 0.0) {
            std::snprintf(ratio, sizeof ratio, "%.1f", wall / line);
        }
        char simText[16] = "n/a";
        // When the simulator's threads could not be told apart the median means nothing, so the
        // column keeps "n/a".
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
        "           threads, the link's receiver threads and the simulator's threads\n"
        "sim cpu    CPU ms of the simulator's threads alone (part of cpu ms), median\n"
        "whole      start and reopen to identification, without discovery: once\n"
        "           through the phases above, once through UpdateMaster itself\n");
    std::fflush(stdout);
}

// Defaults and limits are filled in from the constants, so the arguments at the end must stay in
// the order of the %d marks in the text.
void PrintHelp() {
    std::printf(
        "usage: update_bench [--runs N] [--line-runs N] [--idle-seconds S] [--rack-runs N]\n"
        "                    [--help]\n"
        "\n"
        "Runs whole updates of the carried firmware image against simulated\n"
        "masters and prints, for each phase, the median wall time, the bytes on\n"
        "the line, their time on a real line and the CPU time; then whole updates\n"
        "on the simulated master's model of a real line, one row for each way a\n"
        "system may behave, with the floor that the update's own waits set; then\n"
        "the CPU that idle connections use; then %d masters updated at once by\n"
        "--all against one master alone.\n"
        "\n"
        "  --runs N          updates on the instant line (default %d, at most %d);\n"
        "                    each takes about 20 seconds\n"
        "  --line-runs N     updates per row on the line model (default %d); a run\n"
        "                    of the ten rows takes about 4 minutes\n"
        "  --idle-seconds S  how long one and then %d idle connections are measured\n"
        "                    (default %d)\n"
        "  --rack-runs N     runs of one master and of %d by --all (default %d); a run\n"
        "                    takes about 25 seconds\n"
        "A value of 0 leaves that part out.\n"
        "  --help            show this text\n",
        kRackMasters, kDefaultRuns, kMaxRuns, kDefaultLineRuns, CONNECTION_SLOTS - 1,
        kDefaultIdleSeconds, kRackMasters, kDefaultRackRuns);
}

// Accepts a whole decimal number from 0 to `most` and leaves *count alone on failure. An empty
// text fails because strtol does not move `end`, "12x" because something follows the digits, and a
// number too large for long because strtol returns the largest long, which is above `most`.
bool ParseCount(const char* text, int most, int* count) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 0 || value > most) {
        return false;
    }
    *count = static_cast<int>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The benchmark's masters are simulated: the stand-in image may go into them.
    setenv("IOLINK_UPDATE_STANDIN_OK", "1", 1);
    // Must come before the options are read: a child's arguments are meant for the updater, and
    // the loop below would refuse them as unknown. A result of -1 means an ordinary start.
    const int asChild = RunAsRackChild(argc, argv);
    if (asChild >= 0) {
        return asChild;
    }
    int runs = kDefaultRuns;
    int rackRuns = kDefaultRackRuns;
    int lineRuns = kDefaultLineRuns;
    int idleSeconds = kDefaultIdleSeconds;
    // Every option but --help takes a value.
    for (int i = 1; i < argc; i += 2) {
        // Looked for only where an option name is due. In "--runs --help" the second word is taken
        // as the value of --runs and refused.
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp();
            return 0;
        }
        // The chain only chooses where the value goes and how large it may be, so all options
        // share the one parse below. A target still null means the name is unknown.
        int* target = nullptr;
        int most = kMaxRuns;
        if (std::strcmp(argv[i], "--runs") == 0) {
            target = &runs;
        } else if (std::strcmp(argv[i], "--line-runs") == 0) {
            target = &lineRuns;
        } else if (std::strcmp(argv[i], "--rack-runs") == 0) {
            target = &rackRuns;
        } else if (std::strcmp(argv[i], "--idle-seconds") == 0) {
            target = &idleSeconds;
            most = kMaxIdleSeconds;
        }
        // An option that stands last without its value ends here as well. Exit code 2 marks a bad
        // command line, 1 a failed measurement.
        if (target == nullptr || i + 1 >= argc) {
            std::fprintf(stderr, "update_bench: unknown argument '%s' (try --help)\n", argv[i]);
            return 2;
        }
        if (!ParseCount(argv[i + 1], most, target)) {
            std::fprintf(stderr, "update_bench: bad %s value '%s' (0 to %d)\n", argv[i],
                         argv[i + 1], most);
            return 2;
        }
    }

    // The updater prints its progress on standard output: send it to standard
    // error while the runs last, so that standard output holds the table only.
    std::fflush(stdout);
    // Keeps a second descriptor for the real standard output. If dup fails, tableFd is negative
    // and the two switches below only flush, so tables and progress share one stream.
    const int tableFd = ::dup(STDOUT_FILENO);
    if (tableFd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        Diagnose("cannot divert the updater's output; it stays on standard output");
    }

    // Both come before the first run: the lock because the runs work with it in place, the
    // counters because the byte columns depend on them.
    InitConnectionLock();
    InstallCounters();

    std::vector<RunSamples> samples;
    bool simKnown = true;
    bool ok = true;
    // The first failure ends the loop, and the runs already collected are not printed, since the
    // table below needs `ok`.
    for (int run = 0; run < runs; ++run) {
        RunSamples one;
        if (!RunOnce(run, &one)) {
            std::fprintf(stderr, "update_bench: run %d of %d failed\n", run + 1, runs);
            ok = false;
            break;
        }
        for (const Sample& sample : one) {
            // A negative time marks an unknown one. A single such sample turns the whole column to
            // "n/a", as a median over mixed values would mislead.
            simKnown = simKnown && sample.simCpuMs >= 0.0;
        }
        std::fprintf(stderr, "\nupdate_bench: run %d of %d: phases %.0f ms, UpdateMaster %.0f ms\n",
                     run + 1, runs, one[kWholePhases].wallMs, one[kWholeUpdateMaster].wallMs);
        samples.push_back(one);
    }

    if (BytesOnUnknownPorts() != 0) {
        std::fprintf(stderr,
                     "update_bench: %llu bytes moved on ports of unknown settings; they are "
                     "missing from line ms\n",
                     static_cast<unsigned long long>(BytesOnUnknownPorts()));
    }

    // The tables go out as each part ends, on the saved standard output.
    auto toTable = [tableFd] {
        // Buffered text goes wherever the descriptor points when it is flushed. Without this
        // flush, progress left in the buffer would land in the table.
        std::fflush(stdout);
        if (tableFd >= 0) {
            ::dup2(tableFd, STDOUT_FILENO);
        }
    };
    auto toErrors = [tableFd] {
        // The same in reverse: the table has to leave the buffer before the descriptor points at
        // standard error again.
        std::fflush(stdout);
        if (tableFd >= 0) {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
        }
    };
    // The test for runs > 0 also protects PrintTable, which reads the first run.
    if (ok && runs > 0) {
        toTable();
        CheckByteCounts(samples);
        PrintTable(samples, simKnown);
        toErrors();
    }
    if (ok && lineRuns > 0) {
        // Gets the switch as a callback, so its progress stays on standard error until it has rows
        // to print. toErrors follows even after a failure, when the callback may or may not have
        // run.
        ok = RunLineRows(lineRuns, toTable);
        toErrors();
    }
    if (ok && idleSeconds > 0) {
        // Switched here by the caller, because RunIdleFigures takes no callback.
        toTable();
        ok = RunIdleFigures(idleSeconds);
        toErrors();
    }

    if (ok && rackRuns > 0) {
        // The rack part reports times only and no byte counts, so it runs on the default platform
        // operations.
        PlatformRestoreDefaultOps();
        ok = RunRackRow(rackRuns, kRackMasters, toTable);
        toErrors();
    }

    // Repeated here for the cases where the rack part was left out or an earlier part failed.
    PlatformRestoreDefaultOps();
    DeleteConnectionLock();
    // Sends what is still buffered to standard error and then gives standard output its first
    // target back.
    toTable();
    // Standard output is a duplicate of its own by now, so closing the saved descriptor does not
    // close it.
    if (tableFd >= 0) {
        ::close(tableFd);
    }
    return ok ? 0 : 1;
}
