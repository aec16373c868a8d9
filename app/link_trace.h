// SPDX-License-Identifier: MIT
// --verbose: the link's traffic on standard error, one line per open, close,
// request and answer, with the milliseconds since the trace began.
#pragma once

// Starts (true) or ends (false) the trace.
void ShowLinkTrace(bool on);
// The name each line begins with (iolink-update unless a program sets its
// own); set before the trace starts.
void SetTraceProgramName(const char* name);
