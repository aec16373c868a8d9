// SPDX-License-Identifier: MIT
// The POSIX layer's port locks, in a fake tree's run/lock and tmp: one holder
// at a time, named by its process id, gone with its process, and met in tmp
// by a run that cannot use run/lock.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_tree.h"
#include "platform.h"

namespace {

namespace fs = std::filesystem;

class PortLockTest : public ::testing::Test {
  protected:
    void SetUp() override { tree_.activate(); }
    void TearDown() override {
        for (PlatformPortLock& lock : held_) {
            g_platformOps.portLockGive(&lock);
        }
    }
    int take(const char* port, uint32_t* holder = nullptr) {
        PlatformPortLock lock;
        const int result = g_platformOps.portLockTake(port, &lock, holder);
        if (result == PLATFORM_PORT_LOCK_TAKEN) {
            held_.push_back(lock);
        }
        return result;
    }
    void giveAll() {
        TearDown();
        held_.clear();
    }
    fs::path path(const char* folder, const char* port) const {
        return fs::path(tree_.root()) / folder / (std::string("iolink-update-") + port + ".lock");
    }

    sim::FakeTree tree_;
    std::vector<PlatformPortLock> held_;
};

TEST_F(PortLockTest, OneHolderAtATimeNamedByItsProcessId) {
    ASSERT_EQ(take("ttyUSB0"), PLATFORM_PORT_LOCK_TAKEN);
    // Another take (as another run would) finds it held, by this process.
    uint32_t holder = 0;
    EXPECT_EQ(take("ttyUSB0", &holder), PLATFORM_PORT_LOCK_HELD);
    EXPECT_EQ(holder, static_cast<uint32_t>(getpid()));
    // Other ports are other locks.
    EXPECT_EQ(take("ttyUSB1"), PLATFORM_PORT_LOCK_TAKEN);
    giveAll();
    EXPECT_EQ(take("ttyUSB0"), PLATFORM_PORT_LOCK_TAKEN);
    EXPECT_TRUE(fs::is_regular_file(path("run/lock", "ttyUSB0")));
    // The fallback folder is not used while run/lock serves.
    EXPECT_FALSE(fs::exists(path("tmp", "ttyUSB0")));
}

TEST_F(PortLockTest, AKilledHolderLeavesNoLockBehind) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PlatformPortLock lock;
        const char result =
            g_platformOps.portLockTake("ttyUSB0", &lock, nullptr) == PLATFORM_PORT_LOCK_TAKEN ? 'y'
                                                                                              : 'n';
        (void)write(ready[1], &result, 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char result = 0;
    ASSERT_EQ(read(ready[0], &result, 1), 1);
    close(ready[0]);
    ASSERT_EQ(result, 'y');
    uint32_t holder = 0;
    EXPECT_EQ(take("ttyUSB0", &holder), PLATFORM_PORT_LOCK_HELD);
    EXPECT_EQ(holder, static_cast<uint32_t>(child));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(take("ttyUSB0"), PLATFORM_PORT_LOCK_TAKEN);
}

// A run that cannot use run/lock keeps its lock in tmp; a run that can still
// meets it there.
TEST_F(PortLockTest, RunsMeetInTheFallbackFolder) {
    const fs::path runLock = fs::path(tree_.root()) / "run" / "lock";
    fs::remove_all(runLock);
    ASSERT_EQ(take("ttyUSB0"), PLATFORM_PORT_LOCK_TAKEN);
    EXPECT_TRUE(fs::is_regular_file(path("tmp", "ttyUSB0")));

    fs::create_directories(runLock);
    uint32_t holder = 0;
    EXPECT_EQ(take("ttyUSB0", &holder), PLATFORM_PORT_LOCK_HELD);
    EXPECT_EQ(holder, static_cast<uint32_t>(getpid()));
    giveAll();
    // Free again, it is taken in both places.
    EXPECT_EQ(take("ttyUSB0"), PLATFORM_PORT_LOCK_TAKEN);
    EXPECT_EQ(take("ttyUSB0"), PLATFORM_PORT_LOCK_HELD);
}

// What another user or program may have left in the folders: a link to
// elsewhere is never followed, a FIFO never blocks, text in the file is no
// process id; a name that is no port name makes no path.
TEST_F(PortLockTest, PlantedFilesAndBadNamesAreHarmless) {
    const fs::path target = fs::path(tree_.root()) / "victim";
    { std::ofstream(target) << "keep"; }
    fs::create_symlink(target, path("run/lock", "ttyUSB0"));
    ASSERT_EQ(mkfifo(path("run/lock", "ttyUSB1").c_str(), 0666), 0);
    { std::ofstream(path("run/lock", "ttyUSB2")) << "12x\n"; }

    EXPECT_EQ(take("ttyUSB0"), PLATFORM_PORT_LOCK_TAKEN);  // in tmp
    EXPECT_EQ(take("ttyUSB1"), PLATFORM_PORT_LOCK_TAKEN);  // in tmp
    std::string kept;
    std::ifstream(target) >> kept;
    EXPECT_EQ(kept, "keep");

    PlatformPortLock lock;
    uint32_t holder = 99;
    int fd = open(path("run/lock", "ttyUSB2").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);  // held, with no process id in the file
    EXPECT_EQ(g_platformOps.portLockTake("ttyUSB2", &lock, &holder), PLATFORM_PORT_LOCK_HELD);
    EXPECT_EQ(holder, 0u);
    close(fd);

    for (const char* bad : {"", "../ttyUSB0", "tty/USB0", "ttyUSB0123456789x"}) {
        EXPECT_EQ(g_platformOps.portLockTake(bad, &lock, nullptr), PLATFORM_PORT_LOCK_UNAVAILABLE)
            << bad;
    }
}

}  // namespace
