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
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "catalogue.h"
#include "fake_tree.h"
#include "link.h"
#include "masterlink.h"
#include "registry.h"
#include "sim_protocol.h"
#include "update.h"

namespace bench {

namespace {

constexpr int kEraseMs = 50;
constexpr double kWindowsTickMs = 15.625;
constexpr double kFineTickMs = 1.0;                   // the timer raised to 1 ms
constexpr double kResponsePollMs = RESPONSE_POLL_MS;  // the former response wait's sleep
constexpr double kSpacingMs = MIN_REQUEST_SPACING_MS;
// The receiver's wait before each byte of a frame, as it was.
constexpr double kInFrameWaitMs = RECEIVER_MISS_US / 1000.0;
constexpr double kPacingMs = REQUEST_BYTE_PACING_US / 1000.0;  // between a request's bytes
constexpr double kNormalByteMs = LINK_NORMAL_BITS_A_BYTE * 1000.0 / LINK_NORMAL_BAUD;
constexpr double kDownloadByteMs = LINK_DOWNLOAD_BITS_A_BYTE * 1000.0 / LINK_DOWNLOAD_BAUD;
constexpr int kStatusAnswer = FRAME_HEADER_SIZE + STATUS_PAYLOAD_SIZE;
constexpr int kIdentAnswer = FRAME_HEADER_SIZE + IDENTIFY_PAYLOAD_SIZE;
constexpr int kShortRequest = FRAME_HEADER_SIZE;
constexpr int kBlockRequest = FRAME_HEADER_SIZE + FLASH_BLOCK_HEADER_SIZE + UPDATE_BLOCK_SIZE;

// How the system's waits behave on a row.
enum class Timing {
    // Sleeps and waits keep their length; the receiver wakes with the byte;
    // the response wait ends as the answer is handed over (Linux, and
    // Windows with high-resolution timers).
    Exact,
    // Windows as it was: every Sleep ends on a 15.625 ms tick (the response
    // wait's 10 ms polls, the receiver's 1 ms idle sleep, the pauses).
    TicksBefore,
    // Windows where high-resolution timers are refused: the timer raised to
    // 1 ms while a port is open, so timed waits end on 1 ms ticks; the
    // receiver and the response wait are still woken by their events.
    FineTicks,
};

struct LineRow {
    const char* name;
    const char* meaning;
    int latencyMs;          // the chip's timer as its driver leaves it
    bool honourLowLatency;  // whether the chip takes the tool's request
    bool freeRunning;       // the chip's timer runs freely (else from the first byte)
    Timing timing;
    bool safeMode;
};

constexpr LineRow kRows[] = {
    {"Linux", "chip at 16 ms; the tool's low-latency request brings it to 1 ms", 16, true, true,
     Timing::Exact, false},
    {"chip 16 ms, timer from the first byte",
     "the request not honoured; the worst-case chip model (the former model)", 16, false, false,
     Timing::Exact, false},
    {"chip 16 ms, free-running timer",
     "the request not honoured (Linux), or Windows now at its driver's default", 16, false, true,
     Timing::Exact, false},
    {"Windows now, chip 1 ms", "high-resolution waits; latency set to 1 ms in the driver", 1, false,
     true, Timing::Exact, false},
    {"Windows before, chip 16 ms", "Sleep on 15.625 ms ticks, 10 ms response polls", 16, false,
     true, Timing::TicksBefore, false},
    {"Windows before, chip 1 ms", "the same with the latency set to 1 ms in the driver", 1, false,
     true, Timing::TicksBefore, false},
    {"Windows fallback, chip 16 ms", "no high-resolution timer: 1 ms ticks while a port is open",
     16, false, true, Timing::FineTicks, false},
    {"Windows fallback, chip 1 ms", "the same with the latency set to 1 ms", 1, false, true,
     Timing::FineTicks, false},
    {"safe mode, Linux", "safe mode: the link's short delays are 1 ms sleeps; chip at 1 ms", 16,
     true, true, Timing::Exact, true},
    {"safe mode, Windows before", "safe mode on 15.625 ms ticks; chip at 1 ms", 1, false, true,
     Timing::TicksBefore, true},
};
constexpr int kRowCount = static_cast<int>(sizeof kRows / sizeof kRows[0]);

// ---- Windows' timer -------------------------------------------------------------------
// A sleep ends on the first tick of the system timer at or after its time, as
// Sleep does at the default timer resolution (or at 1 ms). Ticks count from
// one epoch, so every thread's sleeps end on the same ticks.
const Clock::time_point g_tickEpoch = Clock::now();

Clock::time_point TickCeil(Clock::time_point at, std::chrono::microseconds tick) {
    const auto ticks = (at - g_tickEpoch + tick - Clock::duration(1)) / tick;
    return g_tickEpoch + ticks * tick;
}

void TickSleep(uint32_t milliseconds) {
    std::this_thread::sleep_until(TickCeil(Clock::now() + std::chrono::milliseconds(milliseconds),
                                           std::chrono::microseconds(15625)));
}

void TickIdleWait(PlatformPort, uint32_t) {
    TickSleep(1);
}

// The response wait as it was: a look every 10 ms Sleep, whatever woke it.
bool PollEveryTenTicked(PlatformSignal*, uint32_t) {
    TickSleep(static_cast<uint32_t>(kResponsePollMs));
    return false;
}

void FineTickSleep(uint32_t milliseconds) {
    std::this_thread::sleep_until(TickCeil(Clock::now() + std::chrono::milliseconds(milliseconds),
                                           std::chrono::microseconds(1000)));
}

// A wait on an event ends as it is set; its time-out on a 1 ms tick.
bool FineTickSignalWait(PlatformSignal* signal, uint32_t microseconds) {
    const Clock::time_point due = Clock::now() + std::chrono::microseconds(microseconds);
    if (PlatformDefaultOps()->signalWait(signal, microseconds)) {
        return true;
    }
    std::this_thread::sleep_until(TickCeil(due, std::chrono::microseconds(1000)));
    return false;
}

// When the host began each whole-frame write at download speed (a request
// of the download), read by the main thread after the update.
std::vector<Clock::time_point> g_downloadWrites;
bool (*g_innerWrite)(PlatformPort, const void*, uint32_t, uint32_t*) = nullptr;

bool StampedWrite(PlatformPort port, const void* data, uint32_t size, uint32_t* written) {
    if (g_downloadMode.load() != 0) {
        g_downloadWrites.push_back(Clock::now());
    }
    return g_innerWrite(port, data, size, written);
}

// Windows' serial API has no call for the chip's latency.
bool NoLowLatencyRequest(PlatformPort, bool) {
    return false;
}

// ---- the floor ------------------------------------------------------------------------
// The least time the update's own waits allow on the modelled line, phase by
// phase. Each request is written (at normal speed byte by byte, 5 us apart,
// or 1 ms sleeps apart in safe mode), crosses the wire, the master takes its
// time, the answer crosses the wire and the chip: with a timer from the
// first byte, it leaves the chip a timer's length after its first byte; with
// a free-running timer, each byte at the timer's next run-out (whole timer
// lengths from the chip's last packet). The receiver wakes as the first byte
// leaves the chip (on Windows before: at the next tick of its 1 ms sleep).
// The exchange ends: with the response wait as it is, at the later of the
// answer handed over and 10 ms after the request was written (that time
// rounded to the tick where ticks are 1 ms); with the former wait, at the
// first 10 ms poll (whole ticks) that finds it. A close waits for the
// receiver's sleep to end on Windows before; the pauses are 400 ms,
// 1000 ms and 50 us (1 ms in safe mode). The master's own time is the
// model's.
class Floor {
  public:
    // readFirst: the answer counts as handed over only once the receiver has
    // read all of it (0.1 ms before each byte after the first, or a 1 ms
    // sleep in safe mode); else as soon as the receiver is awake to it.
    Floor(const sim::LineModel& line, const LineRow& row, int latencyMs, bool readFirst)
        : line_(line), row_(row), latencyMs_(latencyMs), readFirst_(readFirst) {}

