// SPDX-License-Identifier: MIT
// The simulated distance sensor, driven through the library on the real
// simulated master: its process data and switch points, its parameters and
// system commands, and its range warning events.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint16_t kRangeEvent = 0x8C10;
constexpr uint16_t kDeviceEvent = 0x0010;

Bytes Text(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

Bytes U16(uint16_t value) {
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFF)};
}

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// A master with the sensor on its port, ttyUSB0 open.
class SimSensor : public SimulatedMasters {
  protected:
    void SetUp() override {
        SimulatedMasters::SetUp();
        master_ = &addMaster("ttyUSB0");
        master_->setDevice(sim::SensorDevice());
        handle_ = openPort("ttyUSB0");
        connection_ = g_connectionTable[handle_];
    }

    // ReadParameter's result; the data in *data on success.
    int32_t read(uint16_t index, Bytes* data = nullptr, uint8_t subindex = 0) {
        ParameterRecord record{};
        record.index = index;
        record.subindex = subindex;
        const int32_t result = ReadParameter(handle_, &record);
        if (data != nullptr) {
            data->assign(record.data, record.data + (result == 0 ? record.count : 0));
        }
        return result;
    }

    // The parameter's data; fails the test when the read fails.
    Bytes value(uint16_t index) {
        Bytes data;
        EXPECT_EQ(read(index, &data), 0) << "index 0x" << std::hex << index;
        return data;
    }

    int32_t write(uint16_t index, const Bytes& data, uint8_t subindex = 0) {
        ParameterRecord record{};
        record.index = index;
        record.subindex = subindex;
        record.count = static_cast<uint8_t>(data.size());
        std::copy(data.begin(), data.end(), record.data);
        return WriteParameter(handle_, &record);
    }

    // The input process data by the given read (frame type 10 or 13, or an
    // exchange that writes `out`).
    Bytes inputs(int way = 10, const Bytes& out = {0x00}) {
        uint8_t buffer[MLINK_MAX_PAYLOAD];
        int32_t count = 0;
        uint32_t status = 0;
        int32_t result = 0;
        if (way == 10) {
            result = ReadProcessData10(handle_, buffer, &count, &status);
        } else if (way == 13) {
            result = ReadProcessData13(handle_, buffer, &count, &status);
        } else {
            const int32_t sendCount = static_cast<int32_t>(out.size());
            result = ExchangeProcessData(handle_, out.data(), &sendCount, buffer, &count, &status);
        }
        EXPECT_EQ(result, 0);
        return result == 0 ? Bytes(buffer, buffer + count) : Bytes{};
    }

    // The first two bytes as a number, high byte first: a switch point, or
    // the distance in the inputs.
    static uint16_t u16Of(const Bytes& bytes) {
        return bytes.size() >= 2 ? static_cast<uint16_t>((bytes[0] << 8) | bytes[1]) : 0;
    }

    // The next event, waiting for it up to timeoutMs; nothing when none came.
    std::optional<EventEntry> nextEvent(int timeoutMs = 2000) {
        EventEntry entry{};
        uint32_t status = 0;
        if (!WaitUntil([&] { return ReadNextEvent(handle_, &entry, &status) == 0; }, timeoutMs)) {
            return std::nullopt;
        }
        return entry;
    }

    // No event is waiting now.
    bool noEvent() {
        EventEntry entry{};
        uint32_t status = 0;
        return ReadNextEvent(handle_, &entry, &status) == MLINK_ERR_NO_EVENT;
    }

    sim::SimMaster* master_ = nullptr;
    int32_t handle_ = 0;
    MasterConnection* connection_ = nullptr;
};

// The wave itself: 100 mm up to 1900 in 10 s and back, again and again.
TEST(SimSensorWave, RunsATriangleFrom100To1900In20Seconds) {
    const struct {
        long long ms;
        uint16_t mm;
    } cases[] = {{0, 100},     {1, 100},      {2500, 550},   {5000, 1000},  {9444, 1799},
                 {9445, 1800}, {10000, 1900}, {10556, 1799}, {15000, 1000}, {19999, 100},
                 {20000, 100}, {25000, 1000}, {30000, 1900}, {-5000, 1000}, {86400000, 100}};
    for (const auto& c : cases) {
        EXPECT_EQ(sim::SensorDistanceAt(milliseconds(c.ms)), c.mm) << c.ms << " ms";
    }
}

