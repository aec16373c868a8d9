// SPDX-License-Identifier: MIT
// Several masters updated at once (--all, or several --port/--serial): each
// master's update runs in a child process of its own (the tool with --port),
// so one that crashes, hangs or loses its master never touches the others,
// and the procedure's process-wide settings (download mode, the long wait,
// safe mode) stay each update's own. The parent finds the masters, starts
// the updates, follows each child's dialogue, and shows and records the
// outcome.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform.h"
#include "registry.h"

enum RackState {
    RACK_LEFT_ALONE,  // never begun: not updatable, silent, or another run's
    RACK_CURRENT,     // at the carried version already; --force updates it
    RACK_WAITING,     // to be begun when a place is free
    RACK_STARTING,    // its child is finding the master again
    RACK_ERASING,
    RACK_WRITING,
    RACK_RESTARTING,
    RACK_DONE,       // runs the carried version
    RACK_FAILED,     // begun, and not ended well
    RACK_NOT_BEGUN,  // was waiting when Ctrl+C or a stop request came
};

struct RackEntry {
    char portName[PLATFORM_RECORD_PORT_NAME_MAX + 1];
    // The USB device the master was found on: its child flashes only that.
    char devicePath[COM_PORT_PATH_SIZE];
    char deviceDescription[COM_PORT_PROPERTY_SIZE];
    char serialNumber[64];
    char productId[5];
    char editionCode[3];
    char versionBefore[7];
    char versionAfter[7];
    char reason[200];     // why it was left alone, or what failed
    char listAction[16];  // for a master left alone: its --list action code
    RackState state;
    int blocksWritten;  // as the child reports them
    int blocksTotal;
    bool startSent;  // the start request went out: it may wait in its boot loader
    bool eraseBegun;
    bool needsRecovery;  // its flash may be incomplete: --recover
    int64_t begunAt;     // performance counter
    int64_t endedAt;
};

// What the child printed, followed as it comes: the dialogue on standard
// output (for the reason of a failure) and, on standard error, the child's
// records (child_report.h), which alone change the entry's state, and its
// other lines, each byte once, in order.
struct RackFollower {
    char outLine[256];
    uint32_t outLength;
    char errLine[256];
    uint32_t errLength;
    char outReason[200];  // the first error of the dialogue
    char errReason[200];  // the first line on standard error
    char leftCode[16];    // the child left the port alone: why, as a code
    char leftReason[200];
    char endReason[200];  // the end record's reason of a failure
    bool ended;           // the end record came
    bool endedWell;
    // With --verbose, the child's other lines on standard error are relayed
    // to this run's, each after its port (nullptr: not relayed).
    FILE* relay;
    int relayed;  // lines relayed so far
};
void FollowOutput(RackEntry* entry, RackFollower* follower, const char* bytes, int count);
void FollowErrors(RackEntry* entry, RackFollower* follower, const char* bytes, int count);
// The child ended with exitCode (128 + n: by signal n): the entry's end state.
void FinishEntry(RackEntry* entry, RackFollower* follower, int exitCode, bool killed,
                 bool interrupted);
// The state as the live display and the plain log show it.
void DescribeState(const RackEntry& entry, char* text, size_t size);
// While writing, the share of the blocks written (0 to 99), else -1.
int WritingPercent(const RackEntry& entry);

// The live display: one line per master, redrawn in place on a terminal;
// elsewhere one line per change of state. And the end: a table, or the JSON.
struct RackDisplay {
    FILE* stream;  // nullptr: nothing is shown
    bool inPlace;
    int drawnLines;
    bool drawn;  // the first drawing shows every line
    RackState shown[MAX_MASTERS];
    int shownPercent[MAX_MASTERS];
};
// inPlace: redraw the lines in place (a terminal that takes cursor moves).
void StartDisplay(RackDisplay* display, FILE* stream, bool inPlace, const RackEntry* entries,
                  int count);
void UpdateDisplay(RackDisplay* display, const RackEntry* entries, int count);
// A line was written below the display (a hint on the same terminal): the
// next update draws every line again below it.
void RedrawBelow(RackDisplay* display);
void PrintRackTable(FILE* out, const RackEntry* entries, int count, int64_t ticksPerSecond);
void PrintRackJson(FILE* out, const RackEntry* entries, int count, int64_t ticksPerSecond);

struct RackRequest {
    bool all;      // every master found (else only those named)
    bool verbose;  // each child's trace, after its port, on standard error
    bool force;    // masters at the carried version are updated too
    bool json;     // the record as JSON on standard output, nothing else there
    bool safeMode;
    bool quiet;                // no live display: the table (or the JSON) and the errors
    int jobs;                  // at most this many at once; 0: all
    const char* const* ports;  // named by --port
    int portCount;
    const char* const* serials;  // named by --serial
    int serialCount;
};

// The masters named by --port and --serial (names, paths or serial numbers)
// become the ports discovery opens alone; none named, any. Looks only at the
// system's listing. EXIT_BAD_USAGE, with the reason on standard error, for
// a port or serial number that is no master's; else 0.
int NameMasters(const RackRequest& request);

// The whole run; returns the exit code: 0 when every master begun ended
// well (and at least one master runs the carried version), 1 otherwise, 2
// for a port or serial number that is no master's (nothing opened then).
int RunRack(const RackRequest& request);
