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
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
using sim::Fault;
using sim::FaultSpec;
using sim::SimMaster;
using std::chrono::milliseconds;

const Bytes kIdentify = {0x05, 0x00, 0x02, 0x67, 0x00};
const Bytes kIdentityAnswer = {0x0D, 0x00, 0x02, 0x67, 0x00, 0x32, 0x30,
                               0x32, 0x53, 0x45, 0x00, 0x12, 0x34};

constexpr int kAnswerMs = 1000;  // generous bound for bytes that must come
constexpr int kQuietMs = 30;     // how long "nothing more arrives" is watched

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

Bytes request(uint8_t type, size_t payloadSize) {
    const size_t length = 5 + payloadSize;
    Bytes frame = {static_cast<uint8_t>(length & 0xFF), static_cast<uint8_t>(length >> 8), 0x02,
                   type, 0x00};
    for (size_t i = 0; i < payloadSize; ++i) {
        frame.push_back(static_cast<uint8_t>(i));
    }
    return frame;
}

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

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
    explicit Host(const std::string& path, int baud = 921600)
        : fd_(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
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
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool setBaud(int baud) {
        termios tio{};
        if (::tcgetattr(fd_, &tio) != 0) {
            return false;
        }
        ::cfmakeraw(&tio);
        tio.c_cflag |= CLOCAL | CREAD;
        ::cfsetispeed(&tio, speedCode(baud));
        ::cfsetospeed(&tio, speedCode(baud));
        return ::tcsetattr(fd_, TCSANOW, &tio) == 0;
    }

    bool send(const Bytes& bytes) const {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until `count` bytes have come, `timeoutMs` has passed or the line
    // hung up.
    Bytes receive(size_t count, int timeoutMs) const {
        Bytes got;
        const auto deadline = Clock::now() + milliseconds(timeoutMs);
        while (got.size() < count) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                break;
            }
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
                continue;
            }
            uint8_t buffer[512];
            const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }

    // Whatever arrives within `quietMs`.
    Bytes drain(int quietMs = kQuietMs) const {
        return receive(std::numeric_limits<size_t>::max(), quietMs);
    }

  private:
    int fd_;
};

// Names parameterised cases after their `name` field.
struct ByName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& tested) const {
        return tested.param.name;
    }
};

// Shows a parameterised case by its name in failure messages.
template <typename Case>
requires requires(const Case& c) {
    c.name;
}
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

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

class SimMasterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.start());
        host_ = std::make_unique<Host>(sim_.slavePath());
        ASSERT_TRUE(host_->isOpen());
    }

    // Sends the identification request and expects the usual answer.
    void expectIdentified() const {
        ASSERT_TRUE(host_->send(kIdentify));
        EXPECT_EQ(host_->receive(kIdentityAnswer.size(), kAnswerMs), kIdentityAnswer);
    }

    SimMaster sim_;
    std::unique_ptr<Host> host_;
};

TEST_F(SimMasterTest, ServesOnAPseudoTerminal) {
    EXPECT_EQ(sim_.slavePath().rfind("/dev/pts/", 0), 0u) << sim_.slavePath();
    EXPECT_FALSE(sim_.unplugged());
    EXPECT_FALSE(sim_.start());
    EXPECT_TRUE(eventually([&] { return sim_.hostBaud() == 921600; }));
    EXPECT_EQ(sim_.requestCount(), 0u);
    EXPECT_EQ(sim_.ignoredCount(), 0u);
}

TEST_F(SimMasterTest, WaitForRequestsGivesUpAfterItsTimeout) {
    const auto start = Clock::now();
    EXPECT_FALSE(sim_.waitForRequests(1, 20));
    EXPECT_GE(msSince(start), 15);
    EXPECT_LT(msSince(start), 500);
}

// ---- requests and their answers --------------------------------------------

struct AnswerCase {
    const char* name;
    sim::Identity identity;
    Bytes request;
    Bytes answer;
};

