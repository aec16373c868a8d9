// SPDX-License-Identifier: MIT
// Tests of the POSIX operating-system layer against real pseudo-terminals and
// a fake sysfs tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_tree.h"
#include "platform.h"

namespace {

// A pseudo-terminal pair; the layer opens the slave, the test plays the device
// on the master.
class Pty {
  public:
    Pty() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return;
        }
        char name[128] = {};
        if (ptsname_r(master_, name, sizeof name) == 0) {
            slavePath_ = name;
        }
    }
    ~Pty() { closeMaster(); }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool ok() const { return master_ >= 0 && !slavePath_.empty(); }
    int master() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }
    void closeMaster() {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
    }

  private:
    int master_ = -1;
    std::string slavePath_;
};

bool WaitReadable(int fd, int milliseconds) {
    pollfd item = {fd, POLLIN, 0};
    return poll(&item, 1, milliseconds) == 1 && (item.revents & POLLIN) != 0;
}

termios TermiosOf(const PlatformLineSettings& settings) {
    termios t;
    std::memcpy(&t, settings.storage, sizeof t);
    return t;
}

// ---- line mode ------------------------------------------------------------------

struct LineModeCase {
    uint8_t downloadMode;
    uint32_t baud;
    int parity;
    tcflag_t iflagSet;    // input flags the mode must set
    tcflag_t iflagClear;  // and those it must clear
};

// With parity, a byte that arrives damaged is dropped by the line discipline
// (INPCK with IGNPAR, off the raw path that ignores error marks: BRKINT), and
// never marked (PARMRK) nor passed on.
constexpr tcflag_t kDropParityErrors = INPCK | IGNPAR | BRKINT;
constexpr tcflag_t kPassParityErrors = PARMRK | IGNBRK;

// The backend's table fills every entry of PlatformOps.
TEST(PosixBackend, FillsEveryEntryOfTheTable) {
    const PlatformOps* ops = PlatformDefaultOps();
#define EXPECT_ENTRY(member, Name) \
    EXPECT_NE(reinterpret_cast<const void*>(ops->member), nullptr) << #member;
    PLATFORM_OPERATIONS(EXPECT_ENTRY)
#undef EXPECT_ENTRY
}

class LineModeTest : public ::testing::TestWithParam<LineModeCase> {};

TEST_P(LineModeTest, BuildsRawLineWithoutFlowControl) {
    // Start from settings that differ from the wanted ones in every way.
    termios start;
    std::memset(&start, 0, sizeof start);
    start.c_iflag = IXON | IXOFF | IXANY | ICRNL | ISTRIP | IUCLC | INPCK | PARMRK | IGNBRK;
    start.c_oflag = OPOST | ONLCR;
    start.c_lflag = ICANON | ECHO | ISIG;
    start.c_cflag = CS7 | CSTOPB | PARENB | PARODD | CRTSCTS | HUPCL;
    start.c_cc[VMIN] = 0;
    start.c_cc[VTIME] = 5;
    cfsetispeed(&start, B9600);
    cfsetospeed(&start, B9600);
    PlatformLineSettings settings = {};
    std::memcpy(settings.storage, &start, sizeof start);

    PlatformApplyLineMode(&settings, GetParam().downloadMode);

    uint32_t baud = 0;
    int parity = -1;
    int dataBits = 0;
    int stopBits = 0;
    PlatformDescribeLineSettings(&settings, &baud, &parity, &dataBits, &stopBits);
    EXPECT_EQ(baud, GetParam().baud);
    EXPECT_EQ(parity, GetParam().parity);
    EXPECT_EQ(dataBits, 8);
    EXPECT_EQ(stopBits, 1);

    const termios t = TermiosOf(settings);
    EXPECT_EQ(cfgetispeed(&t), cfgetospeed(&t));
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_cflag & (CRTSCTS | PARODD), 0u);
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | ISTRIP | IUCLC), 0u);
    EXPECT_EQ(t.c_iflag & GetParam().iflagSet, GetParam().iflagSet);
    EXPECT_EQ(t.c_iflag & GetParam().iflagClear, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_NE(t.c_cflag & HUPCL, 0u) << "unrelated flags must stay";
}

INSTANTIATE_TEST_SUITE_P(Modes, LineModeTest,
                         ::testing::Values(LineModeCase{0, 921600, 0, 0, INPCK | PARMRK},
                                           LineModeCase{1, 230400, 2, kDropParityErrors,
                                                        kPassParityErrors},
                                           LineModeCase{7, 921600, 0, 0, INPCK | PARMRK}));

// ---- ports on a pseudo-terminal ------------------------------------------------------

class PtyPortTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(pty_.ok());
        sim::FakeUsbSerial device;
        device.devTarget = pty_.slavePath();
        tree_.addUsbSerial(device);
        tree_.activate();
    }
    void TearDown() override {
        if (port_ != PLATFORM_INVALID_PORT) {
            g_platformOps.portClose(port_);
        }
    }
    void openPort() {
        port_ = g_platformOps.portOpen("ttyUSB0", nullptr);
        ASSERT_NE(port_, PLATFORM_INVALID_PORT);
    }
    // Raw mode, so that single bytes pass without a line end.
    void makeRaw() {
        PlatformLineSettings settings;
        ASSERT_TRUE(g_platformOps.portGetLineSettings(port_, &settings));
        PlatformApplyLineMode(&settings, 0);
        ASSERT_TRUE(g_platformOps.portSetLineSettings(port_, &settings));
    }

    Pty pty_;
    sim::FakeTree tree_;
    PlatformPort port_ = PLATFORM_INVALID_PORT;
};

