// SPDX-License-Identifier: MIT
// Whole updates on the simulated master's model of a real line (the bytes'
// time on the wire, the USB-serial chip's latency timer, the master's own
// time), once for each way a user's system may behave, with the floor that
// the update's own waits set on that line beside each figure.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "catalogue.h"
#include "fake_tree.h"
#include "link.h"
#include "masterlink.h"
#include "registry.h"
#include "update.h"

namespace bench {

namespace {

constexpr int kEraseMs = 50;
constexpr double kWindowsTickMs = 15.625;
constexpr double kResponsePollMs = 10.0;          // the response wait's sleep
constexpr double kInFrameWaitMs = 0.1;            // the receiver's wait before each byte of a frame
constexpr double kNormalByteMs = 10.0 / 921.6;    // 921600 baud, 8N1
constexpr double kDownloadByteMs = 11.0 / 230.4;  // 230400 baud, 8E1
constexpr int kStatusAnswer = 6;
constexpr int kIdentAnswer = 13;
constexpr int kShortRequest = 5;
constexpr int kBlockRequest = 72;

struct LineRow {
    const char* name;
    const char* meaning;
    int latencyMs;          // the chip's timer as its driver leaves it
    bool honourLowLatency;  // whether the chip takes the tool's request
    bool windowsTimer;      // sleeps end on 15.625 ms ticks
};

constexpr LineRow kRows[] = {
    {"Linux", "chip at 16 ms; the tool's low-latency request brings it to 1 ms", 16, true, false},
    {"chip stays at 16 ms", "the request not honoured (as the Windows driver's default)", 16, false,
     false},
    {"Windows timer, chip 16 ms", "Sleep ends on 15.625 ms ticks; the driver's default latency", 16,
     false, true},
    {"Windows timer, chip 1 ms", "Sleep on ticks; latency set to 1 ms in the driver's settings", 1,
     false, true},
};
constexpr int kRowCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);

// ---- Windows' timer -------------------------------------------------------------------
// A sleep ends on the first tick of the system timer at or after its time, as
// Sleep does at the default timer resolution. Ticks count from one epoch, so
// every thread's sleeps end on the same ticks.
const Clock::time_point g_tickEpoch = Clock::now();

void TickSleep(uint32_t milliseconds) {
    const auto tick = std::chrono::microseconds(15625);
    const auto target = Clock::now() + std::chrono::milliseconds(milliseconds) - g_tickEpoch;
    const auto ticks = (target + tick - Clock::duration(1)) / tick;
    std::this_thread::sleep_until(g_tickEpoch + ticks * tick);
}

void TickIdleWait(PlatformPort) {
    TickSleep(1);
}

// ---- the floor ------------------------------------------------------------------------
// The least time the update's own waits allow on the modelled line, phase by
// phase: each answered exchange ends at the first response poll (a sleep of
// 10 ms, or of whole ticks) that finds its answer delivered; the answer is
// delivered once its bytes are through the wire and the chip, and the
// receiver has read them, waiting 0.1 ms before each byte after the first
// and, while idle, waking as the first byte arrives (on Windows' timer: its
// sleep of 1 ms ends on the next tick); a close waits for the receiver's
// sleep to end on Windows' timer; the pauses are 400 ms,
// 1000 ms and 50 µs. The master's own time is the model's.
class Floor {
  public:
    // readFirst: the response wait finds the answer only once the receiver
    // has read all of it; else as soon as the receiver has woken to it.
    Floor(const sim::LineModel& line, int latencyMs, bool ticks, bool readFirst)
        : line_(line), latencyMs_(latencyMs), ticks_(ticks), readFirst_(readFirst) {}

    double now() const { return now_; }

    void sleep(double ms) { now_ = ticks_ ? tickCeil(now_ + ms) : now_ + ms; }
    void busyWait(double ms) { now_ += ms; }
    void close() {
        if (ticks_) {
            now_ = tickCeil(now_);
        }
    }

    void exchange(int requestBytes, double byteMs, double masterMs, int answerBytes) {
        const double t0 = now_;
        const double answerStart = t0 + requestBytes * byteMs + masterMs;
        const int packet = static_cast<int>(sim::kChipPacket);
        const int full = answerBytes / packet;
        const int rest = answerBytes % packet;
        const double allThrough = answerStart + answerBytes * byteMs;
        const double firstOut =
            full > 0 ? answerStart + packet * byteMs : answerStart + byteMs + latencyMs_;
        double lastOut = allThrough;
        if (rest > 0) {
            lastOut = std::max(allThrough, answerStart + (full * packet + 1) * byteMs + latencyMs_);
        }
        const double pickedUp = ticks_ ? tickCeil(firstOut) : firstOut;
        const double delivered =
            readFirst_
                ? std::max(pickedUp + (answerBytes - 1) * kInFrameWaitMs, lastOut + kInFrameWaitMs)
                : std::max(pickedUp, lastOut);
        double poll = t0;
        do {
            poll = ticks_ ? tickCeil(poll + kResponsePollMs) : poll + kResponsePollMs;
        } while (poll < delivered);
        now_ = poll;
    }

