// SPDX-License-Identifier: MIT
// The simulated master's model of a real line: bytes take their time on the
// wire, the USB-serial chip holds a few bytes until its latency timer runs
// out, the host's request for low latency reaches the chip, and the master
// takes its own time. Then the library and the whole program on that line.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "masterlink.h"
#include "platform.h"
#include "sim_master.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Generous room above a lower bound, for a loaded machine or a sanitizer.
constexpr auto kSlack = milliseconds(60);

// A loaded machine can only delay a measurement, never hasten it. Every
// measurement must keep its lower bound; one above `ceiling` is taken again,
// up to three times in all, and the fastest is returned for the upper bound.
template <typename Measure>
microseconds FastestOfThree(microseconds least, microseconds ceiling, Measure measure) {
    microseconds fastest = microseconds::max();
    for (int attempt = 0; attempt < 3 && fastest >= ceiling; ++attempt) {
        const microseconds taken = measure();
        EXPECT_GE(taken, least) << "attempt " << attempt;
        fastest = std::min(fastest, taken);
    }
    return fastest;
}

microseconds WireTime(size_t bytes, uint32_t baud, int bitsPerByte) {
    return microseconds(static_cast<long long>(bytes) * bitsPerByte * 1000000 / baud);
}

sim::LineModel Modelled(int latencyMs = 16) {
    sim::LineModel line;
    line.enabled = true;
    line.latencyMs = latencyMs;
    return line;
}

class LineModel : public SimulatedMasters {
  protected:
    void TearDown() override {
        if (port_ != PLATFORM_INVALID_PORT) {
            g_platformOps.portClose(port_);
        }
        SimulatedMasters::TearDown();
    }

    // A master on ttyUSB0 over the modelled line, in its boot loader's
    // download state when asked.
    sim::SimMaster& modelledMaster(const sim::LineModel& line, bool inBootLoader = false) {
        auto master = std::make_unique<sim::SimMaster>();
        if (inBootLoader) {
            master->loadFlash({});
            master->setBootWait(sim::BootWait::DownloadState);
        }
        master->setLine(line);
        return plugIn(std::move(master), "ttyUSB0");
    }

    // The host's side through the operating-system layer, raw, at normal
    // (0) or download (1) speed.
    void openRaw(uint8_t downloadMode) {
        port_ = g_platformOps.portOpen("ttyUSB0", nullptr);
        ASSERT_NE(port_, PLATFORM_INVALID_PORT);
        PlatformLineSettings settings;
        ASSERT_TRUE(g_platformOps.portGetLineSettings(port_, &settings));
        PlatformApplyLineMode(&settings, downloadMode);
        ASSERT_TRUE(g_platformOps.portSetLineSettings(port_, &settings));
        ASSERT_TRUE(g_platformOps.portSetReturnAtOnce(port_));
    }

    void write(const std::vector<uint8_t>& bytes) {
        uint32_t written = 0;
        ASSERT_TRUE(g_platformOps.portWrite(port_, bytes.data(),
                                            static_cast<uint32_t>(bytes.size()), &written));
        ASSERT_EQ(written, bytes.size());
    }

    // Reads until `count` bytes have come or `limit` has passed; the time
    // the last of them arrived, counted from `from`.
    microseconds readBytes(size_t count, Clock::time_point from, std::vector<uint8_t>* got,
                           milliseconds limit = milliseconds(2000)) {
        const auto deadline = Clock::now() + limit;
        Clock::time_point last = from;
        while (got->size() < count && Clock::now() < deadline) {
            uint8_t byte = 0;
            uint32_t error = 0;
            const int read = g_platformOps.portReadByte(port_, &byte, &error);
            if (read == PLATFORM_READ_GOT_BYTE) {
                got->push_back(byte);
                last = Clock::now();
            } else {
                std::this_thread::sleep_for(microseconds(50));
            }
        }
        return std::chrono::duration_cast<microseconds>(last - from);
    }

    PlatformPort port_ = PLATFORM_INVALID_PORT;
};

