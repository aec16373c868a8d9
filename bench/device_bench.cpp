// SPDX-License-Identifier: MIT
// Benchmark of iolink-device on the line model: a simulated master with the
// distance sensor, its line's times modelled (Linux: the chip asked for 1 ms),
// and the tool's own code run in this process. Rows:
//   info       the wall time against its floor: the exchanges it makes, each
//              at least the 10 ms the link keeps between requests
//   pd watch   reads per second with --interval 0 against one read per 10 ms
//   pd CPU     the CPU a watch at the default interval (100 ms) takes, the
//              simulator's threads left out, as a share of one core
// The table goes to standard output; the tool's own output to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_support.h"
#include "device_tool.h"
#include "link.h"
#include "sim_master.h"

using namespace bench;

namespace {

// Runs the tool with `args` (its output to /dev/null); the wall time in ms.
double RunTool(std::vector<std::string> args, int* exitCode) {
    args.insert(args.begin(), "iolink-device");
    std::vector<char*> argv;
    for (std::string& word : args) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    close(null);
    const auto begun = Clock::now();
    *exitCode = device::RunDeviceTool(static_cast<int>(argv.size()) - 1, argv.data());
    const auto ended = Clock::now();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return std::chrono::duration<double, std::milli>(ended - begun).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    sim::SimMaster master(CarriedIdentity());
    master.setDevice(sim::SensorDevice());
    sim::LineModel line;
    line.enabled = true;
    master.setLine(line);
    sim::FakeTree tree;
    SimThreadClock simClock;
    if (!StartPresented(master, tree, &simClock)) {
        std::fprintf(stderr, "device_bench: cannot start the simulated master\n");
        return 1;
    }
    sim::InstallChipDriver();
    std::printf("%-10s %12s %12s %8s  %s\n", "row", "measured", "floor", "ratio", "what");

    // info: its exchanges, each at least MIN_REQUEST_SPACING_MS.
    std::vector<double> infoMs;
    size_t exchanges = 0;
    for (int i = 0; i < runs; ++i) {
        const size_t before = master.requests().size();
        int exitCode = 0;
        infoMs.push_back(RunTool({"--port", "ttyUSB0", "-q", "info"}, &exitCode));
        exchanges = master.requests().size() - before;
        if (exitCode != 0) {
            std::fprintf(stderr, "device_bench: info ended with %d\n", exitCode);
            return 1;
        }
    }
    const double infoFloor = static_cast<double>(exchanges) * MIN_REQUEST_SPACING_MS;
    const double info = Median(infoMs);
    std::printf("%-10s %9.1f ms %9.1f ms %8.3f  %zu exchanges\n", "info", info, infoFloor,
                info / infoFloor, exchanges);

    // pd --watch --interval 0: as fast as the link allows.
    constexpr int kReads = 200;
    std::vector<double> readsPerSecond;
    for (int i = 0; i < runs; ++i) {
        int exitCode = 0;
        const double ms = RunTool({"--port", "ttyUSB0", "-q", "pd", "--watch", "--interval", "0",
                                   "--count", std::to_string(kReads)},
                                  &exitCode);
        readsPerSecond.push_back(kReads * 1000.0 / ms);
    }
    const double floorRate = 1000.0 / MIN_REQUEST_SPACING_MS;
    const double rate = Median(readsPerSecond);
    std::printf("%-10s %9.1f /s %9.1f /s %8.3f  reads a second, --interval 0\n", "pd watch", rate,
                floorRate, floorRate / rate);

    // pd --watch at the default interval for 10 s: CPU of the tool alone,
    // the median of the runs.
    std::vector<double> shares;
    double wallMs = 0;
    for (int i = 0; i < runs; ++i) {
        const Snapshot from = Take(simClock);
        int exitCode = 0;
        RunTool({"--port", "ttyUSB0", "-q", "pd", "--watch", "--count", "100"}, &exitCode);
        const Sample cpu = Between(from, Take(simClock));
        const double toolCpuMs = cpu.cpuMs - std::max(0.0, cpu.simCpuMs);
        shares.push_back(100.0 * toolCpuMs / cpu.wallMs);
        wallMs = cpu.wallMs;
    }
    std::printf("%-10s %9.2f %% %11s %8s  of one core, --interval 100, %.0f ms a run\n", "pd CPU",
                Median(shares), "< 1 %", "", wallMs);
    return 0;
}