TEST_F(PtyPortTest, OpenIsExclusiveUntilClosed) {
    openPort();
    uint32_t error = 0;
    EXPECT_EQ(g_platformOps.portOpen("ttyUSB0", &error), PLATFORM_INVALID_PORT);
    EXPECT_EQ(error, uint32_t{PLATFORM_OPEN_BUSY});
    error = 0;
    EXPECT_EQ(g_platformOps.portOpen("ttyUSB9", &error), PLATFORM_INVALID_PORT);
    EXPECT_EQ(error, uint32_t{PLATFORM_OPEN_NOT_FOUND});

    EXPECT_TRUE(g_platformOps.portClose(port_));
    port_ = g_platformOps.portOpen("ttyUSB0", nullptr);
    EXPECT_NE(port_, PLATFORM_INVALID_PORT);
}

TEST_F(PtyPortTest, LineSettingsTakeEffect) {
    openPort();
    for (uint8_t mode : {uint8_t{1}, uint8_t{0}}) {
        PlatformLineSettings settings;
        ASSERT_TRUE(g_platformOps.portGetLineSettings(port_, &settings));
        PlatformApplyLineMode(&settings, mode);
        ASSERT_TRUE(g_platformOps.portSetLineSettings(port_, &settings));

        PlatformLineSettings readBack;
        ASSERT_TRUE(g_platformOps.portGetLineSettings(port_, &readBack));
        // The speed is kept; parity is not, since a pseudo-terminal always
        // reports 8 bits without parity.
        uint32_t baud = 0;
        PlatformDescribeLineSettings(&readBack, &baud, nullptr, nullptr, nullptr);
        EXPECT_EQ(baud, mode == 1 ? 230400u : 921600u);
        EXPECT_EQ(TermiosOf(readBack).c_lflag & ICANON, 0u);

        // The input flags as the port itself now reports them.
        termios onPort;
        ASSERT_EQ(tcgetattr(static_cast<int>(port_), &onPort), 0);
        if (mode == 1) {
            EXPECT_EQ(onPort.c_iflag & kDropParityErrors, kDropParityErrors);
            EXPECT_EQ(onPort.c_iflag & kPassParityErrors, 0u);
            EXPECT_NE(onPort.c_lflag & NOFLSH, 0u) << "a break must not empty the queues";
        } else {
            EXPECT_EQ(onPort.c_iflag & (INPCK | PARMRK), 0u);
        }
    }
}

TEST_F(PtyPortTest, PortCallsNeedAnOpenPort) {
    openPort();
    EXPECT_TRUE(g_platformOps.portSetQueues(port_, 4096, 4096));
    EXPECT_TRUE(g_platformOps.portSetReturnAtOnce(port_));
    EXPECT_NE(fcntl(static_cast<int>(port_), F_GETFL) & O_NONBLOCK, 0);

    ASSERT_TRUE(g_platformOps.portClose(port_));
    const PlatformPort closed = port_;
    port_ = PLATFORM_INVALID_PORT;
    PlatformLineSettings settings;
    EXPECT_FALSE(g_platformOps.portSetQueues(closed, 4096, 4096));
    EXPECT_FALSE(g_platformOps.portGetLineSettings(closed, &settings));
    EXPECT_FALSE(g_platformOps.portSetReturnAtOnce(closed));
    EXPECT_FALSE(g_platformOps.portClose(closed));
    EXPECT_FALSE(g_platformOps.portClose(PLATFORM_INVALID_PORT));
}

TEST_F(PtyPortTest, ReadByteReportsIdleDataAndHangUp) {
    openPort();
    makeRaw();
    uint8_t byte = 0;
    uint32_t error = 0;
    EXPECT_EQ(g_platformOps.portReadByte(port_, &byte, &error), PLATFORM_READ_NO_DATA);

    const uint8_t sent = 0xA5;
    ASSERT_EQ(write(pty_.master(), &sent, 1), 1);
    ASSERT_TRUE(WaitReadable(static_cast<int>(port_), 2000));
    EXPECT_EQ(g_platformOps.portReadByte(port_, &byte, &error), PLATFORM_READ_GOT_BYTE);
    EXPECT_EQ(byte, sent);
    EXPECT_EQ(g_platformOps.portReadByte(port_, &byte, &error), PLATFORM_READ_NO_DATA);

    pty_.closeMaster();
    EXPECT_EQ(g_platformOps.portReadByte(port_, &byte, &error), PLATFORM_READ_FAILED);
    EXPECT_EQ(error, static_cast<uint32_t>(PLATFORM_ERROR_DEVICE_GONE));
}