// Requests that the master answers, in one write, and the answer bytes the
// master sends: both take their time at the line's speed and frame.
TEST_F(LineModel, BytesTakeTheirTimeOnTheWireInBothDirections) {
    struct Case {
        uint8_t downloadMode;
        uint32_t baud;
        int bitsPerByte;
        std::vector<uint8_t> request;
    };
    // An extended command carrying 200 bytes at normal speed; a block write
    // of 64 bytes at the download speed.
    std::vector<uint8_t> echo = {0x01, 200};
    echo.resize(2 + 200, 0x5A);
    std::vector<uint8_t> block = {64, 0x00, 0x00};
    block.resize(3 + 64, 0xA5);
    const Case cases[] = {
        {0, 921600, 10, MakeFrame(0xDE, echo)},
        {1, 230400, 11, MakeFrame(0xCB, block)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.baud);
        startOver();
        sim::LineModel line = Modelled(200);  // far beyond the wire times
        line.otherUs = 0;
        line.blockWriteUs = 0;
        sim::SimMaster& master = modelledMaster(line, c.downloadMode == 1);
        openRaw(c.downloadMode);

        // Three requests back to back: the third is whole only when all
        // their bytes are through.
        std::vector<uint8_t> three;
        for (int i = 0; i < 3; ++i) {
            three.insert(three.end(), c.request.begin(), c.request.end());
        }
        const microseconds wireIn = WireTime(three.size(), c.baud, c.bitsPerByte);
        size_t requests = 0;
        const microseconds taken = FastestOfThree(wireIn, wireIn + kSlack, [&] {
            std::vector<uint8_t> answers;
            const auto sent = Clock::now();
            write(three);
            requests += 3;
            EXPECT_TRUE(master.waitForRequests(requests, 2000));
            const auto took = std::chrono::duration_cast<microseconds>(Clock::now() - sent);
            (void)readBytes(1 << 20, Clock::now(), &answers, milliseconds(400));
            return took;
        });
        EXPECT_LT(taken, wireIn + kSlack);

        // Ten full packets from the master: no latency timer is waited for.
        const std::vector<uint8_t> bytes(10 * sim::kChipPacket, 0x33);
        const microseconds wireOut = WireTime(bytes.size(), c.baud, c.bitsPerByte);
        const microseconds arrived = FastestOfThree(wireOut, wireOut + kSlack, [&] {
            const sim::LineStats before = master.lineStats();
            std::vector<uint8_t> got;
            const auto start = Clock::now();
            master.sendRaw(bytes);
            const microseconds last = readBytes(bytes.size(), start, &got);
            EXPECT_EQ(got, bytes);
            const sim::LineStats after = master.lineStats();
            EXPECT_EQ(after.packetsFull - before.packetsFull, 10u);
            EXPECT_EQ(after.packetsOnTimer, before.packetsOnTimer);
            return last;
        });
        EXPECT_LT(arrived, wireOut + kSlack);
    }
}

// A few bytes wait in the chip for its latency timer; low latency shortens
// the wait unless the chip does not honour the request.
TEST_F(LineModel, AFewBytesArriveOneLatencyPeriodLate) {
    struct Case {
        bool lowLatency;
        bool honoured;
        int expectedMs;
    };
    const Case cases[] = {{false, true, 16}, {true, true, 1}, {true, false, 16}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lowLatency << c.honoured);
        startOver();
        sim::LineModel line = Modelled(16);
        line.honourLowLatency = c.honoured;
        sim::SimMaster& master = modelledMaster(line);
        openRaw(0);
        master.hearLowLatency(c.lowLatency);
        EXPECT_EQ(master.chipLatencyMs(), c.expectedMs);

        const std::vector<uint8_t> bytes = MakeFrame(0x67, {});
        const microseconds least = milliseconds(c.expectedMs) + WireTime(1, 921600, 10);
        const microseconds arrived = FastestOfThree(least, least + kSlack, [&] {
            const uint64_t onTimer = master.lineStats().packetsOnTimer;
            std::vector<uint8_t> got;
            const auto start = Clock::now();
            master.sendRaw(bytes);
            const microseconds last = readBytes(bytes.size(), start, &got);
            EXPECT_EQ(got, bytes);
            EXPECT_EQ(master.lineStats().packetsOnTimer - onTimer, 1u);
            return last;
        });
        EXPECT_LT(arrived, least + kSlack);
    }
}