    double identifyMs() const { return line_.identifyUs / 1000.0; }
    double blockMs() const { return line_.blockWriteUs / 1000.0; }
    double otherMs() const { return line_.otherUs / 1000.0; }

  private:
    static double tickCeil(double t) { return std::ceil(t / kWindowsTickMs) * kWindowsTickMs; }

    sim::LineModel line_;
    double latencyMs_;
    bool ticks_;
    bool readFirst_;
    double now_ = 0.0;
};

// The floor of each phase (start and reopen, erase, blocks, restart and
// identification) and of the whole, for the carried image.
std::array<double, 5> FloorOf(const LineRow& row, const sim::LineModel& line, int downloadSize,
                              bool readFirst) {
    const int latency = row.honourLowLatency ? line.lowLatencyMs : row.latencyMs;
    Floor floor(line, latency, row.windowsTimer, readFirst);
    std::array<double, 5> phases{};
    double mark = floor.now();
    auto phaseEnd = [&](int index) {
        phases[index] = floor.now() - mark;
        mark = floor.now();
    };
    floor.exchange(kShortRequest, kNormalByteMs, floor.otherMs(), kStatusAnswer);
    floor.close();
    floor.sleep(kReopenPauseMs);
    phaseEnd(0);
    floor.exchange(kShortRequest, kDownloadByteMs, kEraseMs, kStatusAnswer);
    phaseEnd(1);
    const int blocks = (downloadSize + kBlockSize - 1) / kBlockSize;
    for (int block = 0; block < blocks; ++block) {
        floor.exchange(kBlockRequest, kDownloadByteMs, floor.blockMs(), kStatusAnswer);
    }
    phaseEnd(2);
    floor.busyWait(kRestartDelayMicroseconds / 1000.0);
    floor.exchange(kShortRequest, kDownloadByteMs, floor.otherMs(), kStatusAnswer);
    floor.close();
    floor.sleep(kRestartPauseMs);
    floor.exchange(kShortRequest, kNormalByteMs, floor.identifyMs(), kIdentAnswer);
    floor.close();
    phaseEnd(3);
    phases[4] = phases[0] + phases[1] + phases[2] + phases[3];
    return phases;
}

// ---- one update on the modelled line -------------------------------------------------------

struct RowSample {
    std::array<double, 5> wallMs{};  // the four phases and the whole
    double lineMs = 0.0;
    double cpuMs = 0.0;
};

bool UpdateOnRow(const LineRow& row, const sim::LineModel& line, RowSample* sample) {
    const FirmwareImage& carried = g_firmwareCatalogue[0];
    sim::SimMaster master(CarriedIdentity());
    sim::LineModel rowLine = line;
    rowLine.latencyMs = row.latencyMs;
    rowLine.honourLowLatency = row.honourLowLatency;
    master.setLine(rowLine);
    master.setEraseTime(kEraseMs);
    sim::FakeTree tree;
    SimThreadClock simClock;
    if (!StartPresented(master, tree, &simClock)) {
        return false;
    }

    sim::InstallChipDriver();
    const PlatformOps real = *PlatformDefaultOps();
    // On Windows' timer the receiver's idle wait is its Sleep(1) as well.
    g_platformOps.sleepMilliseconds = row.windowsTimer ? TickSleep : real.sleepMilliseconds;
    g_platformOps.portIdleWait = row.windowsTimer ? TickIdleWait : real.portIdleWait;

    FreshToolState();
    DiscoverMasters();
    bool ok = g_masterCount == 1;
    if (ok) {
        CheckUpdatable(0);
        ok = g_masters[0].catalogueEntry != 0;
    }
    std::array<Snapshot, 5> marks;
    ok = ok && UpdateInPhases(simClock, &marks) && FlashHoldsImage(master, carried);
    g_platformOps.sleepMilliseconds = real.sleepMilliseconds;
    g_platformOps.portIdleWait = real.portIdleWait;
    g_platformOps.portSetLowLatency = real.portSetLowLatency;
    if (!ok) {
        std::fprintf(stderr, "update_bench: the update on the line '%s' failed\n", row.name);
        return false;
    }
    for (int phase = 0; phase < 4; ++phase) {
        sample->wallMs[phase] = Between(marks[phase], marks[phase + 1]).wallMs;
    }
    const Sample whole = Between(marks[0], marks[4]);
    sample->wallMs[4] = whole.wallMs;
    sample->lineMs = whole.lineMs;
    sample->cpuMs = whole.cpuMs;
    return true;
}

}  // namespace

