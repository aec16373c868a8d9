// SPDX-License-Identifier: MIT
// The tool's console dialogue. main() only calls RunUpdater, so tests and the
// demo drive the very same code.
#pragma once

#include <cstdio>

// The whole program: discovery, rating, selection, updates. Returns the exit
// code: 0 when every update it ran succeeded (with a, each one), or the list
// or recovery asked for did; 1 otherwise; 2 for a command line it does not
// take.
int RunUpdater(int argc, char** argv);
// The same, reading the menu answer from `input` instead of standard input.
int RunUpdaterWithInput(int argc, char** argv, FILE* input);

// Runs discovery, and once more in safe mode when the first pass found
// nothing and safe mode was not already on; a master that did not answer in
// time is asked once more, patiently; then the hints, once.
void FindMasters();
// The search as a run of the tool makes it: the connection lock set up,
// safe mode from the start when asked (with its notice), FindMasters, and
// each master found rated (whether it may be updated, its edition's name).
void FindAndRateMasters(bool safeMode);

// Says once on standard error that safe mode was asked for (s), and why a
// run is slower then.
void NoteSafeModeAsked();
