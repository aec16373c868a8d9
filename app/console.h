// SPDX-License-Identifier: MIT
// The tool's console output. Two forms share standard output in program
// order: texts that carry their own line ends (Print), and lines that end
// with a single line feed (PrintLine). Both are flushed at once.
#pragma once

// Lets GCC and Clang check the arguments against the format.
#if defined(__GNUC__)
#define CONSOLE_PRINTF_FORMAT __attribute__((format(printf, 1, 2)))
#else
#define CONSOLE_PRINTF_FORMAT
#endif

#include <cstdio>

void Print(const char* format, ...) CONSOLE_PRINTF_FORMAT;
void PrintLine(const char* text);

// Progress (--quiet leaves it out): the search, the selection, the steps and
// dots of a download. Errors, questions and results use Print and PrintLine.
void PrintProgress(const char* format, ...) CONSOLE_PRINTF_FORMAT;
void PrintProgressLine(const char* text);
void SetQuiet(bool quiet);

// A hint for the user on standard error (never on standard output, whose
// dialogue is fixed); the text carries its own line end.
void PrintHint(const char* format, ...) CONSOLE_PRINTF_FORMAT;
// A notice on standard error that is no error (--quiet leaves it out).
void PrintNotice(const char* format, ...) CONSOLE_PRINTF_FORMAT;

// Where Print and PrintLine write: standard output (nullptr, the default), or
// another stream (--list --json keeps standard output for its document).
void SetDialogueStream(FILE* stream);

// At the end of a run: flushes standard output and tells whether anything
// written there was lost (a full disk, a closed descriptor, a reader that
// went away); then one line on standard error says so, with the reason the
// first failed write gave.
bool StandardOutputLost();
