// SPDX-License-Identifier: MIT
// The built tool as a process of its own, against simulated masters. The tool
// always looks at the machine's /sys and /dev, so the child sets up a private
// mount namespace in which a fake tree stands at those paths, and then runs
// the tool with its standard output and standard error on pipes to the test,
// as root or as an unprivileged user. Needs root (or CAP_SYS_ADMIN); without
// it the tests are skipped.
//
// Mounts happen only inside the child's own namespace, which is made private
// before anything is mounted, so nothing reaches the machine's mount table;
// the only files written are those of the temporary tree.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "fake_tree.h"
#include "sim_master.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace {

namespace fs = std::filesystem;

// The whole run of the tool, from fork to exit; an update takes about 10 s.
constexpr auto kRunLimit = std::chrono::seconds(60);

// Where the child stopped before the tool ran, sent on the status pipe.
enum Stage : int32_t {
    kStageUnshare = 1,
    kStageMakePrivate,
    kStageBindPts,
    kStageBindNull,
    kStageBindSys,
    kStageBindDev,
    kStageRedirect,
    kStageDropPrivileges,
    kStageExec,
};

struct ChildFailure {
    int32_t stage;
    int32_t error;
};

const char* StageName(int32_t stage) {
    switch (stage) {
        case kStageUnshare:
            return "unshare(CLONE_NEWNS)";
        case kStageMakePrivate:
            return "making / private";
        case kStageBindPts:
            return "binding /dev/pts into the tree";
        case kStageBindNull:
            return "binding /dev/null into the tree";
        case kStageBindSys:
            return "binding the tree's sys onto /sys";
        case kStageBindDev:
            return "binding the tree's dev onto /dev";
        case kStageRedirect:
            return "redirecting standard input and output";
        case kStageDropPrivileges:
            return "becoming an unprivileged user";
        case kStageExec:
            return "exec of " IOLINK_UPDATE_PATH;
        default:
            return "an unknown step";
    }
}

// Every text the child needs, prepared before fork: between fork and exec
// the child calls only async-signal-safe functions (no allocation).
struct ChildPlan {
    std::string treeSys;
    std::string treeDev;
    std::string treePts;
    std::string treeNull;
    std::string tool = IOLINK_UPDATE_PATH;
    std::vector<char*> argv;
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;
    int statusFd = -1;
    // The tool, opened before the fork: an unprivileged user may not be
    // allowed to walk the path to the build folder.
    int toolFd = -1;
    bool unprivileged = false;
};

// The user and group an unprivileged run takes (nobody, nogroup).
constexpr uid_t kUnprivilegedUid = 65534;
constexpr gid_t kUnprivilegedGid = 65534;

[[noreturn]] void ChildFails(const ChildPlan& plan, int32_t stage) {
    const ChildFailure failure{stage, errno};
    const ssize_t written = write(plan.statusFd, &failure, sizeof failure);
    (void)written;
    _exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
    // The child goes with the test if the test dies.
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (unshare(CLONE_NEWNS) != 0) {
        ChildFails(plan, kStageUnshare);
    }
    // Before any mount: otherwise mounts on a shared / would propagate back
    // into the machine's namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ChildFails(plan, kStageMakePrivate);
    }
    // The tree's dev/ttyUSBn lead to /dev/pts/N, which must still resolve once
    // the tree's dev stands at /dev.
    if (mount("/dev/pts", plan.treePts.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ChildFails(plan, kStageBindPts);
    }
    if (mount("/dev/null", plan.treeNull.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ChildFails(plan, kStageBindNull);
    }
    // /sys first: the tree may lie below /dev (a TMPDIR in /dev/shm).
    if (mount(plan.treeSys.c_str(), "/sys", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        ChildFails(plan, kStageBindSys);
    }
    if (mount(plan.treeDev.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        ChildFails(plan, kStageBindDev);
    }
    if (dup2(plan.stdinFd, STDIN_FILENO) < 0 || dup2(plan.stdoutFd, STDOUT_FILENO) < 0 ||
        dup2(plan.stderrFd, STDERR_FILENO) < 0) {
        ChildFails(plan, kStageRedirect);
    }
    // Groups first: after setuid the rights to change them are gone.
    if (plan.unprivileged && (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedGid) != 0 ||
                              setuid(kUnprivilegedUid) != 0)) {
        ChildFails(plan, kStageDropPrivileges);
    }
    // Nothing else of the test (the masters' pseudo-terminals) goes along.
    (void)close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    fexecve(plan.toolFd, plan.argv.data(), environ);
    ChildFails(plan, kStageExec);
}

struct ProcessResult {
    std::string skipReason;  // not empty: no private mount namespace here
    std::string failure;     // not empty: the run went wrong before or around the tool
    std::string output;      // the tool's standard output
    std::string errors;      // the tool's standard error
    int exitCode = -1;
};

class Pipe {
  public:
    Pipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0) {
            fds_[0] = fds_[1] = -1;
        }
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return fds_[0] >= 0; }
    int readEnd() const { return fds_[0]; }
    int writeEnd() const { return fds_[1]; }
    void closeRead() { closeOne(0); }
    void closeWrite() { closeOne(1); }

  private:
    void closeOne(int i) {
        if (fds_[i] >= 0) {
            close(fds_[i]);
            fds_[i] = -1;
        }
    }
    int fds_[2] = {-1, -1};
};

