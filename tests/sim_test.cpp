// SPDX-License-Identifier: MIT
// The simulated master, seen from the host's side: the tests open the slave
// end of its pseudo-terminal with plain termios code and check the bytes.
#include "sim_master.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace sim {

// Googletest finds this by argument-dependent lookup, so it has to live in FlashWrite's own
// namespace; placed among the tests it would be missed. It prints the byte count and not the
// bytes, which keeps a failed comparison of long write records readable.
void PrintTo(const FlashWrite& write, std::ostream* os) {
    *os << "{address " << write.address << ", " << write.bytes.size() << " bytes}";
}

// The words match the suffixes that ByNameAndWay gives to test names. A value other than
// StartRequest prints as DownloadState, so a third way of waiting would need a branch here.
void PrintTo(BootWait way, std::ostream* os) {
    *os << (way == BootWait::StartRequest ? "StartRequest" : "DownloadState");
}

}  // namespace sim

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using sim::BootWait;
using sim::Fault;
using sim::FaultSpec;
using sim::FlashWrite;
using sim::SimMaster;
using std::chrono::milliseconds;

// A frame starts with five bytes: the length of the whole frame, low byte first, then 0x02, the
// type and 0x00. With no payload the length is therefore 5, and type 0x67 asks for identification.
const Bytes kIdentify = {0x05, 0x00, 0x02, 0x67, 0x00};
// Thirteen bytes, 0x0D, in the same layout. The payload holds the three version digits without
// their dots, two edition letters, a zero and two more identity bytes; identityAnswer() builds the
// same shape for other masters.
const Bytes kIdentityAnswer = {0x0D, 0x00, 0x02, 0x67, 0x00, 0x32, 0x30,
                               0x32, 0x53, 0x45, 0x00, 0x12, 0x34};

// Waits bounded by this end as soon as the bytes or the condition arrive, so a larger value slows
// failing tests and leaves passing ones as fast as before.
constexpr int kAnswerMs = 1000;  // generous bound for bytes that must come
// Unlike kAnswerMs this is spent in full at each successful check for silence, so raising it
// lengthens the whole suite.
constexpr int kQuietMs = 30;     // how long "nothing more arrives" is watched

// Takes a braced list so that constants, helper results and literal byte lists can be mixed in one
// call. Empty parts add nothing.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Builds a frame whose payload counts up from 0 and wraps after 255. The length covers the five
// header bytes too: a payload of 379 gives 384, which is 0x0180 and goes out as 0x80 0x01.
Bytes request(uint8_t type, size_t payloadSize) {
    const size_t length = 5 + payloadSize;
    Bytes frame = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8), 0x02,
                   type, 0x00};
    for (size_t i = 0; i < payloadSize; ++i) {
        frame.push_back(static_cast<uint8_t>(i));
    }
    return frame;
}

// The cast drops fractions of a millisecond, so 59.9 ms reads as 59. That is one reason why the
// tests' lower bounds sit a little below the time they configured.
long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// termios wants its own speed constants and not plain numbers. A rate without a case of its own
// becomes 921600, so a test using a new speed must add it here or it will run at the firmware's
// speed unnoticed.
speed_t speedCode(int baud) {
    switch (baud) {
        case 9600:
            return B9600;
        case 115200:
            return B115200;
        case 230400:
            return B230400;
        case 460800:
            return B460800;
        default:
            return B921600;
    }
}

// The host's end of the line: the slave side set up as a serial port.
class Host {
  public:
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal,
    // and O_NONBLOCK keeps reads and writes from hanging a test when the master is silent or gone.
    explicit Host(const std::string& path, int baud = 921600)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        // A port that opened but could not be configured counts as not open. Callers thus have one
        // check to make, isOpen(), and the destructor has nothing left to close.
        if (fd_ >= 0 && !setBaud(baud)) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Host() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // The object owns its descriptor. A copy would close the same number twice, and by then it
    // might belong to another file.
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // May be called again on an open port, which is how tests change speed without a hang-up in
    // between. It starts from the current settings and returns false if they can't be read or
    // stored.
    bool setBaud(int baud) {
        termios tio{};
        if (::tcgetattr(fd_, &tio) != 0) {
            return false;
        }
        ::cfmakeraw(&tio);
        // CLOCAL ignores modem control lines and CREAD enables receiving. The raw mode set just
        // above matters as much: with echo, line buffering or newline translation left on, binary
        // frames would be altered or held back.
        tio.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&tio, speedCode(baud));
        ::cfsetospeed(&tio, speedCode(baud));
        // TCSANOW applies the change at once and does not wait for earlier output. A test that
        // needs a request to be heard at the old speed must wait for the master to take it before
        // changing speed.
        return ::tcsetattr(fd_, TCSANOW, &tio) == 0;
    }

    // The descriptor is non-blocking, so a write may be cut short. A partial write is reported as
    // failure and the rest is not retried, since half a frame would make the test meaningless.
    bool send(const Bytes& bytes) const {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until `count` bytes have come, `timeoutMs` has passed or the line
    // hung up.
    Bytes receive(size_t count, int timeoutMs) const {
        Bytes got;
        // One deadline covers the whole call. Bytes that trickle in shorten the remaining wait and
        // do not restart it, so a slow sender can't stretch the timeout.
        const auto deadline = Clock::now() + milliseconds(timeoutMs);
        while (got.size() < count) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            // The remainder is in whole milliseconds, so the loop ends once less than one is left.
            // It also keeps a negative value away from poll(), which would take it as waiting
            // without limit.
            if (left <= 0) {
                break;
            }
            pollfd pfd{fd_, POLLIN, 0};
            // Zero means the time ran out and a negative result may be just an interrupting
            // signal. Both go back to the top, where the deadline decides whether to go on.
            if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            uint8_t buffer[512];
            // Asks for no more than is still missing, so bytes beyond `count` stay in the line for
            // the next receive() or drain(). Tests that look for surplus answers depend on this.
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
            // End of file or an error, such as EIO after the master has gone, ends the wait early.
            // The caller gets what came before it and notices the shortfall by comparing.
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // Whatever arrives within `quietMs`.
    Bytes drain(int quietMs = kQuietMs) const {
        // The count can't be reached, so the call lasts the full `quietMs` unless the line hangs
        // up or fails. An empty result means silence for that long and not for ever.
        return receive(std::numeric_limits<size_t>::max(), quietMs);
    }

  private:
    int fd_;
};

// Asks for exactly the expected number of bytes. A shorter or different answer fails here, but
// extra bytes stay unread and show up in whatever reads next, so tests that care follow with a
// check for silence.
void exchangeOn(const Host& host, const Bytes& request, const Bytes& answer) {
    ASSERT_TRUE(host.send(request));
    EXPECT_EQ(host.receive(answer.size(), kAnswerMs), answer);
}

// Names parameterised cases after their `name` field.
struct ByName {
    // Googletest builds the test's name from this, so `name` must be unique within its suite and
    // made of letters, digits and underscores.
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& tested) const {
        return tested.param.name;
    }
};