TEST_F(PtyPortTest, WriteReachesTheOtherSide) {
    openPort();
    makeRaw();
    const uint8_t frame[] = {0x05, 0x00, 0x0A, 0x0D, 0x7E};
    uint32_t written = 99;
    ASSERT_TRUE(g_platformOps.portWrite(port_, frame, sizeof frame, &written));
    EXPECT_EQ(written, sizeof frame);

    uint8_t received[16] = {};
    size_t got = 0;
    while (got < sizeof frame && WaitReadable(pty_.master(), 2000)) {
        const ssize_t n = read(pty_.master(), received + got, sizeof received - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    ASSERT_EQ(got, sizeof frame);
    EXPECT_EQ(std::memcmp(received, frame, sizeof frame), 0) << "bytes must pass unchanged";
}

// Settings a terminal program might leave on a port, applied on the peer's
// side before the layer opens it.
termios LeftByATerminalProgram(int master) {
    constexpr tcflag_t kInput = IXON | IXOFF | ICRNL | ISTRIP | INLCR;
    termios t;
    std::memset(&t, 0, sizeof t);
    EXPECT_EQ(tcgetattr(master, &t), 0);
    t.c_iflag |= kInput;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
    t.c_cflag |= CRTSCTS | HUPCL;
    t.c_cc[VTIME] = 7;
    t.c_cc[VMIN] = 3;
    cfsetispeed(&t, B4800);
    cfsetospeed(&t, B4800);
    EXPECT_EQ(tcsetattr(master, TCSANOW, &t), 0);
    termios readBack;
    std::memset(&readBack, 0, sizeof readBack);
    EXPECT_EQ(tcgetattr(master, &readBack), 0);
    // The pseudo-terminal keeps them all, so the tests below start from them.
    EXPECT_EQ(readBack.c_iflag & kInput, kInput);
    EXPECT_NE(readBack.c_cflag & CRTSCTS, 0u);
    return readBack;
}

void ExpectSameLine(const termios& got, const termios& want) {
    EXPECT_EQ(got.c_iflag, want.c_iflag);
    EXPECT_EQ(got.c_oflag, want.c_oflag);
    EXPECT_EQ(got.c_lflag, want.c_lflag);
    EXPECT_EQ(got.c_cflag, want.c_cflag);
    EXPECT_EQ(cfgetospeed(&got), cfgetospeed(&want));
    EXPECT_EQ(cfgetispeed(&got), cfgetispeed(&want));
    EXPECT_EQ(std::memcmp(got.c_cc, want.c_cc, sizeof got.c_cc), 0);
}

TEST_F(PtyPortTest, OpenPassesEveryByteWhateverTheLineWasLeftWith) {
    (void)LeftByATerminalProgram(pty_.master());
    openPort();  // the line as the open leaves it, without the link's settings

    // XON, XOFF, NUL, CR and a byte with the eighth bit: flow control,
    // canonical input, CR mapping and stripping would each change them.
    const uint8_t sent[] = {0x11, 0x13, 0x00, 0x0D, 0xFF};
    ASSERT_EQ(write(pty_.master(), sent, sizeof sent), static_cast<ssize_t>(sizeof sent));
    std::vector<uint8_t> received;
    while (received.size() < sizeof sent && WaitReadable(static_cast<int>(port_), 2000)) {
        uint8_t byte = 0;
        uint32_t error = 0;
        while (g_platformOps.portReadByte(port_, &byte, &error) == PLATFORM_READ_GOT_BYTE) {
            received.push_back(byte);
        }
    }
    EXPECT_EQ(received, std::vector<uint8_t>(sent, sent + sizeof sent));

    // The XOFF above stops nothing, and output goes out as written, unechoed.
    const uint8_t frame[] = {0x0A, 0x11, 0x0D, 0x13};
    uint32_t written = 0;
    ASSERT_TRUE(g_platformOps.portWrite(port_, frame, sizeof frame, &written));
    ASSERT_EQ(written, sizeof frame);
    std::vector<uint8_t> atPeer;
    while (WaitReadable(pty_.master(), atPeer.size() < sizeof frame ? 2000 : 50)) {
        uint8_t chunk[32];
        const ssize_t n = read(pty_.master(), chunk, sizeof chunk);
        if (n <= 0) {
            break;
        }
        atPeer.insert(atPeer.end(), chunk, chunk + n);
    }
    EXPECT_EQ(atPeer, std::vector<uint8_t>(frame, frame + sizeof frame));
}

TEST_F(PtyPortTest, CloseGivesBackTheLineAsFound) {
    const termios found = LeftByATerminalProgram(pty_.master());
    for (uint8_t mode : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(static_cast<int>(mode));
        openPort();
        PlatformLineSettings settings;
        ASSERT_TRUE(g_platformOps.portGetLineSettings(port_, &settings));
        PlatformApplyLineMode(&settings, mode);
        ASSERT_TRUE(g_platformOps.portSetLineSettings(port_, &settings));
        termios inUse;
        ASSERT_EQ(tcgetattr(pty_.master(), &inUse), 0);
        ASSERT_NE(cfgetospeed(&inUse), cfgetospeed(&found)) << "the open must change the line";

        ASSERT_TRUE(g_platformOps.portClose(port_));
        port_ = PLATFORM_INVALID_PORT;
        termios after;
        ASSERT_EQ(tcgetattr(pty_.master(), &after), 0);
        ExpectSameLine(after, found);
    }
}

// The open asks for low latency through the table, so that a simulated chip
// can hear it; a pseudo-terminal knows no such setting, which is no error.
// The close gives back only what the open changed.
struct LatencyCall {
    PlatformPort port;
    bool on;
};
std::vector<LatencyCall> g_latencyCalls;
bool g_latencyAnswer = false;

bool RecordingSetLowLatency(PlatformPort port, bool on) {
    const bool real = PlatformDefaultOps()->portSetLowLatency(port, on);
    EXPECT_FALSE(real) << "a pseudo-terminal has no low-latency setting";
    g_latencyCalls.push_back({port, on});
    return g_latencyAnswer;
}

TEST_F(PtyPortTest, OpenAsksForLowLatencyAndCloseGivesBackOnlyWhatItChanged) {
    for (const bool changed : {true, false}) {
        SCOPED_TRACE(changed);
        g_latencyCalls.clear();
        g_latencyAnswer = changed;
        g_platformOps.portSetLowLatency = RecordingSetLowLatency;
        openPort();
        ASSERT_EQ(g_latencyCalls.size(), 1u);
        EXPECT_EQ(g_latencyCalls[0].port, port_);
        EXPECT_TRUE(g_latencyCalls[0].on);
        makeRaw();  // the port works as ever
        const PlatformPort closed = port_;
        EXPECT_TRUE(g_platformOps.portClose(port_));
        port_ = PLATFORM_INVALID_PORT;
        PlatformRestoreDefaultOps();
        if (changed) {
            ASSERT_EQ(g_latencyCalls.size(), 2u);
            EXPECT_EQ(g_latencyCalls[1].port, closed);
            EXPECT_FALSE(g_latencyCalls[1].on);
        } else {
            EXPECT_EQ(g_latencyCalls.size(), 1u);
        }
    }
    EXPECT_FALSE(g_platformOps.portSetLowLatency(PLATFORM_INVALID_PORT, true));
}

// The receiver's idle wait ends when a byte arrives or when it is ended, and
// otherwise lasts its time; twenty ended or answered waits take far less
// than twenty whole ones, and a wait given less time keeps to it.
TEST_F(PtyPortTest, IdleWaitEndsOnAByteOrWhenEndedElseLastsItsTime) {
    openPort();
    makeRaw();
    using Clock = std::chrono::steady_clock;
    constexpr uint32_t kWhole = PLATFORM_IDLE_WAIT_MS * 1000;
    const auto whole = std::chrono::milliseconds(PLATFORM_IDLE_WAIT_MS);
    // A loaded machine only lengthens a wait: the shortest of three.
    auto shortest = Clock::duration::max();
    for (int i = 0; i < 3; ++i) {
        const auto begun = Clock::now();
        g_platformOps.portIdleWait(port_, 2000);
        shortest = std::min(shortest, Clock::now() - begun);
    }
    EXPECT_GE(shortest, std::chrono::microseconds(1900));
    EXPECT_LT(shortest, whole / 2) << "a wait of 2 ms took the whole idle wait";
    auto start = Clock::now();
    g_platformOps.portIdleWait(port_, kWhole);
    EXPECT_GE(Clock::now() - start, whole - std::chrono::milliseconds(1));

    constexpr int kWaits = 20;
    start = Clock::now();
    for (int i = 0; i < kWaits; ++i) {
        g_platformOps.portEndIdleWait(port_);
        g_platformOps.portIdleWait(port_, kWhole);
    }
    EXPECT_LT(Clock::now() - start, kWaits * whole / 2);

    start = Clock::now();
    for (int i = 0; i < kWaits; ++i) {
        const uint8_t byte = static_cast<uint8_t>(i);
        ASSERT_EQ(::write(pty_.master(), &byte, 1), 1);
        g_platformOps.portIdleWait(port_, kWhole);
        uint8_t got = 0;
        uint32_t error = 0;
        ASSERT_EQ(g_platformOps.portReadByte(port_, &got, &error), PLATFORM_READ_GOT_BYTE);
        EXPECT_EQ(got, byte);
    }
    EXPECT_LT(Clock::now() - start, kWaits * whole / 2);
    // An ending asked for before the wait is not lost.
    g_platformOps.portEndIdleWait(port_);
    start = Clock::now();
    g_platformOps.portIdleWait(port_, kWhole);
    g_platformOps.portIdleWait(port_, kWhole);
    EXPECT_GE(Clock::now() - start, whole - std::chrono::milliseconds(1))
        << "the second wait lasts its time: one ending ends one wait";
}

// Another program on the port: a child process that opens the pty slave
// itself, with or without the lock, keeping or dropping the pty master it
// inherited, and holds it until told to go.
class OtherOpener {
  public:
    OtherOpener(const Pty& pty, bool lock, bool keepMaster) {
        int ready[2];
        int quit[2];
        if (pipe(ready) != 0) {
            return;
        }
        if (pipe(quit) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        rlimit files;
        const int limit = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536
                              ? static_cast<int>(files.rlim_cur)
                              : 65536;
        char path[128] = {};
        std::snprintf(path, sizeof path, "%s", pty.slavePath().c_str());
        const int master = pty.master();
        pid_ = fork();
        if (pid_ == 0) {
            // Only what the other program would have: no descriptor of the test.
            for (int fd = 3; fd < limit; ++fd) {
                if (fd != ready[1] && fd != quit[0] && !(keepMaster && fd == master)) {
                    close(fd);
                }
            }
            const int slave = open(path, O_RDWR | O_NOCTTY);
            char status = 1;
            if (slave < 0 || (lock && flock(slave, LOCK_EX | LOCK_NB) != 0)) {
                status = 0;
            }
            if (write(ready[1], &status, 1) == 1) {
                char unused = 0;
                while (read(quit[0], &unused, 1) < 0 && errno == EINTR) {
                }
            }
            _exit(0);
        }
        close(ready[1]);
        close(quit[0]);
        quit_ = quit[1];
        char status = 0;
        ready_ = pid_ > 0 && WaitReadable(ready[0], 5000) && read(ready[0], &status, 1) == 1 &&
                 status == 1;
        close(ready[0]);
    }
    ~OtherOpener() { stop(); }
    OtherOpener(const OtherOpener&) = delete;
    OtherOpener& operator=(const OtherOpener&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // Closes the port in the child and waits until the child is gone.
    void stop() {
        if (quit_ >= 0) {
            close(quit_);
            quit_ = -1;
        }
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    pid_t pid_ = -1;
    int quit_ = -1;
    bool ready_ = false;
};

struct OtherOpenerCase {
    const char* name;
    bool lock;
    bool keepMaster;  // the child serves the pty itself, like a simulated master
    bool busy;
};

class OtherOpenerTest : public PtyPortTest,
                        public ::testing::WithParamInterface<OtherOpenerCase> {};

TEST_P(OtherOpenerTest, PortHeldElsewhereIsBusyAndLeftAlone) {
    const OtherOpenerCase& c = GetParam();
    const termios before = LeftByATerminalProgram(pty_.master());
    OtherOpener other(pty_, c.lock, c.keepMaster);
    ASSERT_TRUE(other.ready());

    uint32_t error = 0;
    port_ = g_platformOps.portOpen("ttyUSB0", &error);
    if (c.busy) {
        EXPECT_EQ(port_, PLATFORM_INVALID_PORT);
        EXPECT_EQ(error, uint32_t{PLATFORM_OPEN_BUSY});
        // Found among the processes, the other program is named for the
        // hint (once); found through its lock, it is not known.
        char holder[64];
        const bool named = PlatformDescribePortHolder(holder, sizeof holder);
        if (c.lock) {
            EXPECT_FALSE(named);
        } else {
            ASSERT_TRUE(named);
            EXPECT_EQ(std::string(holder), "pid " + std::to_string(other.pid()) + ", unit_tests");
            EXPECT_FALSE(PlatformDescribePortHolder(holder, sizeof holder));
        }
        // The refused open changed nothing on the other program's tty.
        const int probe = open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        int exclusive = -1;
        ASSERT_EQ(ioctl(probe, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0) << "TIOCEXCL left set on a port that is not ours";
        close(probe);
        termios after;
        ASSERT_EQ(tcgetattr(pty_.master(), &after), 0);
        ExpectSameLine(after, before);
    } else {
        EXPECT_NE(port_, PLATFORM_INVALID_PORT);
        EXPECT_EQ(error, 0u);
    }
    if (port_ != PLATFORM_INVALID_PORT) {
        EXPECT_TRUE(g_platformOps.portClose(port_));
        port_ = PLATFORM_INVALID_PORT;
    }

    other.stop();
    port_ = g_platformOps.portOpen("ttyUSB0", &error);
    EXPECT_NE(port_, PLATFORM_INVALID_PORT) << "the port stays busy after the other program left";
}

INSTANTIATE_TEST_SUITE_P(Openers, OtherOpenerTest,
                         ::testing::Values(OtherOpenerCase{"PlainOpen", false, false, true},
                                           OtherOpenerCase{"Locked", true, false, true},
                                           OtherOpenerCase{"PtyPeer", false, true, false},
                                           OtherOpenerCase{"LockedPtyPeer", true, true, true}),
                         [](const ::testing::TestParamInfo<OtherOpenerCase>& opener) {
                             return std::string(opener.param.name);
                         });

TEST(PortReadTest, OtherErrorsAreNotDeviceGone) {
    const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    uint8_t byte = 0;
    uint32_t error = 0;
    EXPECT_EQ(g_platformOps.portReadByte(directory, &byte, &error), PLATFORM_READ_FAILED);
    EXPECT_NE(error, 0u);
    EXPECT_NE(error, static_cast<uint32_t>(PLATFORM_ERROR_DEVICE_GONE));
    uint32_t written = 0;
    EXPECT_FALSE(g_platformOps.portWrite(directory, &byte, 1, &written));
    EXPECT_EQ(written, 0u);
    close(directory);
}

// A process's name as the kernel keeps it, which the process may set to
// anything: bytes that would move a terminal's cursor come as '?'.
TEST(ProcessNameTest, NamesAProgramAndNothingElse) {
    char kept[32] = "";
    ASSERT_EQ(prctl(PR_GET_NAME, kept), 0);
    const struct {
        const char* set;
        size_t size;
        const char* expected;
    } cases[] = {
        {"iolink-device", 32, "iolink-device"},
        {"bad\x1b]0;x\x07\x7f", 32, "bad?]0;x??"},
        {"iolink-device", 4, "iol"},
    };
    const uint32_t self = static_cast<uint32_t>(getpid());
    for (const auto& c : cases) {
        ASSERT_EQ(prctl(PR_SET_NAME, c.set), 0);
        char name[32];
        std::memset(name, 'x', sizeof name);
        EXPECT_TRUE(g_platformOps.processName(self, name, c.size)) << c.set;
        EXPECT_STREQ(name, c.expected);
    }
    ASSERT_EQ(prctl(PR_SET_NAME, kept), 0);

    char name[32] = "x";
    EXPECT_FALSE(g_platformOps.processName(0, name, sizeof name));
    EXPECT_STREQ(name, "");
    // Above the largest process id Linux hands out (2^22).
    EXPECT_FALSE(g_platformOps.processName(0x7FFFFFFE, name, sizeof name));
    EXPECT_FALSE(g_platformOps.processName(self, nullptr, sizeof name));
    EXPECT_FALSE(g_platformOps.processName(self, name, 0));
}

// Names that must be refused although most of them lead to a real terminal.
TEST(PortNameTest, RefusesBadNames) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    sim::FakeTree tree;
    const std::string tooLong(PLATFORM_PORT_NAME_MAX + 1, 'x');
    for (const std::string& name : {std::string("ttyUSB0"), tooLong}) {
        sim::FakeUsbSerial device;
        device.ttyName = name;
        device.devTarget = pty.slavePath();
        tree.addUsbSerial(device);
    }
    std::ofstream(tree.root() + "/dev/plain") << "not a terminal\n";
    tree.activate();

    // Each with the reason it gives (0: any reason but a bad name). A text
    // with "/" is a path, looked up as it is (an absolute one in the tree),
    // and must lead to a terminal.
    const struct {
        const char* name;
        uint32_t error;
    } refused[] = {
        {"", PLATFORM_OPEN_BAD_NAME},
        {tooLong.c_str(), PLATFORM_OPEN_BAD_NAME},
        {"..", PLATFORM_OPEN_BAD_NAME},
        {"../dev/ttyUSB0", PLATFORM_OPEN_NOT_FOUND},  // from the working folder
        {"x/ttyUSB0", PLATFORM_OPEN_NOT_FOUND},
        {"/dev/plain", PLATFORM_OPEN_BAD_NAME},  // a file, no terminal
        {"ttyNONE", PLATFORM_OPEN_NOT_FOUND},
        {"plain", 0},
    };
    for (const auto& c : refused) {
        uint32_t error = 99;
        const PlatformPort port = g_platformOps.portOpen(c.name, &error);
        EXPECT_EQ(port, PLATFORM_INVALID_PORT) << "name \"" << c.name << "\"";
        if (port != PLATFORM_INVALID_PORT) {
            g_platformOps.portClose(port);
        }
        if (c.error != 0) {
            EXPECT_EQ(error, c.error) << "name \"" << c.name << "\"";
        } else {
            EXPECT_NE(error, 0u) << "name \"" << c.name << "\"";
            EXPECT_NE(error, static_cast<uint32_t>(PLATFORM_OPEN_BAD_NAME)) << c.name;
        }
    }
    uint32_t error = 99;
    EXPECT_EQ(g_platformOps.portOpen(nullptr, &error), PLATFORM_INVALID_PORT);
    EXPECT_EQ(error, static_cast<uint32_t>(PLATFORM_OPEN_BAD_NAME));

    // The good name still works, so the refusals above are about the names;
    // so does the path of its node.
    for (const char* good : {"ttyUSB0", "/dev/ttyUSB0"}) {
        const PlatformPort port = g_platformOps.portOpen(good, nullptr);
        EXPECT_NE(port, PLATFORM_INVALID_PORT) << good;
        g_platformOps.portClose(port);
    }
}

// ---- root -----------------------------------------------------------------------

TEST(PlatformRootTest, RefusesRootsThatDoNotFitAndFollowsTheTree) {
    EXPECT_STREQ(PlatformGetRoot(), "/");
    EXPECT_FALSE(PlatformSetRoot(std::string(512, 'r').c_str()));
    EXPECT_FALSE(PlatformSetRoot(nullptr));
    EXPECT_STREQ(PlatformGetRoot(), "/");
    {
        sim::FakeTree tree;
        tree.activate();
        EXPECT_EQ(PlatformGetRoot(), tree.root());
    }
    EXPECT_STREQ(PlatformGetRoot(), "/") << "the tree points the layer back when it goes";
    const std::string longest = "/" + std::string(510, 'r');
    EXPECT_TRUE(PlatformSetRoot(longest.c_str()));
    EXPECT_EQ(PlatformGetRoot(), longest);
    EXPECT_TRUE(PlatformSetRoot("/"));
}

// ---- port listing ----------------------------------------------------------------

struct ExpectedEntry {
    const char* devicePath;
    const char* friendlyName;
    const char* description;
};

const char kInterfaceClass[] = "{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

// In numeric name order: ttyACM0, ttyUSB2, ttyUSB10. The device without a
// serial number is named by its place on the bus (1-2), with "&" before it
// as no serial number has, never by its tty's name.
std::vector<ExpectedEntry> ExpectedListing() {
    static const std::string paths[] = {
        std::string("\\\\?\\usb#vid_1234&pid_5678#ACM-42#") + kInterfaceClass,
        std::string("\\\\?\\usb#vid_0403&pid_aaa1#&1-2#") + kInterfaceClass,
        std::string("\\\\?\\usb#vid_0403&pid_aaa0#SIM00001#") + kInterfaceClass,
    };
    return {
        {paths[0].c_str(), "CDC Modem (ttyACM0)", "CDC Modem"},
        {paths[1].c_str(), "USB Serial Port (ttyUSB2)", "USB Serial Port"},
        {paths[2].c_str(), "USB IO-Link Master (ttyUSB10)", "USB IO-Link Master"},
    };
}

class ListingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        sim::FakeUsbSerial first;  // defaults: 0403/aaa0, product and serial present
        first.ttyName = "ttyUSB10";
        tree_.addUsbSerial(first);
        tree_.addPlatformSerial("ttyS0");
        sim::FakeUsbSerial second;
        second.ttyName = "ttyUSB2";
        second.idProduct = "aaa1";
        second.product = "";  // no product file
        second.serial = "";   // no serial file
        tree_.addUsbSerial(second);
        tree_.addUsbDeviceWithoutTty("0403", "aaa0");
        sim::FakeUsbSerial acm;
        acm.ttyName = "ttyACM0";
        acm.idVendor = "1234";
        acm.idProduct = "5678";
        acm.product = "CDC Modem";
        acm.serial = "ACM-42";
        tree_.addUsbSerial(acm);
        sim::FakeUsbSerial unopenable;  // a name too long to open a port by
        unopenable.ttyName = "ttyUSB" + std::string(PLATFORM_PORT_NAME_MAX - 5, '9');
        tree_.addUsbSerial(unopenable);
        tree_.activate();
    }

    static void ExpectEntry(const ComPortInterface& got, const ExpectedEntry& want) {
        EXPECT_STREQ(got.devicePath, want.devicePath);
        EXPECT_STREQ(got.friendlyName, want.friendlyName);
        EXPECT_STREQ(got.deviceDescription, want.description);
    }

    sim::FakeTree tree_;
};

TEST_F(ListingTest, ListsUsbSerialPortsInNumericOrder) {
    const std::vector<ExpectedEntry> expected = ExpectedListing();
    // The root is accepted with and without a closing slash.
    for (const std::string& root : {tree_.root(), tree_.root() + "/"}) {
        SCOPED_TRACE(root);
        ASSERT_TRUE(PlatformSetRoot(root.c_str()));
        ComPortInterface entries[8];
        std::memset(entries, 0, sizeof entries);
        ASSERT_EQ(g_platformOps.listComPortInterfaces(entries, 8), 3);
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            ExpectEntry(entries[i], expected[i]);
        }
    }
}

TEST_F(ListingTest, StopsAtMaxEntries) {
    const std::vector<ExpectedEntry> expected = ExpectedListing();
    const struct {
        int maxEntries;
        int count;
    } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxEntries);
        // One guard entry past the limit must stay untouched.
        ComPortInterface entries[4];
        std::memset(entries, 0x5A, sizeof entries);
        ASSERT_EQ(g_platformOps.listComPortInterfaces(entries, c.maxEntries), c.count);
        for (int i = 0; i < c.count; ++i) {
            ExpectEntry(entries[i], expected[static_cast<size_t>(i)]);
        }
        EXPECT_EQ(static_cast<unsigned char>(entries[c.count].devicePath[0]), 0x5Au);
    }
}

