// SPDX-License-Identifier: MIT
#include "device_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace device {

// Turns the argument vector into one DeviceOptions, or prints a reason with the usage text and
// returns kExitUsage. The work goes in two passes: a loop sorts the arguments into options and
// plain words, then a run of checks takes the first word as the command and tests the rest against
// it. The small helpers match an option, take its value, check a number and report a refusal.
// Values are turned into bytes last, once the command, the type and the presence of a description
// are known.
const char* const kDeviceUsage =
    "usage: iolink-device [--port PORT | --serial SERIAL] [--json] [-q | -v] COMMAND [ARGUMENTS]\n"
    "  list                                    the masters and the device on each\n"
    "  info                                    the master, its port and its device\n"
    "  read INDEX[:SUBINDEX] [--as TYPE]       one parameter\n"
    "  write INDEX[:SUBINDEX] VALUE [--as TYPE]\n"
    "  command NAME|NUMBER                     a system command (index 2)\n"
    "  pd [--watch] [--interval MS] [--count N] [--as TYPE]\n"
    "  pd-out HEX                              the process data out\n"
    "  events [--follow]                       the events the master holds\n"
    "  params                                  every parameter the description names\n"
    "  restore FILE [--force]                  writes back what params --json saved\n"
    "     with --iodd FILE [--lang LANG]: values named, scaled and checked by the\n"
    "     device's description; read and write take a variable's name\n"
    "       iolink-device -h | --help | --version\n";

namespace {

// Prints the reason and then the whole usage text, and hands back the exit code, so that a check
// can refuse in one statement.
int Bad(const std::string& reason) {
    std::fprintf(stderr, "iolink-device: %s\n%s", reason.c_str(), kDeviceUsage);
    return kExitUsage;
}

// The value of an option: after '=' or the next argument.
bool TakeValue(int argc, char** argv, int* i, const char* name, std::string* value) {
    // IsOption must have matched first: it makes sure that argument[length] is '=' or the end of
    // the string. For --port=COM3 the name is 6 long, argument[6] is '=' and the value starts at
    // 7.
    const char* argument = argv[*i];
    const size_t length = std::strlen(name);
    if (argument[length] == '=') {
        *value = argument + length + 1;
        // An empty value after '=' is refused, so --port= fails and is not mistaken for an option
        // that was not given.
        return !value->empty();
    }
    // The value is the next argument whatever it looks like: --port --json takes --json as the
    // port. Moving i forward keeps the caller's loop from reading the value again as a word.
    if (*i + 1 >= argc) {
        return false;
    }
    *value = argv[++*i];
    return true;
}

// Matches the name alone or with '=' after it, so --as and --as=u8 match but --assume does not.
// The character is looked at only when the whole name matched, which keeps the index inside the
// string.
bool IsOption(const char* argument, const char* name) {
    const size_t length = std::strlen(name);
    return std::strncmp(argument, name, length) == 0 &&
           (argument[length] == '\0' || argument[length] == '=');
}

// The whole text must be a decimal number from low to high, both included; value is left alone on
// failure. With 12x strtol stops at the x, so it is refused. A number too large for long comes
// back as LONG_MAX or LONG_MIN, outside the bounds used here.
bool ParseWhole(const std::string& text, long low, long high, long* value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    if (end == nullptr || *end != '\0' || parsed < low || parsed > high) {
        return false;
    }
    *value = parsed;
    return true;
}

// One command word and what it selects; the match is exact, case included.
struct CommandName {
    const char* name;
    Command command;
};
// A new command needs a row here or it is refused as unknown; one that takes arguments also needs
// its word count in wanted.
constexpr CommandName kCommands[] = {
    {"list", Command::List},
    {"info", Command::Info},
    {"read", Command::Read},
    {"write", Command::Write},
    {"command", Command::SystemCommand},
    {"pd", Command::Pd},
    {"pd-out", Command::PdOut},
    {"events", Command::Events},
    {"params", Command::Params},
    {"restore", Command::Restore},
};

}  // namespace

