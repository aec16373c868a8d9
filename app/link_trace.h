// SPDX-License-Identifier: MIT
// --verbose: the link's traffic on standard error, one line per open, close,
// request and answer, with the milliseconds since the trace began.
#pragma once

// Starts (true) or ends (false) the trace.
void ShowLinkTrace(bool on);
