// SPDX-License-Identifier: MIT
// A second, patient question to a master that did not answer its
// identification in time. Only a port where nothing answers even then is
// called silent: a master on a loaded machine or a slow line that answers
// late runs its firmware, and must never get the recovery hint nor be
// flashed by --recover.
#pragma once

#include "masterlink.h"

// How long the second question waits for its answer.
#define PATIENT_WAIT_MS 3000

// Opens the port at normal speed and identifies the master in safe mode,
// waiting PATIENT_WAIT_MS for the answer. True when it answered; *info then
// holds what it said. The caller holds the port's lock.
bool IdentifyPatiently(const char* portName, IdentInfo* info);

// After discovery's last pass: asks each port whose master did not answer
// once more (IdentifyPatiently), and registers every master that answers now
// as found. A port another run has taken meanwhile is passed over as one it
// updates.
void LookAgainAtSilentMasters();