// A real chip's timer runs freely: it restarts with every packet the chip
// sends, also the status-only packet of a run-out on an empty buffer, so a
// few bytes go out at its next run-out, less than a whole timer after they
// came when they came between two. (Timed from the packet before them, so
// a loaded machine can only make a try fail, and one of five must pass.)
TEST_F(LineModel, WithAFreeRunningTimerBytesLeaveAtItsNextRunOut) {
    sim::LineModel line = Modelled(16);
    line.freeRunningTimer = true;
    sim::SimMaster& master = modelledMaster(line);
    openRaw(0);
    const std::vector<uint8_t> bytes = MakeFrame(0x67, {});
    bool sooner = false;
    for (int attempt = 0; attempt < 5 && !sooner; ++attempt) {
        std::vector<uint8_t> got;
        master.sendRaw(bytes);
        (void)readBytes(bytes.size(), Clock::now(), &got);
        ASSERT_EQ(got, bytes);
        // Just after a run-out: the next one comes 16 ms after it.
        std::this_thread::sleep_for(milliseconds(6));
        got.clear();
        const auto start = Clock::now();
        master.sendRaw(bytes);
        const microseconds arrived = readBytes(bytes.size(), start, &got);
        ASSERT_EQ(got, bytes);
        sooner = arrived < milliseconds(14);
    }
    EXPECT_TRUE(sooner) << "the timer started with the first byte every time";
}

// When the link began each write to a port, for the pacing it keeps itself.
std::mutex g_writeMutex;
std::vector<Clock::time_point> g_writeStarts;

bool StampedWrite(PlatformPort port, const void* data, uint32_t size, uint32_t* written) {
    {
        std::lock_guard<std::mutex> lock(g_writeMutex);
        g_writeStarts.push_back(Clock::now());
    }
    return PlatformDefaultOps()->portWrite(port, data, size, written);
}

std::vector<double> WriteGapsMs() {
    std::lock_guard<std::mutex> lock(g_writeMutex);
    std::vector<double> gaps;
    for (size_t i = 1; i < g_writeStarts.size(); ++i) {
        gaps.push_back(
            std::chrono::duration<double, std::milli>(g_writeStarts[i] - g_writeStarts[i - 1])
                .count());
    }
    g_writeStarts.clear();
    return gaps;
}