TEST_F(SimSensor, IdentifiesAsTheSensor) {
    const Bytes page = value(0x0000);
    ASSERT_EQ(page.size(), 16u);
    EXPECT_EQ(page[5], 0x18);  // 24 bits in
    EXPECT_EQ(page[6], 0x08);  // 8 bits out
    EXPECT_EQ(Bytes(page.begin() + 9, page.begin() + 12), (Bytes{0x00, 0x0A, 0x01}));
    const struct {
        uint16_t index;
        std::string text;
    } texts[] = {
        {0x0010, "Simulated Devices"},
        {0x0011, "Distance sensors for trials"},
        {0x0012, "SIM-DIST-1"},
        {0x0013, "SD-1"},
        {0x0014, "Simulated distance sensor"},
        {0x0015, "SD000001"},
        {0x0016, "HW1"},
        {0x0017, "V1.0"},
        {0x0018, "***"},
    };
    for (const auto& t : texts) {
        EXPECT_EQ(value(t.index), Text(t.text)) << "index 0x" << std::hex << t.index;
    }
    // Operating hours: four bytes, from 1234 on.
    const Bytes hours = value(0x0050);
    ASSERT_EQ(hours.size(), 4u);
    EXPECT_GE((hours[0] << 24) | (hours[1] << 16) | (hours[2] << 8) | hours[3], 1234);
}

TEST_F(SimSensor, InputsCarryTheDistanceAndTheSwitches) {
    const struct {
        uint16_t sp1;
        uint16_t sp2;
        uint16_t distance;
        uint8_t switches;
    } cases[] = {
        {1000, 1500, 100, 0x03},  {1000, 1500, 999, 0x03},  {1000, 1500, 1000, 0x02},
        {1000, 1500, 1499, 0x02}, {1000, 1500, 1500, 0x00}, {1000, 1500, 1900, 0x00},
        {300, 200, 250, 0x01},    {0, 2000, 0, 0x02},       {2000, 2000, 1999, 0x03},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(write(0x0040, U16(c.sp1)), 0);
        ASSERT_EQ(write(0x0041, U16(c.sp2)), 0);
        master_->setSensorDistance(c.distance);
        const Bytes expected = {static_cast<uint8_t>(c.distance >> 8),
                                static_cast<uint8_t>(c.distance & 0xFF), c.switches};
        // Every way of reading the inputs gives the same image.
        for (const int way : {10, 13, 12}) {
            EXPECT_EQ(inputs(way), expected) << "SP1 " << c.sp1 << ", SP2 " << c.sp2 << ", "
                                             << c.distance << " mm, type " << way;
        }
    }
}

TEST_F(SimSensor, OutputsAreKeptNotEchoed) {
    master_->setSensorDistance(1234);
    const Bytes in = inputs(12, {0x5C});
    EXPECT_EQ(in, (Bytes{0x04, 0xD2, 0x02}));  // 1234 mm, below SP2 only
    EXPECT_EQ(master_->processDataOut(), (Bytes{0x5C}));
    const uint8_t out[] = {0xA7};
    const int32_t count = 1;
    ASSERT_EQ(WriteProcessData(handle_, out, &count), 0);
    EXPECT_EQ(master_->processDataOut(), (Bytes{0xA7}));
    EXPECT_EQ(inputs(10), in);
}

