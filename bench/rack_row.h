// SPDX-License-Identifier: MIT
// Every master at once (--all) on the line model, against one master alone.
#pragma once

#include <functional>

namespace bench {

// When this program was started again as one master's update of a run over
// several (the tree in IOLINK_BENCH_TREE): runs the updater with argv and
// returns its exit code; otherwise -1.
int RunAsRackChild(int argc, char** argv);

// `runs` times: one master, then `masters` masters, each by one --all --force;
// the table goes out after beforeTable(). False when an update failed.
bool RunRackRow(int runs, int masters, const std::function<void()>& beforeTable);

}  // namespace bench