// Shows a parameterised case by its name in failure messages.
template <typename Case>
requires requires(const Case& c) {
    // The constraint limits the template to types with a `name` member. Without it the overload
    // would compete for other types printed from this namespace.
    c.name;
}
// Without this, Googletest would fall back to dumping the raw bytes of the struct, which says
// nothing about which case failed.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// For state that the master changes on its own time after the host has acted. The condition is
// tested before the deadline, so it runs at least once even with a timeout of 0, and it must be
// cheap because it is repeated about once a millisecond.
template <typename Condition>
bool eventually(Condition condition, int timeoutMs = kAnswerMs) {
    const auto deadline = Clock::now() + milliseconds(timeoutMs);
    while (!condition()) {
        if (Clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

// Gives each test a fresh master at its defaults with a host already connected at 921600, so
// counters start at 0 and no fault or setting carries over between tests.
class SimMasterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The path of the slave end is read after start() has succeeded. A fatal failure in SetUp
        // keeps Googletest from running the test body, so tests may use host_ without checking it.
        ASSERT_TRUE(sim_.start());
        host_ = std::make_unique<Host>(sim_.slavePath());
        ASSERT_TRUE(host_->isOpen());
    }

    // Sends the identification request and expects the usual answer.
    void expectIdentified() const {
        // A failed ASSERT returns from this helper alone. Callers that must not continue after it
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(host_->send(kIdentify));
        EXPECT_EQ(host_->receive(kIdentityAnswer.size(), kAnswerMs), kIdentityAnswer);
    }

    void exchange(const Bytes& request, const Bytes& answer) const {
        exchangeOn(*host_, request, answer);
    }

    // Declared before host_, so it is destroyed after it: at the end of a test the host closes its
    // port first and the master stops last.
    SimMaster sim_;
    std::unique_ptr<Host> host_;
};

TEST_F(SimMasterTest, ServesOnAPseudoTerminal) {
    // rfind() with position 0 can match at the very start only, which makes it a prefix test
    // without searching the rest of the path.
    EXPECT_EQ(sim_.slavePath().rfind("/dev/pts/", 0), 0u) << sim_.slavePath();
    EXPECT_FALSE(sim_.unplugged());
    // A second start() while serving is refused, and the checks after it show that the running
    // master carries on undisturbed.
    EXPECT_FALSE(sim_.start());
    // Polled and not read once, because the master may notice the host's speed some time after the
    // port was opened.
    EXPECT_TRUE(eventually([&] { return sim_.hostBaud() == 921600; }));
    EXPECT_EQ(sim_.requestCount(), 0u);
    EXPECT_EQ(sim_.ignoredCount(), 0u);
}

// The lower bound leaves 5 ms of slack below the 20 ms timeout for clock rounding. The upper one
// is loose, so that a busy machine doesn't fail the test while a wait that ignored its timeout
// still would.
TEST_F(SimMasterTest, WaitForRequestsGivesUpAfterItsTimeout) {
    const auto start = Clock::now();
    EXPECT_FALSE(sim_.waitForRequests(1, 20));
    EXPECT_GE(msSince(start), 15);
    EXPECT_LT(msSince(start), 500);
}

// ---- requests and their answers --------------------------------------------

struct AnswerCase {
    // An identity of {} in the cases stands for the default one, which gives kIdentityAnswer.
    // Types the master doesn't know are answered with their own type and a single zero byte,
    // whatever payload they carried.
    const char* name;
    sim::Identity identity;
    Bytes request;
    Bytes answer;
};

class AnswerTest : public SimMasterTest, public ::testing::WithParamInterface<AnswerCase> {};

// Checks both directions: the answer byte for byte with silence after it, and the master's record
// of the request, which must hold the whole frame, header included, once.
TEST_P(AnswerTest, AnswersExactly) {
    const AnswerCase& c = GetParam();
    sim_.setIdentity(c.identity);
    ASSERT_TRUE(host_->send(c.request));
    EXPECT_EQ(host_->receive(c.answer.size(), kAnswerMs), c.answer);
    EXPECT_EQ(host_->drain(), Bytes{});
    EXPECT_EQ(sim_.requests(), std::vector<Bytes>{c.request});
    EXPECT_EQ(sim_.ignoredCount(), 0u);
}

// LongestRequest has 5 + 379 = 384 bytes and must be accepted. GarbageCase LengthTooLong announces
// 0x0181 = 385 and must not be, so the two pin the limit from both sides.
INSTANTIATE_TEST_SUITE_P(
    SimMaster, AnswerTest,
    ::testing::Values(
        AnswerCase{"Identification", {}, kIdentify, kIdentityAnswer},
        AnswerCase{"IdentificationOfAnotherMaster",
                   {"1.4.7", "XY", {0xAB, 0xCD}},
                   kIdentify,
                   {0x0D, 0x00, 0x02, 0x67, 0x00, '1', '4', '7', 'X', 'Y', 0x00, 0xAB, 0xCD}},
        AnswerCase{"UnknownTypeWithoutPayload", {}, request(0x30, 0), {6, 0, 2, 0x30, 0, 0}},
        AnswerCase{"UnknownTypeWithPayload", {}, request(0x31, 7), {6, 0, 2, 0x31, 0, 0}},
        AnswerCase{"LongestRequest", {}, request(0x32, 379), {6, 0, 2, 0x32, 0, 0}}),
    ByName());

TEST_F(SimMasterTest, RequestsSplitOrBatchedAreEachAnswered) {
    // Two bytes are just the length field, so the master has to keep an incomplete frame until the
    // rest comes, without answering or discarding it.
    ASSERT_TRUE(host_->send({kIdentify.begin(), kIdentify.begin() + 2}));
    // The pause makes it likely that the master reads the two parts separately; sent back to back
    // they could arrive as one piece and test nothing.
    std::this_thread::sleep_for(milliseconds(15));
    ASSERT_TRUE(host_->send({kIdentify.begin() + 2, kIdentify.end()}));
    EXPECT_EQ(host_->receive(kIdentityAnswer.size(), kAnswerMs), kIdentityAnswer);

    const Bytes other = request(0x40, 2);
    // Three frames in one write must be taken apart by their length fields and answered in order.
    // Leftover bytes after the first frame may not be thrown away.
    ASSERT_TRUE(host_->send(concat({kIdentify, other, kIdentify})));
    const Bytes expected = concat({kIdentityAnswer, {6, 0, 2, 0x40, 0, 0}, kIdentityAnswer});
    EXPECT_EQ(host_->receive(expected.size(), kAnswerMs), expected);
    // Four entries: the split request counts once, followed by the three from the batch in the
    // order they were sent.
    EXPECT_EQ(sim_.requests(), (std::vector<Bytes>{kIdentify, kIdentify, other, kIdentify}));
}

// ---- line speed --------------------------------------------------------------

class LineSpeedTest : public SimMasterTest, public ::testing::WithParamInterface<int> {};

// A pseudo-terminal carries bytes whatever speed is set, so nothing gets garbled by itself. The
// master has to compare the host's speed with its own and drop what a real line would have
// spoiled.
TEST_P(LineSpeedTest, RequestsAtAnotherSpeedAreIgnored) {
    const int baud = GetParam();
    ASSERT_TRUE(host_->setBaud(baud));
    ASSERT_TRUE(host_->send(kIdentify));
    // Must come before the speed goes back to 921600. Otherwise the master might take the waiting
    // bytes after the change and accept a request that was meant to be ignored.
    ASSERT_TRUE(eventually([&] { return sim_.ignoredCount() == 1; }));
    EXPECT_EQ(host_->drain(), Bytes{});
    EXPECT_EQ(sim_.requestCount(), 0u);
    EXPECT_EQ(sim_.hostBaud(), static_cast<uint32_t>(baud));

    // The same request now gets its answer, so the ignored bytes left nothing behind in the
    // master's buffer. The ignored count staying at 1 shows the new request wasn't counted there
    // as well.
    ASSERT_TRUE(host_->setBaud(921600));
    expectIdentified();
    EXPECT_EQ(sim_.ignoredCount(), 1u);
    EXPECT_EQ(sim_.hostBaud(), 921600u);
}

INSTANTIATE_TEST_SUITE_P(SimMaster, LineSpeedTest, ::testing::Values(9600, 115200, 230400, 460800));

// ---- resynchronising on garbage ---------------------------------------------

struct GarbageCase {
    // The garbage is sent in one write with a valid request directly behind it, so the request's
    // first bytes are at first read as part of a broken frame.
    const char* name;
    Bytes garbage;
};

class ResyncTest : public SimMasterTest, public ::testing::WithParamInterface<GarbageCase> {};

// With Noise the line carries AA 55 05 00 02 67 00. Read from the start, the third byte is 05 and
// not 02, so one byte is dropped and the check repeats until 05 00 02 lines up. Skipping a whole
// supposed frame would lose the request.
TEST_P(ResyncTest, FindsTheRequestAfterGarbage) {
    ASSERT_TRUE(host_->send(concat({GetParam().garbage, kIdentify})));
    EXPECT_EQ(host_->receive(kIdentityAnswer.size(), kAnswerMs), kIdentityAnswer);
    EXPECT_EQ(host_->drain(), Bytes{});
    // The garbage leaves no trace in the record: the recorded request begins at its own length
    // byte.
    EXPECT_EQ(sim_.requests(), std::vector<Bytes>{kIdentify});
}

// Every prefix must be dropped byte by byte without swallowing the request.
INSTANTIATE_TEST_SUITE_P(SimMaster, ResyncTest,
                         ::testing::Values(GarbageCase{"Noise", {0xAA, 0x55}},
                                           GarbageCase{"SyncAndType", {0x02, 0x67}},
                                           GarbageCase{"WrongSync", {0x05, 0x00, 0x03}},
                                           GarbageCase{"LengthTooShort", {0x04, 0x00, 0x02}},
                                           GarbageCase{"LengthTooLong", {0x81, 0x01, 0x02}}),
                         ByName());

// ---- faults ------------------------------------------------------------------

struct FaultCase {
    // For faults in which nothing is sent `expected` is empty. The receive then returns at once
    // and the drain after it proves the silence.
    const char* name;
    FaultSpec faultSpec;
    Bytes expected;  // what the host receives for the identification request
    // Set somewhat below the configured pause. Delay waits 60 ms and is checked against 55; Gaps
    // puts 3 ms between 13 bytes, about 36 ms in all, and is checked against 30.
    int minMs = 0;   // not before this much time
};

// A count of 1 spends the fault on one request, so tests can check recovery without clearing it.
// The other fields keep FaultSpec's defaults.
FaultSpec fault(Fault kind) {
    FaultSpec faultSpec;
    faultSpec.kind = kind;
    faultSpec.count = 1;
    return faultSpec;
}

// The change runs after count was set to 1, so a caller may override the count as well, for
// example with 0 for a fault that lasts until it is cleared.
template <typename Change>
FaultSpec fault(Fault kind, Change change) {
    FaultSpec faultSpec = fault(kind);
    change(faultSpec);
    return faultSpec;
}

// Works on its own copy, so shared constants such as kIdentityAnswer can be passed and stay
// intact. The index must lie inside the bytes; it isn't checked.
Bytes withByte(Bytes bytes, size_t index, uint8_t value) {
    bytes[index] = value;
    return bytes;
}

// The usual answer stretched to 400 bytes with zeros, its length field raised to match: 400 is
// 0x0190, so 0x90 goes first and 0x01 second.
Bytes longAnswer() {
    Bytes out = kIdentityAnswer;
    out.resize(400, 0x00);
    out[0] = 0x90;
    out[1] = 0x01;
    return out;
}

// An event frame of type 0x04 with five zero data bytes. The code comes last, low byte first, so
// 0x1234 appears as 0x34 0x12.
const Bytes kEventAnswer = {0x0C, 0x00, 0x02, 0x04, 0x00, 0, 0, 0, 0, 0, 0x34, 0x12};

class FaultTest : public SimMasterTest, public ::testing::WithParamInterface<FaultCase> {};

// Each case goes through the same steps: arm the fault, send one request, compare, then show that
// the next request is answered normally. In ShortLengthFive both the length field and the bytes
// sent shrink to 5, while ShortLengthThree announces 3 and still sends five.
TEST_P(FaultTest, AnswersAsPromisedThenRecovers) {
    const FaultCase& c = GetParam();
    sim_.setFault(c.faultSpec);
    const auto start = Clock::now();
    ASSERT_TRUE(host_->send(kIdentify));
    // A request counts even when its answer is withheld. Without this wait the NoAnswer case could
    // pass before the master had read the request at all.
    ASSERT_TRUE(sim_.waitForRequests(1, kAnswerMs));
    EXPECT_EQ(host_->receive(c.expected.size(), kAnswerMs), c.expected);
    EXPECT_GE(msSince(start), c.minMs);
    // Looks for surplus bytes before the next request goes out, so that a late part of the faulty
    // answer can't be mistaken for part of the good one.
    EXPECT_EQ(host_->drain(), Bytes{});

    expectIdentified();  // the fault covered one request only
    EXPECT_EQ(host_->drain(), Bytes{});
    EXPECT_EQ(sim_.requestCount(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    SimMaster, FaultTest,
    ::testing::Values(
        FaultCase{"NoAnswer", fault(Fault::NoAnswer), {}},
        FaultCase{"WrongType", fault(Fault::WrongType, [](auto& s) { s.type = 0x70; }),
                  withByte(kIdentityAnswer, 3, 0x70)},
        FaultCase{"Delay", fault(Fault::Delay, [](auto& s) { s.delayMs = 60; }), kIdentityAnswer,
                  55},
        FaultCase{"Gaps", fault(Fault::Gaps, [](auto& s) { s.gapUs = 3000; }), kIdentityAnswer, 30},
        FaultCase{"StrayBefore",
                  fault(Fault::StrayBefore,
                        [](auto& s) {
                            s.stray = {0xFF, 0x00, 0x02};
                        }),
                  concat({{0xFF, 0x00, 0x02}, kIdentityAnswer})},
        FaultCase{
            "WrongSync", fault(Fault::WrongSync),
            concat({{0x0D, 0x00, 0x03}, {kIdentityAnswer.begin() + 2, kIdentityAnswer.end()}})},
        FaultCase{"ShortLengthFive",
                  fault(Fault::ShortLength, [](auto& s) { s.length = 5; }),
                  {0x05, 0x00, 0x02, 0x67, 0x00}},
        FaultCase{"ShortLengthThree",
                  fault(Fault::ShortLength, [](auto& s) { s.length = 3; }),
                  {0x03, 0x00, 0x02, 0x67, 0x00}},
        FaultCase{"LongLength", fault(Fault::LongLength, [](auto& s) { s.length = 400; }),
                  longAnswer()},
        FaultCase{"TwoAnswers", fault(Fault::TwoAnswers),
                  concat({kIdentityAnswer, kIdentityAnswer})},
        FaultCase{"EventBefore", fault(Fault::EventBefore, [](auto& s) { s.eventCode = 0x1234; }),
                  concat({kEventAnswer, kIdentityAnswer})}),
    ByName());

TEST_F(SimMasterTest, FaultCountCoversThatManyAcceptedRequests) {
    // The lambda raises the count from 1 to 2; the type it sets replaces byte 3 of the next two
    // answers.
    sim_.setFault(fault(Fault::WrongType, [](auto& s) {
        s.count = 2;
        s.type = 0x68;
    }));
    // An ignored request does not use the fault up.
    ASSERT_TRUE(host_->setBaud(9600));
    ASSERT_TRUE(host_->send(kIdentify));
    // Makes sure the request was dropped at 9600 before the speed changes. If it were accepted
    // later at 921600, it would use up one of the two faulty answers and shift the rest.
    ASSERT_TRUE(eventually([&] { return sim_.ignoredCount() == 1; }));
    ASSERT_TRUE(host_->setBaud(921600));

    const Bytes wrong = withByte(kIdentityAnswer, 3, 0x68);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(host_->send(kIdentify));
        EXPECT_EQ(host_->receive(wrong.size(), kAnswerMs), wrong) << "request " << i;
    }
    // The third accepted request gets the normal answer. Had the ignored one counted, the second
    // pass of the loop would have failed already.
    expectIdentified();
}

TEST_F(SimMasterTest, FaultWithoutCountLastsUntilCleared) {
    // A count of 0 means no limit, so the fault stays until another setFault() replaces it.
    sim_.setFault(fault(Fault::NoAnswer, [](auto& s) { s.count = 0; }));
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(host_->send(kIdentify));
        // The argument is the total since the master started and not a number of new requests, so
        // it grows with the loop.
        ASSERT_TRUE(sim_.waitForRequests(i, kAnswerMs));
    }
    EXPECT_EQ(host_->drain(), Bytes{});
    // A default FaultSpec clears the fault. Requests left unanswered so far are not answered
    // afterwards, or the comparison that follows would see surplus bytes.
    sim_.setFault({});
    expectIdentified();
}

TEST_F(SimMasterTest, EventsAreNotHeldUpByADelayedAnswer) {
    sim_.setFault(fault(Fault::Delay, [](auto& s) { s.delayMs = 200; }));
    ASSERT_TRUE(host_->send(kIdentify));
    // The event must be sent while the answer is being held back. Sent before the master had taken
    // the request, it would come out first in any case and prove nothing.
    ASSERT_TRUE(sim_.waitForRequests(1, kAnswerMs));
    sim_.sendEvent(0x1234, {});
    // An event stuck behind the pause would come after the answer.
    const Bytes expected = concat({kEventAnswer, kIdentityAnswer});
    EXPECT_EQ(host_->receive(expected.size(), kAnswerMs), expected);
}

// ---- events and raw bytes ------------------------------------------------------

struct EventCase {
    const char* name;
    uint16_t code;
    std::array<uint8_t, 5> data;
    // The length of the whole event frame, header included. The tests rely on sendEvent() cutting
    // or padding a 12-byte frame to it.
    uint16_t totalLength;
    Bytes expected;
};

class EventTest : public SimMasterTest, public ::testing::WithParamInterface<EventCase> {};

// No host request is involved: events go out on the master's own initiative, and the drain shows
// that one call sends one frame.
TEST_P(EventTest, SendsExactly) {
    const EventCase& c = GetParam();
    sim_.sendEvent(c.code, c.data, c.totalLength);
    EXPECT_EQ(host_->receive(c.expected.size(), kAnswerMs), c.expected);
    EXPECT_EQ(host_->drain(), Bytes{});
}

// A full event is 5 header bytes, 5 data bytes and 2 code bytes. With a length of 8 three data
// bytes remain and the code is gone; with 15 three zeros follow the code. The length field states
// the real number of bytes in both cases.
INSTANTIATE_TEST_SUITE_P(
    SimMaster, EventTest,
    ::testing::Values(
        EventCase{"Usual",
                  0x0010,
                  {0x00, 0xC0, 0x00, 0x00, 0x00},
                  12,
                  {0x0C, 0x00, 0x02, 0x04, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x10, 0x00}},
        EventCase{"CodeLittleEndian",
                  0xABCD,
                  {1, 2, 3, 4, 5},
                  12,
                  {0x0C, 0x00, 0x02, 0x04, 0x00, 1, 2, 3, 4, 5, 0xCD, 0xAB}},
        EventCase{"CutShort", 0x0010, {1, 2, 3, 4, 5}, 8, {0x08, 0x00, 0x02, 0x04, 0x00, 1, 2, 3}},
        EventCase{"Padded",
                  0x0010,
                  {1, 2, 3, 4, 5},
                  15,
                  {0x0F, 0x00, 0x02, 0x04, 0x00, 1, 2, 3, 4, 5, 0x10, 0x00, 0, 0, 0}}),
    ByName());

TEST_F(SimMasterTest, RawBytesGoOutAsGiven) {
    // Not a valid frame on purpose: raw bytes must pass without a header being added or checked.
    const Bytes raw = {0x02, 0xFF, 0x00, 0x05, 0x7E};
    sim_.sendRaw(raw);
    EXPECT_EQ(host_->receive(raw.size(), kAnswerMs), raw);

    const auto start = Clock::now();
    sim_.sendRawSlowly(raw, 3000);
    // sendRawSlowly() returns after the last byte, so the call itself can be timed. Five bytes
    // have four gaps of 3 ms, about 12 ms, checked against 10.
    EXPECT_GE(msSince(start), 10);
    EXPECT_EQ(host_->receive(raw.size(), kAnswerMs), raw);
    EXPECT_EQ(host_->drain(), Bytes{});
}

// ---- unplugging and stopping -------------------------------------------------

// What the host sees on a vanished device: a hang-up, reads at their end and
// writes failing with EIO.
void expectHungUp(const Host& host) {
    // Unread bytes must be taken off the line before this is called, because a read that returned
    // data would fail the check below. poll() reports POLLHUP whether or not it was asked for.
    pollfd pfd{host.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, kAnswerMs), 1);
    EXPECT_NE(pfd.revents & POLLHUP, 0);
    uint8_t byte = 0;
    // Cleared before each call, so a value left by an earlier one can't pass for the expected EIO.
    errno = 0;
    const ssize_t n = ::read(host.fd(), &byte, 1);
    // Both outcomes are accepted since a hung-up terminal may report end of file or an input
    // error. Another error, such as EAGAIN, would mean that the line is still up.
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << errno;
    errno = 0;
    EXPECT_EQ(::write(host.fd(), &byte, 1), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(SimMasterTest, UnplugHangsUpTheHost) {
    // unplug() has done its work by the time it returns: the flag is checked directly after it and
    // without polling.
    sim_.unplug();
    EXPECT_TRUE(sim_.unplugged());
    expectHungUp(*host_);
    sim_.sendEvent(0x0010, {});  // no-ops now
    sim_.sendRaw({1, 2, 3});
    // Unplugging twice is allowed, so cleanup code need not check unplugged() first.
    sim_.unplug();
}

TEST_F(SimMasterTest, UnplugOnRequestHangsUpInsteadOfAnswering) {
    sim_.setFault(fault(Fault::UnplugOnRequest));
    ASSERT_TRUE(host_->send(kIdentify));
    // The request still counts although it is never answered. The unplugged flag is read right
    // after this wait, so the master has to set it before the count becomes visible.
    ASSERT_TRUE(sim_.waitForRequests(1, kAnswerMs));
    EXPECT_TRUE(sim_.unplugged());
    EXPECT_EQ(host_->drain(), Bytes{});
    expectHungUp(*host_);
}

TEST_F(SimMasterTest, HostClosingItsPortIsNoUnplug) {
    expectIdentified();
    // On a pseudo-terminal the master side can see a hang-up when its last slave descriptor
    // closes. The simulated master has to tell this apart from its own unplugging and keep the
    // path usable.
    host_.reset();
    // Gives the master time to notice the closed port. Checked at once, the flag could be false
    // just because nothing had been seen yet.
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(sim_.unplugged());

    host_ = std::make_unique<Host>(sim_.slavePath());
    ASSERT_TRUE(host_->isOpen());
    expectIdentified();
    // Counters run on across a reopened port: one identification before and one after make two.
    EXPECT_EQ(sim_.requestCount(), 2u);
}

// The delay is ten times the bound, so the test can pass only if unplug() interrupts the pause and
// doesn't wait it out.
TEST_F(SimMasterTest, UnplugCutsADelayedAnswerShort) {
    sim_.setFault(fault(Fault::Delay, [](auto& s) { s.delayMs = 5000; }));
    ASSERT_TRUE(host_->send(kIdentify));
    ASSERT_TRUE(sim_.waitForRequests(1, kAnswerMs));
    const auto start = Clock::now();
    sim_.unplug();
    EXPECT_LT(msSince(start), 500);
    expectHungUp(*host_);
}

// Uses no fixture because it has to destroy the master itself while the host's port stays open to
// observe the hang-up.
TEST(SimMasterLifetime, StopsPromptlyWhileDelayingAnAnswer) {
    auto master = std::make_unique<SimMaster>();
    ASSERT_TRUE(master->start());
    Host host(master->slavePath());
    ASSERT_TRUE(host.isOpen());
    FaultSpec faultSpec = fault(Fault::Delay);
    faultSpec.delayMs = 5000;
    master->setFault(faultSpec);
    ASSERT_TRUE(host.send(kIdentify));
    ASSERT_TRUE(master->waitForRequests(1, kAnswerMs));

    const auto start = Clock::now();
    // The destructor must wake the delayed answer and stop serving. If it waited for the pause to
    // end, this would take close to 5 seconds.
    master.reset();
    EXPECT_LT(msSince(start), 500);
    expectHungUp(host);
}

// ---- the boot loader ------------------------------------------------------------

constexpr int kBootBaud = 230400;
// Far below kAnswerMs, because the answer to an erase is held back until the erase time is over.
constexpr int kTestEraseMs = 5;
// The data count of a block write is one byte, so this must stay at 255 or below.
constexpr size_t kBlockSize = 240;
constexpr uint8_t kStartDownload = 0xC9;
constexpr uint8_t kErase = 0xCA;
constexpr uint8_t kWriteBlock = 0xCB;
constexpr uint8_t kRestart = 0xCD;
// The status for a block whose announced count or address doesn't fit the bytes received. Statuses
// chosen by the fault tests differ from it, so the two sources can be told apart.
constexpr uint8_t kBadBlock = 0x0E;

// Commands without a payload are just the five header bytes.
Bytes command(uint8_t type) {
    return request(type, 0);
}

// This shape serves for boot loader answers and for the firmware's reply to unknown types alike.
// An answer of status 0 alone therefore doesn't tell which of the two replied.
Bytes statusAnswer(uint8_t type, uint8_t status = 0x00) {
    return {0x06, 0x00, 0x02, type, 0x00, status};
}

// Zero times gives an empty result.
Bytes repeated(const Bytes& bytes, size_t times) {
    Bytes out;
    for (size_t i = 0; i < times; ++i) {
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    return out;
}

// A block write announcing data.size() bytes for `address`, with the last
// `missing` of them left off.
Bytes blockRequest(uint16_t address, const Bytes& data, size_t missing = 0) {
    // The frame length follows the bytes really sent, while the count byte further on keeps the
    // full data size; that mismatch is what `missing` is for. `missing` may not exceed the data
    // size, and the data may not exceed 255 bytes.
    const size_t length = 8 + data.size() - missing;
    Bytes frame;
    frame.reserve(length);
    // One byte at 0x1234 holding 0xA5 becomes 09 00 02 CB 00 01 34 12 A5. The values are brought
    // to size_t because a braced list in a loop needs a single type.
    for (const size_t byte :
         {length & 0xFF, length >> 8, size_t{0x02}, size_t{kWriteBlock}, size_t{0x00}, data.size(),
          size_t{address} & 0xFF, size_t{address} >> 8}) {
        frame.push_back(static_cast<uint8_t>(byte));
    }
    frame.insert(frame.end(), data.begin(), data.end() - static_cast<std::ptrdiff_t>(missing));
    return frame;
}

// Takes characters 0, 2 and 4 of the version, so it must have the form "2.1.0" with single digits;
// that gives '2', '1', '0'. The edition needs two letters. The last two bytes are those of the
// default identity.
Bytes identityAnswer(const std::string& version, const std::string& edition) {
    Bytes answer;
    answer.reserve(13);
    for (const char c : {'\x0D', '\x00', '\x02', '\x67', '\x00', version[0], version[2], version[4],
                         edition[0], edition[1], '\x00', '\x12', '\x34'}) {
        answer.push_back(static_cast<uint8_t>(c));
    }
    return answer;
}

// The step of 13 is odd, so the values repeat after 256 bytes and not sooner, and misplaced bytes
// show up. With seed 0x5A the first two are 0x5A and 0x67.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes out;
    out.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        out.push_back(static_cast<uint8_t>((i * 13 + seed) & 0xFF));
    }
    return out;
}

// A stand-in image put together byte by byte: the header, then "123456789",
// whose CRC-32 is the algorithm's well-known check value.
Bytes handMadeImage() {
    // The fields are a 16-byte mark, 8 bytes of version, 2 of edition, 2 zeros, the size and the
    // CRC-32, both low byte first. The size 0x2D is 45, 36 header bytes plus 9. Strings holding
    // zeros need an explicit length, or they would end at the first one. Built without
    // makeStandInImage(), it checks recognition independently.
    const std::string text = std::string("IOLM STAND-IN FW") + std::string("1.2.3\0\0\0", 8) +
                             "AB" + std::string("\0\0", 2) + std::string("\x2D\0\0\0", 4) +
                             "\x26\x39\xF4\xCB" + "123456789";
    return Bytes(text.begin(), text.end());
}

// Stores the value low byte first at `at`, which must leave room for four bytes. The checksum is
// not recomputed. Offset 28, used by the restart cases, is the size field: 16 + 8 + 2 + 2.
Bytes withU32(Bytes bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

// `size` may not exceed the number of bytes; nothing is padded.
Bytes prefix(const Bytes& bytes, size_t size) {
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
}

// Erased flash reads as 0xFF throughout, which is what the master must show after an erase and
// before anything was written.
const Bytes kBlank(SimMaster::kFlashSize, 0xFF);
const Bytes kRegisteredImage = pattern(300, 0x5A);

// Heard at a wrong line speed: dropped, no answer.
void expectIgnoredBy(const SimMaster& master, const Host& host, const Bytes& request) {
    // Counts are compared with those at the start, so this can be used repeatedly in one test. The
    // accepted count must not move, which separates a dropped request from one that was heard but
    // left unanswered.
    const size_t ignored = master.ignoredCount();
    const size_t accepted = master.requestCount();
    ASSERT_TRUE(host.send(request));
    EXPECT_TRUE(eventually([&] { return master.ignoredCount() == ignored + 1; }));
    EXPECT_EQ(host.drain(), Bytes{});
    EXPECT_EQ(master.requestCount(), accepted);
}

// Heard at the right speed and left unanswered.
void expectUnansweredBy(const SimMaster& master, const Host& host, const Bytes& request) {
    // Here the request must be counted as accepted. The wait for that comes before the drain, so
    // the silence is measured from when the master had the request.
    const size_t accepted = master.requestCount();
    ASSERT_TRUE(host.send(request));
    EXPECT_TRUE(master.waitForRequests(accepted + 1, kAnswerMs));
    EXPECT_EQ(host.drain(), Bytes{});
}

// A master just powered up or restarted, seen on a line of its own: firmware
// answering identification with `identification` at 921600 baud only, or,
// when that is empty, its boot loader waiting in `way`. A waiting master is
// left in its download state.
void expectComesUp(const SimMaster& master, const Bytes& identification, BootWait way) {
    // Tested before a port is opened, so the caller must be sure the master has settled. A restart
    // has, because its answer was received first.
    EXPECT_EQ(master.inBootLoader(), identification.empty());
    Host host(master.slavePath(), kBootBaud);
    ASSERT_TRUE(host.isOpen());
    if (!identification.empty()) {
        // The port starts at 230400, the speed the firmware must not listen to. Dropping the
        // request here and answering the same one at 921600 proves the speed as well as the
        // identity.
        expectIgnoredBy(master, host, kIdentify);
        ASSERT_TRUE(host.setBaud(921600));
        exchangeOn(host, kIdentify, identification);
        return;
    }
    // This kind of waiting listens at 921600 and takes nothing but the start request, hence the
    // order: an erase at 230400 is dropped, identification and erase at 921600 are heard without
    // an answer, then the start request succeeds.
    if (way == BootWait::StartRequest) {
        expectIgnoredBy(master, host, command(kErase));
        ASSERT_TRUE(host.setBaud(921600));
        // Copied before the erase is tried: a missing answer alone would not show that the erase
        // had no effect.
        const Bytes flash = master.flash();
        expectUnansweredBy(master, host, kIdentify);
        expectUnansweredBy(master, host, command(kErase));
        EXPECT_EQ(master.flash(), flash);
        exchangeOn(host, command(kStartDownload), statusAnswer(kStartDownload));
    } else {
        ASSERT_TRUE(host.setBaud(921600));
        // In the download state the master listens at 230400 already, so here 921600 is the wrong
        // speed and identification is dropped.
        expectIgnoredBy(master, host, kIdentify);
    }
    ASSERT_TRUE(host.setBaud(kBootBaud));
    // Both ways meet here, with the boot loader taking commands at 230400. This erase really
    // clears the flash, so callers must compare its contents beforehand.
    exchangeOn(host, command(kErase), statusAnswer(kErase));
    EXPECT_TRUE(master.inBootLoader());
}

// Names cases combined with a boot-wait way.
struct ByNameAndWay {
    // The underscore keeps the case and the way readable and is permitted in test names; a hyphen
    // or a space would not be.
    template <typename Case>
    std::string operator()(
        const ::testing::TestParamInfo<std::tuple<Case, BootWait>>& tested) const {
        const auto& [c, way] = tested.param;
        return std::string(c.name) +
               (way == BootWait::StartRequest ? "_StartRequest" : "_DownloadState");
    }
};

// Combined with the case lists, this runs each case under both ways of waiting.
const auto kBothWays = ::testing::Values(BootWait::DownloadState, BootWait::StartRequest);

// Starts like the plain fixture, in the firmware at 921600. Tests that need the boot loader call
// enterBootLoader() themselves, because some check what comes before it.
class SimBootLoaderTest : public SimMasterTest {
  protected:
    void SetUp() override {
        SimMasterTest::SetUp();
        sim_.setEraseTime(kTestEraseMs);
    }

    void reopen(int baud) {
        // Closes the old port before opening the new one. Assigning directly would open the second
        // while the first was still there, and the master would see no break between them.
        host_.reset();
        host_ = std::make_unique<Host>(sim_.slavePath(), baud);
        ASSERT_TRUE(host_->isOpen());
    }

    // The tool's way in, without its pause before reopening.
    void enterBootLoader() {
        // The answer still arrives at 921600, and after it the master listens at 230400. The host
        // must therefore read the answer first and reopen afterwards; the other order would lose
        // it.
        exchange(command(kStartDownload), statusAnswer(kStartDownload));
        ASSERT_TRUE(sim_.inBootLoader());
        reopen(kBootBaud);
    }

    void expectIgnored(const Bytes& request) const { expectIgnoredBy(sim_, *host_, request); }

    void expectUnanswered(const Bytes& request) const { expectUnansweredBy(sim_, *host_, request); }

    // Erases, then writes `image` from address 0 block by block, leaving out
    // the block numbered `skip`.
    void download(const Bytes& image, std::optional<size_t> skip = std::nullopt) const {
        // The erase is sent even for an empty image, which is how a test asks for a blank flash.
        // It also removes the factory firmware.
        exchange(command(kErase), statusAnswer(kErase));
        // An image of 1000 bytes goes out as four blocks of 240 at 0, 240, 480 and 720, then one
        // of 40 at 960. The largest image is the size of the flash, so the offsets fit the 16-bit
        // address.
        for (size_t at = 0, index = 0; at < image.size(); at += kBlockSize, ++index) {
            // An empty optional equals no index, so without `skip` every block is sent. Skipping
            // block 2 leaves bytes 480 to 719 at 0xFF.
            if (index == skip) {
                continue;
            }
            const auto end = image.begin() +
                             static_cast<std::ptrdiff_t>(std::min(at + kBlockSize, image.size()));
            const Bytes data(image.begin() + static_cast<std::ptrdiff_t>(at), end);
            exchange(blockRequest(static_cast<uint16_t>(at), data), statusAnswer(kWriteBlock));
        }
    }
};

TEST_F(SimBootLoaderTest, StartDownloadMovesTheMasterToTheBootLoaderSpeed) {
    EXPECT_FALSE(sim_.inBootLoader());
    // The answer goes out at the old speed and the change follows. By the time the host has the
    // answer, inBootLoader() must be true already.
    exchange(command(kStartDownload), statusAnswer(kStartDownload));
    EXPECT_TRUE(sim_.inBootLoader());

    // Until the host reopens at 230400 everything it sends is garbage.
    expectIgnored(kIdentify);
    expectIgnored(command(kErase));
    expectIgnored(command(kStartDownload));

    ASSERT_NO_FATAL_FAILURE(reopen(kBootBaud));
    EXPECT_TRUE(eventually([&] { return sim_.hostBaud() == 230400u; }));
    // The boot loader knows only its own commands.
    expectUnanswered(kIdentify);
    // In its download state the loader doesn't answer the start request again; a repeat is heard
    // and left without a reply.
    expectUnanswered(command(kStartDownload));
    expectUnanswered(request(0x30, 2));
    exchange(command(kErase), statusAnswer(kErase));
    EXPECT_TRUE(sim_.inBootLoader());
    // The three requests sent before reopening are the only ones dropped for speed. The unanswered
    // ones after it were accepted and don't count here.
    EXPECT_EQ(sim_.ignoredCount(), 3u);
}

TEST_F(SimBootLoaderTest, FirmwareTreatsBootLoaderCommandsAsUnknown) {
    sim_.setEraseTime(10000);  // an erase would hold the answer up far beyond kAnswerMs
    exchange(command(kErase), statusAnswer(kErase));
    exchange(blockRequest(0x0000, {1, 2, 3}), statusAnswer(kWriteBlock));
    exchange(command(kRestart), statusAnswer(kRestart));
    // The answers above look just like success from the boot loader. That nothing was stored,
    // recorded or restarted is what shows the firmware handled them as unknown types.
    EXPECT_EQ(sim_.flash(), kBlank);
    EXPECT_TRUE(sim_.flashWrites().empty());
    EXPECT_FALSE(sim_.inBootLoader());
    expectIdentified();
}

TEST_F(SimBootLoaderTest, EraseBlanksTheFlashAndTakesItsTime) {
    ASSERT_NO_FATAL_FAILURE(enterBootLoader());
    // Something has to be in the flash first, or the blank result after the erase would prove
    // nothing.
    exchange(blockRequest(0x1000, {1, 2, 3}), statusAnswer(kWriteBlock));
    ASSERT_NE(sim_.flash(), kBlank);

    sim_.setEraseTime(60);
    const auto start = Clock::now();
    exchange(command(kErase), statusAnswer(kErase));
    // The answer comes after the configured time and not at once, which is how the host learns
    // that the erase is finished. The bound leaves 5 ms of slack.
    EXPECT_GE(msSince(start), 55);
    EXPECT_EQ(sim_.flash(), kBlank);
    EXPECT_EQ(sim_.flashWrites().size(), 1u);  // the record of writes stays
}

struct BlockCase {
    const char* name;
    uint16_t address;
    Bytes data;
};

class BlockWriteTest : public SimBootLoaderTest, public ::testing::WithParamInterface<BlockCase> {};

// Compares the whole flash and not just the written range, so bytes stored in the wrong place are
// found too.
TEST_P(BlockWriteTest, LandsAtItsAddress) {
    const BlockCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(enterBootLoader());
    exchange(blockRequest(c.address, c.data), statusAnswer(kWriteBlock));

    Bytes expected = kBlank;
    for (size_t i = 0; i < c.data.size(); ++i) {
        // Writing past the end continues at address 0. Four bytes at 0xFFFE fill 0xFFFE, 0xFFFF,
        // 0x0000 and 0x0001.
        expected[(c.address + i) % SimMaster::kFlashSize] = c.data[i];
    }
    EXPECT_EQ(sim_.flash(), expected);
    // The record keeps the requested address and the data as one entry, also when the write wraps
    // or carries no data at all.
    EXPECT_EQ(sim_.flashWrites(), (std::vector<FlashWrite>{{c.address, c.data}}));
}

INSTANTIATE_TEST_SUITE_P(SimMaster, BlockWriteTest,
                         ::testing::Values(BlockCase{"AtTheStart", 0x0000, {0x11, 0x22, 0x33}},
                                           BlockCase{"AddressLittleEndian", 0x1234, {0xA5}},
                                           BlockCase{"UpToTheEnd", 0xFFFD, {1, 2, 3}},
                                           BlockCase{
                                               "WrapsToTheStart", 0xFFFE, {0xC3, 0xD4, 0xE5, 0xF6}},
                                           BlockCase{"Empty", 0x0100, {}},
                                           BlockCase{"Longest", 0x8000, pattern(255, 1)}),
                         ByName());

// The requests are built by hand or with `missing` set, so that the announced count and the bytes
// sent disagree or the fields themselves are absent.
struct BadBlockCase {
    const char* name;
    Bytes request;
};

class BadBlockTest : public SimBootLoaderTest,
                     public ::testing::WithParamInterface<BadBlockCase> {};

// In OneByteMissing the count says 4 and three bytes follow. The master must refuse the block as a
// whole and may not store the part that came. NoAddress announces 0 bytes, which would be fine
// with an address, so the missing address alone gets it refused.
TEST_P(BadBlockTest, IsRefusedAndStoresNothing) {
    ASSERT_NO_FATAL_FAILURE(enterBootLoader());
    exchange(GetParam().request, statusAnswer(kWriteBlock, kBadBlock));
    EXPECT_EQ(sim_.flash(), kBlank);
    EXPECT_TRUE(sim_.flashWrites().empty());
    exchange(blockRequest(0x0000, {7}), statusAnswer(kWriteBlock));  // the next one is fine
}

INSTANTIATE_TEST_SUITE_P(
    SimMaster, BadBlockTest,
    ::testing::Values(BadBlockCase{"OneByteMissing", blockRequest(0x0010, {1, 2, 3, 4}, 1)},
                      BadBlockCase{"AllDataMissing", blockRequest(0x0010, {1, 2, 3, 4}, 4)},
                      BadBlockCase{"NoAddress", {0x06, 0x00, 0x02, kWriteBlock, 0x00, 0x00}},
                      BadBlockCase{"NoPayload", command(kWriteBlock)}),
    ByName());

TEST(SimMasterStandIn, ImageCarriesItsHeader) {
    const Bytes image = SimMaster::makeStandInImage(100, "2.0.2", "SE");
    ASSERT_EQ(image.size(), 100u);
    // Covers the first 32 of the 36 header bytes; the last four are the checksum, which
    // handMadeImage() tests instead. The size 100 is 0x64, stored low byte first.
    const std::string header = std::string("IOLM STAND-IN FW") + std::string("2.0.2\0\0\0", 8) +
                               "SE" + std::string("\0\0", 2) + std::string("\x64\0\0\0", 4);
    EXPECT_EQ(Bytes(image.begin(), image.begin() + 32), Bytes(header.begin(), header.end()));
    // The same arguments must give the same bytes, because tests build an image anew wherever they
    // need it and compare the results.
    EXPECT_EQ(image, SimMaster::makeStandInImage(100, "2.0.2", "SE"));
    // Filler unlike blank flash, so a block left out shows.
    EXPECT_LT(std::count(image.begin() + 36, image.end(), uint8_t{0xFF}), 4);

    // Sizes are brought into range and not refused: the least is the bare 36-byte header and the
    // most is the whole flash.
    EXPECT_EQ(SimMaster::makeStandInImage(10, "2.0.2", "SE").size(), 36u);
    EXPECT_EQ(SimMaster::makeStandInImage(70000, "2.0.2", "SE").size(), SimMaster::kFlashSize);
}

struct RestartCase {
    const char* name;
    // Leaving this out and giving an empty image are different cases: the first keeps the factory
    // firmware, the second erases it.
    std::optional<Bytes> image;  // erased, then written; nothing: neither
    std::optional<size_t> skipBlock;
    Bytes identification;  // empty: the master waits in its boot loader
};

class RestartTest : public SimBootLoaderTest,
                    public ::testing::WithParamInterface<std::tuple<RestartCase, BootWait>> {};

// With no fault set, the outcome depends on the flash and the factory firmware alone. The way of
// waiting matters when neither can run.
TEST_P(RestartTest, RunsWhatTheMasterHoldsElseWaits) {
    const auto& [c, way] = GetParam();
    // Registered for all cases, including those that don't write it, so a registered image must
    // not be taken for present when the flash holds something else.
    sim_.registerImage(kRegisteredImage, "3.0.1", "XE");
    sim_.setBootWait(way);
    ASSERT_NO_FATAL_FAILURE(enterBootLoader());
    if (c.image) {
        download(*c.image, c.skipBlock);
    }
    exchange(command(kRestart), statusAnswer(kRestart));
    // Closes the fixture's port, which is still set to 230400, so that expectComesUp() has the
    // line to itself and starts from a known speed.
    host_.reset();
    expectComesUp(sim_, c.identification, way);
}

// The cases spoil one thing each: a block left at 0xFF, one changed byte, a size of 65537 beyond
// the flash, or a size of 35, one less than the header. All of them must leave the master waiting.
// A registered image is compared in full, so one changed byte at 150 is enough.
INSTANTIATE_TEST_SUITE_P(
    SimMaster, RestartTest,
    ::testing::Combine(
        ::testing::Values(
            RestartCase{"StandInImage", SimMaster::makeStandInImage(1000, "2.1.0", "SE"),
                        std::nullopt, identityAnswer("2.1.0", "SE")},
            RestartCase{"StandInImageFillingTheFlash",
                        SimMaster::makeStandInImage(SimMaster::kFlashSize, "2.0.3", "DE"),
                        std::nullopt, identityAnswer("2.0.3", "DE")},
            RestartCase{"HandMadeStandInImage", handMadeImage(), std::nullopt,
                        identityAnswer("1.2.3", "AB")},
            RestartCase{"StandInImageMissingABlock",
                        SimMaster::makeStandInImage(1000, "2.1.0", "SE"),
                        2,
                        {}},
            RestartCase{"StandInImageWithAByteChanged",
                        withByte(SimMaster::makeStandInImage(1000, "2.1.0", "SE"), 500, 0x00),
                        std::nullopt,
                        {}},
            RestartCase{"StandInImageSizeBeyondTheFlash",
                        withU32(SimMaster::makeStandInImage(1000, "2.1.0", "SE"), 28, 65537),
                        std::nullopt,
                        {}},
            RestartCase{"StandInImageSizeBelowItsHeader",
                        withU32(SimMaster::makeStandInImage(1000, "2.1.0", "SE"), 28, 35),
                        std::nullopt,
                        {}},
            RestartCase{"RegisteredImage", kRegisteredImage, std::nullopt,
                        identityAnswer("3.0.1", "XE")},
            RestartCase{"RegisteredImageWithAByteChanged",
                        withByte(kRegisteredImage, 150, 0x00),
                        std::nullopt,
                        {}},
            RestartCase{"BlankFlash", Bytes{}, std::nullopt, {}},
            // The factory firmware is still there.
            RestartCase{"NothingWritten", std::nullopt, std::nullopt, kIdentityAnswer}),
        kBothWays),
    ByNameAndWay());

TEST_F(SimBootLoaderTest, FactoryFirmwareLastsUntilABlockIsStored) {
    EXPECT_TRUE(sim_.holdsFactoryFirmware());
    ASSERT_NO_FATAL_FAILURE(enterBootLoader());
    const Bytes block = blockRequest(0x0010, {1, 2, 3});
    // The block is announced with three bytes and sent with two. A refusal must leave the factory
    // firmware in place.
    exchange(blockRequest(0x0010, {1, 2, 3}, 1), statusAnswer(kWriteBlock, kBadBlock));
    // Tied to the type of a block write, so it waits for one and refuses it with a status of the
    // test's choice.
    sim_.setFault(fault(Fault::Status, [](auto& s) {
        s.type = kWriteBlock;
        s.status = 0x05;
    }));
    exchange(block, statusAnswer(kWriteBlock, 0x05));
    EXPECT_TRUE(sim_.holdsFactoryFirmware());  // nothing stored so far

    exchange(block, statusAnswer(kWriteBlock));
    EXPECT_FALSE(sim_.holdsFactoryFirmware());
    exchange(command(kRestart), statusAnswer(kRestart));
    host_.reset();
    // Three bytes are no image, and the factory firmware is gone, so nothing can run. The test
    // sets no way of waiting and therefore counts on the download state being the default.
    expectComesUp(sim_, {}, BootWait::DownloadState);
}

// ---- power-up ------------------------------------------------------------------

struct PowerUpCase {
    const char* name;
    Bytes flash;           // loaded before start()
    Bytes identification;  // empty: the master waits in its boot loader
};

// Stands apart from the fixture because that one has already started its master by the time a test
// body runs, and here the flash must be loaded first.
class PowerUpTest : public ::testing::TestWithParam<std::tuple<PowerUpCase, BootWait>> {};

TEST_P(PowerUpTest, OverALoadedFlashRunsARecognisedImageElseWaits) {
    const auto& [c, way] = GetParam();
    SimMaster master;
    master.registerImage(kRegisteredImage, "3.0.1", "XE");
    master.setBootWait(way);
    // All set-up comes before start(), since the choice between firmware and boot loader is made
    // when the master comes up.
    master.loadFlash(c.flash);
    ASSERT_TRUE(master.start());
    Bytes flash = c.flash;
    // Mirrors what loadFlash() must do: fill short contents with 0xFF and cut long ones at the
    // flash's size.
    flash.resize(SimMaster::kFlashSize, 0xFF);
    EXPECT_EQ(master.flash(), flash);
    // Loading the flash gives up the factory firmware even if the contents are blank, unlike a new
    // master that was never loaded.
    EXPECT_FALSE(master.holdsFactoryFirmware());
    expectComesUp(master, c.identification, way);
}

// InterruptedDownload holds 6400 bytes of an image that claims 50142, so its checksum can't match.
// In the oversized case the image ends 10 bytes before the end of the flash and 100 zeros follow;
// 90 are cut off and the image itself is untouched.
INSTANTIATE_TEST_SUITE_P(
    SimMaster, PowerUpTest,
    ::testing::Combine(
        ::testing::Values(
            // 100 blocks of 64 bytes arrived, the rest of the flash is blank.
            PowerUpCase{"InterruptedDownload",
                        prefix(SimMaster::makeStandInImage(50142, "2.0.2", "SE"), 6400),
                        {}},
            PowerUpCase{"BlankFlash", {}, {}},
            PowerUpCase{"StandInImage", SimMaster::makeStandInImage(5000, "2.1.0", "XE"),
                        identityAnswer("2.1.0", "XE")},
            // Cut to the flash's size, the image stays whole.
            PowerUpCase{
                "StandInImageAndBytesBeyondTheFlash",
                concat({SimMaster::makeStandInImage(SimMaster::kFlashSize - 10, "2.0.3", "DE"),
                        Bytes(100, 0x00)}),
                identityAnswer("2.0.3", "DE")},
            PowerUpCase{"RegisteredImage", kRegisteredImage, identityAnswer("3.0.1", "XE")}),
        kBothWays),
    ByNameAndWay());

struct PlugInAgainCase {
    const char* name;
    // Image cases need this set to true, since the download works in the boot loader alone.
    bool startDownload;          // the host took the master into its boot loader
    std::optional<Bytes> image;  // and then erased the flash and wrote this
    Bytes identification;        // plugged in again; empty: the boot loader waits
};

class PlugInAgainTest
    : public SimBootLoaderTest,
      public ::testing::WithParamInterface<std::tuple<PlugInAgainCase, BootWait>> {};

// The fixture's master is unplugged and comes back as another one.
TEST_P(PlugInAgainTest, ComesUpOverWhatWasLeft) {
    const auto& [c, way] = GetParam();
    // The last two bytes equal those of the default identity because identityAnswer() has them
    // built in; the version and edition are what show that the identity was taken over.
    sim_.setIdentity({"1.4.7", "XY", {0x12, 0x34}});
    sim_.registerImage(kRegisteredImage, "3.0.1", "XE");
    sim_.setBootWait(way);
    if (c.startDownload) {
        ASSERT_NO_FATAL_FAILURE(enterBootLoader());
    }
    if (c.image) {
        // Whatever the image, this begins with an erase, so even an empty one costs the master its
        // factory firmware.
        download(*c.image);
    }
    sim_.unplug();

    SimMaster again;  // of another identity and boot-wait way until it takes over
    // Must come before start(). It has to bring along the flash, the identity, the registered
    // image, the way of waiting and whether the factory firmware is left; being in the boot loader
    // is not brought along.
    again.powerUpOver(sim_);
    ASSERT_TRUE(again.start());
    EXPECT_EQ(again.flash(), sim_.flash());
    // Entering the boot loader alone destroys nothing. The factory firmware is lost once an erase
    // or a write has happened, which in these cases means that there was an image.
    EXPECT_EQ(again.holdsFactoryFirmware(), !c.image);
    expectComesUp(again, c.identification, way);
}

// The partly written case stores 720 of 1000 bytes, so the image has a valid header but fails its
// checksum, and the loader waits.
INSTANTIATE_TEST_SUITE_P(
    SimMaster, PlugInAgainTest,
    ::testing::Combine(
        ::testing::Values(PlugInAgainCase{"RunningItsFirmware", false, std::nullopt,
                                          identityAnswer("1.4.7", "XY")},
                          PlugInAgainCase{"InItsBootLoaderWithNothingWritten", true, std::nullopt,
                                          identityAnswer("1.4.7", "XY")},
                          PlugInAgainCase{"Erased", true, Bytes{}, {}},
                          PlugInAgainCase{"ErasedAndSomeBlocksWritten",
                                          true,
                                          prefix(SimMaster::makeStandInImage(1000, "2.1.0", "SE"),
                                                 3 * kBlockSize),
                                          {}},
                          PlugInAgainCase{"RegisteredImageWritten", true, kRegisteredImage,
                                          identityAnswer("3.0.1", "XE")}),
        kBothWays),
    ByNameAndWay());

// ---- boot loader faults -----------------------------------------------------------

TEST_F(SimBootLoaderTest, StatusFaultRefusesTheCommandOfItsTypeOnly) {
    // Kept in a variable and changed as the test moves on. Altering it does nothing by itself;
    // each new version takes effect with the next setFault().
    FaultSpec refuse = fault(Fault::Status, [](auto& s) {
        s.type = kStartDownload;
        s.status = 0x21;
    });
    sim_.setFault(refuse);
    expectIdentified();  // other types pass and leave the fault in place
    exchange(command(kStartDownload), statusAnswer(kStartDownload, 0x21));
    // A refused command must have no effect, so the master is still in its firmware at 921600 and
    // the next attempt can use the same port.
    EXPECT_FALSE(sim_.inBootLoader());
    ASSERT_NO_FATAL_FAILURE(enterBootLoader());  // the fault covered one request

    exchange(blockRequest(0x0010, {1, 2}), statusAnswer(kWriteBlock));
    sim_.setEraseTime(10000);  // a refused erase answers at once
    refuse.type = kErase;
    refuse.status = 0x22;
    sim_.setFault(refuse);
    exchange(command(kErase), statusAnswer(kErase, 0x22));
    // The first byte of the earlier block is still there, so the refusal came instead of the erase
    // and not after it.
    EXPECT_EQ(sim_.flash()[0x0010], 1);

    // Needed before download(), which erases first: with 10 seconds still set, its answer would
    // come long after kAnswerMs.
    sim_.setEraseTime(kTestEraseMs);
    download(SimMaster::makeStandInImage(500, "2.1.0", "SE"));
    refuse.type = kRestart;
    refuse.status = 0x23;
    sim_.setFault(refuse);
    exchange(command(kRestart), statusAnswer(kRestart, 0x23));
    // The refused restart leaves the loader running at 230400. The same command sent again goes
    // through, since the fault was used up, and the image just written can then run.
    EXPECT_TRUE(sim_.inBootLoader());
    exchange(command(kRestart), statusAnswer(kRestart));
    EXPECT_FALSE(sim_.inBootLoader());
}

struct BlockFaultCase {
    const char* name;
    FaultSpec applied;
    Bytes answers;  // to three blocks, for 0x0000, 0x0100 and 0x0200
    // In the order of storing. Blocks that were refused or came after an unplugging are absent.
    std::vector<uint16_t> stored;
    bool unplugs = false;
};

class BlockFaultTest : public SimBootLoaderTest,
                       public ::testing::WithParamInterface<BlockFaultCase> {};

TEST_P(BlockFaultTest, AnswersAndStoresAsPromised) {
    const BlockFaultCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(enterBootLoader());
    // Set after entering the boot loader, so the start request isn't affected and doesn't use up a
    // fault that applies to any type.
    sim_.setFault(c.applied);
    Bytes requests;
    for (const uint16_t address : {uint16_t{0x0000}, uint16_t{0x0100}, uint16_t{0x0200}}) {
        // The second data byte is the high byte of the address, so the three blocks differ in
        // content too.
        const Bytes block = blockRequest(address, {0xB0, static_cast<uint8_t>(address >> 8)});
        requests.insert(requests.end(), block.begin(), block.end());
    }
    // The blocks go out in one write without waiting for answers. A host that waited would be
    // stuck at the first withheld answer, and the fault that unplugs must act with a request still
    // in the line.
    ASSERT_TRUE(host_->send(requests));
    EXPECT_EQ(host_->receive(c.answers.size(), kAnswerMs), c.answers);

    if (c.unplugs) {
        // The expected answers have been read by now, as this check requires. Two answers must get
        // through before the line goes down.
        expectHungUp(*host_);
        EXPECT_TRUE(eventually([&] { return sim_.unplugged(); }));  // set just after the close
    } else {
        EXPECT_EQ(host_->drain(), Bytes{});
        EXPECT_FALSE(sim_.unplugged());
    }
    std::vector<uint16_t> stored;
    for (const FlashWrite& write : sim_.flashWrites()) {
        stored.push_back(write.address);
    }
    // Compares what was stored apart from what was answered. NoAnswer and WrongType spoil the
    // answer while the block is still written; a Status fault prevents the write.
    EXPECT_EQ(stored, c.stored);
}

// Status 0, the answer to a block that was stored.
const Bytes kBlockOk = statusAnswer(kWriteBlock);

INSTANTIATE_TEST_SUITE_P(
    SimMaster, BlockFaultTest,
    ::testing::Values(BlockFaultCase{"StatusForEveryBlock",
                                     fault(Fault::Status,
                                           [](auto& s) {
                                               // Overrides the count of 1 from fault(), so the
                                               // refusal covers all three blocks.
                                               s.count = 0;
                                               s.type = kWriteBlock;
                                               s.status = 0x05;
                                           }),
                                     repeated(statusAnswer(kWriteBlock, 0x05), 3),
                                     {}},
                      BlockFaultCase{
                          "StatusForTwoBlocks",
                          fault(Fault::Status,
                                [](auto& s) {
                                    // Used up by the first two blocks; the third, at 0x0200, is
                                    // stored as usual.
                                    s.count = 2;
                                    s.type = kWriteBlock;
                                    s.status = 0x05;
                                }),
                          concat({repeated(statusAnswer(kWriteBlock, 0x05), 2), kBlockOk}),
                          {0x0200}},
                      // Blocks for other addresses do not use the fault up.
                      BlockFaultCase{"StatusForOneAddress",
                                     fault(Fault::Status,
                                           [](auto& s) {
                                               s.type = kWriteBlock;
                                               s.status = 0x07;
                                               // Without this flag the address is not compared and
                                               // the fault would hit the first block, 0x0000, and
                                               // be spent there.
                                               s.matchAddress = true;
                                               s.address = 0x0100;
                                           }),
                                     concat({kBlockOk, statusAnswer(kWriteBlock, 0x07), kBlockOk}),
                                     {0x0000, 0x0200}},
                      BlockFaultCase{"StatusForAnotherCommand",
                                     fault(Fault::Status, [](auto& s) { s.type = kErase; }),
                                     repeated(kBlockOk, 3),
                                     {0x0000, 0x0100, 0x0200}},
                      BlockFaultCase{"WrongTypeStillStores",
                                     fault(Fault::WrongType,
                                           [](auto& s) {
                                               s.count = 0;
                                               s.type = 0x70;
                                           }),
                                     repeated(statusAnswer(0x70), 3),
                                     {0x0000, 0x0100, 0x0200}},
                      BlockFaultCase{"NoAnswerStillStores",
                                     fault(Fault::NoAnswer),
                                     repeated(kBlockOk, 2),
                                     {0x0000, 0x0100, 0x0200}},
                      BlockFaultCase{"UnplugAfterTwoBlocks",
                                     fault(Fault::UnplugAfterBlocks, [](auto& s) { s.blocks = 2; }),
                                     repeated(kBlockOk, 2),
                                     {0x0000, 0x0100},
                                     true}),
    ByName());

TEST_F(SimBootLoaderTest, UnplugCutsALongEraseShort) {
    ASSERT_NO_FATAL_FAILURE(enterBootLoader());
    exchange(blockRequest(0x0000, {1}), statusAnswer(kWriteBlock));
    sim_.setEraseTime(30000);
    ASSERT_TRUE(host_->send(command(kErase)));
    // The third request is the erase, after the start request and the block write. Waiting for it
    // makes sure the erase is under way before the line is cut.
    ASSERT_TRUE(sim_.waitForRequests(3, kAnswerMs));
    EXPECT_TRUE(eventually([&] { return sim_.flash() == kBlank; }));  // blank from the start
    EXPECT_FALSE(sim_.holdsFactoryFirmware());

    const auto start = Clock::now();
    sim_.unplug();
    // The erase would take 30 seconds, so unplug() must interrupt it. The silence checked next
    // shows that no late success is reported for the erase that was cut off.
    EXPECT_LT(msSince(start), 500);
    EXPECT_EQ(host_->drain(), Bytes{});
    expectHungUp(*host_);
}

TEST(SimMasterLifetime, StopsPromptlyWhileErasing) {
    auto master = std::make_unique<SimMaster>();
    ASSERT_TRUE(master->start());
    // Long enough that the master is certainly still erasing when it is destroyed.
    master->setEraseTime(30000);
    {
        // The inner scope closes the first port before the second is opened at the boot loader's
        // speed, as reopen() does in the fixture.
        Host host(master->slavePath());
        ASSERT_TRUE(host.send(command(kStartDownload)));
        ASSERT_EQ(host.receive(6, kAnswerMs), statusAnswer(kStartDownload));
    }
    Host host(master->slavePath(), kBootBaud);
    ASSERT_TRUE(host.send(command(kErase)));
    // The start request was the first, so the second is the erase, and the master is busy with it
    // when it is destroyed.
    ASSERT_TRUE(master->waitForRequests(2, kAnswerMs));

    const auto start = Clock::now();
    master.reset();
    EXPECT_LT(msSince(start), 500);
    expectHungUp(host);
}

// ---- the port and its device ---------------------------------------------------

constexpr uint8_t kControl = 0x01;
// A read isn't answered with its own type: success comes as kReadData and failure as kReadError.
constexpr uint8_t kRead = 0x02;
// A write likewise comes back as kWriteDone or kWriteError. The other port requests are answered
// under the type they were sent with.
constexpr uint8_t kWrite = 0x03;
constexpr uint8_t kReadError = 0x06;
constexpr uint8_t kWriteError = 0x07;
constexpr uint8_t kWriteDone = 0x08;
constexpr uint8_t kReadData = 0x09;
constexpr uint8_t kInputs = 0x0A;
constexpr uint8_t kOutputs = 0x0B;
constexpr uint8_t kExchange = 0x0C;
// Returns the same inputs as kInputs, but under its own type, so an answer must not be built with
// a fixed type.
constexpr uint8_t kInputsToo = 0x0D;
constexpr uint8_t kPortState = 0x0E;
constexpr uint8_t kMasterStatus = 0xDD;
constexpr uint8_t kExtended = 0xDE;

// These codes go out as the second payload byte of an error answer, behind 0x80.
constexpr uint8_t kIndexNotAvailable = 0x11;
constexpr uint8_t kSubindexNotAvailable = 0x12;
constexpr uint8_t kAccessDenied = 0x23;
constexpr uint8_t kLengthOverrun = 0x33;
constexpr uint8_t kLengthUnderrun = 0x34;

// On the line an index goes low byte first, so this one is sent as 0x10 0x00. Of the five the tag
// alone accepts writes.
constexpr uint16_t kVendorName = 0x0010;
constexpr uint16_t kProductName = 0x0012;
constexpr uint16_t kSerialNumber = 0x0015;
constexpr uint16_t kFirmwareRevision = 0x0017;
constexpr uint16_t kTag = 0x0018;

// Does the same framing as request() but with a payload given by the caller. The length counts the
// header, so an empty payload gives 5.
Bytes frame(uint8_t type, const Bytes& payload) {
    const size_t length = 5 + payload.size();
    Bytes out;
    out.reserve(length);
    for (const size_t byte : {length & 0xFF, length >> 8, size_t{0x02}, size_t{type}, size_t{0}}) {
        out.push_back(static_cast<uint8_t>(byte));
    }
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The bytes carry no terminating zero; on the line a count ahead of them gives the length.
Bytes text(const std::string& value) {
    return Bytes(value.begin(), value.end());
}

uint8_t low(uint16_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}

uint8_t high(uint16_t value) {
    return static_cast<uint8_t>(value >> 8);
}

// The count field is one byte. Longer data would wrap, 256 becoming 0, so callers must keep within
// 255 bytes.
uint8_t count(const Bytes& bytes) {
    return static_cast<uint8_t>(bytes.size());
}

// Index 0x1000 goes out as 0x00 0x10. With the bytes swapped it would be the vendor name, which is
// why that index must be refused as not available. Subindex 0 stands for the whole object.
Bytes readRequest(uint16_t index, uint8_t subindex = 0) {
    return frame(kRead, {low(index), high(index), subindex});
}

// A write announcing data.size() bytes, the last `missing` of them left off
// and `extra` bytes after them.
Bytes writeRequest(uint16_t index, const Bytes& data, uint8_t subindex = 0, size_t missing = 0,
                   const Bytes& extra = {}) {
    // The count byte is taken from `data` and not from what is sent. Writing "abc" to the tag with
    // one byte missing sends 18 00 00 03 'a' 'b', and the master must notice the gap.
    const Bytes sent(data.begin(), data.end() - static_cast<std::ptrdiff_t>(missing));
    return frame(kWrite, concat({{low(index), high(index), subindex, count(data)}, sent, extra}));
}

// Empty data gives a count of 0 and nothing after it, which is how an empty text is read.
Bytes readAnswer(const Bytes& data) {
    return frame(kReadData, concat({{count(data)}, data}));
}

Bytes readError(uint8_t code) {
    return frame(kReadError, {0x80, code});
}

Bytes writeError(uint8_t code) {
    return frame(kWriteError, {0x80, code});
}

// The answer to a write that was stored: a single zero byte under its own type.
const Bytes kWritten = frame(kWriteDone, {0x00});

// The code comes before the count here, and the answer puts its status in the code's place.
Bytes extended(uint8_t code, const Bytes& data) {
    return frame(kExtended, concat({{code, count(data)}, data}));
}

Bytes extendedAnswer(uint8_t status, const Bytes& data) {
    return frame(kExtended, concat({{status, count(data)}, data}));
}

// Direct Parameter Page 1 of the default device.
const Bytes kPage = {0x00, 0x00, 0x1E, 0x2B, 0x11, 0x10, 0x08, 0x01,
                     0x2C, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00};
// The second and third payload bytes follow the device's comSpeed and minCycleTime, as
// AnotherDeviceShowsEverywhere shows by changing them, so this constant suits the default device
// alone.
const Bytes kPortOperating = frame(kPortState, {0x03, 0x02, 0x1E, 0x00});
const Bytes kPortEmpty = frame(kPortState, {0x00, 0x00, 0x00, 0x00});
// Differs from kDeviceLost in one byte, 0x80 against 0xC0. Both have the same event code, 0x0010,
// at the end.
const Bytes kDeviceFound = {0x0C, 0x00, 0x02, 0x04, 0x00, 0x00, 0x80, 0x00, 0x40, 0x00, 0x10, 0x00};
const Bytes kDeviceLost = {0x0C, 0x00, 0x02, 0x04, 0x00, 0x00, 0xC0, 0x00, 0x40, 0x00, 0x10, 0x00};
const Bytes kPortStateQuery = frame(kPortState, {0x00, 0x00});

class SimPortTest : public SimMasterTest {
  protected:
    // Identification answered next, and nothing before it: no stray or
    // doubled answer is left on the line. Quicker than watching for silence.
    void expectNothingElse() const { ASSERT_NO_FATAL_FAILURE(expectIdentified()); }

    // Takes the event off the line as well, so the next exchange starts with its own answer. Works
    // on a plugged device only: if it is already out, no event comes and the comparison fails.
    void pull() {
        sim_.pullDevice();
        EXPECT_EQ(host_->receive(kDeviceLost.size(), kAnswerMs), kDeviceLost);
        EXPECT_FALSE(sim_.devicePlugged());
    }

    // The counterpart of pull() and bound in the same way: the port must be empty, because
    // plugging in twice sends no second event.
    void plug() {
        sim_.plugDevice();
        EXPECT_EQ(host_->receive(kDeviceFound.size(), kAnswerMs), kDeviceFound);
        EXPECT_TRUE(sim_.devicePlugged());
    }
};

struct PortCase {
    const char* name;
    Bytes request;
    Bytes answer;
    // Cases for an empty port set this to false at the end of their list; the rest leave it out.
    bool plugged = true;
};

class PortAnswerTest : public SimPortTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(PortAnswerTest, AnswersExactly) {
    const PortCase& c = GetParam();
    EXPECT_TRUE(sim_.devicePlugged());  // plugged from the start
    if (!c.plugged) {
        // The event for the pull is consumed inside pull(), so it can't be mistaken for the answer
        // under test.
        ASSERT_NO_FATAL_FAILURE(pull());
    }
    exchange(c.request, c.answer);
    expectNothingElse();
    // The second entry is the identification sent by expectNothingElse(). Pulling the device is no
    // request and leaves no trace here.
    EXPECT_EQ(sim_.requests(), (std::vector<Bytes>{c.request, kIdentify}));
}

// Subindexes of the page count from 1: subindex 5 is byte 4 of kPage, 0x11, and 12 is byte 11,
// 0x34, while 17 lies beyond the 16 bytes. The cases also fix which error wins: a bad subindex
// before denied access, and a missing device before a request cut short.
INSTANTIATE_TEST_SUITE_P(
    Port, PortAnswerTest,
    ::testing::Values(
        PortCase{"Control", frame(kControl, {0x05, 0x01}), frame(kControl, {0x00})},
        PortCase{"PortStateOperating", kPortStateQuery, kPortOperating},
        PortCase{"ReadPage", readRequest(0x0000), readAnswer(kPage)},
        PortCase{"ReadPageRevision", readRequest(0x0000, 5), readAnswer({0x11})},
        PortCase{"ReadPageVendorIdLow", readRequest(0x0000, 9), readAnswer({0x2C})},
        PortCase{"ReadPageDeviceIdLow", readRequest(0x0000, 12), readAnswer({0x34})},
        PortCase{"ReadPageLastByte", readRequest(0x0000, 16), readAnswer({0x00})},
        PortCase{"ReadPageBeyondItsEnd", readRequest(0x0000, 17), readError(kSubindexNotAvailable)},
        PortCase{"ReadVendorName", readRequest(kVendorName), readAnswer(text("Simulated Devices"))},
        PortCase{"ReadProductName", readRequest(kProductName), readAnswer(text("SIM-DEV-1"))},
        PortCase{"ReadSerialNumber", readRequest(kSerialNumber), readAnswer(text("SN000001"))},
        PortCase{"ReadFirmwareRevision", readRequest(kFirmwareRevision), readAnswer(text("V1.0"))},
        PortCase{"ReadTag", readRequest(kTag), readAnswer(text("***"))},
        PortCase{"ReadIndexHighByteSecond", readRequest(0x1000), readError(kIndexNotAvailable)},
        PortCase{"ReadUnknownIndex", readRequest(0x0011), readError(kIndexNotAvailable)},
        PortCase{"ReadTextSubindex", readRequest(kVendorName, 1), readError(kSubindexNotAvailable)},
        PortCase{"ReadWithoutSubindex", frame(kRead, {0x10, 0x00}), readError(kLengthUnderrun)},
        PortCase{"WriteTag", writeRequest(kTag, text("line 4")), kWritten},
        PortCase{"WriteLongestTag", writeRequest(kTag, pattern(32, 0x41)), kWritten},
        PortCase{"WriteEmptyTag", writeRequest(kTag, {}), kWritten},
        PortCase{"WriteTagTooLong", writeRequest(kTag, pattern(33, 0x41)),
                 writeError(kLengthOverrun)},
        PortCase{"WriteTagCutShort", writeRequest(kTag, text("abc"), 0, 1),
                 writeError(kLengthUnderrun)},
        PortCase{"WriteWithoutCount", frame(kWrite, {0x18, 0x00, 0x00}),
                 writeError(kLengthUnderrun)},
        PortCase{"WriteTagSubindex", writeRequest(kTag, text("x"), 1),
                 writeError(kSubindexNotAvailable)},
        PortCase{"WritePage", writeRequest(0x0000, kPage), writeError(kAccessDenied)},
        PortCase{"WritePageByte", writeRequest(0x0000, {0x01}, 2), writeError(kAccessDenied)},
        PortCase{"WritePageBeyondItsEnd", writeRequest(0x0000, {0x01}, 17),
                 writeError(kSubindexNotAvailable)},
        PortCase{"WriteVendorName", writeRequest(kVendorName, text("x")),
                 writeError(kAccessDenied)},
        PortCase{"WriteSerialNumber", writeRequest(kSerialNumber, text("x")),
                 writeError(kAccessDenied)},
        PortCase{"WriteUnknownIndex", writeRequest(0x0019, text("x")),
                 writeError(kIndexNotAvailable)},
        PortCase{"Inputs", frame(kInputs, {}), frame(kInputs, {0x00, 0x00})},
        PortCase{"InputsToo", frame(kInputsToo, {}), frame(kInputsToo, {0x00, 0x00})},
        PortCase{"Outputs", frame(kOutputs, {0x55}), frame(kOutputs, {0x00})},
        PortCase{"ExchangeEchoesTheOutputs", frame(kExchange, {0x55}),
                 frame(kExchange, {0x55, 0x00})},
        PortCase{"MasterStatus", frame(kMasterStatus, {}), frame(kMasterStatus, {0x00})},
        PortCase{"ExtendedEcho", extended(0x01, {0xA1, 0xB2, 0xC3}),
                 extendedAnswer(0x00, {0xA1, 0xB2, 0xC3})},
        PortCase{"ExtendedEchoOfNothing", extended(0x01, {}), extendedAnswer(0x00, {})},
        PortCase{"ExtendedOneByte", extended(0x02, {0x07, 0x08}), extendedAnswer(0x00, {0x2A})},
        PortCase{"ExtendedFailing", extended(0x03, {}), extendedAnswer(0x05, {})},
        PortCase{"ExtendedUnknownCode", extended(0x7F, {0x01}), extendedAnswer(0x01, {})},
        PortCase{"ExtendedCutShort", frame(kExtended, {0x01, 0x03, 0xA1}),
                 extendedAnswer(0x01, {})},
        PortCase{"ExtendedWithoutCount", frame(kExtended, {0x01}), extendedAnswer(0x01, {})},
        // An empty port.
        PortCase{"PortStateEmpty", kPortStateQuery, kPortEmpty, false},
        PortCase{"ReadPageWithoutDevice", readRequest(0x0000), readError(kIndexNotAvailable),
                 false},
        PortCase{"ReadCutShortWithoutDevice", frame(kRead, {}), readError(kIndexNotAvailable),
                 false},
        PortCase{"WriteTagWithoutDevice", writeRequest(kTag, text("x")),
                 writeError(kIndexNotAvailable), false},
        PortCase{"InputsWithoutDevice", frame(kInputs, {}), frame(kInputs, {}), false},
        PortCase{"InputsTooWithoutDevice", frame(kInputsToo, {}), frame(kInputsToo, {}), false},
        PortCase{"OutputsWithoutDevice", frame(kOutputs, {0x55}), frame(kOutputs, {}), false},
        PortCase{"ExchangeWithoutDevice", frame(kExchange, {0x55}), frame(kExchange, {}), false},
        PortCase{"ControlWithoutDevice", frame(kControl, {0x05, 0x01}), frame(kControl, {0x00}),
                 false},
        PortCase{"MasterStatusWithoutDevice", frame(kMasterStatus, {}),
                 frame(kMasterStatus, {0x00}), false},
        PortCase{"ExtendedWithoutDevice", extended(0x02, {}), extendedAnswer(0x00, {0x2A}), false}),
    ByName());

TEST_F(SimPortTest, TagKeepsWhatWasWrittenLast) {
    const Bytes longest = pattern(32, 0x41);
    // The steps share one master and run in order, so the tag expected after a refused write is
    // the one left by the step before it.
    const struct {
        const char* what;
        Bytes request;
        Bytes answer;
        std::string tag;  // afterwards
    } steps[] = {
        {"write", writeRequest(kTag, text("line 4")), kWritten, "line 4"},
        {"too long", writeRequest(kTag, pattern(33, 0x41)), writeError(kLengthOverrun), "line 4"},
        {"cut short", writeRequest(kTag, text("abc"), 0, 2), writeError(kLengthUnderrun), "line 4"},
        {"bytes beyond the count", writeRequest(kTag, text("ab"), 0, 0, text("cd")), kWritten,
         "ab"},
        {"longest", writeRequest(kTag, longest), kWritten,
         std::string(longest.begin(), longest.end())},
        {"empty", writeRequest(kTag, {}), kWritten, ""},
    };
    for (const auto& step : steps) {
        // Adds the step to failure messages, which would otherwise all point at the same lines in
        // the loop.
        SCOPED_TRACE(step.what);
        exchange(step.request, step.answer);
        // Reads the tag back over the line, and the next check asks the master directly. A write
        // of "ab" followed by surplus "cd" must store "ab": the count decides, and extra bytes are
        // passed over.
        exchange(readRequest(kTag), readAnswer(text(step.tag)));
        EXPECT_EQ(sim_.device().applicationTag, step.tag);
    }
    expectNothingElse();
}

TEST_F(SimPortTest, InputsEchoTheOutputs) {
    // Two bytes in, one byte out by default.
    sim_.setProcessDataIn({0xA1, 0xB2});
    // Outputs are copied over the start of the inputs. From inputs A1 B2, writing 55 66 keeps 55,
    // the one byte that fits, and turns the inputs into 55 B2. Later steps build on this state, so
    // their order matters.
    const struct {
        const char* what;
        Bytes request;
        Bytes answer;
        Bytes in;  // afterwards
        Bytes out;
    } steps[] = {
        {"read", frame(kInputs, {}), frame(kInputs, {0xA1, 0xB2}), {0xA1, 0xB2}, {0x00}},
        {"read too", frame(kInputsToo, {}), frame(kInputsToo, {0xA1, 0xB2}), {0xA1, 0xB2}, {0x00}},
        {"write more than fits",
         frame(kOutputs, {0x55, 0x66}),
         frame(kOutputs, {0x00}),
         {0x55, 0xB2},
         {0x55}},
        {"read after the write",
         frame(kInputs, {}),
         frame(kInputs, {0x55, 0xB2}),
         {0x55, 0xB2},
         {0x55}},
        {"write nothing", frame(kOutputs, {}), frame(kOutputs, {0x00}), {0x55, 0xB2}, {0x55}},
        {"exchange",
         frame(kExchange, {0x77}),
         frame(kExchange, {0x77, 0xB2}),
         {0x77, 0xB2},
         {0x77}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        exchange(step.request, step.answer);
        EXPECT_EQ(sim_.processDataIn(), step.in);
        // Checked after reads as well, to show that reading changes neither image.
        EXPECT_EQ(sim_.processDataOut(), step.out);
    }
    expectNothingElse();

    // The in image keeps its size.
    sim_.setProcessDataIn({1, 2, 3});
    // The size belongs to the device: three bytes are cut to two, and a single 9 is filled up to
    // 9, 0.
    EXPECT_EQ(sim_.processDataIn(), (Bytes{1, 2}));
    sim_.setProcessDataIn({9});
    exchange(frame(kInputs, {}), frame(kInputs, {9, 0}));
}

TEST_F(SimPortTest, AnotherDeviceShowsEverywhere) {
    sim::DeviceSpec device;
    device.minCycleTime = 0x28;
    device.mSequenceCapability = 0x0B;
    device.revisionId = 0x10;
    // The two length values appear on the page as given. The images are sized by the byte counts
    // below, so both have to be set for a consistent device.
    device.processDataInLength = 0x83;
    device.processDataOutLength = 0x82;
    device.processDataInBytes = 4;
    device.processDataOutBytes = 3;
    device.vendorId = 0xABCD;
    device.deviceId = 0xFF123456;  // the high byte is not sent
    device.functionId = 0x8001;
    device.comSpeed = 0x03;
    // Longer than the 64 bytes kept for such texts, to show that setDevice() shortens it and
    // doesn't refuse the device.
    device.vendorName = std::string(70, 'v');
    device.productName = "P";
    device.serialNumber = "";
    device.firmwareRevision = "F2";
    device.applicationTag = std::string(40, 't');
    // Set before the device changes, so that the zeros read later prove the images were made anew
    // and not carried over.
    sim_.setProcessDataIn({1, 2});
    sim_.setDevice(device);

    // Ids stand high byte first on the page, unlike the indexes and lengths of the frames: 0xABCD
    // is AB CD, and 0xFF123456 leaves 12 34 56.
    const Bytes page = {0x00, 0x00, 0x28, 0x0B, 0x10, 0x83, 0x82, 0xAB,
                        0xCD, 0x12, 0x34, 0x56, 0x80, 0x01, 0x00, 0x00};
    exchange(readRequest(0x0000), readAnswer(page));
    exchange(kPortStateQuery, frame(kPortState, {0x03, 0x03, 0x28, 0x00}));
    exchange(readRequest(kVendorName), readAnswer(text(std::string(64, 'v'))));
    exchange(readRequest(kProductName), readAnswer(text("P")));
    exchange(readRequest(kSerialNumber), readAnswer({}));
    exchange(readRequest(kFirmwareRevision), readAnswer(text("F2")));
    exchange(readRequest(kTag), readAnswer(text(std::string(32, 't'))));
    // New images, sized for this device.
    exchange(frame(kInputs, {}), frame(kInputs, {0, 0, 0, 0}));
    // Five bytes are sent to a device with three output bytes. The first three are stored and
    // copied to the inputs, and the fourth input byte keeps its 0.
    exchange(frame(kExchange, {1, 2, 3, 4, 5}), frame(kExchange, {1, 2, 3, 0}));
    EXPECT_EQ(sim_.processDataOut(), (Bytes{1, 2, 3}));
    expectNothingElse();

    device.processDataInBytes = 40;
    device.processDataOutBytes = 33;
    sim_.setDevice(device);
    // Both images stop at 32 bytes, from the 40 and 33 asked for. device() must report the reduced
    // number too, so a reader of the spec gets the real size.
    EXPECT_EQ(sim_.processDataIn(), Bytes(32, 0x00));
    EXPECT_EQ(sim_.processDataOut(), Bytes(32, 0x00));
    EXPECT_EQ(sim_.device().processDataInBytes, 32u);
}

TEST_F(SimPortTest, PlugAndPullFollowTheDevice) {
    exchange(writeRequest(kTag, text("kept")), kWritten);
    sim_.setProcessDataIn({0x12, 0x34});
    ASSERT_NO_FATAL_FAILURE(pull());
    sim_.pullDevice();  // already out: no second event
    exchange(kPortStateQuery, kPortEmpty);
    exchange(readRequest(kTag), readError(kIndexNotAvailable));
    // With no device the outputs are answered with an empty payload instead of the usual zero
    // byte, which tells the host that nothing was taken.
    exchange(frame(kOutputs, {0x99}), frame(kOutputs, {}));
    EXPECT_EQ(sim_.processDataOut(), Bytes{0x00});  // nothing stored

    ASSERT_NO_FATAL_FAILURE(plug());
    sim_.plugDevice();
    exchange(kPortStateQuery, kPortOperating);
    // The tag and the inputs belong to the device and outlast being pulled, so plugging it in
    // again is no reset.
    exchange(readRequest(kTag), readAnswer(text("kept")));
    exchange(frame(kInputs, {}), frame(kInputs, {0x12, 0x34}));
    EXPECT_EQ(host_->drain(), Bytes{});
}

TEST(SimMasterPort, PulledBeforeStartComesUpEmptyAndQuiet) {
    SimMaster master;
    // Allowed before start(), when there is no line to send an event on. The change must not be
    // saved up and reported later, as the drain below checks.
    master.pullDevice();
    ASSERT_TRUE(master.start());
    Host host(master.slavePath());
    ASSERT_TRUE(host.isOpen());
    EXPECT_FALSE(master.devicePlugged());
    ASSERT_TRUE(host.send(kPortStateQuery));
    EXPECT_EQ(host.receive(kPortEmpty.size(), kAnswerMs), kPortEmpty);
    EXPECT_EQ(host.drain(), Bytes{});  // no event for the pull

    master.plugDevice();
    // From here on the master behaves like one that was running when the device came, event first
    // and then the operating state.
    EXPECT_EQ(host.receive(kDeviceFound.size(), kAnswerMs), kDeviceFound);
    ASSERT_TRUE(host.send(kPortStateQuery));
    EXPECT_EQ(host.receive(kPortOperating.size(), kAnswerMs), kPortOperating);
}

TEST_F(SimPortTest, StatusBytesAreTheConfiguredOnes) {
    // Empty until the first complete control request, so a test can tell "none yet" from a request
    // with zero values.
    EXPECT_EQ(sim_.lastControl(), std::nullopt);
    for (const uint8_t status : {uint8_t{0x15}, uint8_t{0x01}, uint8_t{0x02}, uint8_t{0x00}}) {
        SCOPED_TRACE(static_cast<int>(status));
        sim_.setControlStatus(status);
        sim_.setMasterStatus(static_cast<uint8_t>(status + 0x40));
        // Changes with each round, so a remembered request from the round before would show. For
        // status 0x15 it is 0x18.
        const uint8_t selector = static_cast<uint8_t>(status + 3);
        exchange(frame(kControl, {selector, 0x01}), frame(kControl, {status}));
        EXPECT_EQ(sim_.lastControl(), (sim::ControlRequest{selector, 0x01}));
        exchange(frame(kMasterStatus, {}),
                 frame(kMasterStatus, {static_cast<uint8_t>(status + 0x40)}));
    }
    // Without a value the request is answered but not taken.
    exchange(frame(kControl, {0x09}), frame(kControl, {0x00}));
    // The last complete request had selector 0x00 + 3, so it must still be there. The incomplete
    // one gets the configured status, which the final round left at 0x00.
    EXPECT_EQ(sim_.lastControl(), (sim::ControlRequest{0x03, 0x01}));
    expectNothingElse();
}

struct PortFaultCase {
    const char* name;
    FaultSpec applied;
    Bytes request;
    Bytes expected;
    // The defaults describe an untouched device, so cases that change nothing leave both fields
    // out.
    std::string tag = "***";  // afterwards
    Bytes out = {0x00};
};

class PortFaultTest : public SimPortTest, public ::testing::WithParamInterface<PortFaultCase> {};

// Looks at the answer and at the effect separately. The faults that alter, delay or withhold an
// answer still carry out the request, as NoAnswer does by storing "n"; a Status fault stops it.
TEST_P(PortFaultTest, AnswersAndActsAsPromised) {
    const PortFaultCase& c = GetParam();
    sim_.setFault(c.applied);
    ASSERT_TRUE(host_->send(c.request));
    ASSERT_TRUE(sim_.waitForRequests(1, kAnswerMs));
    EXPECT_EQ(host_->receive(c.expected.size(), kAnswerMs), c.expected);
    // The identification sent here must be answered normally, which also shows that the fault was
    // spent on the first request.
    expectNothingElse();
    EXPECT_EQ(sim_.device().applicationTag, c.tag);
    EXPECT_EQ(sim_.processDataOut(), c.out);
}

// A refusal by Status is a six-byte answer under the request's own type, 0x03 for a write. It
// doesn't use the kWriteError form in which the port reports its own errors.
INSTANTIATE_TEST_SUITE_P(
    Port, PortFaultTest,
    ::testing::Values(
        PortFaultCase{"WrongTypeOnRead", fault(Fault::WrongType, [](auto& s) { s.type = 0x70; }),
                      readRequest(kTag), withByte(readAnswer(text("***")), 3, 0x70)},
        PortFaultCase{"ShortLengthOnRead", fault(Fault::ShortLength, [](auto& s) { s.length = 5; }),
                      readRequest(kTag), Bytes{0x05, 0x00, 0x02, kReadData, 0x00}},
        PortFaultCase{"TwoAnswersOnExchange", fault(Fault::TwoAnswers), frame(kExchange, {0x42}),
                      repeated(frame(kExchange, {0x42, 0x00}), 2), "***", Bytes{0x42}},
        PortFaultCase{"EventBeforePortState",
                      fault(Fault::EventBefore, [](auto& s) { s.eventCode = 0x1234; }),
                      kPortStateQuery, concat({kEventAnswer, kPortOperating})},
        PortFaultCase{
            "NoAnswerStillWrites", fault(Fault::NoAnswer), writeRequest(kTag, text("n")), {}, "n"},
        PortFaultCase{"DelayStillStoresOutputs",
                      fault(Fault::Delay, [](auto& s) { s.delayMs = 20; }), frame(kOutputs, {0x42}),
                      frame(kOutputs, {0x00}), "***", Bytes{0x42}},
        PortFaultCase{"StatusRefusesAWrite",
                      fault(Fault::Status,
                            [](auto& s) {
                                s.type = kWrite;
                                s.status = 0x21;
                            }),
                      writeRequest(kTag, text("n")), statusAnswer(kWrite, 0x21)},
        PortFaultCase{"StatusRefusesOutputs",
                      fault(Fault::Status,
                            [](auto& s) {
                                s.type = kOutputs;
                                s.status = 0x22;
                            }),
                      frame(kOutputs, {0x42}), statusAnswer(kOutputs, 0x22)}),
    ByName());

TEST_F(SimBootLoaderTest, PortCommandsGoUnansweredThere) {
    ASSERT_NO_FATAL_FAILURE(enterBootLoader());
    // One request of each kind the port handles, ten in all, each complete enough that the
    // firmware would answer it.
    const std::vector<Bytes> requests = {
        frame(kControl, {0x05, 0x01}), kPortStateQuery,       readRequest(kTag),
        writeRequest(kTag, text("x")), frame(kInputs, {}),    frame(kOutputs, {0x42}),
        frame(kExchange, {0x42}),      frame(kInputsToo, {}), frame(kMasterStatus, {}),
        extended(0x01, {0x01})};
    for (const Bytes& request : requests) {
        ASSERT_TRUE(host_->send(request));
    }
    // The extra one is the start request from enterBootLoader(). Waiting for the total lets a
    // single drain cover all ten instead of one for each.
    ASSERT_TRUE(sim_.waitForRequests(1 + requests.size(), kAnswerMs));
    EXPECT_EQ(host_->drain(), Bytes{});
    // Silence alone could hide a request that was carried out without an answer, so the tag, the
    // outputs and the control record are checked as well.
    EXPECT_EQ(sim_.device().applicationTag, "***");
    EXPECT_EQ(sim_.processDataOut(), Bytes{0x00});
    EXPECT_EQ(sim_.lastControl(), std::nullopt);
    exchange(command(kErase), statusAnswer(kErase));  // still listening
}

}  // namespace
