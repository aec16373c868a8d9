// SPDX-License-Identifier: MIT
// The tool started again as a child process of its own, one per master of a
// run that updates several at once: a crash or a hang of one update never
// touches the others, and each keeps its own connections and settings. Only
// the tool uses this; it is no part of the library.
#pragma once

#include <cstdint>
#include <cstdio>

struct PlatformChild {
    intptr_t process;  // the process (a pid, or a process handle)
    intptr_t output;   // read end of the child's standard output
    intptr_t errors;   // read end of the child's standard error
    uint32_t pid;
};

// Starts this very program with `arguments` (not counting the program's own
// name; `count` of them), its standard input on the null device and its
// standard output and error on pipes. On POSIX the child gets a process group
// of its own: a Ctrl+C at the terminal reaches the parent alone, which decides
// what the child gets. False when it could not be started.
bool PlatformChildStart(const char* const* arguments, int count, PlatformChild* child);
// Reads what the child wrote on its standard output (stream 1) or standard
// error (stream 2), blocking until there is something: the count, 0 at the
// end of the stream, -1 on an error. One reader per stream.
int PlatformChildRead(const PlatformChild* child, int stream, char* buffer, uint32_t size);
// Waits for the child's end and gives its resources back: its exit code, or
// 128 plus the signal's number when a signal ended it. The pipes are closed
// by PlatformChildClosePipes, after their readers are done.
int PlatformChildWait(PlatformChild* child);
void PlatformChildClosePipes(PlatformChild* child);
// Ends the child at once (SIGKILL; TerminateProcess).
void PlatformChildKill(const PlatformChild* child);
// Whether a Ctrl+C at the console reaches the children as well as the parent
// (Windows: they share the console); on POSIX it reaches the parent alone.
bool PlatformChildrenShareConsoleInterrupts();

// Whether the stream is a terminal that takes ANSI cursor movements (turned
// on for a Windows console that needs it).
bool PlatformTerminalTakesCursorMoves(FILE* stream);

// The stops a run that updates several masters at once watches for, from
// PlatformWatchStops on: each Ctrl+C (or Ctrl+Break) is counted, a hang-up or
// termination request is held (its number kept). Neither ends the program;
// PlatformEndWatchingStops restores what was before and, with a held one,
// makes it take effect.
void PlatformWatchStops();
int PlatformInterruptsSeen();
int PlatformHeldStop();
// Sleeps up to `milliseconds`, and ends at once when a watched stop comes
// (or came already): a watch loop wakes for its next read or for the stop,
// not in short steps between.
void PlatformWaitForStop(uint32_t milliseconds);
void PlatformEndWatchingStops();