// Resets options first, so nothing of an earlier call survives. On kExitUsage they may be partly
// filled and are not to be used. Options may stand before or after the command, since the checks
// on how they combine wait until the loop has seen all the arguments.
int ParseDeviceOptions(int argc, char** argv, DeviceOptions* options) {
    *options = DeviceOptions{};
    std::vector<std::string> words;  // the command and its arguments
    std::string asText;
    // intervalMs starts at 100, so its value cannot tell whether --interval was given; the flag
    // can.
    bool intervalGiven = false;
    bool countGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        std::string value;
        if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            options->help = true;
        } else if (std::strcmp(argument, "--version") == 0) {
            options->version = true;
        } else if (IsOption(argument, "--port")) {
            // A value already there means the option came twice, which is refused. With --interval
            // and --count the last one wins.
            if (!options->port.empty() || !TakeValue(argc, argv, &i, "--port", &value)) {
                return Bad("--port wants one PORT");
            }
            options->port = value;
        } else if (IsOption(argument, "--serial")) {
            if (!options->serial.empty() || !TakeValue(argc, argv, &i, "--serial", &value)) {
                return Bad("--serial wants one SERIAL");
            }
            options->serial = value;
        } else if (std::strcmp(argument, "--json") == 0) {
            options->json = true;
        } else if (std::strcmp(argument, "-q") == 0 || std::strcmp(argument, "--quiet") == 0) {
            options->quiet = true;
        } else if (std::strcmp(argument, "-v") == 0 || std::strcmp(argument, "--verbose") == 0) {
            options->verbose = true;
        } else if (IsOption(argument, "--as")) {
            if (!asText.empty() || !TakeValue(argc, argv, &i, "--as", &asText)) {
                return Bad("--as wants one TYPE");
            }
        } else if (IsOption(argument, "--iodd")) {
            if (!options->ioddPath.empty() ||
                !TakeValue(argc, argv, &i, "--iodd", &options->ioddPath)) {
                return Bad("--iodd wants one FILE");
            }
        } else if (IsOption(argument, "--lang")) {
            if (!options->language.empty() ||
                !TakeValue(argc, argv, &i, "--lang", &options->language)) {
                return Bad("--lang wants one LANG (en, de, ...)");
            }
        } else if (std::strcmp(argument, "--force") == 0) {
            options->force = true;
        } else if (std::strcmp(argument, "--watch") == 0) {
            options->watch = true;
        } else if (std::strcmp(argument, "--follow") == 0) {
            options->follow = true;
        } else if (IsOption(argument, "--interval")) {
            long ms = 0;
            if (!TakeValue(argc, argv, &i, "--interval", &value) ||
                !ParseWhole(value, 0, 3600000, &ms)) {
                return Bad("--interval wants MS, a whole number from 0 to 3600000");
            }
            options->intervalMs = static_cast<int>(ms);
            intervalGiven = true;
        } else if (IsOption(argument, "--count")) {
            if (!TakeValue(argc, argv, &i, "--count", &value) ||
                !ParseWhole(value, 1, 1000000000L, &options->count)) {
                return Bad("--count wants N, a whole number from 1");
            }
            // Once two words are in, an unknown argument with a dash counts as a word: in write
            // 0x40 -5 the -5 is the third. Before that it is refused. A lone - is a word in any
            // place.
            countGiven = true;
        } else if (argument[0] == '-' && argument[1] != '\0' && words.size() < 2) {
            // A negative number is a value (write 0x40 -5 --as i16).
            return Bad(std::string("unknown option ") + argument);
        } else {
            words.emplace_back(argument);
        }
    }
    // Help and version skip the checks below, so command is still None on this return and the
    // caller has to look at these flags first. An error inside the loop still wins: --help --port
    // ends in kExitUsage.
    if (options->help || options->version) {
        return 0;
    }
    if (!options->port.empty() && !options->serial.empty()) {
        return Bad("--port and --serial do not go together");
    }
    if (options->quiet && options->verbose) {
        return Bad("--quiet and --verbose do not go together");
    }
    if (words.empty()) {
        return Bad("which command?");
    }
    for (const CommandName& name : kCommands) {
        if (words[0] == name.name) {
            options->command = name.command;
        }
    }
    // No row of the table holds None, so None here means that no name matched.
    if (options->command == Command::None) {
        return Bad("unknown command " + words[0]);
    }
    if (!asText.empty()) {
        options->as = ParseValueType(asText);
        if (!options->as) {
            return Bad("--as " + asText +
                       ": not a type (hex, text, u8, u16, u32, u64, i8, i16, i32, i64, f32, bool)");
        }
    }
    const Command command = options->command;
    const bool described = !options->ioddPath.empty();
    // The counts include the command itself: read INDEX is 2 words, write INDEX VALUE is 3, list
    // is 1.
    const size_t wanted = command == Command::Read || command == Command::SystemCommand ||
                                  command == Command::PdOut || command == Command::Restore
                              ? 2
                          : command == Command::Write ? 3
                                                      : 1;
    // With a description pd-out takes NAME=VALUE items, as many as it has.
    const bool pdItems = command == Command::PdOut && described && words.size() >= 2 &&
                         words[1].find('=') != std::string::npos;
    // The number of items is open, so the exact count below is skipped, but each word needs its
    // '='. The first one decides the form: pd-out A=1 B is refused at B, while pd-out 0102 goes on
    // as hex.
    if (pdItems) {
        for (size_t w = 1; w < words.size(); ++w) {
            if (words[w].find('=') == std::string::npos) {
                return Bad("pd-out: " + words[w] + " is not NAME=VALUE");
            }
            options->items.push_back(words[w]);
        }
    } else if (words.size() != wanted) {
        return Bad(words[0] +
                   (words.size() < wanted ? ": an argument is missing" : ": too many arguments"));
    }
    // The command is checked before --watch, so that read with --count is told about pd, and pd
    // with --count alone is told about --watch.
    if ((options->watch || intervalGiven || countGiven) && command != Command::Pd) {
        return Bad("--watch, --interval and --count go with pd");
    }
    if ((intervalGiven || countGiven) && !options->watch) {
        return Bad("--interval and --count go with pd --watch");
    }
    if (options->follow && command != Command::Events) {
        return Bad("--follow goes with events");
    }
    if (options->as && command != Command::Read && command != Command::Write &&
        command != Command::Pd) {
        return Bad("--as goes with read, write and pd");
    }
    if (!options->language.empty() && !described) {
        return Bad("--lang goes with --iodd");
    }
    if ((command == Command::Params || command == Command::Restore) && !described) {
        return Bad(words[0] + " wants the device's description: --iodd FILE");
    }
    if (options->force && command != Command::Restore) {
        return Bad("--force goes with restore");
    }
    if (command == Command::Restore) {
        options->restorePath = words[1];
    }
    // ParseAddress is asked first, and only what it refuses is left to the description. A variable
    // that shares its name with a standard parameter is therefore not looked up by that name.
    if (command == Command::Read || command == Command::Write) {
        options->addressText = words[1];
        if (!ParseAddress(words[1], &options->index, &options->subindex, &options->standard)) {
            if (!described) {
                return Bad(words[1] +
                           ": not INDEX[:SUBINDEX] (0 to 65535 and 0 to 255, decimal or 0x hex) "
                           "nor a standard parameter's name");
            }
            options->named = true;  // a variable of the description, found there
        }
    }
    if (command == Command::Write) {
        options->valueText = words[2];
    }
    // Without a description, or with --as, the type is settled here and a bad value is refused at
    // once. --as comes first, then the standard parameter's own type, then hex. Otherwise
    // valueEncoded stays false and valueText waits for the variable's type.
    if (command == Command::Write && (!described || options->as)) {
        options->valueEncoded = true;
        const ValueType type = options->as                    ? *options->as
                               : options->standard != nullptr ? options->standard->type
                                                              : ValueType::Hex;
        std::string why;
        const std::optional<Bytes> bytes = EncodeValue(type, words[2], &why);
        if (!bytes) {
            return Bad(words[2] + ": " + why);
        }
        options->value = *bytes;
    }
    // Plain pd-out is read as hex even when a description is given.
    if (command == Command::PdOut && !pdItems) {
        std::string why;
        const std::optional<Bytes> bytes = EncodeValue(ValueType::Hex, words[1], &why);
        if (!bytes) {
            return Bad(words[1] + ": " + why);
        }
        options->value = *bytes;
    }
    // A name is tried before a number. As U8 the number is a single byte: 130 ends up as 0x82 in
    // systemCommand.
    if (command == Command::SystemCommand) {
        if (const std::optional<uint8_t> named = SystemCommandByName(words[1])) {
            options->systemCommand = *named;
        } else {
            std::string why;
            const std::optional<Bytes> number = EncodeValue(ValueType::U8, words[1], &why);
            if (!number) {
                return Bad(words[1] +
                           ": not a system command (device-reset, application-reset, "
                           "restore-factory, back-to-box, or a number 0 to 255)");
            }
            options->systemCommand = (*number)[0];
        }
    }
    return 0;
}

}  // namespace device