// Reads what is there; false at the end of the stream (or on an error).
bool ReadSome(int fd, std::string* into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            into->append(buffer, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return false;
    }
}

// Lets every user read the tree and walk its folders (whatever the umask was).
void OpenTreeToEveryone(const fs::path& root) {
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (!it->is_symlink()) {
            fs::permissions(it->path(),
                            fs::perms::others_read | fs::perms::group_read |
                                (it->is_directory() ? fs::perms::others_exec | fs::perms::group_exec
                                                    : fs::perms::none),
                            fs::perm_options::add, error);
        }
    }
}

// Closes a descriptor when it goes out of scope.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// The tool's process while RunToolInTree runs it (0 otherwise), for a test
// that kills it on purpose.
std::atomic<pid_t> g_toolProcess{0};

// Runs `iolink-update args...` with `typed` as its standard input (then its
// end), the tree standing at /sys and /dev; as the unprivileged user nobody
// when asked to.
ProcessResult RunToolInTree(const sim::FakeTree& tree, const std::vector<std::string>& args = {},
                            bool unprivileged = false, const std::string& typed = "") {
    ProcessResult result;
    const fs::path root(tree.root());
    ChildPlan plan;
    plan.treeSys = (root / "sys").string();
    plan.treeDev = (root / "dev").string();
    plan.treePts = (root / "dev" / "pts").string();
    plan.treeNull = (root / "dev" / "null").string();
    std::error_code error;
    fs::create_directories(root / "sys" / "class" / "tty", error);
    fs::create_directories(plan.treePts, error);
    { std::ofstream placeholder(plan.treeNull); }
    if (!fs::is_directory(plan.treePts) || !fs::is_regular_file(plan.treeNull)) {
        result.failure = "cannot prepare the mount points in " + tree.root();
        return result;
    }
    if (unprivileged) {
        OpenTreeToEveryone(root);
    }
    plan.unprivileged = unprivileged;
    plan.toolFd = open(plan.tool.c_str(), O_RDONLY | O_CLOEXEC);
    const FdCloser toolCloser{plan.toolFd};
    if (plan.toolFd < 0) {
        result.failure = "cannot open " + plan.tool + ": " + strerror(errno);
        return result;
    }

    std::vector<std::string> words = {"iolink-update"};
    words.insert(words.end(), args.begin(), args.end());
    for (std::string& word : words) {
        plan.argv.push_back(word.data());
    }
    plan.argv.push_back(nullptr);

    Pipe input;
    Pipe output;
    Pipe errors;
    Pipe status;
    if (!input.ok() || !output.ok() || !errors.ok() || !status.ok()) {
        result.failure = std::string("pipe2: ") + strerror(errno);
        return result;
    }
    plan.stdinFd = input.readEnd();
    plan.stdoutFd = output.writeEnd();
    plan.stderrFd = errors.writeEnd();
    plan.statusFd = status.writeEnd();

    const pid_t child = fork();
    if (child < 0) {
        result.failure = std::string("fork: ") + strerror(errno);
        return result;
    }
    if (child == 0) {
        RunChild(plan);
    }
    g_toolProcess = child;
    // What is typed fits the pipe's buffer; then the input ends. A tool that
    // is gone before it reads must not take the test with it (the child was
    // forked with SIGPIPE as it was).
    signal(SIGPIPE, SIG_IGN);
    input.closeRead();
    if (!typed.empty() &&
        write(input.writeEnd(), typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
        result.failure = std::string("writing the input: ") + strerror(errno);
    }
    input.closeWrite();
    output.closeWrite();
    errors.closeWrite();
    status.closeWrite();

    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    std::string statusBytes;
    bool outputOpen = true;
    bool errorsOpen = true;
    bool statusOpen = true;
    bool timedOut = false;
    while (outputOpen || errorsOpen || statusOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[3] = {{output.readEnd(), POLLIN, 0},
                         {status.readEnd(), POLLIN, 0},
                         {errors.readEnd(), POLLIN, 0}};
        if (!outputOpen) {
            fds[0].fd = -1;
        }
        if (!statusOpen) {
            fds[1].fd = -1;
        }
        if (!errorsOpen) {
            fds[2].fd = -1;
        }
        const int ready = poll(fds, 3, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            result.failure = std::string("poll: ") + strerror(errno);
            timedOut = true;  // the child is killed below
            break;
        }
        if (ready <= 0) {
            continue;
        }
        if (outputOpen && fds[0].revents != 0) {
            outputOpen = ReadSome(output.readEnd(), &result.output);
        }
        if (statusOpen && fds[1].revents != 0) {
            statusOpen = ReadSome(status.readEnd(), &statusBytes);
        }
        if (errorsOpen && fds[2].revents != 0) {
            errorsOpen = ReadSome(errors.readEnd(), &result.errors);
        }
    }

    // The child may still be on its way out after closing its output.
    if (timedOut) {
        kill(child, SIGKILL);
    }
    int waitStatus = 0;
    for (;;) {
        const pid_t done = waitpid(child, &waitStatus, timedOut ? 0 : WNOHANG);
        if (done == child) {
            break;
        }
        if (done < 0 && errno != EINTR) {
            result.failure = std::string("waitpid: ") + strerror(errno);
            return result;
        }
        if (timedOut) {
            continue;  // interrupted; the child is already killed
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            timedOut = true;
            kill(child, SIGKILL);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    g_toolProcess = 0;
    if (timedOut && result.failure.empty()) {
        result.failure = "the tool did not end within " + std::to_string(kRunLimit.count()) +
                         " s and was killed";
        return result;
    }
    if (!result.failure.empty()) {
        return result;
    }

    if (!statusBytes.empty()) {
        ChildFailure failure{};
        if (statusBytes.size() != sizeof failure) {
            result.failure = "the child sent a garbled status";
            return result;
        }
        memcpy(&failure, statusBytes.data(), sizeof failure);
        const std::string what = std::string(StageName(failure.stage)) + ": " +
                                 strerror(static_cast<int>(failure.error));
        // Unsharing and making / private fail only for want of rights (not
        // root, no CAP_SYS_ADMIN, a seccomp filter); so does a bind mount
        // refused with EPERM or EACCES. Anything else is a fault of the test.
        const bool forWantOfRights =
            failure.stage == kStageUnshare || failure.stage == kStageMakePrivate ||
            (((failure.stage >= kStageBindPts && failure.stage <= kStageBindDev) ||
              failure.stage == kStageDropPrivileges) &&
             (failure.error == EPERM || failure.error == EACCES));
        if (forWantOfRights) {
            result.skipReason =
                "needs a private mount namespace and a change of user (root): " + what;
        } else {
            result.failure = what;
        }
        return result;
    }
    if (WIFEXITED(waitStatus)) {
        result.exitCode = WEXITSTATUS(waitStatus);
    } else if (WIFSIGNALED(waitStatus)) {
        result.failure = std::string("the tool died of signal ") + strsignal(WTERMSIG(waitStatus));
    } else {
        result.failure = "the tool ended in an unexpected way";
    }
    return result;
}

std::string ReadExpected(const std::string& name) {
    const std::string path = std::string(MLINK_EXPECTED_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<sim::SimMaster> StartMaster(sim::FakeTree& tree, const std::string& ttyName,
                                            const sim::Identity& identity,
                                            const std::string& productId) {
    auto master = std::make_unique<sim::SimMaster>(identity);
    if (!master->start()) {
        return nullptr;
    }
    sim::FakeUsbSerial device;
    device.ttyName = ttyName;
    device.idProduct = productId;
    device.serial = "SIM-" + ttyName;
    device.devTarget = master->slavePath();
    tree.addUsbSerial(device);
    return master;
}

TEST(ProcessTool, UpdatesTheOnlyUpdatableMasterWithoutAQuestion) {
    sim::FakeTree tree;
    const auto standard = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0x12, 0x34}}, "aaa0");
    const auto development = StartMaster(tree, "ttyUSB1", {"1.0.8", "DE", {0x12, 0x34}}, "aaa0");
    ASSERT_NE(standard, nullptr);
    ASSERT_NE(development, nullptr);

    const ProcessResult result = RunToolInTree(tree);
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.output, ReadExpected("demo_default.txt"));
    EXPECT_EQ(result.exitCode, 0);

    // The flash holds the carried image, the rest of its last block 0xFF.
    const FirmwareImage& image = g_firmwareCatalogue[0];
    const std::vector<uint8_t> flash = standard->flash();
    const uint32_t blockEnd = (image.imageSize + 63) / 64 * 64;
    ASSERT_GE(flash.size(), blockEnd);
    std::vector<uint8_t> expected(image.imageData, image.imageData + image.imageSize);
    expected.resize(blockEnd, 0xFF);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()))
        << "the flash does not hold the carried image";
    EXPECT_FALSE(standard->inBootLoader());
    // The master that was not chosen is left alone.
    EXPECT_TRUE(development->flashWrites().empty());
    EXPECT_FALSE(development->inBootLoader());
}

