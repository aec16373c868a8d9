// SPDX-License-Identifier: MIT
// The channel from an update run as a child of a run that updates several
// masters at once (rack.h) to its parent: which master it is to flash, and
// records of what it does, so that the parent follows each child without
// reading its dialogue. Records go to standard error as lines that begin with
// the record separator (0x1E), which no message of the tool holds; the
// dialogue on standard output stays exactly as in any other run.
//
// Records, one a line, after the separator:
//   seen VERSION EDITION   the master on the port, as the child found it
//   left CODE REASON       the port is left alone (CODE: a --list action
//                          code, "changed", or "current")
//   start                  the start request is about to go out: from here
//                          on the master may wait in its boot loader
//   erase                  the erase is about to go out
//   block N TOTAL          N of TOTAL blocks are written
//   restart                the restart is about to go out
//   version VERSION        the restarted master's version
//   end ok | end failed REASON
#pragma once

#include <cstddef>

#include "console.h"

#define CHILD_RECORD_MARK '\x1e'

// What the parent tells its child: the master the run found on the port (its
// USB device's path and description, as discovery listed them) and whether a
// master at the carried version is flashed too. Carried as the value of the
// internal option --rack-child.
struct RackChildOrder {
    bool force;
    char devicePath[512];
    char deviceDescription[256];
};
// The option's value for an order (hex-encoded fields), in text; false when it
// does not fit.
bool EncodeRackChildOrder(const RackChildOrder& order, char* text, size_t size);
// False for a value that is no order.
bool DecodeRackChildOrder(const char* text, RackChildOrder* order);

// From here on this run reports to its parent.
void StartReportingToParent();
bool ReportingToParent();
// One record; nothing when not reporting.
void ReportToParent(const char* format, ...) CONSOLE_PRINTF_FORMAT;
// The first failure the dialogue printed (Print and PrintLine hand their
// texts here): the reason of the end record.
void NoteDialogueText(const char* text);
// The end record: ok, or failed with the first failure noted (or `fallback`).
void ReportEnd(bool ok, const char* fallback);
