// SPDX-License-Identifier: MIT
// Flashing a master again that waits in its boot loader, as after an update
// that was interrupted: iolink-update --recover PORT.
#pragma once

#include <cstdio>

#include "catalogue.h"
#include "options.h"

// Flashes the carried image into the master on `port` (a port name as the
// tool prints it) after asking on standard output, unless assumeYes; the
// answer is read from `input`. Refuses a port that is not a master's (exit
// code 2, nothing sent), an image longer than a master of unknown version
// may be sent (exit code 1, nothing sent) and a master that answers at
// normal speed, since it runs its firmware (exit code 1, nothing more sent).
// 0 only when every block was written and the master then reports the
// carried image's version.
int RecoverMaster(const char* port, bool assumeYes, FILE* input);

// Recovery sends the download size of the oldest masters, since a master in
// its boot loader cannot tell its version: an image longer than that would be
// cut short. True then, with the refusal on standard error.
bool RecoveryWouldCutImageShort(const FirmwareImage& image, const char* portName);

// The refusal of a PORT that is no master's (--recover, --port), on standard
// error: `known` lists the masters' ports there are.
void HintNotAMasterPort(const char* port, const char* known);
// The same for a SERIAL (--serial) that no master here has.
void HintNotAMasterSerial(const char* serial, const char* known);
