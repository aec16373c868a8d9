// SPDX-License-Identifier: MIT
#include "frontend.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "catalogue.h"
#include "child_report.h"
#include "console.h"
#include "inventory.h"
#include "link.h"
#include "link_trace.h"
#include "options.h"
#include "platform.h"
#include "port_lock.h"
#include "rack.h"
#include "recover.h"
#include "registry.h"
#include "second_look.h"
#include "text.h"
#include "update.h"

namespace {

// Safe mode makes every exchange slower: the user learns why, once a run.
constexpr const char* kSafeModeSlower =
    "slower, more tolerant timing: each request to a master is sent more slowly";

}  // namespace

void NoteSafeModeAsked() {
    PrintNotice("iolink-update: safe mode (s): %s\n", kSafeModeSlower);
}

void FindMasters() {
    DiscoverMasters();
    if (g_masterCount == 0 && g_safeMode.load() == 0) {
        PrintProgress("No USB-Masters found. Will try again with \"SafeMode\".\n\r");
        g_safeMode.store(1);
        PrintNotice(
            "iolink-update: safe mode for the rest of the run, as the search found no "
            "master: %s\n",
            kSafeModeSlower);
        DiscoverMasters();
    }
    // A master that did not answer in time is asked once more, patiently,
    // before anything calls it silent.
    LookAgainAtSilentMasters();
    // Once for the run, whatever number of passes it took.
    PrintDiscoveryHints();
}

void FindAndRateMasters(bool safeMode) {
    InitConnectionLock();
    if (safeMode) {
        g_safeMode.store(1);
        NoteSafeModeAsked();
    }
    FindMasters();
    for (uint8_t position = 0; position < g_masterCount; ++position) {
        CheckUpdatable(position);
        SetEditionName(position);
    }
}

