// SPDX-License-Identifier: MIT
#include "frontend.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "catalogue.h"
#include "console.h"
#include "link.h"
#include "recover.h"
#include "registry.h"
#include "update.h"

namespace {

// Runs discovery, and once more in safe mode when the first pass found
// nothing and safe mode was not already on.
void FindMasters() {
    DiscoverMasters();
    if (g_masterCount == 0 && g_safeMode.load() == 0) {
        Print("No USB-Masters found. Will try again with \"SafeMode\".\n\r");
        g_safeMode.store(1);
        DiscoverMasters();
    }
    // Once for the run, whatever number of passes it took.
    PrintDiscoveryHints();
}

bool IsUpdatable(unsigned position) {
    return g_masters[position].catalogueEntry != 0;
}

// The first character typed that is not white space; EOF at the end of input.
int ReadAnswer(FILE* input) {
    int c = std::fgetc(input);
    while (c != EOF && std::isspace(c)) {
        c = std::fgetc(input);
    }
    return c;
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

    const int answer = ReadAnswer(input);
    if (answer == 'a') {
        int exitCode = 1;
        for (unsigned position = 0; position < g_masterCount; ++position) {
            if (!IsUpdatable(position)) {
                continue;
            }
            Print("Updating %s\n", g_masters[position].portName);
            exitCode = UpdateMaster(static_cast<uint8_t>(position));
            PrintLine("");
        }
        return exitCode;
    }
    if (answer >= '1' && answer <= '9') {
        const unsigned position = static_cast<unsigned>(answer - '1');
        if (position < g_masterCount && IsUpdatable(position)) {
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
        Print("Only one USB IO-Link Master on %s was found. Using that one.\n\r",
              g_masters[0].portName);
    } else {
        Print("Found %u USB IO-Link Masters. Only one is updateable by this program.\n\r",
              static_cast<unsigned>(g_masterCount));
        for (unsigned position = 0; position < g_masterCount; ++position) {
            const MasterRecord& record = g_masters[position];
            Print("%s %s Edition (%s) on %s\n\r", position == chosen ? "->" : "  ",
                  record.editionName, record.versionText, record.portName);
        }
    }
    return UpdateMaster(static_cast<uint8_t>(chosen));
}

}  // namespace

namespace {

constexpr const char* kUsage =
    "usage: iolink-update [s] | --recover PORT [--yes] | -h | --help | --version\n";

void PrintHelp() {
    Print("%s", kUsage);
    Print(
        "\n"
        "Finds the USB IO-Link masters attached to this computer, reads their\n"
        "firmware version and edition, and updates those that can take the\n"
        "firmware this tool carries. With one updatable master it updates it at\n"
        "once; with several it shows a menu and reads a number, or a for all.\n"
        "\n"
        "  s               safe mode: slower, more tolerant timing (any first\n"
        "                  argument beginning with a lower-case s)\n"
        "  --recover PORT  flash the carried firmware again into the master on PORT\n"
        "                  (as the tool prints it: COM7, ttyUSB0) that waits in its\n"
        "                  boot loader after an interrupted update; asks first\n"
        "  --yes           with --recover: answer its question with yes (for scripts)\n"
        "  -h, --help      show this text and exit\n"
        "  --version       show the tool's version and the carried firmware, and exit\n"
        "\n"
        "Exit code: 0 when the last update (or the recovery) succeeded; 1 when no\n"
        "master was found, none could be updated, no valid choice was made, or the\n"
        "last update failed; 2 for a command line the tool cannot take, or a\n"
        "--recover PORT that is not a master's port (no port is touched then).\n"
        "More: the README.md that comes with the tool, and man iolink-update.\n");
}

// The options of a recovery: --recover PORT, and --yes. Returns the exit code
// for a command line it cannot take (the usage on standard error), else 0.
struct RecoverOptions {
    const char* port = nullptr;
    bool assumeYes = false;
};

int ParseRecoverOptions(int argc, char** argv, RecoverOptions* options) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--yes") == 0) {
            options->assumeYes = true;
        } else if (std::strcmp(argv[i], "--recover") == 0 && options->port == nullptr &&
                   i + 1 < argc && argv[i + 1][0] != '-') {
            options->port = argv[++i];
        } else {
            PrintHint("iolink-update: %s%s\n%s",
                      std::strcmp(argv[i], "--recover") == 0 ? "--recover wants one PORT"
                                                             : "cannot take the argument ",
                      std::strcmp(argv[i], "--recover") == 0 ? "" : argv[i], kUsage);
            return EXIT_BAD_USAGE;
        }
    }
    if (options->port == nullptr) {
        PrintHint("iolink-update: --yes goes with --recover PORT\n%s", kUsage);
        return EXIT_BAD_USAGE;
    }
    return 0;
}

// Only a first argument of its own asks for a recovery: the dialogue's
// command line looks at nothing after the first argument.
bool AsksForRecovery(int argc, char** argv) {
    return argc > 1 && argv[1] != nullptr &&
           (std::strcmp(argv[1], "--recover") == 0 || std::strcmp(argv[1], "--yes") == 0);
}

void PrintVersion() {
    const FirmwareImage& image = g_firmwareCatalogue[0];
    Print("iolink-update %s\ncarried firmware: edition %s, version %s, %u bytes%s\n",
          IOLINK_UPDATE_VERSION, image.imageEdition, image.imageVersion,
          static_cast<unsigned>(image.imageSize),
          g_firmwareIsStandIn ? " (STAND-IN image: for simulated masters only)" : "");
}

}  // namespace

int RunUpdaterWithInput(int argc, char** argv, FILE* input) {
    // Asking for help or the version never touches a port.
    if (argc > 1 && argv[1] != nullptr) {
        if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
            PrintHelp();
            return 0;
        }
        if (std::strcmp(argv[1], "--version") == 0) {
            PrintVersion();
            return 0;
        }
    }
    int exitCode = 1;
    if (AsksForRecovery(argc, argv)) {
        RecoverOptions options;
        exitCode = ParseRecoverOptions(argc, argv, &options);
        if (exitCode != 0) {
            return exitCode;
        }
        InitConnectionLock();
        exitCode = RecoverMaster(options.port, options.assumeYes, input);
        DeleteConnectionLock();
        return exitCode;
    }
    InitConnectionLock();
    if (argc > 1 && argv[1] != nullptr && argv[1][0] == 's') {
        g_safeMode.store(1);
    }
    FindMasters();
    if (g_masterCount == 0) {
        PrintLine("No USB IO-Link Master found. Exiting...");
    } else {
        for (uint8_t position = 0; position < g_masterCount; ++position) {
            CheckUpdatable(position);
            SetEditionName(position);
        }
        if (g_updatableCount == 0) {
            PrintLine("No Updateable USB Master Found...");
        } else {
            exitCode = SelectAndUpdate(input);
        }
    }
    DeleteConnectionLock();
    return exitCode;
}

int RunUpdater(int argc, char** argv) {
    return RunUpdaterWithInput(argc, argv, stdin);
}
