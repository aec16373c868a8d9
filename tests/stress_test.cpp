// SPDX-License-Identifier: MIT
// Long runs: whole updates over a noisy line (random gaps between the
// master's bytes, events between and inside exchanges, answers late), and
// thousands of connections opened and closed. Sized for the unit run; the
// variables MLINK_STRESS_UPDATES (whole updates, default 1),
// MLINK_STRESS_CYCLES (open/close cycles, default 10000, 1000 in sanitizer
// builds) and MLINK_STRESS_LONG_ERASE (set: the erase is answered after 19 s,
// close to the long response limit) make them longer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "catalogue.h"
#include "test_support.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MLINK_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MLINK_SANITIZED 1
#endif
#endif

#if defined(MLINK_SANITIZED)
// From the sanitizers' common runtime (not every compiler ships its header).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

#if defined(MLINK_SANITIZED)
constexpr int kDefaultCycles = 1000;
#else
constexpr int kDefaultCycles = 10000;
#endif

int Sized(const char* variable, int fallback) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    const int value = std::atoi(text);
    return value > 0 ? value : fallback;
}

// Heap bytes in use, or -1 where the allocator does not say.
long long HeapInUse() {
#if defined(MLINK_SANITIZED)
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

// Takes every occurrence of `line` out of `text`; returns how many there were.
size_t TakeOut(std::string& text, const std::string& line) {
    size_t count = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at)) {
        text.erase(at, line.size());
        ++count;
    }
    return count;
}

class Stress : public SimulatedMasters {
  protected:
    // Runs the tool as `iolink-update` with no answer on its input; returns
    // the exit code and fills `output`.
    int runTool(std::string* output) {
        ToolRun run = RunTool();
        *output = std::move(run.output);
        return run.exitCode;
    }
};

TEST_F(Stress, WholeUpdatesOverANoisyLineFlashTheImageAndPrintTheCleanTranscript) {
    const int updates = Sized("MLINK_STRESS_UPDATES", 1);
    const int eraseMs = std::getenv("MLINK_STRESS_LONG_ERASE") != nullptr ? 19000 : 1500;
    const FirmwareImage& image = g_firmwareCatalogue[0];
    const std::string clean =
        "ttyUSB0 found, try to get information\n"
        "Only one USB IO-Link Master on ttyUSB0 was found. Using that one.\n\r"
        "Current Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\rErasing flash...\nDownloading" +
        std::string(29, '.') + "Done\n\rNew Master Version:  2.0.2 SE\n\r";
    for (int round = 0; round < updates; ++round) {
        startOver();
        sim::SimMaster& master = addMaster("ttyUSB0", {"2.0.1", "SE", {0, 0}});
        // Gaps of up to 150 us cost at most a few misses each (the receiver
        // looks every 100 us and gives a frame 200).
        sim::Noise noise;
        noise.minGapUs = 0;
        noise.maxGapUs = 150;
        noise.eventBeforeAnswerOneIn = 6;
        noise.idleEventMs = 3;
        noise.seed = static_cast<uint32_t>(7919 * (round + 1));
        master.setNoise(noise);
        // The identification during discovery comes shortly before the
        // short limit (200 ms); the erase takes its time.
        sim::FaultSpec late;
        late.kind = sim::Fault::Delay;
        late.count = 1;
        late.delayMs = 125;
        master.setFault(late);
        master.setEraseTime(eraseMs);

        std::string output;
        const int exitCode = runTool(&output);
        const sim::NoiseSent sent = master.noiseSent();
        const size_t found = TakeOut(output, "Sensor Found\n\r");
        const size_t lost = TakeOut(output, "Sensor Lost\n\r");
        EXPECT_EQ(exitCode, 0) << "round " << round;
        EXPECT_EQ(output, clean) << "round " << round;
        EXPECT_EQ(found, sent.sensorFound) << "round " << round;
        EXPECT_EQ(lost, sent.sensorLost) << "round " << round;
        EXPECT_GT(sent.events, 100u) << "round " << round << ": too little noise";

        const std::vector<uint8_t> flash = master.flash();
        EXPECT_EQ(0, std::memcmp(flash.data(), image.imageData, image.imageSize))
            << "round " << round;
        EXPECT_EQ(master.flashWrites().size(), 784u) << "round " << round;
        std::printf("[ stress   ] update %d: %zu events, %zu sensor lines\n", round + 1,
                    sent.events, found + lost);
    }
}

TEST_F(Stress, OpenCloseCyclesDoNotGrowThreadsDescriptorsOrMemory) {
    const int cycles = Sized("MLINK_STRESS_CYCLES", kDefaultCycles);
    addMaster("ttyUSB0");
    auto cycle = [](int i) {
        const int32_t handle = OpenMasterPort("ttyUSB0", static_cast<uint8_t>(i % 2));
        ASSERT_EQ(handle, 1) << "cycle " << i;
        if (i % 1000 == 0) {
            IdentInfo info;
            ASSERT_EQ(IdentifyMaster(handle, &info), MLINK_OK) << "cycle " << i;
        }
        ASSERT_EQ(CloseMasterPort(handle), MLINK_OK) << "cycle " << i;
    };
    // Settle first: the first threads and allocations are made once.
    for (int i = 1; i <= 20; ++i) {
        cycle(i);
    }
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const ProcessResources baseline = CountProcessResources();
    const long long heapBefore = HeapInUse();
    int mostThreads = baseline.threads;

    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        cycle(i);
        if (HasFatalFailure()) {
            return;
        }
        if (i % 500 == 0) {
            mostThreads = std::max(mostThreads, CountProcessResources().threads);
        }
    }
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - began)
                            .count();

    const ProcessResources after = WaitForResourcesAtMost(baseline);
    const long long heapAfter = HeapInUse();
    EXPECT_EQ(after.descriptors, baseline.descriptors);
    EXPECT_EQ(after.threads, baseline.threads);
    // A receiver or two may still be ending as the next one starts, no more.
    EXPECT_LE(mostThreads, baseline.threads + 2);
    if (heapBefore >= 0) {
        EXPECT_LT(heapAfter - heapBefore, 64 * 1024) << "heap grew";
    }
    std::printf(
        "[ stress   ] %d open/close cycles in %lld ms: descriptors %d -> %d, threads %d -> %d "
        "(at most %d), heap %lld -> %lld bytes\n",
        cycles, static_cast<long long>(tookMs), baseline.descriptors, after.descriptors,
        baseline.threads, after.threads, mostThreads, heapBefore, heapAfter);
}

}  // namespace
