// SPDX-License-Identifier: MIT
#include "options.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "console.h"

const char* const kUsage =
    "usage: iolink-update [-q | -v] [--port PORT] [--list [--json]] [s]\n"
    "       iolink-update [-q | -v] --all [--jobs N] [--force] [--json] [s]\n"
    "       iolink-update [-q | -v] (--port PORT | --serial SERIAL)... [--json] [s]\n"
    "       iolink-update [-q | -v] --recover PORT [--yes] | -h | --help | --version\n";

namespace {

bool Is(const char* argument, const char* option) {
    return std::strcmp(argument, option) == 0;
}

int BadUsage(const char* reason, const char* argument) {
    PrintHint("iolink-update: %s%s\n%s", reason, argument, kUsage);
    return EXIT_BAD_USAGE;
}

// Whether an argument is the option `name` (--port), alone or with its value
// after '=' (--port=PORT).
bool IsValued(const char* argument, const char* name) {
    const size_t length = std::strlen(name);
    return std::strncmp(argument, name, length) == 0 &&
           (argument[length] == '\0' || argument[length] == '=');
}

// The value of an option that takes one: after its '=' (not empty), or the
// next argument, which must not look like an option; false when there is
// none, or when the option came before.
bool TakeValue(int argc, char** argv, int* i, const char** value) {
    if (*value != nullptr) {
        return false;
    }
    if (const char* equals = std::strchr(argv[*i], '=')) {
        *value = equals + 1;
        return equals[1] != '\0';
    }
    if (*i + 1 >= argc || argv[*i + 1][0] == '-') {
        return false;
    }
    *value = argv[++*i];
    return true;
}

// The options a word may name when its dashes were left out.
constexpr const char* kOptionWords[] = {"list",   "port", "recover", "help",    "version",
                                        "json",   "yes",  "quiet",   "verbose", "all",
                                        "serial", "jobs", "force"};

bool StartsWithIgnoringCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (std::tolower(static_cast<unsigned char>(*text)) !=
            std::tolower(static_cast<unsigned char>(*prefix))) {
            return false;
        }
    }
    return true;
}

// The option a word without dashes names ("list" for --list), or nullptr.
const char* OptionNamedBy(const char* word) {
    for (const char* option : kOptionWords) {
        if (StartsWithIgnoringCase(word, option) && word[std::strlen(option)] == '\0') {
            return option;
        }
    }
    return nullptr;
}

// Whether a word names a serial port: a path under /dev, a terminal's name
// (ttyUSB1, ttyACM0), or a Windows port (COM7, \\.\COM7).
bool NamesPort(const char* word) {
    if (std::strncmp(word, "/dev/", 5) == 0 || std::strncmp(word, "\\\\.\\", 4) == 0) {
        return true;
    }
    if (StartsWithIgnoringCase(word, "tty")) {
        return word[3] != '\0';
    }
    if (!StartsWithIgnoringCase(word, "com") || word[3] == '\0') {
        return false;
    }
    for (const char* c = word + 3; *c != '\0'; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) {
            return false;
        }
    }
    return true;
}

// The port's name as the tool prints it (ttyUSB1 for /dev/ttyUSB1, COM7 for
// \\.\COM7), which --port takes.
const char* PortNameIn(const char* word) {
    if (std::strncmp(word, "/dev/", 5) == 0 && std::strchr(word + 5, '/') == nullptr) {
        return word + 5;
    }
    if (std::strncmp(word, "\\\\.\\", 4) == 0) {
        return word + 4;
    }
    return word;
}

// A word that would be taken as no option although the user meant one.
int RefuseMeantOption(const char* word) {
    if (const char* option = OptionNamedBy(word)) {
        PrintHint("iolink-update: %s is not an option; did you mean --%s?\n%s", word, option,
                  kUsage);
        return EXIT_BAD_USAGE;
    }
    if (NamesPort(word)) {
        PrintHint("iolink-update: %s names a port; did you mean --port %s?\n%s", word,
                  PortNameIn(word), kUsage);
        return EXIT_BAD_USAGE;
    }
    return 0;
}

