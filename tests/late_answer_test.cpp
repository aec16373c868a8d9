// SPDX-License-Identifier: MIT
// A running master whose identification answers come late (a loaded machine,
// a slow line) is no silent master: the real tool never points it to
// --recover, never flashes it through --recover, and finds it.
#include <gtest/gtest.h>

#include <string>

#include "process_support.h"

namespace {

struct Lateness {
    const char* name;
    int count;  // late answers: 1 = only the first, 0 = every one
};

class LateAnswers : public ::testing::TestWithParam<Lateness> {};

TEST_P(LateAnswers, ARunningMasterIsNeverTakenForASilentOne) {
    sim::FakeTree tree;
    // Another edition: a recovery would put the wrong firmware into it.
    const auto master = StartMaster(tree, "ttyUSB0", {"2.0.1", "DE", {0x12, 0x34}}, "aaa0");
    ASSERT_NE(master, nullptr);
    sim::FaultSpec late;
    late.kind = sim::Fault::Delay;
    // Well past the short wait (200 ms), so that even a slow run of the tool
    // does not find it in time; well within the patient second look (3 s).
    late.delayMs = 600;
    late.count = GetParam().count;

    master->setFault(late);
    const ProcessResult recovery = RunToolInTree(tree, {"--recover", "ttyUSB0", "--yes"});
    if (!recovery.skipReason.empty()) {
        GTEST_SKIP() << recovery.skipReason;
    }
    ASSERT_EQ(recovery.failure, "");
    EXPECT_EQ(recovery.output,
              "The master on ttyUSB0 runs its firmware, version 2.0.1, edition DE: it does not "
              "wait in its boot loader. A normal run of iolink-update updates it.\n");
    EXPECT_EQ(recovery.errors, "");
    EXPECT_EQ(recovery.exitCode, 1);
    EXPECT_TRUE(master->flashWrites().empty());
    EXPECT_FALSE(master->inBootLoader());

    master->setFault(late);
    const ProcessResult list = RunToolInTree(tree, {"--list"});
    ASSERT_EQ(list.failure, "");
    EXPECT_NE(list.output.find("ttyUSB0: USB 0403:aaa0, serial SIM-ttyUSB0, version 2.0.1, "
                               "edition DE (Development): leave it: another edition\n"),
              std::string::npos)
        << list.output;
    EXPECT_EQ(list.errors.find("--recover"), std::string::npos) << list.errors;
    EXPECT_EQ(list.exitCode, 0);

    master->setFault(late);
    const ProcessResult run = RunToolInTree(tree);
    ASSERT_EQ(run.failure, "");
    EXPECT_EQ(run.errors, kSafeModeTaken);
    EXPECT_NE(run.output.find("No Updateable USB Master Found...\n"), std::string::npos)
        << run.output;
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(master->flashWrites().empty());
}

INSTANTIATE_TEST_SUITE_P(OnceOrEveryTime, LateAnswers,
                         ::testing::Values(Lateness{"LateOnce", 1}, Lateness{"LateEveryTime", 0}),
                         [](const ::testing::TestParamInfo<Lateness>& param) {
                             return param.param.name;
                         });

}  // namespace
