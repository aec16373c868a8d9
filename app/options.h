// SPDX-License-Identifier: MIT
// The tool's command line.
#pragma once

// Exit code of a command line the tool cannot take; no port is touched.
#define EXIT_BAD_USAGE 2

// How many masters --port and --serial may name.
#define MAX_NAMED_MASTERS 20

struct ToolOptions {
    bool help;
    bool version;
    bool safeMode;
    bool list;                // --list: what was found, and nothing flashed
    bool json;                // --list --json: the same as one JSON document
    const char* port;         // --port PORT: that master alone; else nullptr
    const char* recoverPort;  // --recover PORT; else nullptr
    bool assumeYes;           // --yes, with --recover
    // --port may be given several times, --serial likewise; `port` is the
    // first port named.
    const char* ports[MAX_NAMED_MASTERS];
    int portCount;
    const char* serials[MAX_NAMED_MASTERS];
    int serialCount;
    bool all;      // --all: every master found, at once, without the menu
    bool force;    // --force: masters at the carried version are updated too
    int jobs;      // --jobs N: at most N at once; 0 when not given
    bool quiet;    // -q, --quiet: errors, questions and results only
    bool verbose;  // -v, --verbose: the link's traffic on standard error
    // --rack-child=ORDER, given by a run that updates several masters at once
    // to each of its children (never by a user): the master the run found on
    // the port, see child_report.h. Goes with --port alone.
    const char* rackChild;
};

// Whether the options ask for several masters at once: --all, or more than
// one master named by --port and --serial.
bool WantsSeveralAtOnce(const ToolOptions& options);

// The usage: its four lines.
extern const char* const kUsage;

// Reads the command line into *options. An option that takes a value takes
// it as the next argument or after '=' (--port PORT, --port=PORT). A first
// argument that begins with a lower-case s asks for safe mode, and no option
// may follow it. Any other command line is read as options, in any order; a
// word without a dash that begins with s asks for safe mode too, one that
// begins with S counts as no option, and -? and /? ask for the usage.
// Returns 0, or EXIT_BAD_USAGE with the reason and the usage on standard
// error for an option the tool does not know, options that do not go
// together, any other word (one that names an option without its dashes,
// "list", or comes close to one, "lsit", with a "did you mean"; one that
// names a port, "ttyUSB1", "COM7", "/dev/..."), and an option or port after a
// first argument that begins with s.
int ParseToolOptions(int argc, char** argv, ToolOptions* options);
