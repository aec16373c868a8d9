// SPDX-License-Identifier: MIT
#include "test_support.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "frontend.h"

namespace {

// Every master of the tests is simulated: a build with the stand-in image may
// flash them. Set before main, so that child processes inherit it too.
[[maybe_unused]] const bool kStandInAllowed = [] {
    // The last argument overwrites a value inherited from the shell, so the tests get 1 whatever
    // the caller had set.
    return setenv("IOLINK_UPDATE_STANDIN_OK", "1", 1) == 0;
}();

// The tool sets the lock up first thing; the tests do it once for the run.
class LockEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { InitConnectionLock(); }
    void TearDown() override { DeleteConnectionLock(); }
};

::testing::Environment* const g_lockEnvironment =
    ::testing::AddGlobalTestEnvironment(new LockEnvironment);

// Handles run from 1 to CONNECTION_SLOTS - 1; slot 0 is not looked at. Slots holding null are
// skipped, so calling this with nothing open does nothing.
void CloseAllConnections() {
    for (int32_t handle = 1; handle < CONNECTION_SLOTS; ++handle) {
        if (g_connectionTable[handle] != nullptr) {
            CloseMasterPort(handle);
        }
    }
}

}  // namespace

void SimulatedMasters::SetUp() {
    g_safeMode.store(0);
    g_shortTimeout.store(1);
    g_downloadMode.store(0);
    ResetRegistry();
    tree_->activate();
}

void SimulatedMasters::TearDown() {
    // Receivers read the table of operations: stop them before restoring it.
    CloseAllConnections();
    PlatformRestoreDefaultOps();
    for (int32_t handle = 1; handle < CONNECTION_SLOTS; ++handle) {
        EXPECT_EQ(g_connectionTable[handle], nullptr) << "connection " << handle << " left open";
    }
    g_safeMode.store(0);
    g_shortTimeout.store(1);
    // SetUp does not set this one, so a test that changes the short wait relies on this line to
    // keep the change from reaching the next test.
    g_shortWaitMs.store(SHORT_WAIT_MS);
    g_downloadMode.store(0);
    ResetRegistry();
}

sim::SimMaster& SimulatedMasters::addMaster(const std::string& ttyName, sim::Identity identity,
                                            const std::string& productId) {
    return plugIn(std::make_unique<sim::SimMaster>(std::move(identity)), ttyName, productId);
}

sim::SimMaster& SimulatedMasters::plugIn(std::unique_ptr<sim::SimMaster> master,
                                         const std::string& ttyName, const std::string& productId) {
    // EXPECT rather than ASSERT, because a function that returns a reference cannot use the bare
    // return inside ASSERT. A failed start marks the test as failed, yet the device is still
    // added.
    EXPECT_TRUE(master->start());
    sim::FakeUsbSerial device;
    device.ttyName = ttyName;
    device.idProduct = productId;
    device.serial = "SIM-" + ttyName;
    device.devTarget = master->slavePath();
    tree_->addUsbSerial(device);
    // The vector owns pointers, so the returned reference stays valid when more masters are added
    // and the vector grows. It ends with startOver() or the fixture.
    masters_.push_back(std::move(master));
    return *masters_.back();
}

void SimulatedMasters::startOver() {
    // Connections go first, while the masters they talk to still exist. References that addMaster
    // or plugIn returned earlier dangle after the next line.
    CloseAllConnections();
    masters_.clear();
    // Destroys the old tree before the new one is built; assigning the new tree directly would
    // have both alive for a moment.
    tree_.reset();
    tree_ = std::make_unique<sim::FakeTree>();
    tree_->activate();
    ResetRegistry();
    g_safeMode.store(0);
    g_shortTimeout.store(1);
    g_downloadMode.store(0);
}

int32_t SimulatedMasters::openPort(const std::string& ttyName) {
    const int32_t handle = OpenMasterPort(ttyName.c_str(), 0);
    EXPECT_GT(handle, 0) << "opening " << ttyName;
    return handle;
}

namespace {

// Counter ticks skipped so far. It is only added to and not reset between tests, so the shifted
// clock does not jump back.
std::atomic<int64_t> g_clockShift{0};

int64_t ShiftedCounter() {
    return PlatformDefaultOps()->counterValue() + g_clockShift.load();
}

// With the short limit on, this is the real wait. Otherwise it waits at most 100 us and, if no
// signal came, adds the unwaited rest to the clock shift. A signal within that time returns true
// and leaves the shift alone.
bool QuickSignalWait(PlatformSignal* signal, uint32_t microseconds) {
    const PlatformOps* real = PlatformDefaultOps();
    if (g_shortTimeout.load() != 0) {
        return real->signalWait(signal, microseconds);
    }
    const uint32_t waited = std::min<uint32_t>(microseconds, 100);
    if (real->signalWait(signal, waited)) {
        return true;
    }
    int64_t frequency = 0;
    if (real->counterFrequency(&frequency)) {
        // Multiplies before dividing, in 64 bits, to keep precision. For a 5000 us wait and a
        // counter of 1000000000 ticks per second, 4900 us are left over, which adds 4900000 ticks.
        g_clockShift += int64_t{microseconds - waited} * frequency / 1000000;
    }
    return false;
}

}  // namespace

// The two replacements belong together: the wait records the time it skipped, and only the shifted
// counter makes that time visible to the link.
void InstallQuickLongWaits() {
    g_platformOps.counterValue = ShiftedCounter;
    g_platformOps.signalWait = QuickSignalWait;
}