// What the master sees of the link's pacing: requests of the download at
// least 10 ms apart however fast it answers (on the instant line here), and
// in safe mode the bytes of a request sent byte by byte at least 1 ms
// apart. The link's own writes keep the distance every time; the master's
// times are taken as it reads the bytes, so on a loaded machine (a sanitizer
// build) a gap there may shrink now and then (two bytes read late come
// together): the typical gap it sees must keep the distance.
TEST_F(LineModel, TheMasterSeesRequestsAsFarApartAsTheLinkKeepsThem) {
    // The value below which `share` of the values lie.
    auto quantile = [](std::vector<double> values, double share) {
        std::sort(values.begin(), values.end());
        return values[static_cast<size_t>(share * static_cast<double>(values.size() - 1))];
    };
    const auto ms = [](Clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count();
    };
    {
        auto master = std::make_unique<sim::SimMaster>();
        master->loadFlash({});
        master->setBootWait(sim::BootWait::DownloadState);
        sim::SimMaster& plugged = plugIn(std::move(master), "ttyUSB0");
        g_downloadMode.store(1);
        SetLongResponseWait(1);
        const int32_t handle = OpenMasterPort("ttyUSB0", 1);
        ASSERT_GT(handle, 0);
        g_platformOps.portWrite = StampedWrite;
        WriteGapsMs();
        ASSERT_EQ(EraseFlash(handle), 0);
        const std::vector<uint8_t> block(64, 0x5A);
        for (int address = 0; address < 30 * 64; address += 64) {
            ASSERT_EQ(WriteFlashBlock(handle, static_cast<uint16_t>(address), 64, block.data()), 0);
        }
        // A frame a write: 31 writes, each at least 10 ms after the one before.
        const std::vector<double> written = WriteGapsMs();
        ASSERT_EQ(written.size(), 30u);
        EXPECT_GE(*std::min_element(written.begin(), written.end()), 10.0);
        g_platformOps.portWrite = PlatformDefaultOps()->portWrite;
        EXPECT_EQ(CloseMasterPort(handle), 0);
        SetLongResponseWait(0);
        g_downloadMode.store(0);
        const std::vector<sim::RequestArrival> arrivals = plugged.requestArrivals();
        ASSERT_EQ(arrivals.size(), 31u);
        std::vector<double> gaps;
        for (size_t i = 1; i < arrivals.size(); ++i) {
            gaps.push_back(ms(arrivals[i].first - arrivals[i - 1].first));
        }
        EXPECT_GE(quantile(gaps, 0.5), 10.0);
    }
    startOver();
    {
        sim::SimMaster& plugged = addMaster("ttyUSB0");
        g_safeMode.store(1);
        const int32_t handle = openPort("ttyUSB0");
        IdentInfo info;
        g_platformOps.portWrite = StampedWrite;
        for (int i = 0; i < 5; ++i) {
            WriteGapsMs();
            ASSERT_EQ(IdentifyMaster(handle, &info), 0);
            // Byte by byte: five writes, each at least 1 ms after the one before.
            const std::vector<double> written = WriteGapsMs();
            ASSERT_EQ(written.size(), 4u);
            EXPECT_GE(*std::min_element(written.begin(), written.end()), 1.0) << i;
        }
        g_platformOps.portWrite = PlatformDefaultOps()->portWrite;
        EXPECT_EQ(CloseMasterPort(handle), 0);
        g_safeMode.store(0);
        // The master stamps a byte as it reads it: one read late on a loaded
        // machine makes the next gap look short. The best of the five
        // requests, by its bytes' mean gap, shows what the host kept.
        double bestMeanGap = 0.0;
        size_t requests = 0;
        for (const sim::RequestArrival& arrival : plugged.requestArrivals()) {
            ASSERT_EQ(arrival.byteTimes.size(), 5u);
            bestMeanGap =
                std::max(bestMeanGap, ms(arrival.byteTimes.back() - arrival.byteTimes.front()) / 4);
            ++requests;
        }
        ASSERT_EQ(requests, 5u);
        EXPECT_GE(bestMeanGap, 1.0);
    }
}

// The open asks for low latency through the operating-system layer; the
// chip's driver passes it on, and the close gives it back.
TEST_F(LineModel, TheChipHearsTheHostAskForLowLatency) {
    for (const bool honoured : {true, false}) {
        SCOPED_TRACE(honoured);
        startOver();
        sim::InstallChipDriver();
        sim::LineModel line = Modelled(16);
        line.honourLowLatency = honoured;
        sim::SimMaster& master = modelledMaster(line);
        EXPECT_EQ(master.chipLatencyMs(), 16);
        const int32_t handle = openPort("ttyUSB0");
        EXPECT_EQ(master.chipLatencyMs(), honoured ? 1 : 16);
        IdentInfo info;
        EXPECT_EQ(IdentifyMaster(handle, &info), 0);
        EXPECT_EQ(CloseMasterPort(handle), 0);
        EXPECT_EQ(master.chipLatencyMs(), 16);
    }
}