TEST(ProcessTool, WithoutMastersSearchesTwiceAndGivesUp) {
    sim::FakeTree tree;  // an empty sys/class/tty
    const ProcessResult result = RunToolInTree(tree);
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.output, ReadExpected("tool_without_masters.txt"));
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.exitCode, 1);
}

// Hints on standard error; standard output stays exactly the dialogue
// without masters.
std::string DeniedHint(const std::string& port) {
    return "iolink-update: permission denied on /dev/" + port +
           ": add your user to the group dialout (sudo usermod -aG dialout $USER, then log in "
           "again) or install the udev rule 60-iolink-update.rules\n";
}

// A master's port that belongs to root alone, opened by a user who may not:
// the kernel refuses the open, the tool names the port and the fix, once,
// although it searched twice.
TEST(ProcessTool, PortWithoutPermissionGetsOneHint) {
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0x12, 0x34}}, "aaa0");
    ASSERT_NE(master, nullptr);
    ASSERT_EQ(chmod(master->slavePath().c_str(), 0600), 0) << strerror(errno);

    const ProcessResult result = RunToolInTree(tree, {}, true);
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.output, ReadExpected("tool_without_masters.txt"));
    EXPECT_EQ(result.errors, DeniedHint("ttyUSB0"));
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(master->flashWrites().empty());
}

