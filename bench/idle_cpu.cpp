// SPDX-License-Identifier: MIT
// The CPU that open connections use while nothing comes: their receivers
// look for a byte and sleep a millisecond, again and again.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fake_tree.h"
#include "link.h"
#include "masterlink.h"

namespace bench {

namespace {

// One measurement; `seconds` is the wall time that really passed, so a sleep that overruns its
// length does not distort the rates made from it.
struct IdleFigure {
    int connections = 0;
    double seconds = 0.0;
    double receiverCpuMs = 0.0;  // all receivers together
};

// Tells the receivers apart by the thread ids that appear while the connections are opened, then
// reads their CPU on both sides of a sleep. *figure is written only on success.
bool MeasureIdle(int connections, int seconds, IdleFigure* figure) {
    std::vector<std::unique_ptr<sim::SimMaster>> masters;
    sim::FakeTree tree;
    for (int i = 0; i < connections; ++i) {
        auto master = std::make_unique<sim::SimMaster>();
        if (!master->start()) {
            Diagnose("cannot start a simulated master");
            return false;
        }
        sim::FakeUsbSerial device;
        device.ttyName = "ttyUSB" + std::to_string(i);
        device.devTarget = master->slavePath();
        tree.addUsbSerial(device);
        masters.push_back(std::move(master));
    }
    tree.activate();

    // Listed once the masters run, so that the simulator's threads are already in `before` and
    // drop out of the difference.
    const std::set<long> before = TaskIds();
    std::vector<int32_t> handles;
    for (int i = 0; i < connections; ++i) {
        const std::string name = "ttyUSB" + std::to_string(i);
        const int32_t handle = OpenMasterPort(name.c_str(), 0);
        if (handle <= 0) {
            Diagnose("cannot open a connection for the idle figure");
            for (const int32_t open : handles) {
                CloseMasterPort(open);
            }
            return false;
        }
        handles.push_back(handle);
    }
    // The class serves for any threads new since `before`: here those that opening the connections
    // started.
    const SimThreadClock receivers(before, TaskIds());
    const int64_t cpuStart = receivers.nanoseconds();
    const Clock::time_point wallStart = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // Read before the connections are closed, since a thread that has ended has no schedstat left
    // to read.
    const int64_t cpuEnd = receivers.nanoseconds();
    const Clock::time_point wallEnd = Clock::now();
    for (const int32_t handle : handles) {
        CloseMasterPort(handle);
    }
    // Checked only after the closes, so that this failure too leaves no connection open.
    if (cpuStart < 0 || cpuEnd < 0) {
        Diagnose("the receivers' CPU time cannot be read");
        return false;
    }
    figure->connections = connections;
    figure->seconds = std::chrono::duration<double>(wallEnd - wallStart).count();
    figure->receiverCpuMs = static_cast<double>(cpuEnd - cpuStart) / 1e6;
    return true;
}

}  // namespace

bool RunIdleFigures(int seconds) {
    std::vector<IdleFigure> figures;
    for (const int connections : {1, CONNECTION_SLOTS - 1}) {
        IdleFigure figure;
        if (!MeasureIdle(connections, seconds, &figure)) {
            return false;
        }
        figures.push_back(figure);
    }
    std::printf("\nIdle connections: the receivers' CPU while they wait, %d s each\n", seconds);
    std::printf("  %-12s %16s %18s %14s\n", "connections", "CPU ms a second", "% of a core, each",
                "% of a core");
    bool met = true;
    for (const IdleFigure& figure : figures) {
        const double perSecond = figure.receiverCpuMs / figure.seconds;
        // 10 ms of CPU a second is 1 % of a core, hence the division by 10. For 3 connections
        // using 30 ms in 5 s, perSecond is 6 and each is 0.2 %.
        const double each = perSecond / figure.connections / 10.0;
        met = met && each < 1.0;
        std::printf("  %-12d %16.2f %18.3f %14.3f\n", figure.connections, perSecond, each,
                    perSecond / 10.0);
    }
    // A missed goal is only printed; the function returns false only when a measurement fails.
    std::printf("goal:  an idle connection below 1%% of a core: %s\n", met ? "met" : "MISSED");
    std::fflush(stdout);
    return true;
}

}  // namespace bench