    double now() const { return now_; }

    void sleep(double ms) { now_ = sleepEnd(now_, ms); }
    void delayMicroseconds(double us) {
        now_ = row_.safeMode ? sleepEnd(now_, 1.0) : now_ + us / 1000.0;
    }
    void close() {
        if (row_.timing == Timing::TicksBefore) {
            now_ = tickCeil(now_, kWindowsTickMs);
        }
    }

    void exchange(int requestBytes, double byteMs, double masterMs, int answerBytes, bool paced) {
        const double t0 = now_;
        double written = t0;
        double lastByteOut = t0;
        if (paced) {
            for (int i = 0; i < requestBytes; ++i) {
                lastByteOut = written;
                written = row_.safeMode ? sleepEnd(written, 1.0) : written + kPacingMs;
            }
        }
        const double answerStart =
            std::max(t0 + requestBytes * byteMs, lastByteOut + byteMs) + masterMs;
        const double allThrough = answerStart + answerBytes * byteMs;
        double firstOut = 0.0;
        double lastOut = 0.0;
        if (row_.freeRunning) {
            firstOut = gridCeil(answerStart + byteMs);
            lastOut = gridCeil(allThrough);
            gridBase_ = lastOut;
        } else {
            const int packet = static_cast<int>(sim::kChipPacket);
            const int full = answerBytes / packet;
            const int rest = answerBytes % packet;
            firstOut = full > 0 ? answerStart + packet * byteMs : answerStart + byteMs + latencyMs_;
            lastOut = allThrough;
            if (rest > 0) {
                lastOut =
                    std::max(allThrough, answerStart + (full * packet + 1) * byteMs + latencyMs_);
            }
        }
        const bool ticks = row_.timing == Timing::TicksBefore;
        const double pickedUp = ticks ? tickCeil(firstOut, kWindowsTickMs) : firstOut;
        double delivered = std::max(pickedUp, lastOut);
        if (readFirst_) {
            double read = pickedUp;
            for (int i = 1; i < answerBytes; ++i) {
                read = row_.safeMode ? sleepEnd(read, 1.0) : read + kInFrameWaitMs;
            }
            delivered = std::max(read, lastOut + (row_.safeMode ? 0.0 : kInFrameWaitMs));
        }
        if (row_.timing == Timing::TicksBefore) {
            double poll = written;
            do {
                poll = tickCeil(poll + kResponsePollMs, kWindowsTickMs);
            } while (poll < delivered);
            now_ = poll;
            return;
        }
        double earliest = written + kSpacingMs;
        if (row_.timing == Timing::FineTicks && delivered < earliest) {
            earliest = tickCeil(earliest, kFineTickMs);
        }
        now_ = std::max(delivered, earliest);
    }