// The same port and tool as root: the master is opened and identified, so
// the hint above came from the refusal and from nothing else.
TEST(ProcessTool, HintsStaySilentWhenNothingIsWrong) {
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "DE", {0x12, 0x34}}, "aaa0");
    ASSERT_NE(master, nullptr);
    ASSERT_EQ(chmod(master->slavePath().c_str(), 0600), 0) << strerror(errno);

    const ProcessResult result = RunToolInTree(tree);
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.output,
              "ttyUSB0 found, try to get information\nNo Updateable USB Master Found...\n");
    EXPECT_EQ(result.errors, "");
    EXPECT_EQ(result.exitCode, 1);
}

// A master's USB device without a serial port (the FTDI driver not bound to
// an ID it does not know): one line pointing to the rule.
TEST(ProcessTool, MasterWithoutSerialPortGetsOneHint) {
    sim::FakeTree tree;
    tree.addUsbDeviceWithoutTty("0403", "aaa1");
    const ProcessResult result = RunToolInTree(tree);
    if (!result.skipReason.empty()) {
        GTEST_SKIP() << result.skipReason;
    }
    ASSERT_EQ(result.failure, "");
    EXPECT_EQ(result.output, ReadExpected("tool_without_masters.txt"));
    EXPECT_EQ(result.errors,
              "iolink-update: USB device 0403:aaa1 at /sys/bus/usb/devices/1-1 has no serial "
              "port: the FTDI serial driver is not bound to it; install the udev rule "
              "60-iolink-update.rules, then unplug the master and plug it in again\n");
    EXPECT_EQ(result.exitCode, 1);
}

