// SPDX-License-Identifier: MIT
// The tool's line on standard error when a run goes on in safe mode: asked
// for (s), or taken because the first search found no master.
#pragma once

#include <string>

inline const std::string kSafeModeAsked =
    "iolink-update: safe mode (s): slower, more tolerant timing: each request to a master is "
    "sent more slowly\n";
inline const std::string kSafeModeTaken =
    "iolink-update: safe mode for the rest of the run, as the search found no master: slower, "
    "more tolerant timing: each request to a master is sent more slowly\n";
