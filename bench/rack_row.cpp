// SPDX-License-Identifier: MIT
// Every master at once: twenty simulated masters on the line model updated by
// one `--all`, against one master alone, both the same way (each master's
// update a child process of the updater), in one run.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "frontend.h"
#include "link.h"
#include "rack_row.h"
#include "registry.h"

namespace bench {

namespace {

// Measures one updater run with --all --force over a set of simulated masters and compares it with
// the same run over a single one. RackRun puts the masters into a fake device tree, names the
// tree's root in an environment variable, runs the updater in this process and fills a RackSample.
// The child processes that do the updates are this program again: RunAsRackChild finds the
// variable and turns them into plain updaters. RunRackRow repeats the pair of runs, brings the CPU
// times down to one master and prints medians and ratios.
constexpr int kEraseMs = 50;

// Totals of one run over all its masters; RunRackRow divides the CPU times by the number of
// masters.
struct RackSample {
    double wallMs = 0.0;
    double childCpuMs = 0.0;   // the updates' processes, all together
    double parentCpuMs = 0.0;  // the updater that runs them
};

// RUSAGE_CHILDREN covers only children that have ended and been waited for, summed since this
// process began. One run's share is therefore the difference of two calls.
double ChildrenCpuMs() {
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    const long long seconds = static_cast<long long>(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec;
    // The two microsecond parts may add up to more than a second, which needs no carry: 1 s with
    // 700000 and 600000 us gives 1000 + 1300 = 2300 ms.
    const long long micros =
        static_cast<long long>(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec;
    return static_cast<double>(seconds) * 1000.0 + static_cast<double>(micros) / 1000.0;
}

// The sample is filled before the exit code and the flashes are checked, so its figures count only
// when the result is true.
bool RackRun(int count, RackSample* sample) {
    const FirmwareImage& carried = g_firmwareCatalogue[0];
    sim::FakeTree tree;
    std::vector<std::unique_ptr<sim::SimMaster>> masters;
    // Thread ids from before the masters start. With the second list, taken after the loop, they
    // let the clock pick out the simulator's threads.
    const std::set<long> before = TaskIds();
    for (int i = 0; i < count; ++i) {
        auto master = std::make_unique<sim::SimMaster>(CarriedIdentity());
        // The chip as the tool's low-latency request leaves it on Linux (the
        // request of a child process does not reach the model).
        sim::LineModel line;
        line.enabled = true;
        line.latencyMs = line.lowLatencyMs;
        master->setLine(line);
        master->setEraseTime(kEraseMs);
        if (!master->start()) {
            Diagnose("cannot start a simulated master");
            return false;
        }
        master->registerImage(
            std::vector<uint8_t>(carried.imageData, carried.imageData + carried.imageSize),
            carried.imageVersion, carried.imageEdition);
        sim::FakeUsbSerial device;
        // The index keeps the devices apart: three masters become ttyUSB0 to ttyUSB2 with serials
        // RACK0 to RACK2.
        device.ttyName = "ttyUSB" + std::to_string(i);
        device.serial = "RACK" + std::to_string(i);
        device.devTarget = master->slavePath();
        tree.addUsbSerial(device);
        // The move leaves `master` empty, so its path is read above. The vector keeps the masters
        // alive until their flashes have been compared.
        masters.push_back(std::move(master));
    }
    SimThreadClock simClock(before, TaskIds());
    tree.activate();
    // The updates' processes are this program again, in this tree.
    setenv("IOLINK_BENCH_TREE", tree.root().c_str(), 1);

    FreshToolState();
    const double childrenBefore = ChildrenCpuMs();
    const int64_t processBefore = ProcessCpuNanoseconds();
    const int64_t simBefore = simClock.nanoseconds();
    const auto start = Clock::now();
    // The run keeps its own connection lock, from its search to its end.
    DeleteConnectionLock();
    const char* arguments[] = {"iolink-update", "--all", "--force", nullptr};
    const int exitCode = RunUpdater(3, const_cast<char**>(arguments));
    // Puts back the lock deleted before the run, ahead of the checks, so a failed run leaves it in
    // place too.
    InitConnectionLock();
    sample->wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    sample->childCpuMs = ChildrenCpuMs() - childrenBefore;
    const int64_t simAfter = simClock.nanoseconds();
    // The simulator's threads belong to this process, so their time is taken out: 900 ms for the
    // process less 600 ms for the simulator leaves 300 ms for the updater.
    sample->parentCpuMs =
        static_cast<double>((ProcessCpuNanoseconds() - processBefore) - (simAfter - simBefore)) /
        1e6;
    // Left set, the variable would make a later start of this program from here act as a rack
    // child.
    unsetenv("IOLINK_BENCH_TREE");
    if (exitCode != 0) {
        std::fprintf(stderr, "update_bench: --all over %d masters ended with %d\n", count,
                     exitCode);
        return false;
    }
    // Exit code 0 is not enough: each master's flash must hold the image.
    for (const auto& master : masters) {
        if (!FlashHoldsImage(*master, carried)) {
            std::fprintf(stderr, "update_bench: --all over %d masters left a flash wrong\n", count);
            return false;
        }
    }
    return true;
}

}  // namespace

int RunAsRackChild(int argc, char** argv) {
    const char* root = std::getenv("IOLINK_BENCH_TREE");
    if (root == nullptr) {
        return -1;
    }
    // A root that cannot be set gives 1, not -1, since main would take -1 as the sign to run the
    // whole benchmark.
    if (!PlatformSetRoot(root)) {
        return 1;
    }
    return RunUpdater(argc, argv);
}

bool RunRackRow(int runs, int masters, const std::function<void()>& beforeTable) {
    std::vector<double> alone;
    std::vector<double> all;
    std::vector<double> cpuAlone;
    std::vector<double> cpuAll;
    std::vector<double> parentAlone;
    std::vector<double> parentAll;
    for (int run = 0; run < runs; ++run) {
        RackSample one;
        RackSample many;
        if (!RackRun(1, &one) || !RackRun(masters, &many)) {
            return false;
        }
        std::fprintf(stderr, "\nupdate_bench: --all run %d of %d: 1 master %.0f ms, %d %.0f ms\n",
                     run + 1, runs, one.wallMs, masters, many.wallMs);
        alone.push_back(one.wallMs);
        all.push_back(many.wallMs);
        cpuAlone.push_back(one.childCpuMs);
        // Per master, to compare with the single run: 3000 ms over 20 masters counts as 150 ms.
        cpuAll.push_back(many.childCpuMs / masters);
        parentAlone.push_back(one.parentCpuMs);
        parentAll.push_back(many.parentCpuMs / masters);
    }
    // Called only after the last run has succeeded, because the updater writes its progress to
    // standard output during the runs.
    beforeTable();
    const double ratio = Median(all) / Median(alone);
    // A ratio of medians, not a median of ratios. The goal below allows 5 percent of noise: 1.04
    // is met, 1.08 is missed.
    const double cpuRatio = Median(cpuAll) / Median(cpuAlone);
    std::printf(
        "\nEvery master at once (--all --force) on the line model, chip at 1 ms: %d runs\n"
        "  %-34s %10s %12s %12s\n"
        "  %-34s %10.1f %12.1f %12.1f\n"
        "  %-34s %10.1f %12.1f %12.1f\n"
        "  ratio %d masters to one: time %.3f, the updates' CPU per master %.3f\n"
        "goal:     %d masters within 1.2 of one: %s (%.3f); CPU per master no higher: %s "
        "(%.3f)\n",
        runs, "", "wall ms", "update CPU", "runner CPU", "one master", Median(alone),
        Median(cpuAlone), Median(parentAlone), (std::to_string(masters) + " masters").c_str(),
        Median(all), Median(cpuAll), Median(parentAll), masters, ratio, cpuRatio, masters,
        ratio <= 1.2 ? "met" : "MISSED", ratio, cpuRatio <= 1.05 ? "met" : "MISSED", cpuRatio);
    std::printf(
        "          (update CPU: each master's update process; runner CPU: the updater that\n"
        "          starts and follows them; both per master, medians)\n");
    std::fflush(stdout);
    return true;
}

}  // namespace bench
