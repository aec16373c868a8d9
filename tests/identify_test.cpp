// SPDX-License-Identifier: MIT
// Identification against the simulated master.
#include <cstring>

#include "test_support.h"

namespace {

using sim::Fault;
using sim::FaultSpec;

// Runs IdentifyMaster against a simulated master through a real open port. Each test adds a
// master, sets a fault on it where one is needed, opens the port, identifies and checks the filled
// IdentInfo. Several also check that responseStatus in the connection is back to 0, since a slot
// left occupied would spoil the next exchange on that handle.
class Identify : public SimulatedMasters {};

TEST_F(Identify, ReadsVersionEditionDigitsAndExtraBytes) {
    struct Case {
        const char* version;
        const char* edition;
        const char* text;
        uint8_t digits[3];
    };
    // A digit is the character's distance from '0', letters included: 'A' gives 65 - 48 = 17 and
    // 'J' gives 74 - 48 = 26.
    const Case cases[] = {
        {"2.0.2", "SE", "2.0.2", {2, 0, 2}},
        {"1.0.A", "DE", "1.0.A", {1, 0, 17}},
        {"0.9.J", "TS", "0.9.J", {0, 9, 26}},
    };
    int port = 0;
    for (const Case& c : cases) {
        const std::string tty = "ttyUSB" + std::to_string(port++);
        addMaster(tty, {c.version, c.edition, {0x12, 0x34}});
        const int32_t handle = openPort(tty);
        IdentInfo info;
        ASSERT_EQ(IdentifyMaster(handle, &info), 0) << c.version;
        EXPECT_STREQ(info.versionText, c.text);
        EXPECT_STREQ(info.editionCode, c.edition);
        EXPECT_EQ(0, std::memcmp(info.versionDigits, c.digits, 3)) << c.version;
        EXPECT_EQ(info.extraBytes[0], 0x12);
        EXPECT_EQ(info.extraBytes[1], 0x34);
        // Read before the close, while the table still holds this connection.
        EXPECT_EQ(g_connectionTable[handle]->responseStatus.load(), 0) << "not released";
        CloseMasterPort(handle);
    }
}

TEST_F(Identify, ForeignAnswerFailsAndIsReleased) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    FaultSpec foreign;
    foreign.kind = Fault::WrongType;
    foreign.type = 0x68;
    // One wrong answer only, so the second call below meets a normal master.
    foreign.count = 1;
    master.setFault(foreign);
    const int32_t handle = openPort("ttyUSB0");
    IdentInfo info;
    // The fill pattern shows afterwards which fields the failed call wrote.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_WRITE);
    EXPECT_STREQ(info.versionText, "N/A");
    EXPECT_EQ(info.versionDigits[0] | info.versionDigits[1] | info.versionDigits[2], 0);
    EXPECT_EQ(info.editionCode[0], 0x5A);  // untouched on failure
    EXPECT_EQ(info.extraBytes[0], 0x5A);
    // The next exchange gets its own answer, not the foreign one.
    EXPECT_EQ(IdentifyMaster(handle, &info), 0);
    EXPECT_STREQ(info.versionText, "2.0.2");
}

TEST_F(Identify, AnswerTooShortForItsFieldsIsRefused) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    const int32_t handle = openPort("ttyUSB0");
    MasterConnection* connection = g_connectionTable[handle];
    // A 12-byte answer lacks the second extra byte; a bare header has nothing.
    for (std::vector<uint8_t> answer : {MakeFrame(0x67, {'2', '0', '2', 'S', 'E', 0, 1}),
                                        std::vector<uint8_t>{3, 0, 2, 0x67, 0}}) {
        // Leave stale bytes in the slot that a careless read would pick up.
        std::memset(connection->responseFrame, '9', sizeof connection->responseFrame);
        FaultSpec raw;
        // The master itself stays silent, so the raw frame is the only answer.
        raw.kind = Fault::NoAnswer;
        master.setFault(raw);
        // Counted before the thread starts, so that it waits for this round's request and not an
        // earlier one.
        const size_t before = master.requestCount();
        // IdentifyMaster blocks this thread until it has a result, so the answer must come from
        // another one.
        std::thread answerer([&] {
            master.waitForRequests(before + 1, 1000);
            master.sendRaw(answer);
        });
        IdentInfo info;
        EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_WRITE) << answer.size();
        EXPECT_STREQ(info.versionText, "N/A");
        answerer.join();
        EXPECT_EQ(connection->responseStatus.load(), 0);
    }
}

TEST_F(Identify, EventBeforeTheAnswerIsNotTheAnswer) {
    sim::SimMaster& master = addMaster("ttyUSB0");
    FaultSpec event;
    event.kind = Fault::EventBefore;
    // The code equals the answer's type byte, 0x67, so matching on the wrong field would take the
    // event for the answer.
    event.eventCode = 0x0067;
    master.setFault(event);
    const int32_t handle = openPort("ttyUSB0");
    IdentInfo info;
    EXPECT_EQ(IdentifyMaster(handle, &info), 0);
    EXPECT_STREQ(info.editionCode, "SE");
    // The event is still counted, not dropped.
    EXPECT_EQ(EventsCounted(g_connectionTable[handle]), 1);
}

}  // namespace