    double identifyMs() const { return line_.identifyUs / 1000.0; }
    double blockMs() const { return line_.blockWriteUs / 1000.0; }
    double otherMs() const { return line_.otherUs / 1000.0; }

  private:
    static double tickCeil(double t, double tick) { return std::ceil(t / tick) * tick; }
    double sleepEnd(double t, double ms) const {
        switch (row_.timing) {
            case Timing::TicksBefore:
                return tickCeil(t + ms, kWindowsTickMs);
            case Timing::FineTicks:
                return tickCeil(t + ms, kFineTickMs);
            case Timing::Exact:
                break;
        }
        return t + ms;
    }
    double gridCeil(double t) const {
        if (latencyMs_ <= 0.0) {
            return t;
        }
        const double runs = std::max(1.0, std::ceil((t - gridBase_) / latencyMs_));
        return gridBase_ + runs * latencyMs_;
    }

    sim::LineModel line_;
    LineRow row_;
    double latencyMs_;
    bool readFirst_;
    double now_ = 0.0;
    double gridBase_ = 0.0;
};

// The floor of each phase (start and reopen, erase, blocks, restart and
// identification) and of the whole, for the carried image.
std::array<double, 5> FloorOf(const LineRow& row, const sim::LineModel& line, int downloadSize,
                              bool readFirst) {
    const int latency = row.honourLowLatency ? line.lowLatencyMs : row.latencyMs;
    Floor floor(line, row, latency, readFirst);
    std::array<double, 5> phases{};
    double mark = floor.now();
    auto phaseEnd = [&](int index) {
        phases[index] = floor.now() - mark;
        mark = floor.now();
    };
    floor.exchange(kShortRequest, kNormalByteMs, floor.otherMs(), kStatusAnswer, true);
    floor.close();
    floor.sleep(UPDATE_REOPEN_PAUSE_MS);
    phaseEnd(0);
    floor.exchange(kShortRequest, kDownloadByteMs, kEraseMs, kStatusAnswer, false);
    phaseEnd(1);
    const int blocks = (downloadSize + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE;
    for (int block = 0; block < blocks; ++block) {
        floor.exchange(kBlockRequest, kDownloadByteMs, floor.blockMs(), kStatusAnswer, false);
    }
    phaseEnd(2);
    floor.delayMicroseconds(UPDATE_RESTART_DELAY_US);
    floor.exchange(kShortRequest, kDownloadByteMs, floor.otherMs(), kStatusAnswer, false);
    floor.close();
    floor.sleep(UPDATE_RESTART_PAUSE_MS);
    floor.exchange(kShortRequest, kNormalByteMs, floor.identifyMs(), kIdentAnswer, true);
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
    double leastHostSpacingMs = 0.0;  // between the host's writes of those requests
    double leastSpacingMs = 0.0;      // between the download's requests, as they reached the master
    std::vector<double> spacingsMs;   // every one of those times
    std::vector<double> byteGapsMs;   // every time between two bytes of such a request
    double leastByteGapMs = -1.0;     // between the bytes of a normal-speed request (safe mode)
};

// What the master saw of the update's requests: the least time from one
// download request to the next (erase, blocks, restart), and the least time
// between two bytes of a request sent byte by byte (identification, start).
void SpacingSeen(const sim::SimMaster& master, RowSample* sample) {
    double leastSpacing = 1e9;
    double leastGap = 1e9;
    const sim::RequestArrival* previous = nullptr;
    for (const sim::RequestArrival& arrival : master.requestArrivals()) {
        const auto ms = [](Clock::duration d) {
            return std::chrono::duration<double, std::milli>(d).count();
        };
        const bool download = arrival.type == sim::protocol::kTypeEraseFlash ||
                              arrival.type == sim::protocol::kTypeWriteBlock ||
                              arrival.type == sim::protocol::kTypeRestart;
        if (download && previous != nullptr) {
            const double spacing = ms(arrival.first - previous->first);
            leastSpacing = std::min(leastSpacing, spacing);
            sample->spacingsMs.push_back(spacing);
        }
        previous = download ? &arrival : nullptr;
        if (arrival.type == sim::protocol::kTypeIdentify ||
            arrival.type == sim::protocol::kTypeStartDownload) {
            leastGap = std::min(leastGap, ms(arrival.smallestByteGap));
            for (size_t i = 1; i < arrival.byteTimes.size(); ++i) {
                sample->byteGapsMs.push_back(ms(arrival.byteTimes[i] - arrival.byteTimes[i - 1]));
            }
        }
    }
    sample->leastSpacingMs = leastSpacing;
    sample->leastByteGapMs = leastGap < 1e9 ? leastGap : -1.0;
}

bool UpdateOnRow(const LineRow& row, const sim::LineModel& line, RowSample* sample) {
    const FirmwareImage& carried = g_firmwareCatalogue[0];
    sim::SimMaster master(CarriedIdentity());
    sim::LineModel rowLine = line;
    rowLine.latencyMs = row.latencyMs;
    rowLine.honourLowLatency = row.honourLowLatency;
    rowLine.freeRunningTimer = row.freeRunning;
    master.setLine(rowLine);
    master.setEraseTime(kEraseMs);
    sim::FakeTree tree;
    SimThreadClock simClock;
    if (!StartPresented(master, tree, &simClock)) {
        return false;
    }

    const PlatformOps before = g_platformOps;
    sim::InstallChipDriver();
    g_downloadWrites.clear();
    g_innerWrite = g_platformOps.portWrite;
    g_platformOps.portWrite = StampedWrite;
    switch (row.timing) {
        case Timing::TicksBefore:
            g_platformOps.sleepMilliseconds = TickSleep;
            g_platformOps.portIdleWait = TickIdleWait;
            g_platformOps.signalWait = PollEveryTenTicked;
            break;
        case Timing::FineTicks:
            g_platformOps.sleepMilliseconds = FineTickSleep;
            g_platformOps.signalWait = FineTickSignalWait;
            break;
        case Timing::Exact:
            break;
    }
    if (!row.honourLowLatency) {
        g_platformOps.portSetLowLatency = NoLowLatencyRequest;
    }

    FreshToolState();
    g_safeMode.store(row.safeMode ? 1 : 0);
    DiscoverMasters();
    bool ok = g_masterCount == 1;
    if (ok) {
        CheckUpdatable(0);
        ok = g_masters[0].catalogueEntry != 0;
    }
    std::array<Snapshot, 5> marks;
    ok = ok && UpdateInPhases(simClock, &marks) && FlashHoldsImage(master, carried);
    g_safeMode.store(0);
    g_platformOps = before;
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
    SpacingSeen(master, sample);
    sample->leastHostSpacingMs = 1e9;
    for (size_t i = 1; i < g_downloadWrites.size(); ++i) {
        sample->leastHostSpacingMs = std::min(
            sample->leastHostSpacingMs,
            std::chrono::duration<double, std::milli>(g_downloadWrites[i] - g_downloadWrites[i - 1])
                .count());
    }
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
    std::vector<double> wholeMedian(kRowCount);
    std::vector<double> wholeFloor(kRowCount);
    double leastSpacing = 1e9;
    double lowestMedianSpacing = 1e9;
    double leastSafeGap = 1e9;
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
                wholeMedian[row] = median;
                wholeFloor[row] = parts[phase];
            }
        }
        const int blocks = (downloadSize + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE;
        std::vector<double> lines;
        std::vector<double> cpus;
        double spacing = 1e9;
        double hostSpacing = 1e9;
        std::vector<double> spacings;
        std::vector<double> gaps;
        for (const RowSample& sample : samples[row]) {
            lines.push_back(sample.lineMs);
            cpus.push_back(sample.cpuMs);
            spacing = std::min(spacing, sample.leastSpacingMs);
            hostSpacing = std::min(hostSpacing, sample.leastHostSpacingMs);
            spacings.insert(spacings.end(), sample.spacingsMs.begin(), sample.spacingsMs.end());
            gaps.insert(gaps.end(), sample.byteGapsMs.begin(), sample.byteGapsMs.end());
        }
        std::printf(
            "  a block: %.1f ms (floor %.1f ms); line time of the bytes %.1f ms; CPU %.1f "
            "ms (median)\n",
            Median([&] {
                std::vector<double> v;
                for (const RowSample& sample : samples[row]) {
                    v.push_back(sample.wallMs[2]);
                }
                return v;
            }()) /
                blocks,
            parts[2] / blocks, Median(lines), Median(cpus));
        const double medianSpacing = spacings.empty() ? 0.0 : Median(spacings);
        const long under = std::count_if(spacings.begin(), spacings.end(),
                                         [](double v) { return v < kSpacingMs; });
        lowestMedianSpacing = std::min(lowestMedianSpacing, medianSpacing);
        std::printf(
            "  download requests: written at least %.2f ms apart; at the master %.2f ms apart\n"
            "  (median), at least %.2f ms (%ld of %zu under 10 ms)",
            hostSpacing, medianSpacing, spacing, under, spacings.size());
        if (kRows[row].safeMode && !gaps.empty()) {
            const double medianGap = Median(gaps);
            std::printf("; the bytes of a request %.2f ms apart (median)", medianGap);
            leastSafeGap = std::min(leastSafeGap, medianGap);
        }
        std::printf("\n");
        leastSpacing = std::min(leastSpacing, hostSpacing);
    }
    const auto rowIndex = [](const char* name) {
        for (int row = 0; row < kRowCount; ++row) {
            if (std::strcmp(kRows[row].name, name) == 0) {
                return row;
            }
        }
        return 0;
    };
    const double windowsToLinux =
        wholeMedian[rowIndex("Windows now, chip 1 ms")] / wholeMedian[rowIndex("Linux")];
    const double fallbackToLinux =
        wholeMedian[rowIndex("Windows fallback, chip 1 ms")] / wholeMedian[rowIndex("Linux")];
    const int chip16 = rowIndex("chip 16 ms, free-running timer");
    const double chip16ToFloor = wholeMedian[chip16] / wholeFloor[chip16];
    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    std::printf(
        "\nfloor     each answered exchange ends at the later of its answer handed over (through\n"
        "          the wire and the chip, the receiver awake to it) and 10 ms after its request\n"
        "          was written; on Windows before, at the first 10 ms poll (whole ticks) that\n"
        "          finds it; plus the 400 and 1000 ms pauses, the closes' wait for the\n"
        "          receiver's sleep (Windows before), and the master's own time\n"
        "waits     the same, with the receiver's reading of the answer (0.1 ms before each\n"
        "          byte after the first, a 1 ms sleep in safe mode) done before it counts\n"
        "at the master: when it read the bytes (late now and then on a loaded machine)\n"
        "goal:     Windows now (chip 1 ms) within 1.05 of Linux: %s (%.3f); the fallback at\n"
        "          1 ms ticks: %.3f\n"
        "          chip 16 ms, free-running (Linux and Windows now), within 1.05 of its floor:\n"
        "          %s (%.3f)\n"
        "          download requests written at least 10 ms apart: %s (least %.2f ms), at the\n"
        "          master at least 10 ms apart in the median: %s (lowest %.2f ms)\n"
        "          safe mode: a request's bytes at least 1 ms apart at the master in the\n"
        "          median: %s (lowest %.2f ms)\n",
        verdict(windowsToLinux <= 1.05), windowsToLinux, fallbackToLinux,
        verdict(chip16ToFloor <= 1.05), chip16ToFloor, verdict(leastSpacing >= kSpacingMs),
        leastSpacing, verdict(lowestMedianSpacing >= kSpacingMs), lowestMedianSpacing,
        verdict(leastSafeGap >= 1.0), leastSafeGap);
    std::fflush(stdout);
    return true;
}

}  // namespace bench