// ---- a master left in its boot loader, and --recover ----

const std::string kSearchedInVain =
    "ttyUSB0 found, try to get information\n"
    "No USB-Masters found. Will try again with \"SafeMode\".\n\r"
    "ttyUSB0 found, try to get information\n"
    "No USB IO-Link Master found. Exiting...\n";

const std::string kSilentHint =
    "iolink-update: the master on ttyUSB0 did not answer; a master whose update was interrupted "
    "waits in its boot loader: iolink-update --recover ttyUSB0 flashes it again\n";

const std::string kFailedUpdateHint =
    "iolink-update: the update of the master on ttyUSB0 failed after its flash was erased; it may "
    "now wait in its boot loader: iolink-update --recover ttyUSB0 flashes it again\n";

const std::string kQuestion =
    "The master on ttyUSB0 does not answer at normal speed. A master in its boot loader cannot "
    "tell its edition: flash firmware 2.0.2, edition SE, into it only if it is an SE master. "
    "Flash it? [y/N] ";

constexpr uint8_t kTypeStartDownload = 0xC9;
constexpr uint8_t kTypeErase = 0xCA;

// Waits (at most 5 s) until condition() holds.
template <typename F>
bool WaitUntilTrue(F&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool HasRequest(const sim::SimMaster& master, uint8_t type) {
    for (const std::vector<uint8_t>& request : master.requests()) {
        if (request.size() > 3 && request[3] == type) {
            return true;
        }
    }
    return false;
}

void ExpectCarriedImage(const sim::SimMaster& master) {
    const FirmwareImage& image = g_firmwareCatalogue[0];
    const std::vector<uint8_t> flash = master.flash();
    std::vector<uint8_t> expected(image.imageData, image.imageData + image.imageSize);
    expected.resize(0xC400, 0xFF);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()))
        << "the flash does not hold the carried image and its filler";
}

struct Interrupted {
    sim::BootWait way;
    bool atTheErase;  // the tool killed at the erase; else the cable out after block 100
};

class ProcessRecovery : public ::testing::TestWithParam<Interrupted> {};