TEST_F(ListingTest, LongProductKeepsThePortNameInTheFriendlyName) {
    sim::FakeUsbSerial device;
    device.ttyName = "ttyUSB11";
    device.product = std::string(400, 'P');
    tree_.addUsbSerial(device);
    ComPortInterface entries[8];
    ASSERT_EQ(g_platformOps.listComPortInterfaces(entries, 8), 4);
    const std::string friendly = entries[3].friendlyName;
    EXPECT_EQ(friendly.size(), sizeof entries[3].friendlyName - 1);
    EXPECT_EQ(friendly.substr(friendly.size() - 11), " (ttyUSB11)");
    EXPECT_EQ(std::strlen(entries[3].deviceDescription), sizeof entries[3].deviceDescription - 1);
}

TEST(ListingManyTtysTest, PlatformTtysTakeNoRoom) {
    // USB masters made before and after 301 platform ttys, so that whatever
    // order the folder lists them in, one of them comes after the 256th.
    sim::FakeTree tree;
    sim::FakeUsbSerial first;
    first.ttyName = "ttyUSB0";
    tree.addUsbSerial(first);
    for (int i = 0; i <= 300; ++i) {
        tree.addPlatformSerial("ttyS" + std::to_string(i));
    }
    sim::FakeUsbSerial last;
    last.ttyName = "ttyUSB1";
    last.serial = "SIM00002";
    tree.addUsbSerial(last);
    tree.activate();

    ComPortInterface entries[4];
    ASSERT_EQ(g_platformOps.listComPortInterfaces(entries, 4), 2);
    EXPECT_STREQ(entries[0].friendlyName, "USB IO-Link Master (ttyUSB0)");
    EXPECT_STREQ(entries[1].friendlyName, "USB IO-Link Master (ttyUSB1)");
}