TEST_F(SimSensor, DistanceMovesUnlessPinned) {
    // The wave moves 0.18 mm a millisecond: reads 100 ms apart differ (best
    // of a few tries, in case two straddle a turn of the wave).
    bool moved = false;
    for (int attempt = 0; attempt < 5 && !moved; ++attempt) {
        const uint16_t first = u16Of(inputs());
        std::this_thread::sleep_for(milliseconds(100));
        const uint16_t second = u16Of(inputs());
        for (const uint16_t d : {first, second}) {
            EXPECT_GE(d, 100);
            EXPECT_LE(d, 1900);
        }
        moved = first != second;
    }
    EXPECT_TRUE(moved);

    master_->setSensorDistance(777);
    EXPECT_EQ(u16Of(inputs()), 777);
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(u16Of(inputs()), 777);

    // Let go, it follows the wave again: 5 s in, it is near 1000 mm and
    // rising no faster than 0.18 mm a millisecond.
    const Clock::time_point start = Clock::now();
    master_->setSensorWave(milliseconds(5000));
    master_->setSensorDistance(std::nullopt);
    const uint16_t d = u16Of(inputs());
    EXPECT_GE(d, 1000);
    EXPECT_LE(d, 1000 + 0.18 * static_cast<double>(MsSince(start)) + 1);
}

TEST_F(SimSensor, SwitchPointWritesAreCheckedAndKept) {
    const struct {
        uint16_t index;
        Bytes data;
        int32_t result;
        uint16_t after;  // the switch point's value then
    } cases[] = {
        {0x0040, U16(500), 0, 500},       {0x0040, U16(2000), 0, 2000},
        {0x0040, U16(0), 0, 0},           {0x0040, U16(2001), 0x8030, 0},
        {0x0040, U16(0xFFFF), 0x8030, 0}, {0x0040, {0x01}, 0x8034, 0},
        {0x0040, {}, 0x8034, 0},          {0x0040, {0x00, 0x10, 0x00}, 0x8033, 0},
        {0x0041, U16(1750), 0, 1750},     {0x0041, U16(2001), 0x8030, 1750},
        {0x0041, {0x07}, 0x8034, 1750},   {0x0041, {0x00, 0x00, 0x00, 0x00}, 0x8033, 1750},
    };
    for (const auto& c : cases) {
        const uint16_t otherBefore = u16Of(value(c.index == 0x0040 ? 0x0041 : 0x0040));
        EXPECT_EQ(write(c.index, c.data), c.result)
            << "index 0x" << std::hex << c.index << ", " << c.data.size() << " bytes";
        EXPECT_EQ(value(c.index), U16(c.after)) << "index 0x" << std::hex << c.index;
        EXPECT_EQ(u16Of(value(c.index == 0x0040 ? 0x0041 : 0x0040)), otherBefore);
    }
    EXPECT_EQ(master_->sensorSwitchPoint1(), 0);
    EXPECT_EQ(master_->sensorSwitchPoint2(), 1750);
}

TEST_F(SimSensor, ParametersRefuseWhatTheyDoNotTake) {
    const struct {
        bool isWrite;
        uint16_t index;
        uint8_t subindex;
        int32_t result;
    } cases[] = {
        // Read-only parameters.
        {true, 0x0000, 0, 0x8023},
        {true, 0x0010, 0, 0x8023},
        {true, 0x0011, 0, 0x8023},
        {true, 0x0012, 0, 0x8023},
        {true, 0x0013, 0, 0x8023},
        {true, 0x0014, 0, 0x8023},
        {true, 0x0015, 0, 0x8023},
        {true, 0x0016, 0, 0x8023},
        {true, 0x0017, 0, 0x8023},
        {true, 0x0024, 0, 0x8023},
        {true, 0x0025, 0, 0x8023},
        {true, 0x0050, 0, 0x8023},
        // The system command is write-only.
        {false, 0x0002, 0, 0x8023},
        // Subindexes the sensor's parameters lack.
        {false, 0x0040, 1, 0x8012},
        {true, 0x0041, 1, 0x8012},
        {false, 0x0024, 1, 0x8012},
        {false, 0x0011, 2, 0x8012},
        {true, 0x0002, 1, 0x8012},
        // Indexes it does not have.
        {false, 0x0001, 0, 0x8011},
        {false, 0x0042, 0, 0x8011},
        {true, 0x0051, 0, 0x8011},
        {false, 0x1234, 0, 0x8011},
    };
    for (const auto& c : cases) {
        const int32_t result = c.isWrite ? write(c.index, {0x00, 0x01}, c.subindex)
                                         : read(c.index, nullptr, c.subindex);
        EXPECT_EQ(result, c.result) << (c.isWrite ? "write" : "read") << " 0x" << std::hex
                                    << c.index << "/" << int(c.subindex);
    }
    // The tag takes 32 bytes and no more, and keeps what it had.
    EXPECT_EQ(write(0x0018, Bytes(32, 'x')), 0);
    EXPECT_EQ(write(0x0018, Bytes(33, 'y')), 0x8033);
    EXPECT_EQ(value(0x0018), Bytes(32, 'x'));
    // A pulled sensor has no parameters.
    LinkTextCatcher quiet;  // "Sensor Lost"
    master_->pullDevice();
    EXPECT_EQ(read(0x0040), 0x8011);
    EXPECT_EQ(write(0x0040, U16(100)), 0x8011);
}