class AnswerTest : public SimMasterTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(AnswerTest, AnswersExactly) {
    const AnswerCase& c = GetParam();
    sim_.setIdentity(c.identity);
    ASSERT_TRUE(host_->send(c.request));
    EXPECT_EQ(host_->receive(c.answer.size(), kAnswerMs), c.answer);
    EXPECT_EQ(host_->drain(), Bytes{});
    EXPECT_EQ(sim_.requests(), std::vector<Bytes>{c.request});
    EXPECT_EQ(sim_.ignoredCount(), 0u);
}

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
    ASSERT_TRUE(host_->send({kIdentify.begin(), kIdentify.begin() + 2}));
    std::this_thread::sleep_for(milliseconds(15));
    ASSERT_TRUE(host_->send({kIdentify.begin() + 2, kIdentify.end()}));
    EXPECT_EQ(host_->receive(kIdentityAnswer.size(), kAnswerMs), kIdentityAnswer);

    const Bytes other = request(0x40, 2);
    ASSERT_TRUE(host_->send(concat({kIdentify, other, kIdentify})));
    const Bytes expected = concat({kIdentityAnswer, {6, 0, 2, 0x40, 0, 0}, kIdentityAnswer});
    EXPECT_EQ(host_->receive(expected.size(), kAnswerMs), expected);
    EXPECT_EQ(sim_.requests(), (std::vector<Bytes>{kIdentify, kIdentify, other, kIdentify}));
}

// ---- line speed --------------------------------------------------------------

class LineSpeedTest : public SimMasterTest, public ::testing::WithParamInterface<int> {};

TEST_P(LineSpeedTest, RequestsAtAnotherSpeedAreIgnored) {
    const int baud = GetParam();
    ASSERT_TRUE(host_->setBaud(baud));
    ASSERT_TRUE(host_->send(kIdentify));
    ASSERT_TRUE(eventually([&] { return sim_.ignoredCount() == 1; }));
    EXPECT_EQ(host_->drain(), Bytes{});
    EXPECT_EQ(sim_.requestCount(), 0u);
    EXPECT_EQ(sim_.hostBaud(), static_cast<uint32_t>(baud));

    ASSERT_TRUE(host_->setBaud(921600));
    expectIdentified();
    EXPECT_EQ(sim_.ignoredCount(), 1u);
    EXPECT_EQ(sim_.hostBaud(), 921600u);
}

INSTANTIATE_TEST_SUITE_P(SimMaster, LineSpeedTest, ::testing::Values(9600, 115200, 230400, 460800));

// ---- resynchronising on garbage ---------------------------------------------

struct GarbageCase {
    const char* name;
    Bytes garbage;
};

class ResyncTest : public SimMasterTest, public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(ResyncTest, FindsTheRequestAfterGarbage) {
    ASSERT_TRUE(host_->send(concat({GetParam().garbage, kIdentify})));
    EXPECT_EQ(host_->receive(kIdentityAnswer.size(), kAnswerMs), kIdentityAnswer);
    EXPECT_EQ(host_->drain(), Bytes{});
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
    const char* name;
    FaultSpec spec;
    Bytes expected;  // what the host receives for the identification request
    int minMs = 0;   // not before this much time
};

FaultSpec fault(Fault kind) {
    FaultSpec spec;
    spec.kind = kind;
    spec.count = 1;
    return spec;
}

template <typename Change>
FaultSpec fault(Fault kind, Change change) {
    FaultSpec spec = fault(kind);
    change(spec);
    return spec;
}

Bytes withByte(Bytes bytes, size_t index, uint8_t value) {
    bytes[index] = value;
    return bytes;
}

Bytes longAnswer() {
    Bytes out = kIdentityAnswer;
    out.resize(400, 0x00);
    out[0] = 0x90;
    out[1] = 0x01;
    return out;
}

const Bytes kEventAnswer = {0x0C, 0x00, 0x02, 0x04, 0x00, 0, 0, 0, 0, 0, 0x34, 0x12};

class FaultTest : public SimMasterTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, AnswersAsPromisedThenRecovers) {
    const FaultCase& c = GetParam();
    sim_.setFault(c.spec);
    const auto start = Clock::now();
    ASSERT_TRUE(host_->send(kIdentify));
    ASSERT_TRUE(sim_.waitForRequests(1, kAnswerMs));
    EXPECT_EQ(host_->receive(c.expected.size(), kAnswerMs), c.expected);
    EXPECT_GE(msSince(start), c.minMs);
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
    sim_.setFault(fault(Fault::WrongType, [](auto& s) {
        s.count = 2;
        s.type = 0x68;
    }));
    // An ignored request does not use the fault up.
    ASSERT_TRUE(host_->setBaud(9600));
    ASSERT_TRUE(host_->send(kIdentify));
    ASSERT_TRUE(eventually([&] { return sim_.ignoredCount() == 1; }));
    ASSERT_TRUE(host_->setBaud(921600));

    const Bytes wrong = withByte(kIdentityAnswer, 3, 0x68);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(host_->send(kIdentify));
        EXPECT_EQ(host_->receive(wrong.size(), kAnswerMs), wrong) << "request " << i;
    }
    expectIdentified();
}