// How many edits (a letter put in, left out, changed, or two swapped) turn
// one word into the other, case aside; words of over 31 letters count as far.
size_t EditDistance(const char* a, const char* b) {
    const size_t m = std::strlen(a);
    const size_t n = std::strlen(b);
    constexpr size_t kMax = 32;
    if (m >= kMax || n >= kMax) {
        return kMax;
    }
    size_t d[kMax + 1][kMax + 1];
    for (size_t i = 0; i <= m; ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= n; ++j) {
        d[0][j] = j;
    }
    auto same = [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) ==
               std::tolower(static_cast<unsigned char>(y));
    };
    for (size_t i = 1; i <= m; ++i) {
        for (size_t j = 1; j <= n; ++j) {
            size_t best = d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1);
            best = std::min(best, d[i - 1][j] + 1);
            best = std::min(best, d[i][j - 1] + 1);
            if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1])) {
                best = std::min(best, d[i - 2][j - 2] + 1);
            }
            d[i][j] = best;
        }
    }
    return d[m][n];
}

// A word the tool does not take (the safe-mode word aside): refused, with
// the option it most likely meant where one is close (lsit: --list).
int RefuseWord(const char* word) {
    const char* closest = nullptr;
    size_t closestDistance = 0;
    for (const char* option : kOptionWords) {
        const size_t distance = EditDistance(word, option);
        if (closest == nullptr || distance < closestDistance) {
            closest = option;
            closestDistance = distance;
        }
    }
    const size_t allowed = std::strlen(word) <= 4 ? 1 : 2;
    if (closest != nullptr && closestDistance <= allowed) {
        PrintHint("iolink-update: %s is not an option; did you mean --%s?\n%s", word, closest,
                  kUsage);
    } else {
        PrintHint(
            "iolink-update: %s is not an option (options begin with --; safe mode is the word "
            "s)\n%s",
            word, kUsage);
    }
    return EXIT_BAD_USAGE;
}

// A first argument that begins with s ends the reading of options: an option
// after it would be passed over, and the run go on without it. The refusal
// shows the same command line with the options first.
int RefuseOptionsAfterSafeMode(int argc, char** argv) {
    PrintHint(
        "iolink-update: options go before %s, not after it; put the options first: "
        "iolink-update",
        argv[1]);
    for (int i = 2; i < argc; ++i) {
        const char* previous = OptionNamedBy(argv[i - 1]);
        const bool valueOfPrevious =
            Is(argv[i - 1], "--port") || Is(argv[i - 1], "--recover") ||
            Is(argv[i - 1], "--serial") || Is(argv[i - 1], "--jobs") ||
            (previous != nullptr && (Is(previous, "port") || Is(previous, "recover") ||
                                     Is(previous, "serial") || Is(previous, "jobs")));
        if (const char* option = OptionNamedBy(argv[i])) {
            PrintHint(" --%s", option);
        } else if (NamesPort(argv[i]) && !valueOfPrevious) {
            PrintHint(" --port %s", PortNameIn(argv[i]));
        } else {
            PrintHint(" %s", argv[i]);
        }
    }
    PrintHint(" %s\n%s", argv[1], kUsage);
    return EXIT_BAD_USAGE;
}

// --jobs N: a whole number from 1 to 99.
bool TakeJobs(const char* text, int* jobs) {
    int value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (!std::isdigit(static_cast<unsigned char>(*c)) || value > 99) {
            return false;
        }
        value = value * 10 + (*c - '0');
    }
    if (text[0] == '\0' || value < 1 || value > 99) {
        return false;
    }
    *jobs = value;
    return true;
}

// One more value of a repeatable option (--port, --serial).
bool TakeRepeated(int argc, char** argv, int* i, const char** values, int* count) {
    const char* value = nullptr;
    if (*count >= MAX_NAMED_MASTERS || !TakeValue(argc, argv, i, &value)) {
        return false;
    }
    values[(*count)++] = value;
    return true;
}

}  // namespace

bool WantsSeveralAtOnce(const ToolOptions& options) {
    return options.all || options.portCount + options.serialCount > 1;
}

