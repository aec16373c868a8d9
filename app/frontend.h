// SPDX-License-Identifier: MIT
// The tool's console dialogue. main() only calls RunUpdater, so tests and the
// demo drive the very same code.
#pragma once

#include <cstdio>

// The whole program: discovery, rating, selection, updates. Returns the exit
// code: 0 when the last update succeeded, else 1.
int RunUpdater(int argc, char** argv);
// The same, reading the menu answer from `input` instead of standard input.
int RunUpdaterWithInput(int argc, char** argv, FILE* input);

// Runs discovery, and once more in safe mode when the first pass found
// nothing and safe mode was not already on; a master that did not answer in
// time is asked once more, patiently; then the hints, once.
void FindMasters();