// An update ends half way: the cable comes out after block 100, or the tool
// is killed at the erase. Plugged in again, the master has no complete
// firmware and waits in its boot loader. A normal run cannot
// identify it and says how to bring it back; --recover does; the next
// normal run finds it at the carried version.
TEST_P(ProcessRecovery, InterruptedUpdateIsBroughtBack) {
    const Interrupted& c = GetParam();
    sim::FakeTree tree;
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0x12, 0x34}}, "aaa0");
    ASSERT_NE(master, nullptr);
    master->setBootWait(c.way);
    // At the erase the tool is killed (the erase takes long, so the moment
    // is sure): the master goes on erasing for nobody, its flash blank.
    std::thread killer;
    if (c.atTheErase) {
        master->setEraseTime(15000);
        killer = std::thread([&master] {
            const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
            while (!HasRequest(*master, kTypeErase) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            const pid_t tool = g_toolProcess.load();
            if (tool > 0) {
                kill(tool, SIGKILL);
            }
        });
    } else {
        sim::FaultSpec unplug;
        unplug.kind = sim::Fault::UnplugAfterBlocks;
        unplug.blocks = 100;
        master->setFault(unplug);
    }
    const ProcessResult update = RunToolInTree(tree);
    if (killer.joinable()) {
        killer.join();
    }
    if (!update.skipReason.empty()) {
        GTEST_SKIP() << update.skipReason;
    }
    if (c.atTheErase) {
        EXPECT_EQ(update.failure, "the tool died of signal Killed") << update.errors;
        const std::string tail = "Erasing flash...\n";
        ASSERT_GE(update.output.size(), tail.size());
        EXPECT_EQ(update.output.substr(update.output.size() - tail.size()), tail);
        EXPECT_TRUE(WaitUntilTrue([&master] { return !master->holdsFactoryFirmware(); }));
        master->unplug();  // the power goes, and the long erase with it
    } else {
        ASSERT_EQ(update.failure, "");
        EXPECT_EQ(update.exitCode, 1);
        // The restart's reopening finds no port: the cable is out.
        EXPECT_EQ(update.errors, "iolink-update: cannot open ttyUSB0: there is no such port\n" +
                                     kFailedUpdateHint);
    }
    ASSERT_TRUE(master->unplugged());

    // Plugged in again: a new device node, the same flash.
    sim::FakeTree replugTree;
    auto replugged = std::make_unique<sim::SimMaster>();
    replugged->powerUpOver(*master);
    ASSERT_TRUE(replugged->start());
    sim::FakeUsbSerial device;
    device.devTarget = replugged->slavePath();
    replugTree.addUsbSerial(device);
    EXPECT_TRUE(replugged->inBootLoader());

    const ProcessResult search = RunToolInTree(replugTree);
    ASSERT_EQ(search.failure, "");
    EXPECT_EQ(search.output, kSearchedInVain);
    EXPECT_EQ(search.errors, kSilentHint);
    EXPECT_EQ(search.exitCode, 1);

    const ProcessResult recovery =
        RunToolInTree(replugTree, {"--recover", "ttyUSB0"}, false, "y\n");
    ASSERT_EQ(recovery.failure, "");
    EXPECT_EQ(recovery.output, kQuestion + "Flashing: 2.0.2\n\rErasing flash...\nDownloading" +
                                   std::string(29, '.') +
                                   "Done\n\rNew Master Version:  2.0.2 SE\n\r"
                                   "The master on ttyUSB0 runs firmware 2.0.2 again.\n");
    EXPECT_EQ(recovery.errors, "");
    EXPECT_EQ(recovery.exitCode, 0);
    ExpectCarriedImage(*replugged);
    EXPECT_FALSE(replugged->inBootLoader());

    if (!c.atTheErase) {
        const ProcessResult next = RunToolInTree(replugTree);
        ASSERT_EQ(next.failure, "");
        const std::string found =
            "ttyUSB0 found, try to get information\nOnly one USB IO-Link Master on ttyUSB0 was "
            "found. Using that one.\n\rCurrent Master Version:  2.0.2 SE\n\r";
        EXPECT_EQ(next.output.substr(0, found.size()), found);
        EXPECT_EQ(next.exitCode, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(BothWaysOfWaiting, ProcessRecovery,
                         ::testing::Values(Interrupted{sim::BootWait::DownloadState, false},
                                           Interrupted{sim::BootWait::DownloadState, true},
                                           Interrupted{sim::BootWait::StartRequest, false},
                                           Interrupted{sim::BootWait::StartRequest, true}),
                         [](const ::testing::TestParamInfo<Interrupted>& param) {
                             return std::string(param.param.way == sim::BootWait::DownloadState
                                                    ? "DownloadState"
                                                    : "StartRequest") +
                                    (param.param.atTheErase ? "AtTheErase" : "AfterABlock");
                         });

// What --recover refuses, and what it leaves alone. A port of a running
// master, of a foreign USB device, or of no device at all; a port where no
// boot loader answers the erase (the one run that waits out the full
// response limit); and every answer but yes.
TEST(ProcessTool, RecoverRefusesWhatItMustNotFlash) {
    sim::FakeTree tree;
    const auto running = StartMaster(tree, "ttyUSB0", {"2.0.1", "SE", {0x12, 0x34}}, "aaa0");
    const auto adapter = StartMaster(tree, "ttyUSB1", {"2.0.1", "SE", {0x12, 0x34}}, "6001");
    const auto silent = StartMaster(tree, "ttyUSB2", {"2.0.1", "SE", {0x12, 0x34}}, "aaa1");
    auto waiting = std::make_unique<sim::SimMaster>();
    waiting->loadFlash({});
    waiting->setBootWait(sim::BootWait::StartRequest);
    ASSERT_TRUE(waiting->start());
    sim::FakeUsbSerial device;
    device.ttyName = "ttyUSB3";
    device.devTarget = waiting->slavePath();
    tree.addUsbSerial(device);
    ASSERT_NE(running, nullptr);
    ASSERT_NE(adapter, nullptr);
    ASSERT_NE(silent, nullptr);
    sim::FaultSpec noAnswer;
    noAnswer.kind = sim::Fault::NoAnswer;
    silent->setFault(noAnswer);

    const std::string notAMaster =
        " is not the port of a USB IO-Link master (USB device 0403:aaa0 or 0403:aaa1); nothing "
        "was sent to it. Ports of masters here: ";
    const std::string waitingQuestion =
        "The master on ttyUSB3 does not answer at normal speed. A master in its boot loader "
        "cannot tell its edition: flash firmware 2.0.2, edition SE, into it only if it is an SE "
        "master. Flash it? [y/N] ";
    const struct {
        const char* port;
        const char* typed;
        std::string output;
        std::string errors;
        int exitCode;
    } cases[] = {
        {"ttyUSB0", "y\n",
         "The master on ttyUSB0 runs its firmware, version 2.0.1, edition SE: it does not wait in "
         "its boot loader. A normal run of iolink-update updates it.\n",
         "", 1},
        {"ttyUSB1", "y\n", "",
         "iolink-update: ttyUSB1" + notAMaster + "ttyUSB0, ttyUSB2, ttyUSB3\n", 2},
        {"ttyUSB9", "y\n", "",
         "iolink-update: ttyUSB9" + notAMaster + "ttyUSB0, ttyUSB2, ttyUSB3\n", 2},
        {"ttyUSB3", "n\n", waitingQuestion + "Nothing was flashed.\n", "", 1},
        {"ttyUSB3", "", waitingQuestion + "\nNothing was flashed.\n", "", 1},
        {"ttyUSB2", "y\n",
         "The master on ttyUSB2 does not answer at normal speed. A master in its boot loader "
         "cannot tell its edition: flash firmware 2.0.2, edition SE, into it only if it is an SE "
         "master. Flash it? [y/N] Flashing: 2.0.2\n\rErasing flash...\nNo master waits in its "
         "boot loader on ttyUSB2: the erase got no answer.\n",
         "", 1},
    };
    for (const auto& c : cases) {
        const ProcessResult result = RunToolInTree(tree, {"--recover", c.port}, false, c.typed);
        if (!result.skipReason.empty()) {
            GTEST_SKIP() << result.skipReason;
        }
        ASSERT_EQ(result.failure, "") << c.port;
        EXPECT_EQ(result.output, c.output) << c.port;
        EXPECT_EQ(result.errors, c.errors) << c.port;
        EXPECT_EQ(result.exitCode, c.exitCode) << c.port;
    }
    EXPECT_EQ(running->requestCount(), 1u);  // the identification, nothing more
    EXPECT_EQ(adapter->requestCount() + adapter->ignoredCount(), 0u);
    EXPECT_TRUE(waiting->flashWrites().empty());
    EXPECT_TRUE(waiting->inBootLoader());
    EXPECT_FALSE(HasRequest(*waiting, kTypeStartDownload));
}

}  // namespace