TEST(ListingBoundaryTest, NeverLooksAboveTheRoot) {
    // A tree inside another tree whose top holds USB ids: the platform tty of
    // the inner tree must not borrow them.
    sim::FakeTree outer;
    std::ofstream(outer.root() + "/idVendor") << "0403\n";
    std::ofstream(outer.root() + "/idProduct") << "aaa0\n";
    const char* saved = std::getenv("TMPDIR");
    const std::string savedValue = saved != nullptr ? saved : "";
    setenv("TMPDIR", outer.root().c_str(), 1);
    sim::FakeTree inner;
    if (saved != nullptr) {
        setenv("TMPDIR", savedValue.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    ASSERT_EQ(inner.root().rfind(outer.root() + "/", 0), 0u);
    inner.addPlatformSerial("ttyS0");
    inner.activate();
    ComPortInterface entries[2];
    EXPECT_EQ(g_platformOps.listComPortInterfaces(entries, 2), 0);
}

TEST(ListingWithoutTtyClassTest, GivesNothing) {
    sim::FakeTree tree;
    tree.addUsbDeviceWithoutTty("0403", "aaa0");
    tree.activate();
    ComPortInterface entries[2];
    EXPECT_EQ(g_platformOps.listComPortInterfaces(entries, 2), 0);
}

// ---- time, lock, threads -----------------------------------------------------------

TEST(PlatformTimeTest, CounterIsMonotonicAndSleepWaits) {
    int64_t frequency = 0;
    ASSERT_TRUE(g_platformOps.counterFrequency(&frequency));
    EXPECT_EQ(frequency, 1000000000);

    const int64_t start = g_platformOps.counterValue();
    g_platformOps.sleepMilliseconds(20);
    const int64_t elapsed = g_platformOps.counterValue() - start;
    EXPECT_GE(elapsed, 20 * frequency / 1000);
    EXPECT_LT(elapsed, 1000 * frequency / 1000);

    const auto wallStart = std::chrono::steady_clock::now();
    const int64_t counterStart = g_platformOps.counterValue();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t counterTicks = g_platformOps.counterValue() - counterStart;
    const auto wallTicks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - wallStart)
                               .count();
    EXPECT_GE(counterTicks, 10000000);
    EXPECT_LE(counterTicks, wallTicks) << "the counter runs in nanoseconds";
}

bool WaitFor(const std::atomic<int>& value, int wanted) {
    for (int i = 0; i < 2000 && value.load() < wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return value.load() >= wanted;
}

// A routine that takes its time before it marks its end.
struct SlowRoutine {
    int milliseconds = 0;
    std::atomic<int> ended{0};
};

void RunSlowly(void* argument) {
    auto* routine = static_cast<SlowRoutine*>(argument);
    std::this_thread::sleep_for(std::chrono::milliseconds(routine->milliseconds));
    routine->ended = 1;
}

TEST(PlatformThreadTest, JoinReturnsOnceTheRoutineHasEnded) {
    // Static, as a routine the join did not wait for may outlive the test.
    static SlowRoutine routines[3];
    const int milliseconds[3] = {60, 20, 0};
    PlatformThread threads[3];
    for (int i = 0; i < 3; ++i) {
        routines[i].milliseconds = milliseconds[i];
        routines[i].ended = 0;
        ASSERT_TRUE(g_platformOps.threadStart(RunSlowly, &routines[i], &threads[i])) << i;
    }
    // The slowest first: each join returns with its own routine ended.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(g_platformOps.threadJoin(threads[i])) << i;
        EXPECT_EQ(routines[i].ended.load(), 1)
            << "join " << i << " returned before the routine ended";
    }
}

TEST(PlatformThreadTest, StartWithoutRoutineOrRecordStartsNothing) {
    static SlowRoutine routine;
    routine.ended = 0;
    PlatformThread thread;
    EXPECT_FALSE(g_platformOps.threadStart(nullptr, &routine, &thread));
    EXPECT_FALSE(g_platformOps.threadStart(RunSlowly, &routine, nullptr));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(routine.ended.load(), 0);
}

// Shared with the test's threads; static so that a thread stuck by a broken
// lock never touches a finished test's stack, and the test fails instead of
// hanging (it joins its threads only once they are seen to end).
struct LockProbe {
    PlatformLock lock;
    std::atomic<int> owner{0};
    std::atomic<int> other{0};
    std::atomic<int> release{0};
};

TEST(PlatformThreadTest, LockIsReentrantAndKeepsOtherThreadsOut) {
    static LockProbe probe;
    probe.owner = 0;
    probe.other = 0;
    probe.release = 0;
    g_platformOps.lockInit(&probe.lock);

    // Like a critical section, the owner may enter again and holds the lock
    // until it left as often as it entered.
    PlatformThread owner;
    PlatformThread other;
    ASSERT_TRUE(g_platformOps.threadStart(
        [](void* argument) {
            auto* p = static_cast<LockProbe*>(argument);
            g_platformOps.lockEnter(&p->lock);
            g_platformOps.lockEnter(&p->lock);
            g_platformOps.lockLeave(&p->lock);
            p->owner = 1;
            WaitFor(p->release, 1);
            g_platformOps.lockLeave(&p->lock);
            p->owner = 2;
        },
        &probe, &owner));
    ASSERT_TRUE(WaitFor(probe.owner, 1)) << "entering a held lock again blocked its owner";

    ASSERT_TRUE(g_platformOps.threadStart(
        [](void* argument) {
            auto* p = static_cast<LockProbe*>(argument);
            p->other = 1;
            g_platformOps.lockEnter(&p->lock);
            p->other = 2;
            g_platformOps.lockLeave(&p->lock);
            p->other = 3;
        },
        &probe, &other));
    ASSERT_TRUE(WaitFor(probe.other, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(probe.other.load(), 1) << "another thread got past a held lock";

    probe.release = 1;
    ASSERT_TRUE(WaitFor(probe.owner, 2));
    ASSERT_TRUE(WaitFor(probe.other, 3));
    EXPECT_TRUE(g_platformOps.threadJoin(owner));
    EXPECT_TRUE(g_platformOps.threadJoin(other));
    g_platformOps.lockDelete(&probe.lock);
}

TEST(PlatformOpsTest, RestoreBringsBackTheDefaultTable) {
    const PlatformOps* defaults = PlatformDefaultOps();
    ASSERT_NE(defaults, nullptr);
    EXPECT_EQ(g_platformOps.portOpen, defaults->portOpen);
    g_platformOps.portOpen = [](const char*, uint32_t*) { return PlatformPort{42}; };
    g_platformOps.counterValue = nullptr;
    PlatformRestoreDefaultOps();
    EXPECT_EQ(g_platformOps.portOpen, defaults->portOpen);
    EXPECT_EQ(g_platformOps.counterValue, defaults->counterValue);
    EXPECT_EQ(g_platformOps.portOpen("../x", nullptr), PLATFORM_INVALID_PORT);
}

}  // namespace
