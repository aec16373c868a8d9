// SPDX-License-Identifier: MIT
// The Win32 port lock, a named mutex: one holder at a time, whatever the
// case of the port name, other ports apart, free again once given back or
// once its holder has ended. And the name of the program a process runs.
#include <gtest/gtest.h>

#include <windows.h>

#include <thread>

#include "platform.h"

namespace {

// Takes the lock on a thread of its own, as another run would: a mutex
// lets the thread that holds it take it again.
int TakeElsewhere(const char* port) {
    int result = -1;
    std::thread other([&] {
        PlatformPortLock lock;
        result = g_platformOps.portLockTake(port, &lock, nullptr);
        if (result == PLATFORM_PORT_LOCK_TAKEN) {
            g_platformOps.portLockGive(&lock);
        }
    });
    other.join();
    return result;
}

TEST(Win32PortLock, OneHolderAtATime) {
    PlatformPortLock lock;
    uint32_t holder = 99;
    ASSERT_EQ(g_platformOps.portLockTake("COM7", &lock, &holder), PLATFORM_PORT_LOCK_TAKEN);
    EXPECT_EQ(holder, 0u);  // Windows does not tell the owner
    EXPECT_EQ(TakeElsewhere("COM7"), PLATFORM_PORT_LOCK_HELD);
    EXPECT_EQ(TakeElsewhere("com7"), PLATFORM_PORT_LOCK_HELD);
    EXPECT_EQ(TakeElsewhere("COM8"), PLATFORM_PORT_LOCK_TAKEN);
    g_platformOps.portLockGive(&lock);
    EXPECT_EQ(TakeElsewhere("COM7"), PLATFORM_PORT_LOCK_TAKEN);
}

TEST(Win32PortLock, AHolderThatEndedLeavesItFree) {
    std::thread holder([] {
        PlatformPortLock lock;
        ASSERT_EQ(g_platformOps.portLockTake("COM9", &lock, nullptr), PLATFORM_PORT_LOCK_TAKEN);
        // Ends without giving it back.
    });
    holder.join();
    EXPECT_EQ(TakeElsewhere("COM9"), PLATFORM_PORT_LOCK_TAKEN);
}

TEST(Win32PortLock, NamesThatAreNoPortMakeNoLock) {
    PlatformPortLock lock;
    for (const char* bad : {"", "COM7\\x", "..\\COM7", "COM1234567"}) {
        EXPECT_EQ(g_platformOps.portLockTake(bad, &lock, nullptr), PLATFORM_PORT_LOCK_UNAVAILABLE)
            << bad;
    }
}

// The program a process runs, by its image's name: this test's own, without
// ".exe"; nothing for a process that is not there.
TEST(Win32ProcessName, NamesTheImageWithoutItsFolder) {
    char name[32] = "";
    ASSERT_TRUE(g_platformOps.processName(GetCurrentProcessId(), name, sizeof name));
    EXPECT_STREQ(name, "win32_backend_tests");
    char small[5] = "";
    ASSERT_TRUE(g_platformOps.processName(GetCurrentProcessId(), small, sizeof small));
    EXPECT_STREQ(small, "win3");
    EXPECT_FALSE(g_platformOps.processName(0, name, sizeof name));
    EXPECT_STREQ(name, "");
    // Process ids are multiples of four: this one is never given out.
    EXPECT_FALSE(g_platformOps.processName(0xFFFFFFF1u, name, sizeof name));
}

}  // namespace