int ParseToolOptions(int argc, char** argv, ToolOptions* options) {
    *options = ToolOptions{};
    if (argc < 2 || argv[1] == nullptr) {
        return 0;
    }
    if (argv[1][0] == 's') {
        options->safeMode = true;
        for (int i = 2; i < argc; ++i) {
            if (argv[i][0] == '-' || NamesPort(argv[i]) || OptionNamedBy(argv[i]) != nullptr) {
                return RefuseOptionsAfterSafeMode(argc, argv);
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
        if (Is(argument, "-h") || Is(argument, "--help") || Is(argument, "-?") ||
            Is(argument, "/?")) {
            options->help = true;
        } else if (Is(argument, "--version")) {
            options->version = true;
        } else if (Is(argument, "--list")) {
            options->list = true;
            noteNotWithRecovery(argument);
        } else if (Is(argument, "--json")) {
            options->json = true;
            noteNotWithRecovery(argument);
        } else if (IsValued(argument, "--port")) {
            if (!TakeRepeated(argc, argv, &i, options->ports, &options->portCount)) {
                return BadUsage("--port wants one PORT (at most 20 --port)", "");
            }
            options->port = options->ports[0];
            noteNotWithRecovery(argument);
        } else if (IsValued(argument, "--serial")) {
            if (!TakeRepeated(argc, argv, &i, options->serials, &options->serialCount)) {
                return BadUsage("--serial wants one SERIAL (at most 20 --serial)", "");
            }
            noteNotWithRecovery(argument);
        } else if (Is(argument, "--all")) {
            options->all = true;
            noteNotWithRecovery(argument);
        } else if (Is(argument, "--force")) {
            options->force = true;
            noteNotWithRecovery(argument);
        } else if (IsValued(argument, "--jobs")) {
            const char* value = nullptr;
            if (!TakeValue(argc, argv, &i, &value) || !TakeJobs(value, &options->jobs)) {
                return BadUsage("--jobs wants a number N from 1 to 99", "");
            }
            noteNotWithRecovery(argument);
        } else if (IsValued(argument, "--recover")) {
            if (!TakeValue(argc, argv, &i, &options->recoverPort)) {
                return BadUsage("--recover wants one PORT", "");
            }
        } else if (IsValued(argument, "--rack-child")) {
            if (!TakeValue(argc, argv, &i, &options->rackChild)) {
                return BadUsage("--rack-child wants its value", "");
            }
            noteNotWithRecovery(argument);
        } else if (Is(argument, "--yes")) {
            options->assumeYes = true;
        } else if (Is(argument, "-q") || Is(argument, "--quiet")) {
            options->quiet = true;
        } else if (Is(argument, "-v") || Is(argument, "--verbose")) {
            options->verbose = true;
        } else if (argument[0] == '-') {
            return BadUsage(Is(argument, "-s") ? "safe mode is the word s, without a dash: not "
                                               : "unknown option ",
                            argument);
        } else if (const int refused = RefuseMeantOption(argument)) {
            return refused;
        } else if (argument[0] == 's') {
            options->safeMode = true;
            noteNotWithRecovery(argument);
        } else if (argument[0] != 'S') {
            // Only s asks for something as a word; S counts as no option,
            // and any other word is refused rather than passed over.
            return RefuseWord(argument);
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
    const bool several = WantsSeveralAtOnce(*options);
    if (options->list && options->all) {
        return BadUsage("--all does not go with --list (which lists every master)", "");
    }
    if (options->json && !options->list && !several) {
        return BadUsage("--json goes with --list or --all", "");
    }
    if ((options->jobs != 0 || options->force) && (!several || options->list)) {
        return BadUsage(options->force ? "--force" : "--jobs",
                        " goes with --all (or several --port or --serial)");
    }
    if (options->rackChild != nullptr && (options->portCount != 1 || several || options->list)) {
        return BadUsage("--rack-child goes with one --port alone", "");
    }
    if (options->quiet && options->verbose) {
        return BadUsage("--quiet and --verbose do not go together", "");
    }
    return 0;
}