TEST_F(SimMasterTest, FaultWithoutCountLastsUntilCleared) {
    sim_.setFault(fault(Fault::NoAnswer, [](auto& s) { s.count = 0; }));
    for (size_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(host_->send(kIdentify));
        ASSERT_TRUE(sim_.waitForRequests(i, kAnswerMs));
    }
    EXPECT_EQ(host_->drain(), Bytes{});
    sim_.setFault({});
    expectIdentified();
}

TEST_F(SimMasterTest, EventsAreNotHeldUpByADelayedAnswer) {
    sim_.setFault(fault(Fault::Delay, [](auto& s) { s.delayMs = 200; }));
    ASSERT_TRUE(host_->send(kIdentify));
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
    uint16_t totalLength;
    Bytes expected;
};

class EventTest : public SimMasterTest, public ::testing::WithParamInterface<EventCase> {};

TEST_P(EventTest, SendsExactly) {
    const EventCase& c = GetParam();
    sim_.sendEvent(c.code, c.data, c.totalLength);
    EXPECT_EQ(host_->receive(c.expected.size(), kAnswerMs), c.expected);
    EXPECT_EQ(host_->drain(), Bytes{});
}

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
    const Bytes raw = {0x02, 0xFF, 0x00, 0x05, 0x7E};
    sim_.sendRaw(raw);
    EXPECT_EQ(host_->receive(raw.size(), kAnswerMs), raw);

    const auto start = Clock::now();
    sim_.sendRawSlowly(raw, 3000);
    EXPECT_GE(msSince(start), 10);
    EXPECT_EQ(host_->receive(raw.size(), kAnswerMs), raw);
    EXPECT_EQ(host_->drain(), Bytes{});
}

// ---- unplugging and stopping -------------------------------------------------

// What the host sees on a vanished device: a hang-up, reads at their end and
// writes failing with EIO.
void expectHungUp(const Host& host) {
    pollfd pfd{host.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&pfd, 1, kAnswerMs), 1);
    EXPECT_NE(pfd.revents & POLLHUP, 0);
    uint8_t byte = 0;
    errno = 0;
    const ssize_t n = ::read(host.fd(), &byte, 1);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == EIO)) << n << " " << errno;
    errno = 0;
    EXPECT_EQ(::write(host.fd(), &byte, 1), -1);
    EXPECT_EQ(errno, EIO);
}

TEST_F(SimMasterTest, UnplugHangsUpTheHost) {
    sim_.unplug();
    EXPECT_TRUE(sim_.unplugged());
    expectHungUp(*host_);
    sim_.sendEvent(0x0010, {});  // no-ops now
    sim_.sendRaw({1, 2, 3});
    sim_.unplug();
}

TEST_F(SimMasterTest, UnplugOnRequestHangsUpInsteadOfAnswering) {
    sim_.setFault(fault(Fault::UnplugOnRequest));
    ASSERT_TRUE(host_->send(kIdentify));
    ASSERT_TRUE(sim_.waitForRequests(1, kAnswerMs));
    EXPECT_TRUE(sim_.unplugged());
    EXPECT_EQ(host_->drain(), Bytes{});
    expectHungUp(*host_);
}

TEST_F(SimMasterTest, HostClosingItsPortIsNoUnplug) {
    expectIdentified();
    host_.reset();
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_FALSE(sim_.unplugged());

    host_ = std::make_unique<Host>(sim_.slavePath());
    ASSERT_TRUE(host_->isOpen());
    expectIdentified();
    EXPECT_EQ(sim_.requestCount(), 2u);
}

TEST_F(SimMasterTest, UnplugCutsADelayedAnswerShort) {
    sim_.setFault(fault(Fault::Delay, [](auto& s) { s.delayMs = 5000; }));
    ASSERT_TRUE(host_->send(kIdentify));
    ASSERT_TRUE(sim_.waitForRequests(1, kAnswerMs));
    const auto start = Clock::now();
    sim_.unplug();
    EXPECT_LT(msSince(start), 500);
    expectHungUp(*host_);
}

TEST(SimMasterLifetime, StopsPromptlyWhileDelayingAnAnswer) {
    auto master = std::make_unique<SimMaster>();
    ASSERT_TRUE(master->start());
    Host host(master->slavePath());
    ASSERT_TRUE(host.isOpen());
    FaultSpec spec = fault(Fault::Delay);
    spec.delayMs = 5000;
    master->setFault(spec);
    ASSERT_TRUE(host.send(kIdentify));
    ASSERT_TRUE(master->waitForRequests(1, kAnswerMs));

    const auto start = Clock::now();
    master.reset();
    EXPECT_LT(msSince(start), 500);
    expectHungUp(host);
}

}  // namespace
