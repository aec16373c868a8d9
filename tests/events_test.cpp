// SPDX-License-Identifier: MIT
// Reading events and the link status word through the library's calls.
#include <algorithm>
#include <cstring>
#include <functional>

#include "test_support.h"

namespace {

class Events : public OneMaster {
  protected:
    // Sends events and waits until the receiver has stored them all.
    void send(uint16_t code, std::array<uint8_t, 5> data, int times = 1) {
        const uint16_t before = EventsCounted(connection_);
        for (int i = 0; i < times; ++i) {
            master_->sendEvent(code, data);
        }
        ASSERT_TRUE(WaitUntil([&] { return EventsCounted(connection_) == before + times; }));
    }
};

TEST_F(Events, FirstEventThenNone) {
    EXPECT_EQ(ComputeLinkStatus(connection_), 0u);
    send(0x1234, {1, 2, 3, 4, 5});
    EXPECT_EQ(ComputeLinkStatus(connection_),
              MLINK_STATUS_EVENTS_UNREAD | MLINK_STATUS_LATEST_EVENT_FLAG);

    EventEntry entry;
    uint32_t status = 0xDEAD;
    ASSERT_EQ(ReadNextEvent(handle_, &entry, &status), 0);
    EXPECT_EQ(entry.sequence, 1);
    EXPECT_EQ(entry.eventCode, 0x1234);
    EXPECT_EQ(0, std::memcmp(entry.data, "\x01\x02\x03\x04\x05", 5));
    EXPECT_EQ(status, MLINK_STATUS_LATEST_EVENT_FLAG);

    // An empty ring writes neither output.
    std::memset(&entry, 0x5A, sizeof entry);
    status = 0xDEAD;
    EXPECT_EQ(ReadNextEvent(handle_, &entry, &status), MLINK_ERR_NO_EVENT);
    EXPECT_EQ(entry.sequence, 0x5A5A);
    EXPECT_EQ(status, 0xDEADu);
}

TEST_F(Events, TenUnreadAreKeptAndAnEleventhDropsTheOldest) {
    for (int total : {10, 11}) {
        send(0x0100, {0, 0, 0, 0x40, 0}, total);
        std::vector<uint16_t> sequences;
        EventEntry entry;
        uint32_t status = 0;
        while (ReadNextEvent(handle_, &entry, &status) == 0) {
            sequences.push_back(entry.sequence);
        }
        // The second round counts on from the first round's ten events, and
        // its first event (11) is the one given up.
        std::vector<uint16_t> expected;
        const uint16_t first = static_cast<uint16_t>(total == 10 ? 1 : 12);
        for (uint16_t s = first; s < first + 10; ++s) {
            expected.push_back(s);
        }
        EXPECT_EQ(sequences, expected) << total;
        EXPECT_EQ(status, 0u);
    }
}

TEST_F(Events, StatusBitsFollowSensorAndLatestEvent) {
    const struct {
        uint16_t code;
        std::array<uint8_t, 5> data;
        uint32_t sensorAndFlag;
    } steps[] = {
        {0x0010, {0, 0x80, 0, 0x40, 0}, MLINK_STATUS_SENSOR_FOUND},
        {0x0022, {0, 0x00, 0, 0x41, 0}, MLINK_STATUS_SENSOR_FOUND | MLINK_STATUS_LATEST_EVENT_FLAG},
        {0x0010, {0, 0xC0, 0, 0x40, 0}, 0},
        {0x0010, {0, 0xC0, 0, 0x00, 0}, MLINK_STATUS_LATEST_EVENT_FLAG},
    };
    LinkTextCatcher text;
    for (const auto& step : steps) {
        send(step.code, step.data);
        EventEntry entry;
        uint32_t status = 0;
        ASSERT_EQ(ReadNextEvent(handle_, &entry, &status), 0);
        EXPECT_EQ(status, step.sensorAndFlag) << std::hex << step.code;
        EXPECT_EQ(ComputeLinkStatus(connection_), step.sensorAndFlag);
    }
    const std::string expected = "Sensor Found\n\rSensor Lost\n\rSensor Lost\n\r";
    EXPECT_EQ(text.waitFor(expected), expected);
}

TEST_F(Events, LinkCodesLeaveTheOutputsAlone) {
    EventEntry entry;
    std::memset(&entry, 0x5A, sizeof entry);
    uint32_t status = 0xDEAD;
    EXPECT_EQ(ReadNextEvent(0, &entry, &status), MLINK_ERR_INVALID_HANDLE);
    ::testing::internal::CaptureStdout();
    master_->unplug();
    ASSERT_TRUE(WaitUntil([&] { return connection_->masterPresent.load() == 0; }));
    EXPECT_EQ(ReadNextEvent(handle_, &entry, &status), MLINK_ERR_MASTER_LOST);
    EXPECT_EQ(ReadNextEvent(handle_, &entry, &status), MLINK_ERR_INVALID_HANDLE);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(entry.sequence, 0x5A5A);
    EXPECT_EQ(status, 0xDEADu);
}

// WaitForEvent: what is unread comes at once; otherwise the wait ends as the
// event, the loss of the master or a close on another thread comes, well
// before its limit, or with -8 at its limit.
TEST_F(Events, WaitForEventEndsAsSoonAsSomethingHappens) {
    EventEntry entry;
    uint32_t status = 0;
    send(0x1111, {1, 2, 3, 0x40, 5});
    EXPECT_LT(MillisecondsOf([&] { EXPECT_EQ(WaitForEvent(handle_, &entry, &status, 5000), 0); }),
              1000);
    EXPECT_EQ(entry.eventCode, 0x1111);

    // Nothing comes: -8 no sooner than the limit, outputs untouched.
    std::memset(&entry, 0x5A, sizeof entry);
    status = 0xDEAD;
    const long long idle = MillisecondsOf(
        [&] { EXPECT_EQ(WaitForEvent(handle_, &entry, &status, 150), MLINK_ERR_NO_EVENT); });
    EXPECT_GE(idle, 150);
    EXPECT_EQ(entry.sequence, 0x5A5A);
    EXPECT_EQ(status, 0xDEADu);
    EXPECT_EQ(WaitForEvent(handle_, &entry, &status, 0), MLINK_ERR_NO_EVENT);

    // Each happening 200 ms into a wait of 10 s; the wait ends within a
    // second of it.
    const struct {
        const char* what;
        std::function<void()> happen;
        int32_t result;
    } cases[] = {
        {"an event",
         [&] {
             master_->sendEvent(0x2222, {9, 8, 7, 6, 5});
         },
         0},
        {"a close on another thread", [&] { EXPECT_EQ(CloseMasterPort(handle_), 0); },
         MLINK_ERR_INVALID_HANDLE},
        {"the master lost", [&] { master_->unplug(); }, MLINK_ERR_MASTER_LOST},
    };
    ::testing::internal::CaptureStdout();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (CheckConnectionHandle(handle_) != MLINK_OK) {
            handle_ = openPort("ttyUSB0");
        }
        std::thread happening([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            c.happen();
        });
        int32_t result = 1;
        const long long waited =
            MillisecondsOf([&] { result = WaitForEvent(handle_, &entry, &status, 10000); });
        happening.join();
        EXPECT_EQ(result, c.result);
        EXPECT_LT(waited, 1200);
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(entry.eventCode, 0x2222);
    // The lost master's connection was closed by the wait that saw it.
    EXPECT_EQ(CheckConnectionHandle(handle_), MLINK_ERR_INVALID_HANDLE);
}

// Two threads waiting on one connection, while a third runs commands on it:
// each event goes to one wait, none twice, none lost.
TEST_F(Events, TwoWaitsShareTheEventsBesideCommands) {
    constexpr int kEvents = 8;
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::vector<uint16_t> got[2];  // each its waiter's alone until the joins
    std::thread waiters[2];
    for (int w = 0; w < 2; ++w) {
        waiters[w] = std::thread([&, w] {
            EventEntry entry;
            uint32_t status = 0;
            while (!stop.load()) {
                if (WaitForEvent(handle_, &entry, &status, 100) == 0) {
                    got[w].push_back(entry.eventCode);
                    taken.fetch_add(1);
                }
            }
        });
    }
    std::thread commands([&] {
        while (!stop.load()) {
            IdentInfo info;
            EXPECT_EQ(IdentifyMaster(handle_, &info), 0);
        }
    });
    for (int i = 0; i < kEvents; ++i) {
        master_->sendEvent(static_cast<uint16_t>(0x3000 + i), {0, 0, 0, 0x40, 0});
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 2 == 0 ? 0 : 30));
    }
    EXPECT_TRUE(WaitUntil([&] { return taken.load() == kEvents; }));
    stop = true;
    for (std::thread& waiter : waiters) {
        waiter.join();
    }
    commands.join();
    std::vector<uint16_t> all = got[0];
    all.insert(all.end(), got[1].begin(), got[1].end());
    std::sort(all.begin(), all.end());
    std::vector<uint16_t> sent;
    for (int i = 0; i < kEvents; ++i) {
        sent.push_back(static_cast<uint16_t>(0x3000 + i));
    }
    EXPECT_EQ(all, sent);
}

TEST(ModuleEntry, SetsTheLockUpAndRemovesItAndAlwaysAnswersOne) {
    // The test environment holds the lock already: take it down first.
    DeleteConnectionLock();
    EXPECT_EQ(LinkModuleEntry(nullptr, 1, nullptr), 1);
    LockConnections();  // usable
    UnlockConnections();
    EXPECT_EQ(LinkModuleEntry(nullptr, 2, nullptr), 1);
    EXPECT_EQ(LinkModuleEntry(nullptr, 3, nullptr), 1);
    EXPECT_EQ(LinkModuleEntry(nullptr, 0, nullptr), 1);
    InitConnectionLock();
}

}  // namespace
