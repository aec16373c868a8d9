// SPDX-License-Identifier: MIT
// The port, parameter, process-data, status and extended commands: their
// requests on the wire and what each kind of answer gives, with the
// simulated master answering exactly what a test scripts.
#include <cstring>
#include <functional>
#include <thread>

#include "test_support.h"

namespace {

using sim::Fault;
using sim::FaultSpec;

// Drives the library's commands from the test thread while a simulated master holds the other end
// of the connection. In most tests a helper silences the master's own answers, feeds raw frames
// from a second thread and records what was sent, so one check covers both the request bytes and
// the result. The frames checked here start with a five-byte header: total length, low byte first,
// then 2, the type and 0; the payload follows. Later tests cover calls that need no scripted
// answer, the simulated device's own replies, and the memory layout of the public records.
class Commands : public OneMaster {
  protected:
    // Runs a command while the master answers its requests with the given
    // frames, one each, in order; returns the command's result and keeps the
    // requests it sent in requests_.
    int32_t scripted(const std::function<int32_t()>& command,
                     std::vector<std::vector<uint8_t>> answers) {
        // The simulated master must not reply by itself, or its answer would compete with the
        // scripted frame for the same request.
        FaultSpec silent;
        silent.kind = Fault::NoAnswer;
        master_->setFault(silent);
        // Requests from earlier calls stay in the master's list, so this count marks where the
        // command's own requests begin. It has to be taken before the command runs.
        const size_t before = master_->requestCount();
        // The command blocks this thread until its answer arrives, so the answers must come from
        // another one.
        std::thread answerer([&] {
            for (size_t i = 0; i < answers.size(); ++i) {
                // Answer i goes out only after request i has arrived: with 4 earlier requests, the
                // first frame waits for a count of 5 and the second for 6. If a request never
                // comes, the wait ends and the thread returns, so the join below cannot hang.
                if (!master_->waitForRequests(before + i + 1, 2000)) {
                    return;
                }
                master_->sendRaw(answers[i]);
            }
        });
        const int32_t result = command();
        answerer.join();
        const std::vector<std::vector<uint8_t>> all = master_->requests();
        requests_.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        // Checked after every scripted command, failed ones included: a response left unreleased
        // by one command would otherwise show up only in a later one.
        EXPECT_EQ(connection_->responseStatus.load(), 0) << "response not released";
        return result;
    }