TEST_F(SimSensor, SystemCommandsDoWhatTheySayOrAreRefused) {
    const struct {
        Bytes command;
        int32_t result;
        bool restores;  // the factory settings
    } cases[] = {
        {{0x81}, 0, false},      {{0x83}, 0, false},      {{0x82}, 0, true},
        {{0x00}, 0x8035, false}, {{0x7F}, 0x8035, false}, {{0x84}, 0x8035, false},
        {{0xFF}, 0x8035, false}, {{}, 0x8034, false},     {{0x82, 0x00}, 0x8033, false},
    };
    master_->setSensorDistance(500);  // no range warning to come
    for (const auto& c : cases) {
        ASSERT_EQ(write(0x0018, Text("line 4")), 0);
        ASSERT_EQ(write(0x0040, U16(300)), 0);
        ASSERT_EQ(write(0x0041, U16(700)), 0);
        EXPECT_EQ(write(0x0002, c.command), c.result) << testing::PrintToString(c.command);
        EXPECT_EQ(value(0x0018), Text(c.restores ? "***" : "line 4"));
        EXPECT_EQ(value(0x0040), U16(c.restores ? 1000 : 300));
        EXPECT_EQ(value(0x0041), U16(c.restores ? 1500 : 700));
    }
    // None of them took the device away.
    EXPECT_TRUE(master_->devicePlugged());
    EXPECT_EQ(EventsCounted(connection_), 0);
}

TEST_F(SimSensor, DeviceResetPullsAndPlugsItAgain) {
    ASSERT_EQ(write(0x0040, U16(321)), 0);
    master_->setSensorWave(milliseconds(5000));  // 1000 mm, to see the wave restart
    LinkTextCatcher text;
    const Clock::time_point start = Clock::now();
    ASSERT_EQ(write(0x0002, {0x80}), 0);
    const std::optional<EventEntry> lost = nextEvent();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->eventCode, kDeviceEvent);
    EXPECT_EQ(Bytes(lost->data, lost->data + 5), (Bytes{0x00, 0xC0, 0x00, 0x40, 0x00}));
    const std::optional<EventEntry> found = nextEvent();
    ASSERT_TRUE(found);
    const long long foundAfter = MsSince(start);
    EXPECT_EQ(found->eventCode, kDeviceEvent);
    EXPECT_EQ(Bytes(found->data, found->data + 5), (Bytes{0x00, 0x80, 0x00, 0x40, 0x00}));
    EXPECT_GE(foundAfter, 100);  // out for 100 ms
    EXPECT_EQ(text.waitFor("Sensor Lost\n\rSensor Found\n\r"), "Sensor Lost\n\rSensor Found\n\r");

    // Back, with its settings, measuring from the start of its wave.
    EXPECT_EQ(value(0x0040), U16(321));
    const uint16_t d = u16Of(inputs());
    EXPECT_GE(d, 100);
    EXPECT_LE(d, 100 + 0.18 * static_cast<double>(MsSince(start)) + 1);
    EXPECT_TRUE(noEvent());
}

