// SPDX-License-Identifier: MIT
#include "process_support.h"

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

// Every master here is simulated: the stand-in image may go into them. Set
// before main, so that every tool process inherits it.
[[maybe_unused]] const bool kStandInAllowed = [] {
    return setenv("IOLINK_UPDATE_STANDIN_OK", "1", 1) == 0;
}();

namespace fs = std::filesystem;

// Where the child stopped before the tool ran, sent on the status pipe.
enum Stage : int32_t {
    kStageUnshare = 1,
    kStageMakePrivate,
    kStageBindPts,
    kStageBindNull,
    kStageBindSys,
    kStageBindDev,
    kStageBindLocks,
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
        case kStageBindLocks:
            return "binding the tree's run/lock and tmp onto /run/lock and /tmp";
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
    std::string treeLocks;
    std::string treeTmp;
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
    bool closeStdout = false;  // the tool starts without a standard output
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
    // The port locks of the runs against this tree, and of no other test's.
    // /tmp last: the tree itself may lie below it.
    if (mount(plan.treeLocks.c_str(), "/run/lock", nullptr, MS_BIND, nullptr) != 0 ||
        mount(plan.treeTmp.c_str(), "/tmp", nullptr, MS_BIND, nullptr) != 0) {
        ChildFails(plan, kStageBindLocks);
    }
    if (dup2(plan.stdinFd, STDIN_FILENO) < 0 || dup2(plan.stdoutFd, STDOUT_FILENO) < 0 ||
        dup2(plan.stderrFd, STDERR_FILENO) < 0) {
        ChildFails(plan, kStageRedirect);
    }
    if (plan.closeStdout) {
        close(STDOUT_FILENO);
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

}  // namespace

std::atomic<pid_t> g_toolProcess{0};

ProcessResult RunToolInTree(const sim::FakeTree& tree, const std::vector<std::string>& args,
                            bool unprivileged, const std::string& typed) {
    ToolRunPlan run;
    run.args = args;
    run.unprivileged = unprivileged;
    run.typed = typed;
    return RunToolInTree(tree, run);
}

ProcessResult RunToolInTree(const sim::FakeTree& tree, const ToolRunPlan& run) {
    const std::vector<std::string>& args = run.args;
    const bool unprivileged = run.unprivileged;
    const std::string& typed = run.typed;
    ProcessResult result;
    const fs::path root(tree.root());
    ChildPlan plan;
    plan.treeSys = (root / "sys").string();
    plan.treeDev = (root / "dev").string();
    plan.treePts = (root / "dev" / "pts").string();
    plan.treeNull = (root / "dev" / "null").string();
    plan.treeLocks = (root / "run" / "lock").string();
    plan.treeTmp = (root / "tmp").string();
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
    if (!run.program.empty()) {
        plan.tool = run.program;
    }
    plan.toolFd = open(plan.tool.c_str(), O_RDONLY | O_CLOEXEC);
    const FdCloser toolCloser{plan.toolFd};
    if (plan.toolFd < 0) {
        result.failure = "cannot open " + plan.tool + ": " + strerror(errno);
        return result;
    }

    std::vector<std::string> words = {fs::path(plan.tool).filename().string()};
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
    // /dev/full is opened here: in the child the tree stands at /dev.
    const int fullFd =
        run.output == ToolOutput::Full ? open("/dev/full", O_WRONLY | O_CLOEXEC) : -1;
    const FdCloser fullCloser{fullFd};
    if (run.output == ToolOutput::Full) {
        if (fullFd < 0) {
            result.failure = std::string("cannot open /dev/full: ") + strerror(errno);
            return result;
        }
        plan.stdoutFd = fullFd;
    }
    plan.closeStdout = run.output == ToolOutput::Closed;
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
    bool typedYet = false;
    auto type = [&] {
        if (!typed.empty() && write(input.writeEnd(), typed.data(), typed.size()) !=
                                  static_cast<ssize_t>(typed.size())) {
            result.failure = std::string("writing the input: ") + strerror(errno);
        }
        input.closeWrite();
        typedYet = true;
    };
    if (run.typeAfter.empty()) {
        type();
    }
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
            if (!typedYet && result.output.find(run.typeAfter) != std::string::npos) {
                if (run.beforeTyping) {
                    run.beforeTyping();
                }
                type();
            }
            // The reader goes away, as a pager that was quit.
            if (outputOpen && !run.closeOutputAfter.empty() &&
                result.output.find(run.closeOutputAfter) != std::string::npos) {
                output.closeRead();
                outputOpen = false;
            }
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
    // Unplugged, its device node goes with it: a tool that opens the port
    // again must not reach the next test's master on a pseudo-terminal given
    // the same number.
    master->setUnplugAction([node = tree.root() + "/dev/" + ttyName] {
        std::error_code ignored;
        fs::remove(node, ignored);
    });
    return master;
}

size_t CountRequests(const sim::SimMaster& master, uint8_t type) {
    size_t count = 0;
    for (const std::vector<uint8_t>& request : master.requests()) {
        count += request.size() > 3 && request[3] == type ? 1 : 0;
    }
    return count;
}

bool HasRequest(const sim::SimMaster& master, uint8_t type) {
    return CountRequests(master, type) > 0;
}

void ExpectCarriedImage(const sim::SimMaster& master) {
    const FirmwareImage& image = g_firmwareCatalogue[0];
    const std::vector<uint8_t> flash = master.flash();
    std::vector<uint8_t> expected(image.imageData, image.imageData + image.imageSize);
    expected.resize(0xC400, 0xFF);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()))
        << "the flash does not hold the carried image and its filler";
}