    // Replaced by each scripted call, so at(0) is the first request of the latest command only.
    std::vector<std::vector<uint8_t>> requests_;
};

TEST_F(Commands, SendControlStatusDecidesWhateverTheType) {
    // Types 1 and 0x55 give the same results for the same status byte: 0 and 21 both mean success,
    // 1 becomes 32800 (0x8020), and 2 stands for a status with no mapping, which gives -1.
    const struct {
        uint8_t type;
        uint8_t status;
        int32_t result;
    } cases[] = {{1, 0, 0}, {1, 21, 0}, {1, 1, 32800}, {1, 2, -1}, {0x55, 21, 0}, {0x55, 1, 32800}};
    for (const auto& c : cases) {
        EXPECT_EQ(scripted([&] { return SendControl(handle_, 0x7A, 0x03); },
                           {MakeFrame(c.type, {c.status})}),
                  c.result)
            << int(c.type) << "/" << int(c.status);
        // The two arguments travel in reverse order: the call passes 0x7A, then 0x03, and the wire
        // carries 0x03 first. The length 7 is the five header bytes plus these two.
        EXPECT_EQ(requests_.at(0), (std::vector<uint8_t>{7, 0, 2, 1, 0, 0x03, 0x7A}));
    }
    // An answer without its status byte gives no status.
    EXPECT_EQ(scripted([&] { return SendControl(handle_, 1, 2); }, {MakeFrame(1, {})}), -1);
}

TEST_F(Commands, SendControlValueSendsAZeroFirstByteAndReadsNothing) {
    // Leave something in the request buffer that must not go out again.
    scripted([&] { return SendControl(handle_, 0x11, 0x99); }, {MakeFrame(1, {0})});
    // A normal answer, one of a foreign type with extra bytes, and a bare header all give 0, so
    // the result does not depend on what the answer says.
    for (const std::vector<uint8_t>& answer :
         {MakeFrame(1, {0}), MakeFrame(0x77, {5, 6, 7}), std::vector<uint8_t>{5, 0, 2, 9, 0}}) {
        EXPECT_EQ(scripted([&] { return SendControlValue(handle_, 0x42); }, {answer}), 0);
        EXPECT_EQ(requests_.at(0), (std::vector<uint8_t>{7, 0, 2, 1, 0, 0x00, 0x42}));
    }
}

TEST_F(Commands, ReadParameterAnswers) {
    ParameterRecord record;
    // The fill pattern makes stale bytes visible: after a read that delivers 3 bytes, the other
    // 253 must be zero, not 0x5A.
    std::memset(&record, 0x5A, sizeof record);
    record.index = 0x1234;
    record.subindex = 5;
    std::vector<uint8_t> data = {3, 1, 2, 3};
    EXPECT_EQ(scripted([&] { return ReadParameter(handle_, &record); }, {MakeFrame(9, data)}), 0);
    // The index goes out low byte first, 0x1234 as 0x34 0x12, followed by the subindex.
    EXPECT_EQ(requests_.at(0), (std::vector<uint8_t>{8, 0, 2, 2, 0, 0x34, 0x12, 5}));
    EXPECT_EQ(record.count, 3);
    EXPECT_EQ(0, std::memcmp(record.data, "\x01\x02\x03", 3));
    for (size_t i = 3; i < sizeof record.data; ++i) {
        ASSERT_EQ(record.data[i], 0) << i;
    }
    EXPECT_EQ(record.errorCode[0] | record.errorCode[1], 0);

    // A type 6 answer carries an error code, high byte first: 0x80, 0x11 gives 0x8011. A code of
    // 0, 0 therefore returns 0 although no data came, so a caller must look at the count as well.
    // Answers of the wrong type or with a payload too short give 4096 and leave the error bytes
    // zero.
    const struct {
        std::vector<uint8_t> answer;
        int32_t result;
        uint8_t error0;
        uint8_t error1;
    } cases[] = {
        {MakeFrame(6, {0x80, 0x11}), 0x8011, 0x80, 0x11},
        {MakeFrame(6, {0x00, 0x00}), 0, 0, 0},
        {MakeFrame(8, {0}), 4096, 0, 0},           // a write's answer
        {MakeFrame(9, {4, 1, 2, 3}), 4096, 0, 0},  // announces more than it carries
        {MakeFrame(9, {}), 4096, 0, 0},            // no count
        {MakeFrame(6, {0x80}), 4096, 0, 0},        // half an error code
    };
    for (const auto& c : cases) {
        // Refilled for each case, so that every kind of failure has to clear the data and the
        // count itself.
        std::memset(record.data, 0x5A, sizeof record.data);
        record.count = 9;
        EXPECT_EQ(scripted([&] { return ReadParameter(handle_, &record); }, {c.answer}), c.result);
        EXPECT_EQ(record.count, 0);
        EXPECT_EQ(record.data[0] | record.data[255], 0);
        EXPECT_EQ(record.errorCode[0], c.error0);
        EXPECT_EQ(record.errorCode[1], c.error1);
    }
}

TEST_F(Commands, WriteParameterSendsItsDataAndGivesItUp) {
    ParameterRecord record{};
    record.index = 0x0018;
    record.subindex = 0;
    record.count = 2;
    record.data[0] = 0xAB;
    record.data[1] = 0xCD;
    EXPECT_EQ(scripted([&] { return WriteParameter(handle_, &record); }, {MakeFrame(8, {})}), 0);
    // The length 11 is the header's 5, the index's 2, one byte each for subindex and count, and
    // the 2 data bytes.
    EXPECT_EQ(requests_.at(0),
              (std::vector<uint8_t>{11, 0, 2, 3, 0, 0x18, 0x00, 0x00, 2, 0xAB, 0xCD}));
    EXPECT_EQ(record.count, 0);
    EXPECT_EQ(record.data[0] | record.data[1], 0);

    // The write before this one cleared the count and data, so a caller that reuses a record must
    // fill both again.
    record.count = 1;
    record.data[0] = 7;
    EXPECT_EQ(
        scripted([&] { return WriteParameter(handle_, &record); }, {MakeFrame(7, {0x80, 0x23})}),
        0x8023);
    EXPECT_EQ(record.errorCode[0], 0x80);
    EXPECT_EQ(record.errorCode[1], 0x23);
    EXPECT_EQ(record.data[0], 0);
    EXPECT_EQ(scripted([&] { return WriteParameter(handle_, &record); }, {MakeFrame(9, {0})}),
              4096);

    // Even a failed send clears the record; an invalid handle leaves it.
    record.count = 1;
    record.data[0] = 7;
    // This replaces the write operation in the shared table for the rest of the test, so scripted
    // calls, which need a request to reach the master, have to come before it.
    g_platformOps.portWrite = [](PlatformPort, const void*, uint32_t, uint32_t* written) {
        *written = 0;
        return false;
    };
    EXPECT_EQ(WriteParameter(handle_, &record), MLINK_ERR_WRITE);
    EXPECT_EQ(record.count, 0);
    EXPECT_EQ(record.data[0], 0);
    record.count = 1;
    // The handle is checked before the record is touched, which is why the count set just above
    // survives here but not after the failed send.
    EXPECT_EQ(WriteParameter(0, &record), MLINK_ERR_INVALID_HANDLE);
    EXPECT_EQ(record.count, 1);
}

TEST_F(Commands, ProcessDataReadsWritesAndExchanges) {
    uint8_t buffer[MLINK_MAX_PAYLOAD];
    int32_t count = -1;
    uint32_t status = 0xDEAD;
    // Both read commands must behave alike, apart from the type that they send and expect back.
    for (uint8_t type : {uint8_t{10}, uint8_t{13}}) {
        auto read = [&] {
            return type == 10 ? ReadProcessData10(handle_, buffer, &count, &status)
                              : ReadProcessData13(handle_, buffer, &count, &status);
        };
        EXPECT_EQ(scripted(read, {MakeFrame(type, {9, 8, 7})}), 0);
        EXPECT_EQ(requests_.at(0), (std::vector<uint8_t>{5, 0, 2, type, 0}));
        EXPECT_EQ(count, 3);
        EXPECT_EQ(0, std::memcmp(buffer, "\x09\x08\x07", 3));
        EXPECT_EQ(status, 0u);
        // A bare header, even one announcing less than five bytes, is no data.
        for (uint8_t announced : {uint8_t{5}, uint8_t{3}}) {
            count = -1;
            // The count is the announced length less the five header bytes. An announced 3 would
            // give -2, and the expected 0 shows that it is not passed on as a negative count.
            EXPECT_EQ(scripted(read, {{announced, 0, 2, type, 0}}), 0);
            EXPECT_EQ(count, 0);
        }
        count = -1;
        status = 0xDEAD;
        // An answer of another type gives -1 and leaves the outputs alone; the values set just
        // before make any write to them show.
        EXPECT_EQ(scripted(read, {MakeFrame(11, {1})}), -1);
        EXPECT_EQ(count, -1);
        EXPECT_EQ(status, 0xDEADu);
    }

    const uint8_t out[3] = {0x10, 0x20, 0x30};
    int32_t sendCount = 3;
    EXPECT_EQ(
        scripted([&] { return WriteProcessData(handle_, out, &sendCount); }, {MakeFrame(11, {})}),
        0);
    EXPECT_EQ(requests_.at(0), (std::vector<uint8_t>{8, 0, 2, 11, 0, 0x10, 0x20, 0x30}));
    // Type 12 answers an exchange, so a plain write must not accept it.
    EXPECT_EQ(
        scripted([&] { return WriteProcessData(handle_, out, &sendCount); }, {MakeFrame(12, {})}),
        -1);

    count = -1;
    // One exchange carries both directions: the outputs go out in the type 12 request, and the
    // inputs come back in the answer of the same type, here 2 bytes.
    EXPECT_EQ(
        scripted(
            [&] { return ExchangeProcessData(handle_, out, &sendCount, buffer, &count, &status); },
            {MakeFrame(12, {0x44, 0x55})}),
        0);
    EXPECT_EQ(requests_.at(0), (std::vector<uint8_t>{8, 0, 2, 12, 0, 0x10, 0x20, 0x30}));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(buffer[1], 0x55);
}

TEST_F(Commands, SendCountsTheRequestCannotCarryAreRefusedUnsent) {
    std::vector<uint8_t> data(400, 0xEE);
    uint8_t buffer[MLINK_MAX_PAYLOAD];
    int32_t received = -1;
    uint32_t status = 0;
    // 380 is the smallest count that is too large: a request holds 384 bytes, and 5 of them are
    // the header, which leaves 379. The count 1000 exceeds even the 400 bytes of source data, so
    // it has to be refused before anything is copied.
    for (int32_t bad : {380, 1000, -1, INT32_MIN}) {
        const size_t before = master_->requestCount();
        EXPECT_EQ(WriteProcessData(handle_, data.data(), &bad), MLINK_ERR_WRITE) << bad;
        EXPECT_EQ(ExchangeProcessData(handle_, data.data(), &bad, buffer, &received, &status),
                  MLINK_ERR_WRITE)
            << bad;
        // Gives a request sent by mistake time to reach the master; without the pause the counts
        // could match simply because it had not arrived yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(master_->requestCount(), before);
        EXPECT_EQ(received, -1);
    }
    // The largest count fits.
    int32_t largest = MLINK_MAX_PAYLOAD;
    EXPECT_EQ(scripted([&] { return WriteProcessData(handle_, data.data(), &largest); },
                       {MakeFrame(11, {})}),
              0);
    EXPECT_EQ(requests_.at(0).size(), 384u);
}

TEST_F(Commands, MasterStatusAndExtendedCommand) {
    // The status is the answer's first payload byte, returned as 0 to 255, so -1 stays free to
    // report a foreign or empty answer.
    EXPECT_EQ(scripted([&] { return ReadMasterStatus(handle_); }, {MakeFrame(0xDD, {0xA5})}), 0xA5);
    EXPECT_EQ(requests_.at(0), (std::vector<uint8_t>{5, 0, 2, 0xDD, 0}));
    EXPECT_EQ(scripted([&] { return ReadMasterStatus(handle_); }, {MakeFrame(0xDE, {0})}), -1);
    EXPECT_EQ(scripted([&] { return ReadMasterStatus(handle_); }, {MakeFrame(0xDD, {})}), -1);

    const uint8_t send[2] = {0x01, 0x02};
    uint8_t receiveCount = 0x77;
    uint8_t receive[255];
    auto extended = [&] {
        return RunExtendedCommand(handle_, 0x09, 2, send, &receiveCount, receive);
    };
    // The first payload byte is an error: 0x05 gives 256 + 5 = 261. After a zero comes a count. A
    // count of 1 is special: its single byte becomes the result (0x2A gives 42) and the receive
    // count stays untouched. Other counts that the answer really carries give 0 and are stored, as
    // with 3.
    const struct {
        std::vector<uint8_t> answer;
        int32_t result;
        uint8_t receiveCount;  // 0x77: untouched
    } cases[] = {
        {MakeFrame(0xDE, {0x05}), 261, 0x77},
        {MakeFrame(0xDE, {0x00, 0x01, 0x2A}), 42, 0x77},
        {MakeFrame(0xDE, {0x00, 0x00}), 0, 0},
        {MakeFrame(0xDE, {0x00, 0x03, 7, 8, 9}), 0, 3},
        {MakeFrame(0xDD, {0x00}), -1, 0x77},
        {MakeFrame(0xDE, {0x00, 0x04, 7}), -1, 0x77},  // announces more than it carries
        {MakeFrame(0xDE, {0x00}), -1, 0x77},           // no count
    };
    for (const auto& c : cases) {
        receiveCount = 0x77;
        EXPECT_EQ(scripted(extended, {c.answer}), c.result);
        EXPECT_EQ(receiveCount, c.receiveCount);
        EXPECT_EQ(requests_.at(0), (std::vector<uint8_t>{9, 0, 2, 0xDE, 0, 0x09, 2, 1, 2}));
    }
    // These bytes came from the case with three data bytes; the failing cases after it must not
    // have overwritten them.
    EXPECT_EQ(receive[2], 9);
}

TEST_F(Commands, PortInfoCombinesPortStateAndTheFirstParameterPage) {
    // A read's answer: the count 16, then bytes whose low digit is their offset in the page. A
    // field holding 0xB7 was therefore taken from offset 7, which makes a shifted field easy to
    // spot.
    std::vector<uint8_t> page = {16};
    for (uint8_t i = 0; i < 16; ++i) {
        page.push_back(static_cast<uint8_t>(0xB0 + i));
    }
    PortInfo info;
    // Two requests are made in a fixed order, the port state first and then parameter index 0,
    // subindex 0, so the answers must be scripted in that order too.
    EXPECT_EQ(scripted([&] { return ReadPortInfo(handle_, &info); },
                       {MakeFrame(14, {1, 2, 3, 4}), MakeFrame(9, page)}),
              0);
    EXPECT_EQ(requests_.at(0), (std::vector<uint8_t>{7, 0, 2, 14, 0, 0, 0}));
    EXPECT_EQ(requests_.at(1), (std::vector<uint8_t>{8, 0, 2, 2, 0, 0, 0, 0}));
    EXPECT_STREQ(info.portName, "USB0");
    EXPECT_EQ(info.portState0, 1);
    EXPECT_EQ(info.portState1, 2);
    EXPECT_EQ(info.portState2, 3);
    EXPECT_EQ(info.portState3, 4);
    EXPECT_EQ(0, std::memcmp(info.vendorId, "\xB7\xB8", 2));
    EXPECT_EQ(0, std::memcmp(info.deviceId, "\xB9\xBA\xBB", 3));
    EXPECT_EQ(0, std::memcmp(info.functionId, "\xBC\xBD", 2));

    PortInfoExtended extended;
    EXPECT_EQ(scripted([&] { return ReadPortInfoExtended(handle_, &extended); },
                       {MakeFrame(14, {1, 2, 3, 4}), MakeFrame(9, page)}),
              0);
    EXPECT_STREQ(extended.portName, "USB0");
    // The extended record takes offsets 2 to 6 of the page, which the basic record does not show.
    EXPECT_EQ(extended.minCycleTime, 0xB2);
    EXPECT_EQ(extended.mSequenceCapability, 0xB3);
    EXPECT_EQ(extended.revisionId, 0xB4);
    EXPECT_EQ(extended.processDataIn, 0xB5);
    EXPECT_EQ(extended.processDataOut, 0xB6);
    EXPECT_EQ(extended.portState0, 1);
    EXPECT_EQ(extended.portState2, 3);
    EXPECT_EQ(extended.linkStatus, 0);
}

TEST_F(Commands, PortInfoFailures) {
    PortInfo info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(ReadPortInfo(0, &info), MLINK_ERR_INVALID_HANDLE);
    EXPECT_EQ(info.portState0, 0x5A);

    // A refused parameter read: its error code, the state bytes filled.
    EXPECT_EQ(scripted([&] { return ReadPortInfo(handle_, &info); },
                       {MakeFrame(14, {1, 2, 3, 4}), MakeFrame(6, {0x80, 0x11})}),
              0x8011);
    EXPECT_STREQ(info.portName, "N/A");
    EXPECT_EQ(info.portState3, 4);
    EXPECT_EQ(info.vendorId[0], 0);

    // A foreign answer to the state query: -1, everything zero.
    EXPECT_EQ(scripted([&] { return ReadPortInfo(handle_, &info); }, {MakeFrame(15, {1, 2, 3, 4})}),
              -1);
    EXPECT_STREQ(info.portName, "N/A");
    EXPECT_EQ(info.portState0 | info.portState3, 0);

    PortInfoExtended extended;
    std::memset(&extended, 0x5A, sizeof extended);
    EXPECT_EQ(scripted([&] { return ReadPortInfoExtended(handle_, &extended); },
                       {MakeFrame(14, {1, 2, 3, 4}), MakeFrame(6, {0x80, 0x11})}),
              0x8011);
    // On failure the extended record's name is empty, where the basic record says "N/A".
    EXPECT_STREQ(extended.portName, "");
    EXPECT_EQ(extended.portState1, 2);
    EXPECT_EQ(extended.minCycleTime, 0);
    // State bytes too few for the query: -1.
    EXPECT_EQ(scripted([&] { return ReadPortInfoExtended(handle_, &extended); },
                       {MakeFrame(14, {1, 2, 3})}),
              -1);
    // The call before left 2 here, so the zero shows that a failed state query clears old values.
    EXPECT_EQ(extended.portState1, 0);
}

TEST_F(Commands, LocalCalls) {
    LibraryInfo info;
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(GetLibraryInfo(&info), 0);
    EXPECT_STREQ(info.libraryNumber, "5001");
    EXPECT_STREQ(info.libraryDate, "28.02.2008");
    EXPECT_STREQ(info.libraryVersion, "0.2");
    EXPECT_EQ(GetOutputStream(), stdout);

    uint32_t status = 0xDEAD;
    EXPECT_EQ(GetLinkStatus(handle_, &status), 0);
    EXPECT_EQ(status, 0u);
    master_->sendEvent(0x0010, {0, 0x80, 0, 0x41, 0});
    ::testing::internal::CaptureStdout();
    // The event arrives on its own, not as an answer, so the link status may be read only once the
    // event has been counted. Its printed text is captured to keep it out of the test's output.
    ASSERT_TRUE(WaitUntil([&] { return EventsCounted(connection_) == 1; }));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(GetLinkStatus(handle_, &status), 0);
    EXPECT_EQ(status, 7u);
    CloseMasterPort(handle_);
    status = 0xDEAD;
    EXPECT_EQ(GetLinkStatus(handle_, &status), MLINK_ERR_INVALID_HANDLE);
    // An invalid handle leaves the caller's variable as it was.
    EXPECT_EQ(status, 0xDEADu);
}

// Against the simulated master's own device: what a program using the
// library sees.
TEST_F(Commands, TalkingToTheDevice) {
    // No answers are scripted from here on, so the simulated device replies by itself and its
    // stored values decide the results.
    PortInfoExtended info;
    ASSERT_EQ(ReadPortInfoExtended(handle_, &info), 0);
    EXPECT_EQ(info.portState0, 0x03);  // operating
    EXPECT_EQ(info.revisionId, 0x11);
    EXPECT_EQ(0, std::memcmp(info.vendorId, "\x01\x2C", 2));
    EXPECT_EQ(0, std::memcmp(info.deviceId, "\x00\x12\x34", 3));

    ParameterRecord record{};
    record.index = 0x0010;
    ASSERT_EQ(ReadParameter(handle_, &record), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record.data), record.count), "Simulated Devices");

    record = ParameterRecord{};
    record.index = 0x0018;
    record.count = 4;
    std::memcpy(record.data, "tank", 4);
    ASSERT_EQ(WriteParameter(handle_, &record), 0);
    // The write gives up the record's contents, so the index is set again before reading back.
    record.index = 0x0018;
    ASSERT_EQ(ReadParameter(handle_, &record), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(record.data), record.count), "tank");

    record.index = 0x0012;
    record.count = 1;
    EXPECT_EQ(WriteParameter(handle_, &record), 0x8023);  // read-only
    record.index = 0x4711;
    EXPECT_EQ(ReadParameter(handle_, &record), 0x8011);  // no such index

    // The device echoes its outputs in its inputs.
    const uint8_t out[1] = {0x5C};
    const int32_t sendCount = 1;
    uint8_t in[MLINK_MAX_PAYLOAD];
    int32_t inCount = 0;
    uint32_t status = 0;
    // The exchange delivers the output byte; the separate read after it then finds the echo. The
    // device has 2 input bytes for 1 output byte, and only the first is compared.
    ASSERT_EQ(ExchangeProcessData(handle_, out, &sendCount, in, &inCount, &status), 0);
    ASSERT_EQ(ReadProcessData10(handle_, in, &inCount, &status), 0);
    ASSERT_EQ(inCount, 2);
    EXPECT_EQ(in[0], 0x5C);

    // Pulling the device: a sensor-lost event, and the port state follows.
    {
        // The catcher has to exist before the device is pulled, or the event's text could be
        // printed before anything collects it.
        LinkTextCatcher text;
        master_->pullDevice();
        ASSERT_TRUE(WaitUntil([&] { return EventsCounted(connection_) == 1; }));
        EXPECT_EQ(text.waitFor("Sensor Lost\n\r"), "Sensor Lost\n\r");
    }
    EventEntry event;
    ASSERT_EQ(ReadNextEvent(handle_, &event, &status), 0);
    EXPECT_EQ(event.eventCode, 0x0010);
    EXPECT_EQ(status, 0u);
    PortInfo basic;
    // The master still answers the state query, now with state 0 instead of 3, but the parameter
    // read needs the device and is refused with 0x8011.
    EXPECT_EQ(ReadPortInfo(handle_, &basic), 0x8011);
    EXPECT_EQ(basic.portState0, 0);
}

// Programs using the library share these records by memory layout. The sizes reveal padding or a
// changed field, and the offsets also catch two fields trading places, which leaves the size the
// same. For example, errorCode sits at 256 + 2 + 1 + 1 = 260.
TEST(Records, LayoutsHaveNoGaps) {
    EXPECT_EQ(sizeof(ParameterRecord), 256u + 2 + 1 + 1 + 2);
    EXPECT_EQ(offsetof(ParameterRecord, index), 256u);
    EXPECT_EQ(offsetof(ParameterRecord, errorCode), 260u);
    EXPECT_EQ(sizeof(PortInfo), 5u + 3 + 2 + 2 + 4);
    EXPECT_EQ(offsetof(PortInfo, portState2), 15u);
    EXPECT_EQ(sizeof(PortInfoExtended), 5u + 6 + 2 + 3 + 2 + 3);
    EXPECT_EQ(offsetof(PortInfoExtended, linkStatus), 19u);
    EXPECT_EQ(sizeof(LibraryInfo), 60u);
    EXPECT_EQ(sizeof(IdentInfo), 13u + 3 + 3 + 2);
    EXPECT_EQ(sizeof(EventEntry), 2u + 2 + 5 + 1);  // u16 alignment pads the end
}

}  // namespace
