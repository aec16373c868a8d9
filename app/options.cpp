// SPDX-License-Identifier: MIT
#include "options.h"

#include <cstring>

#include "console.h"

const char* const kUsage =
    "usage: iolink-update [--port PORT] [--list [--json]] [s] | --recover PORT [--yes] | -h | "
    "--help | --version\n";

namespace {

bool Is(const char* argument, const char* option) {
    return std::strcmp(argument, option) == 0;
}

int BadUsage(const char* reason, const char* argument) {
    PrintHint("iolink-update: %s%s\n%s", reason, argument, kUsage);
    return EXIT_BAD_USAGE;
}

// The value of an option that takes one (--port PORT): the next argument,
// which must not look like an option; false when there is none.
bool TakeValue(int argc, char** argv, int* i, const char** value) {
    if (*value != nullptr || *i + 1 >= argc || argv[*i + 1][0] == '-') {
        return false;
    }
    *value = argv[++*i];
    return true;
}

}  // namespace

int ParseToolOptions(int argc, char** argv, ToolOptions* options) {
    *options = ToolOptions{};
    if (argc < 2 || argv[1] == nullptr) {
        return 0;
    }
    if (argv[1][0] == 's') {
        options->safeMode = true;
        for (int i = 2; i < argc; ++i) {
            if (argv[i][0] == '-') {
                PrintHint(
                    "iolink-update: nothing after the first argument %s is looked at; put the "
                    "options first (iolink-update --port PORT s)\n",
                    argv[1]);
                break;
            }
        }
        return 0;
    }
    const char* otherThanRecovery = nullptr;  // the first option that does not go with --recover
    auto noteNotWithRecovery = [&otherThanRecovery](const char* argument) {
        if (otherThanRecovery == nullptr) {
            otherThanRecovery = argument;
        }
    };
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (Is(argument, "-h") || Is(argument, "--help")) {
            options->help = true;
        } else if (Is(argument, "--version")) {
            options->version = true;
        } else if (Is(argument, "--list")) {
            options->list = true;
            noteNotWithRecovery(argument);
        } else if (Is(argument, "--json")) {
            options->json = true;
            noteNotWithRecovery(argument);
        } else if (Is(argument, "--port")) {
            if (!TakeValue(argc, argv, &i, &options->port)) {
                return BadUsage("--port wants one PORT", "");
            }
            noteNotWithRecovery(argument);
        } else if (Is(argument, "--recover")) {
            if (!TakeValue(argc, argv, &i, &options->recoverPort)) {
                return BadUsage("--recover wants one PORT", "");
            }
        } else if (Is(argument, "--yes")) {
            options->assumeYes = true;
        } else if (argument[0] == '-') {
            return BadUsage(Is(argument, "-s") ? "safe mode is the word s, without a dash: not "
                                               : "unknown option ",
                            argument);
        } else if (argument[0] == 's') {
            options->safeMode = true;
            noteNotWithRecovery(argument);
        }
    }
    if (options->help || options->version) {
        return 0;
    }
    if (options->recoverPort != nullptr && otherThanRecovery != nullptr) {
        return BadUsage("--recover does not go with ", otherThanRecovery);
    }
    if (options->assumeYes && options->recoverPort == nullptr) {
        return BadUsage("--yes goes with --recover PORT", "");
    }
    if (options->json && !options->list) {
        return BadUsage("--json goes with --list", "");
    }
    return 0;
}