bool RunLineRows(int runs, const std::function<void()>& beforeTable) {
    const FirmwareImage& image = g_firmwareCatalogue[0];
    sim::LineModel line;  // the model's defaults
    line.enabled = true;
    std::vector<std::vector<RowSample>> samples(kRowCount);
    for (int run = 0; run < runs; ++run) {
        for (int row = 0; row < kRowCount; ++row) {
            RowSample sample;
            if (!UpdateOnRow(kRows[row], line, &sample)) {
                return false;
            }
            std::fprintf(stderr, "\nupdate_bench: line run %d of %d, '%s': %.0f ms\n", run + 1,
                         runs, kRows[row].name, sample.wallMs[4]);
            samples[row].push_back(sample);
        }
    }

    const int downloadSize = DownloadSize(&image, VersionNumber(image.imageVersion));
    beforeTable();
    std::printf(
        "\nOn the line model: %d runs a row, side by side; chip latency %d ms (low latency "
        "%d ms),\nthe master %.1f ms to identify, %.1f ms a block, %d ms to erase, %d ms to "
        "restart\n",
        runs, line.latencyMs, line.lowLatencyMs, line.identifyUs / 1000.0,
        line.blockWriteUs / 1000.0, kEraseMs, line.restartMs);
    const char* phaseNames[5] = {"start and reopen", "erase", "blocks",
                                 "restart and identification", "whole"};
    double linuxWholeRatio = 0.0;
    double worstAboveParts = 0.0;
    for (int row = 0; row < kRowCount; ++row) {
        const std::array<double, 5> floor = FloorOf(kRows[row], line, downloadSize, false);
        const std::array<double, 5> parts = FloorOf(kRows[row], line, downloadSize, true);
        std::printf("\n%s: %s\n", kRows[row].name, kRows[row].meaning);
        std::printf("  %-28s %10s %10s %7s %10s %7s\n", "phase", "median ms", "floor ms", "ratio",
                    "waits ms", "ratio");
        for (int phase = 0; phase < 5; ++phase) {
            std::vector<double> values;
            for (const RowSample& sample : samples[row]) {
                values.push_back(sample.wallMs[phase]);
            }
            const double median = Median(values);
            const double ratio = floor[phase] > 0.0 ? median / floor[phase] : 0.0;
            const double partsRatio = parts[phase] > 0.0 ? median / parts[phase] : 0.0;
            std::printf("  %-28s %10.1f %10.1f %7.3f %10.1f %7.3f\n", phaseNames[phase], median,
                        floor[phase], ratio, parts[phase], partsRatio);
            if (phase == 4) {
                worstAboveParts = std::max(worstAboveParts, partsRatio);
                if (row == 0) {
                    linuxWholeRatio = ratio;
                }
            }
        }
        std::vector<double> lines;
        std::vector<double> cpus;
        for (const RowSample& sample : samples[row]) {
            lines.push_back(sample.lineMs);
            cpus.push_back(sample.cpuMs);
        }
        std::printf("  line time of the bytes %.1f ms; CPU %.1f ms (median)\n", Median(lines),
                    Median(cpus));
    }
    std::printf(
        "\nfloor     each answered exchange ends at the first response poll (10 ms sleeps, or\n"
        "          whole ticks) at or after its answer is through the wire and the chip and\n"
        "          the receiver is awake to it; plus the 400 and 1000 ms pauses, the closes'\n"
        "          wait for the receiver's sleep, and the master's own time\n"
        "waits     the same, with the receiver's 0.1 ms wait before each byte of the answer\n"
        "          read before the poll: where the receiver and the response wait wake on\n"
        "          the same tick, the wait looks first and the exchange takes a tick more\n"
        "goal:     the whole update on the Linux row within 1.05 of its floor: %s (%.3f);\n"
        "          no row's whole update above 1.05 of its waits: %s (highest %.3f)\n",
        linuxWholeRatio <= 1.05 ? "met" : "MISSED", linuxWholeRatio,
        worstAboveParts <= 1.05 ? "met" : "MISSED", worstAboveParts);
    std::fflush(stdout);
    return true;
}

}  // namespace bench