// A 384-byte answer: six full packets, then the chip holds the last twelve
// bytes until its timer runs out, 16 ms in the middle of the frame. The
// receiver must wait for them and deliver the frame whole.
TEST_F(LineModel, ALongAnswerThatTheChipSplitsArrivesWhole) {
    sim::SimMaster& master = modelledMaster(Modelled(16));
    sim::FaultSpec longAnswer;
    longAnswer.kind = sim::Fault::LongLength;
    longAnswer.length = 384;
    master.setFault(longAnswer);
    // What counts here is the split, not the short wait, which a loaded
    // machine may overrun (the fixture puts it back).
    g_shortWaitMs.store(2000);
    const int32_t handle = openPort("ttyUSB0");
    for (int round = 0; round < 3; ++round) {
        const sim::LineStats before = master.lineStats();
        IdentInfo info;
        ASSERT_EQ(IdentifyMaster(handle, &info), 0) << round;
        EXPECT_STREQ(info.versionText, "2.0.2");
        EXPECT_STREQ(info.editionCode, "SE");
        const sim::LineStats after = master.lineStats();
        EXPECT_EQ(after.bytesToHost - before.bytesToHost, 384u);
        EXPECT_EQ(after.packetsFull - before.packetsFull, 6u);
        EXPECT_EQ(after.packetsOnTimer - before.packetsOnTimer, 1u);
    }
    EXPECT_EQ(CloseMasterPort(handle), 0);
}

// The master's own time: an identification is answered after identifyUs;
// after answering a restart it hears nothing until it runs again.
TEST_F(LineModel, TheMasterTakesItsOwnTime) {
    sim::LineModel line = Modelled(1);
    line.identifyUs = 40000;
    line.restartMs = 300;
    sim::SimMaster& master = modelledMaster(line);
    openRaw(0);
    std::vector<uint8_t> got;
    const microseconds answered = FastestOfThree(milliseconds(40), milliseconds(40) + kSlack, [&] {
        got.clear();
        const auto asked = Clock::now();
        write(MakeFrame(0x67, {}));
        const microseconds last = readBytes(13, asked, &got);
        EXPECT_EQ(got.size(), 13u);
        return last;
    });
    EXPECT_LT(answered, milliseconds(40) + kSlack);

    // Into the boot loader (the factory firmware stays: nothing is erased),
    // then the restart.
    got.clear();
    write(MakeFrame(0xC9, {}));
    (void)readBytes(6, Clock::now(), &got);
    ASSERT_EQ(got.size(), 6u);
    g_platformOps.portClose(port_);
    openRaw(1);
    got.clear();
    write(MakeFrame(0xCD, {}));
    (void)readBytes(6, Clock::now(), &got);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[3], 0xCD);
    g_platformOps.portClose(port_);
    openRaw(0);
    const size_t before = master.requestCount();
    got.clear();
    write(MakeFrame(0x67, {}));
    (void)readBytes(13, Clock::now(), &got, milliseconds(150));
    EXPECT_TRUE(got.empty()) << "a restarting master answered";
    std::this_thread::sleep_for(milliseconds(300));
    got.clear();
    write(MakeFrame(0x67, {}));
    (void)readBytes(13, Clock::now(), &got);
    EXPECT_EQ(got.size(), 13u);
    EXPECT_GE(master.requestCount(), before + 1);
}

// The whole program over the modelled line, with the chip's driver hearing
// the low-latency request: the update comes through, the image in flash.
TEST_F(LineModel, TheToolUpdatesAMasterOverTheModelledLine) {
    sim::InstallChipDriver();
    auto master = std::make_unique<sim::SimMaster>(sim::Identity{"2.0.1", "SE", {0, 0}});
    master->setLine(Modelled(16));
    sim::SimMaster& plugged = plugIn(std::move(master), "ttyUSB0");
    const ToolRun run = RunTool();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("New Master Version:  2.0.2 SE"), std::string::npos) << run.output;
    const FirmwareImage& image = g_firmwareCatalogue[0];
    const std::vector<uint8_t> flash = plugged.flash();
    EXPECT_EQ(0, std::memcmp(flash.data(), image.imageData, image.imageSize));
    EXPECT_EQ(plugged.flashWrites().size(), 784u);
    EXPECT_EQ(plugged.chipLatencyMs(), 16) << "every close gives the request back";
}

}  // namespace