namespace {

bool IsUpdatable(unsigned position) {
    return g_masters[position].catalogueEntry != 0;
}

// The menu's answer is the whole line that is typed (white space before it,
// empty lines too, and blanks after it do not count): 'a' alone for all
// (kAnswerAll), digits alone for a number (kAnswerNumber, in *number), and
// anything else, the end of the input included, no valid choice.
constexpr int kAnswerAll = 'a';
constexpr int kAnswerNumber = 0x100;
constexpr int kAnswerNone = 0x101;

int ReadAnswer(FILE* input, unsigned* number) {
    int c = std::fgetc(input);
    while (c != EOF && std::isspace(c)) {
        c = std::fgetc(input);
    }
    if (c == EOF) {
        return kAnswerNone;
    }
    // The rest of the line, however long: digits alone, or 'a' alone, with
    // nothing but blanks after them.
    // A number past the largest registry is no master's, however long.
    constexpr unsigned kNoMaster = MAX_MASTERS + 1;
    *number = 0;
    bool digits = true;
    size_t length = 0;
    bool valid = true;
    bool ended = false;  // blanks came after the answer
    for (; c != EOF && c != '\n'; c = std::fgetc(input)) {
        if (std::isspace(c)) {
            ended = length > 0;
            continue;
        }
        if (ended) {
            valid = false;  // more after the blanks
        }
        ++length;
        if (std::isdigit(c)) {
            *number = std::min(*number * 10 + static_cast<unsigned>(c - '0'), kNoMaster);
        } else {
            digits = false;
            valid = valid && c == 'a' && length == 1;
        }
    }
    if (!valid) {
        return kAnswerNone;
    }
    if (!digits) {
        return length == 1 ? kAnswerAll : kAnswerNone;
    }
    return kAnswerNumber;
}

// Several updatable masters: the numbered menu and the user's choice.
int ChooseAndUpdate(FILE* input) {
    Print(
        "Found %u USB IO-Link Masters. %u can be updated by this program. Please select "
        "one:\n\r",
        static_cast<unsigned>(g_masterCount), static_cast<unsigned>(g_updatableCount));
    for (unsigned position = 0; position < g_masterCount; ++position) {
        const MasterRecord& record = g_masters[position];
        if (IsUpdatable(position)) {
            Print("%2u -> %s Edition (%s) on %s\n\r", position + 1, record.editionName,
                  record.versionText, record.portName);
        } else {
            Print("      %s Edition (%s) on %s\n\r", record.editionName, record.versionText,
                  record.portName);
        }
    }
    Print("\n\r a = updates all Masters\n\r");

    unsigned number = 0;
    const int answer = ReadAnswer(input, &number);
    if (answer == kAnswerAll) {
        // A Ctrl+C passed over during an earlier flash of this process does
        // not count here.
        (void)PlatformTakePassedOverInterrupt();
        // Every update must succeed for the run to: a failed one is not
        // hidden by a good one after it.
        char failed[MAX_MASTERS * (PLATFORM_RECORD_PORT_NAME_MAX + 2) + 1] = "";
        char notBegun[sizeof failed] = "";
        bool anyFailed = false;
        bool interrupted = false;
        for (unsigned position = 0; position < g_masterCount; ++position) {
            if (!IsUpdatable(position)) {
                continue;
            }
            if (interrupted) {
                AppendListItem(notBegun, sizeof notBegun, g_masters[position].portName);
                continue;
            }
            Print("Updating %s\n", g_masters[position].portName);
            if (UpdateMaster(static_cast<uint8_t>(position)) != 0) {
                anyFailed = true;
                AppendListItem(failed, sizeof failed, g_masters[position].portName);
            }
            PrintLine("");
            // A Ctrl+C during that flash waited for its end: no further
            // master is begun.
            interrupted = PlatformTakePassedOverInterrupt();
        }
        if (anyFailed) {
            PrintHint("iolink-update: the update failed on %s\n", failed);
        }
        if (notBegun[0] != '\0') {
            PrintHint("iolink-update: stopped by Ctrl+C; not updated, left as they were: %s\n",
                      notBegun);
            return 1;
        }
        return anyFailed ? 1 : 0;
    }
    if (answer == kAnswerNumber && number >= 1 && number <= g_masterCount) {
        const unsigned position = number - 1;
        if (IsUpdatable(position)) {
            return UpdateMaster(static_cast<uint8_t>(position));
        }
    }
    // Anything else, the end of the input included, updates nothing.
    PrintLine("No valid selection. Exiting...");
    return 1;
}

int SelectAndUpdate(FILE* input) {
    if (g_updatableCount > 1) {
        return ChooseAndUpdate(input);
    }
    unsigned chosen = 0;
    while (!IsUpdatable(chosen)) {
        ++chosen;
    }
    if (g_masterCount == 1) {
        PrintProgress("Only one USB IO-Link Master on %s was found. Using that one.\n\r",
                      g_masters[0].portName);
    } else {
        PrintProgress("Found %u USB IO-Link Masters. Only one is updateable by this program.\n\r",
                      static_cast<unsigned>(g_masterCount));
        for (unsigned position = 0; position < g_masterCount; ++position) {
            const MasterRecord& record = g_masters[position];
            PrintProgress("%s %s Edition (%s) on %s\n\r", position == chosen ? "->" : "  ",
                          record.editionName, record.versionText, record.portName);
        }
    }
    return UpdateMaster(static_cast<uint8_t>(chosen));
}

}  // namespace