uint16_t EventsCounted(const MasterConnection* connection) {
    LockConnections();
    const uint16_t count = connection->eventSequence;
    UnlockConnections();
    return count;
}

std::string TextIn(FILE* file) {
    std::string text;
    char buffer[256];
    off_t at = 0;
    for (;;) {
        // pread takes its own offset and leaves the file position alone, which the writing stream
        // shares. Text still in that stream's buffer is not seen, and a read error ends the loop
        // like the end of the file.
        const ssize_t n = pread(fileno(file), buffer, sizeof buffer, at);
        if (n <= 0) {
            return text;
        }
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
}

LinkTextCatcher::LinkTextCatcher() : file_(std::tmpfile()) {
    SetOutputStream(file_);
}

namespace {

// A receiver that printed into a catcher's file may still hold its stream
// when the catcher ends (it printed outside any lock the test can take): the
// files are closed when the program ends, after every connection.
struct CaughtFiles {
    std::vector<FILE*> files;
    ~CaughtFiles() {
        for (FILE* file : files) {
            std::fclose(file);
        }
    }
};
CaughtFiles g_caughtFiles;

}  // namespace

LinkTextCatcher::~LinkTextCatcher() {
    SetOutputStream(stdout);
    if (file_ != nullptr) {
        g_caughtFiles.files.push_back(file_);
    }
}

std::string LinkTextCatcher::waitFor(const std::string& expected) {
    if (file_ == nullptr) {
        return "(no temporary file)";
    }
    // The result is dropped on purpose: after a timeout the caller gets the text as it stands, so
    // its comparison shows the difference.
    WaitUntil([&] { return TextIn(file_) == expected; });
    return TextIn(file_);
}

// The length counts the five header bytes and goes low byte first: a payload of 300 bytes gives
// 305, sent as 0x31 0x01. A payload above 65530 bytes would not fit the two length bytes.
std::vector<uint8_t> MakeFrame(uint8_t type, const std::vector<uint8_t>& payload) {
    const size_t length = payload.size() + 5;
    std::vector<uint8_t> frame;
    frame.reserve(length);
    frame.push_back(static_cast<uint8_t>(length & 0xFF));
    frame.push_back(static_cast<uint8_t>(length >> 8));
    frame.push_back(0x02);
    frame.push_back(type);
    frame.push_back(0x00);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

namespace {

// Returns -1 when the folder cannot be opened. For /proc/self/fd the count includes the descriptor
// opendir itself holds; every count has this extra one, so comparisons still work.
int CountEntries(const char* folder) {
    DIR* directory = opendir(folder);
    if (directory == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* item = readdir(directory)) {
        if (item->d_name[0] != '.') {
            ++count;
        }
    }
    closedir(directory);
    return count;
}

}  // namespace

ProcessResources CountProcessResources() {
    ProcessResources counted;
    counted.descriptors = CountEntries("/proc/self/fd");
    counted.threads = CountEntries("/proc/self/task");
    return counted;
}

// A timeout is not reported separately; the caller must compare the returned counts with its
// baseline.
ProcessResources WaitForResourcesAtMost(const ProcessResources& baseline, int timeoutMs) {
    ProcessResources now = CountProcessResources();
    WaitUntil(
        [&] {
            now = CountProcessResources();
            return now.descriptors <= baseline.descriptors && now.threads <= baseline.threads;
        },
        timeoutMs);
    return now;
}

int DescriptorsOn(const std::string& path) {
    DIR* directory = opendir("/proc/self/fd");
    if (directory == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* item = readdir(directory)) {
        const std::string link = std::string("/proc/self/fd/") + item->d_name;
        char target[PATH_MAX];
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        // readlink does not terminate its result, so the string is built from the returned length.
        // Entries that are no links, such as the dot folders, give -1 and are passed over.
        if (length > 0 && path == std::string(target, static_cast<size_t>(length))) {
            ++count;
        }
    }
    closedir(directory);
    return count;
}

ToolRun RunTool(const std::vector<std::string>& args, const std::string& answer,
                bool captureErrors) {
    FILE* input = std::tmpfile();
    EXPECT_NE(input, nullptr);
    if (input == nullptr) {
        return ToolRun{-1, "", ""};
    }
    std::fputs(answer.c_str(), input);
    // Back to the start so the program reads the answer from its first byte; an empty answer gives
    // end of file at once.
    std::rewind(input);
    std::vector<std::string> words = {"iolink-update"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        // These pointers lead into the strings of words, which must not change or grow until the
        // run has ended.
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // Each run starts with the flags of a new process (a search in vain
    // leaves safe mode on, an update the long wait).
    g_safeMode.store(0);
    g_shortTimeout.store(1);
    g_downloadMode.store(0);
    // Pairs with InitConnectionLock after the run, so the lock must exist when RunTool is called.
    DeleteConnectionLock();
    ::testing::internal::CaptureStdout();
    if (captureErrors) {
        ::testing::internal::CaptureStderr();
    }
    ToolRun run;
    run.exitCode = RunUpdaterWithInput(static_cast<int>(words.size()), argv.data(), input);
    if (captureErrors) {
        run.errors = ::testing::internal::GetCapturedStderr();
    }
    run.output = ::testing::internal::GetCapturedStdout();
    InitConnectionLock();
    std::fclose(input);
    return run;
}