TEST_F(SimSensor, RangeWarningFollowsThePinnedDistance) {
    const struct {
        uint16_t distance;
        std::optional<uint8_t> event;  // the qualifier of the event it brings
        bool active;
    } steps[] = {
        {1800, std::nullopt, false}, {1801, 0xE4, true},  {1900, std::nullopt, true},
        {2500, std::nullopt, true},  {1800, 0xA4, false}, {100, std::nullopt, false},
        {2000, 0xE4, true},          {1799, 0xA4, false},
    };
    for (const auto& s : steps) {
        master_->setSensorDistance(s.distance);
        if (s.event) {
            const std::optional<EventEntry> event = nextEvent();
            ASSERT_TRUE(event) << s.distance << " mm";
            EXPECT_EQ(event->eventCode, kRangeEvent);
            EXPECT_EQ(Bytes(event->data, event->data + 5),
                      (Bytes{0x00, *s.event, 0x00, 0x40, 0x00}));
        }
        EXPECT_EQ(value(0x0024), Bytes{static_cast<uint8_t>(s.active ? 2 : 0)}) << s.distance;
        EXPECT_EQ(value(0x0025), s.active ? (Bytes{0xE4, 0x8C, 0x10}) : Bytes{}) << s.distance;
        // The event, if any, came before the answers: nothing more follows.
        EXPECT_TRUE(noEvent()) << s.distance << " mm";
    }
}

TEST_F(SimSensor, RangeWarningComesWithoutProcessDataReads) {
    // 9.3 s into its wave the target is at 1774 mm and rising: beyond 1800 mm
    // at 9.445 s, back at 10.556 s. Nobody reads process data meanwhile.
    const Clock::time_point start = Clock::now();
    master_->setSensorWave(milliseconds(9300));
    const std::optional<EventEntry> appears = nextEvent();
    const long long appearedAfter = MsSince(start);
    ASSERT_TRUE(appears);
    EXPECT_EQ(appears->eventCode, kRangeEvent);
    EXPECT_EQ(appears->data[1], 0xE4);
    EXPECT_GE(appearedAfter, 140);
    EXPECT_EQ(value(0x0024), Bytes{0x02});

    const std::optional<EventEntry> disappears = nextEvent(4000);
    const long long disappearedAfter = MsSince(start);
    ASSERT_TRUE(disappears);
    EXPECT_EQ(disappears->eventCode, kRangeEvent);
    EXPECT_EQ(disappears->data[1], 0xA4);
    EXPECT_GE(disappearedAfter, 1250);
    EXPECT_EQ(value(0x0024), Bytes{0x00});
    EXPECT_EQ(value(0x0025), Bytes{});
}

TEST_F(SimSensor, PullingEndsTheWarningQuietly) {
    LinkTextCatcher text;
    master_->setSensorDistance(1850);
    ASSERT_TRUE(nextEvent());  // appears
    master_->pullDevice();
    const std::optional<EventEntry> lost = nextEvent();
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->eventCode, kDeviceEvent);
    EXPECT_FALSE(master_->sensorRangeWarning());
    // Plugged again while still too far: found, then the warning anew.
    master_->plugDevice();
    for (const uint16_t code : {kDeviceEvent, kRangeEvent}) {
        const std::optional<EventEntry> event = nextEvent();
        ASSERT_TRUE(event);
        EXPECT_EQ(event->eventCode, code);
        EXPECT_EQ(event->data[1], code == kDeviceEvent ? 0x80 : 0xE4);
    }
    EXPECT_EQ(text.waitFor("Sensor Lost\n\rSensor Found\n\r"), "Sensor Lost\n\rSensor Found\n\r");
}

// The plain device has none of the sensor's parameters and still echoes.
TEST_F(SimSensor, PlainDeviceHasNoneOfIt) {
    master_->setDevice(sim::DeviceSpec{});
    const uint16_t sensorOnly[] = {0x0002, 0x0011, 0x0024, 0x0025, 0x0040, 0x0050};
    for (const uint16_t index : sensorOnly) {
        EXPECT_EQ(read(index), 0x8011) << std::hex << index;
        EXPECT_EQ(write(index, {0x00}), 0x8011) << std::hex << index;
    }
    master_->setSensorDistance(1900);
    EXPECT_EQ(inputs(12, {0x5C}), (Bytes{0x5C, 0x00}));
    EXPECT_FALSE(master_->sensorRangeWarning());
    EXPECT_TRUE(noEvent());
}

}  // namespace