namespace {

// A child of a run that updates several masters flashes only the master its
// run rated: the same USB device, and by the run's rules (a master at the
// carried version is left alone unless --force). Otherwise the port is left
// alone, and the parent hears why. True when the master may be updated.
bool TheRunsMaster(const RackChildOrder& order) {
    const MasterRecord& record = g_masters[0];
    ReportToParent("seen %s %s", record.versionText, record.editionCode);
    if (std::strcmp(record.devicePath, order.devicePath) != 0 ||
        std::strcmp(record.deviceDescription, order.deviceDescription) != 0) {
        ReportToParent(
            "left changed another master is on %s now (%s), not the one this run "
            "found: nothing was flashed",
            record.portName,
            record.serialNumber[0] != '\0' ? record.serialNumber : "no serial number");
        return false;
    }
    const MasterAction action = ActionOf(0);
    if (action != ACTION_UPDATE) {
        char text[160];
        DescribeAction(action, record.portName, 0, text, sizeof text);
        ReportToParent("left %s %s", ActionCode(action),
                       std::strncmp(text, "leave it: ", 10) == 0 ? text + 10 : text);
        return false;
    }
    const char* carried = g_firmwareCatalogue[0].imageVersion;
    if (!order.force && std::strcmp(record.versionText, carried) == 0) {
        ReportToParent("left current runs %s already (--force updates it)", carried);
        return false;
    }
    return true;
}

void PrintHelp() {
    Print("%s", kUsage);
    Print(
        "\n"
        "Finds the USB IO-Link masters attached to this computer, reads their\n"
        "firmware version and edition, and updates those that can take the\n"
        "firmware this tool carries. With one updatable master it updates it at\n"
        "once; with several it shows a menu and reads the number of a master as\n"
        "shown (11 is master 11), or a alone for all: the whole line typed. Any other\n"
        "answer updates nothing.\n"
        "\n"
        "  s               safe mode: slower, more tolerant timing (a first argument\n"
        "                  beginning with a lower-case s, with the options before it;\n"
        "                  after options, the word s)\n"
        "  --port PORT     work on the master on PORT alone (as the tool prints it:\n"
        "                  COM7, ttyUSB0; or a path to it: /dev/ttyUSB0, a link in\n"
        "                  /dev/serial/by-id, \\\\.\\COM10); no other port is opened,\n"
        "                  so one process per port can update several masters at once\n"
        "  --list          list the masters found (port, USB product ID and serial\n"
        "                  number, version, edition) and what a normal run would do\n"
        "                  with each, and masters that did not answer (they may wait\n"
        "                  in their boot loader: --recover); flashes nothing and asks\n"
        "                  nothing; standard output holds the list alone (the\n"
        "                  search's own lines go to standard error)\n"
        "  --json          with --list: one JSON document on standard output (action\n"
        "                  update, other-edition, newer, too-old, no-answer or\n"
        "                  other-run); with --all: the record of the run, one JSON\n"
        "                  array and nothing else on standard output\n"
        "  --all           update every master found that can take the carried\n"
        "                  firmware, all at once and without the menu, each in a\n"
        "                  process of its own: one line per master (redrawn in place\n"
        "                  on a terminal), then a table (port, serial number,\n"
        "                  version before and after, seconds, result); a master of\n"
        "                  another edition, too old, newer, silent or being updated\n"
        "                  by another run is left alone and named with the reason\n"
        "  --jobs N        with --all: at most N updates at once (1 to 99; default all)\n"
        "  --force         with --all: masters at the carried version are updated too\n"
        "                  (else left alone)\n"
        "  --serial SERIAL the master whose USB serial number (as --list shows it) is\n"
        "                  SERIAL, as --port names it by its port\n"
        "                  --port and --serial may be given several times: the\n"
        "                  masters named are updated at once, as with --all, and no\n"
        "                  other port is opened\n"
        "  --recover PORT  flash the carried firmware again into the master on PORT\n"
        "                  (a name or a path, as with --port) that waits in its boot\n"
        "                  loader after an interrupted update; asks first\n"
        "  --yes           with --recover: answer its question with yes (for scripts)\n"
        "  -q, --quiet     print only errors, questions and the result: the new\n"
        "                  version after an update, the list with --list, the last\n"
        "                  line of --recover, the table (or JSON) of --all without\n"
        "                  its live lines\n"
        "  -v, --verbose   on standard error, each connection opened and closed, each\n"
        "                  request and answer (its first bytes), with the milliseconds\n"
        "                  since the start (with --all, each master's own after its\n"
        "                  port); not with -q\n"
        "  -h, --help      show this text and exit (also -? and /?)\n"
        "  --version       show the tool's version and the carried firmware, and exit\n"
        "\n"
        "--port=PORT and --recover=PORT (and so --serial=, --jobs=) work as well. A\n"
        "word that names an option without its dashes (list, port, recover, help,\n"
        "version, json, yes, quiet, verbose, all, serial, jobs, force) or a port\n"
        "(ttyUSB1, COM7, /dev/...), and an option or a port after s, are refused:\n"
        "did you mean --list, --port ttyUSB1?\n"
        "\n"
        "Safe mode, asked for or taken when the first search found nothing, is said\n"
        "once on standard error.\n"
        "\n"
        "A first Ctrl+C while a master is flashed lets that flash end and, with a\n"
        "or --all, begins no further master; a second within five seconds stops at\n"
        "once and leaves the master in its boot loader (iolink-update --recover PORT,\n"
        "named for each such master).\n"
        "\n"
        "Each run locks a port before it opens it, and an update holds the lock to\n"
        "its end: a port another run is updating is passed over, listed as such\n"
        "(other-run), and refused by --port and --recover (exit code 1).\n"
        "\n"
        "Exit code: 0 when the update (with a and --all, every update begun), the\n"
        "recovery or the list succeeded (with --all, when also a master now runs\n"
        "the carried version); 1 when no master (that answered) was found, none\n"
        "could be updated, no valid choice was made, an update failed, or Ctrl+C\n"
        "stopped a or --all early; 2 for a command line the tool cannot take, or\n"
        "a PORT or SERIAL that is not a master's (no port is touched then).\n"
        "Standard output that could not be written gets a line on standard error,\n"
        "and exit code 1 for --list, --help and --version; an update is never\n"
        "stopped for it and keeps its own result.\n"
        "\n"
        "A build that carries the stand-in firmware image (see --version) flashes\n"
        "only with IOLINK_UPDATE_STANDIN_OK=1 in the environment: it is for\n"
        "simulated masters.\n"
        "More: the README.md that comes with the tool, and man iolink-update.\n");
}

void PrintVersion() {
    const FirmwareImage& image = g_firmwareCatalogue[0];
    Print("iolink-update %s\ncarried firmware: edition %s, version %s, %u bytes%s\n",
          IOLINK_UPDATE_VERSION, image.imageEdition, image.imageVersion,
          static_cast<unsigned>(image.imageSize),
          g_firmwareIsStandIn ? " (STAND-IN image: for simulated masters only)" : "");
}

int RunWithOptions(const ToolOptions& options, FILE* input) {
    // Asking for help or the version never touches a port.
    if (options.help) {
        PrintHelp();
        return 0;
    }
    if (options.version) {
        PrintVersion();
        return 0;
    }
    if (WantsSeveralAtOnce(options) && !options.list) {
        RackRequest request{};
        request.all = options.all;
        request.force = options.force;
        request.json = options.json;
        request.safeMode = options.safeMode;
        request.quiet = options.quiet;
        request.verbose = options.verbose;
        request.jobs = options.jobs;
        request.ports = options.ports;
        request.portCount = options.portCount;
        request.serials = options.serials;
        request.serialCount = options.serialCount;
        return RunRack(request);
    }
    // A child of a run over several masters: the master its run rated.
    RackChildOrder order{};
    if (options.rackChild != nullptr) {
        if (!DecodeRackChildOrder(options.rackChild, &order)) {
            PrintHint("iolink-update: --rack-child: not a value this tool gave\n%s", kUsage);
            return EXIT_BAD_USAGE;
        }
        StartReportingToParent();
    }
    int exitCode = 1;
    if (options.recoverPort != nullptr) {
        InitConnectionLock();
        exitCode = RecoverMaster(options.recoverPort, options.assumeYes, input);
        DeleteConnectionLock();
        return exitCode;
    }
    if (options.portCount + options.serialCount > 1) {
        // --list of several named masters.
        RackRequest named{};
        named.ports = options.ports;
        named.portCount = options.portCount;
        named.serials = options.serials;
        named.serialCount = options.serialCount;
        if (NameMasters(named) != 0) {
            return EXIT_BAD_USAGE;
        }
    } else if (options.port != nullptr) {
        MasterPortLookup lookup;
        if (!FindMasterPort(options.port, &lookup)) {
            HintNotAMasterPort(options.port, lookup.known);
            return EXIT_BAD_USAGE;
        }
        CopyText(g_onlyPort, lookup.portName);
    } else if (options.serialCount == 1) {
        MasterPortLookup lookup;
        if (!FindMasterBySerial(options.serials[0], &lookup)) {
            HintNotAMasterSerial(options.serials[0], lookup.known);
            return EXIT_BAD_USAGE;
        }
        CopyText(g_onlyPort, lookup.portName);
    }
    // With --port the run holds the port's lock from before its search until
    // its end: no other run comes between the search and the update. A port
    // another run updates is refused; --list names it instead.
    bool portLocked = false;
    if (g_onlyPort[0] != '\0') {
        uint32_t holder = 0;
        portLocked = TakePortLockAfterAnyLook(g_onlyPort, &holder);
        if (!portLocked && !options.list) {
            HintPortLockHeld(g_onlyPort, holder, "nothing was done");
            char held[96];
            DescribeHeldPort(holder, held, sizeof held);
            ReportToParent("left %s %s", ActionCode(ACTION_OTHER_RUN), held);
            g_onlyPort[0] = '\0';
            return 1;
        }
    }
    // --list keeps standard output for the listing: the search's own lines
    // go to standard error.
    FILE* const libraryStream = GetOutputStream();
    if (options.list) {
        SetDialogueStream(stderr);
        SetOutputStream(stderr);
    }
    FindAndRateMasters(options.safeMode);
    if (g_masterCount == 0) {
        PrintLine("No USB IO-Link Master found. Exiting...");
    } else {
        if (options.list) {
            exitCode = 0;
        } else if (options.rackChild != nullptr && !TheRunsMaster(order)) {
            exitCode = 0;  // left alone, as the record says
        } else if (g_updatableCount == 0) {
            PrintLine("No Updateable USB Master Found...");
        } else {
            exitCode = SelectAndUpdate(input);
        }
    }
    if (options.list) {
        ListMasters(options.json, stdout);
    }
    ReportEnd(exitCode == 0, "its update ended with exit code 1");
    if (portLocked) {
        GivePortLock(g_onlyPort);
    }
    DeleteConnectionLock();
    if (options.list) {
        SetDialogueStream(nullptr);
        SetOutputStream(libraryStream);
    }
    return exitCode;
}

}  // namespace

int RunUpdaterWithInput(int argc, char** argv, FILE* input) {
    ToolOptions options;
    const int usage = ParseToolOptions(argc, argv, &options);
    if (usage != 0) {
        return usage;
    }
    SetQuiet(options.quiet);
    g_sensorLinesOff.store(options.quiet ? 1 : 0);
    ShowLinkTrace(options.verbose);
    int exitCode = RunWithOptions(options, input);
    ShowLinkTrace(false);
    g_sensorLinesOff.store(0);
    SetQuiet(false);
    // Output that was lost fails a run whose output is its result (the list,
    // the help, the version). A run that may flash keeps the result of its
    // update or recovery: a reader gone or a full disk never stops a flash,
    // and a master that took its firmware is not reported as failed for it.
    const bool mayFlash = !options.help && !options.version && !options.list;
    if (StandardOutputLost() && !mayFlash) {
        exitCode = 1;
    }
    return exitCode;
}

int RunUpdater(int argc, char** argv) {
    return RunUpdaterWithInput(argc, argv, stdin);
}
