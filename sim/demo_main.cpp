// SPDX-License-Identifier: MIT
// Runs the updater against simulated masters: each master serves a
// pseudo-terminal, a fake device tree presents them as USB serial devices, and
// the tool's own front end does the rest. Everything after "--" goes to that
// front end as the tool's own command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device_options.h"
#include "device_tool.h"
#include "fake_tree.h"
#include "frontend.h"
#include "options.h"
#include "platform.h"
#include "sim_master.h"

namespace {

// One simulated master as chosen on the command line or by main's own defaults. main gives
// identity to the SimMaster and productId to the fake USB device that stands for it. The default
// lists fill it by position, as in {"aaa0", {"2.0.1", "SE", ...}}, so the order of the fields
// matters.
struct MasterChoice {
    // The USB product ID as text, four characters long when it comes through ParseMaster.
    std::string productId = "aaa0";
    sim::Identity identity;
};

// The whole text is the format string of one printf without arguments, so a literal percent sign
// in it would have to be doubled. The names it lists are matched again in ParseFault,
// ParseBootWait and main, and have to be changed in both places.
void PrintHelp() {
    std::printf(
        "usage: iolink-demo [--master PID:VERSION:EDITION]... [--menu] [--fault KIND]\n"
        "                   [--interrupted WAY] [--device KIND | --no-device]\n"
        "                   [--recover] [--safe] [--tool iolink-device] [--help]\n"
        "                   [-- TOOL-OPTION...]\n"
        "\n"
        "Starts simulated USB IO-Link masters on pseudo-terminals, presents them\n"
        "as USB serial devices in a private device tree, and runs the updater's\n"
        "own front end against them: the real dialogue, the real download.\n"
        "\n"
        "  --master PID:VERSION:EDITION  add a master with USB product ID PID\n"
        "                                (aaa0 or aaa1), firmware VERSION (x.y.z)\n"
        "                                and edition code EDITION (SE, DE, TS, ...);\n"
        "                                give it once for each master; they are\n"
        "                                ttyUSB0, ttyUSB1, ... in the order given\n"
        "  --menu                        three masters, two of them updatable: the\n"
        "                                updater shows its menu and reads your answer\n"
        "                                (a digit, or a for all) from the keyboard\n"
        "  --fault KIND                  trouble for the first master:\n"
        "                                  block    the block at 0x0040 is refused\n"
        "                                  erase    the erase is refused\n"
        "                                  unplug   the master vanishes after 100 blocks\n"
        "                                  silent   the master never answers\n"
        "                                  restart  the last block is refused, so the\n"
        "                                           master does not come back\n"
        "  --interrupted WAY             the first master's update was interrupted: its\n"
        "                                flash holds part of the image, so its boot\n"
        "                                loader waits, in one of two ways:\n"
        "                                  download-state  at once at download speed\n"
        "                                  start-request   for the start request at\n"
        "                                                  normal speed first\n"
        "                                a normal run cannot identify it and names the\n"
        "                                way back on standard error\n"
        "  --device KIND                 the IO-Link device on every master's port:\n"
        "                                  plain   echoes its outputs (the default)\n"
        "                                  sensor  a distance sensor with switch points\n"
        "                                          and a range warning event\n"
        "  --no-device                   nothing plugged into the masters' ports\n"
        "  --recover                     run iolink-update --recover ttyUSB0 instead of\n"
        "                                the normal dialogue: it asks you (y or yes)\n"
        "                                before it flashes the first master again\n"
        "  --safe                        run the updater in safe mode (argument s)\n"
        "  --tool iolink-device          run iolink-device instead of the updater,\n"
        "                                with the arguments after -- (see\n"
        "                                iolink-device --help); without --master, one\n"
        "                                master aaa0:2.0.2:SE with the distance\n"
        "                                sensor (unless --device plain or --no-device)\n"
        "  -h, --help                    show this text\n"
        "  -- TOOL-OPTION...             run the updater with these arguments instead,\n"
        "                                exactly as iolink-update takes them (see\n"
        "                                iolink-update --help), so that each of its\n"
        "                                options can be tried; not with --recover or\n"
        "                                --safe, which stand for -- --recover ttyUSB0\n"
        "                                and -- s. A command line the updater cannot\n"
        "                                take gets its own usage message and exit\n"
        "                                code 2, before any master starts\n"
        "\n"
        "Without --master or --menu: one master aaa0:2.0.1:SE, which the updater\n"
        "updates without a question, beside one aaa0:1.0.8:DE, which it cannot.\n"
        "The simulated masters' lines and the demo's own go to standard error;\n"
        "standard output holds the updater's alone. The demo ends with the\n"
        "updater's exit code (2 for a command line it cannot take).\n"
        "\n"
        "Examples:\n"
        "  iolink-demo --master aaa0:2.0.1:SE --master aaa1:1.0.8:SE -- --list --json\n"
        "  iolink-demo --menu -- --port ttyUSB2\n"
        "  iolink-demo --interrupted start-request -- --recover ttyUSB0\n"
        "  iolink-demo --tool iolink-device -- pd --watch\n");
}

// The way a --interrupted name stands for; false for an unknown name.
bool ParseBootWait(const std::string& name, sim::BootWait* way) {
    // The comparison is exact, case included. For an unknown name *way keeps the value it had, and
    // main ends with code 2.
    if (name == "download-state") {
        *way = sim::BootWait::DownloadState;
    } else if (name == "start-request") {
        *way = sim::BootWait::StartRequest;
    } else {
        return false;
    }
    return true;
}

// The first 100 blocks of a stand-in image: a download cut short.
std::vector<uint8_t> InterruptedDownload() {
    std::vector<uint8_t> image = sim::SimMaster::makeStandInImage(50142, "2.0.2", "SE");
    // Keeps 100 * 64 = 6400 bytes from the start of the image.
    image.resize(100 * 64);
    return image;
}

// The fault a --fault name stands for; false for an unknown name.
bool ParseFault(const std::string& name, sim::FaultSpec* fault) {
    // A refusal with status 9 is the starting point, written before the name is looked at. The
    // branches below then change what differs, so *fault is already altered when an unknown name
    // returns false; main does not go on with it in that case.
    fault->kind = sim::Fault::Status;
    fault->status = 9;
    if (name == "block" || name == "restart") {
        fault->type = 0xCB;
        fault->matchAddress = true;
        fault->address = name == "block" ? 0x0040 : 0xC3C0;
    } else if (name == "erase") {
        fault->type = 0xCA;
        // The erase is refused with status 5 in place of the 9 set above, and without an address
        // to match.
        fault->status = 5;
    } else if (name == "unplug") {
        // This changes the kind of fault instead of the status: the master goes away once the
        // number of blocks below is reached.
        fault->kind = sim::Fault::UnplugAfterBlocks;
        fault->blocks = 100;
    } else if (name == "silent") {
        fault->kind = sim::Fault::NoAnswer;
    } else {
        return false;
    }
    return true;
}

// Splits PID:VERSION:EDITION at its first two colons. "aaa0:2.0.1:SE" has them at 4 and 10, which
// gives "aaa0", then 10 - 4 - 1 = 5 characters "2.0.1", then the rest, "SE". *choice is untouched
// when a colon is lacking, but already filled in when a length is wrong, so a caller must drop it
// on false.
bool ParseMaster(const char* text, MasterChoice* choice) {
    const std::string value(text);
    const size_t first = value.find(':');
    // Without a first colon the second search is skipped and npos carried over: npos + 1 would
    // wrap to 0 and search from the start. The one test below then covers both missing colons.
    const size_t second = first == std::string::npos ? first : value.find(':', first + 1);
    if (second == std::string::npos) {
        return false;
    }
    choice->productId = value.substr(0, first);
    choice->identity.version = value.substr(first + 1, second - first - 1);
    choice->identity.edition = value.substr(second + 1);
    // Lengths alone are checked: "1.0.10" is refused because it has six characters. A third colon
    // ends up in the edition and makes it too long, so "aaa0:2.0.1:SE:" is refused as well.
    return choice->productId.size() == 4 && choice->identity.version.size() == 5 &&
           choice->identity.edition.size() == 2;
}

}  // namespace

// Works in a fixed order: read the demo's options, build and check the tool's command line, fill
// in default masters, start the masters and enter them in the fake tree, activate the tree, then
// call the tool's front end in this same process. Errors in the command line return 2 before a
// master exists. The tool's exit code becomes the demo's.
int main(int argc, char** argv) {
    // The standard streams and signals as the tool's own main() sets them.
    PlatformGuardStandardStreams();
    PlatformUseBinaryConsole();
    PlatformIgnoreBrokenPipe();
    // The demo's masters are simulated: the stand-in image may go into them.
    setenv("IOLINK_UPDATE_STANDIN_OK", "1", 1);
    // A run over several masters updates each in a process of its own, this
    // program started again: then it is the tool alone, in the demo's tree.
    if (const char* root = std::getenv("IOLINK_DEMO_TREE")) {
        // In such a child argv is already the tool's own command line, so this branch must come
        // before the demo's option loop, which would refuse those arguments. The variable is set
        // further down, once the parent's tree is active.
        if (!PlatformSetRoot(root)) {
            return 1;
        }
        return RunUpdater(argc, argv);
    }
    std::vector<MasterChoice> choices;
    bool safe = false;
    bool menu = false;
    bool recover = false;
    bool interrupted = false;
    // Has a meaning only together with interrupted; the default is never used alone.
    sim::BootWait way = sim::BootWait::DownloadState;
    // Handed to the first master even without --fault, then in its default state.
    sim::FaultSpec fault;
    bool sensor = false;
    // Tells "--device plain" from no --device at all, since sensor is false after both. The
    // default master of iolink-device depends on the difference.
    bool deviceChosen = false;
    bool withDevice = true;
    bool deviceTool = false;
    // The updater's own command line after "--", or none.
    int toolArgsStart = 0;
    // An option that takes a value is recognised only when another argument follows it. "--fault"
    // as the last word therefore falls through to the unknown-argument message. The value is taken
    // whatever it looks like, so in "--fault --" the dashes are the fault's name and do not end
    // the demo's options.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) {
            // At least 2 here, because i starts at 1, so 0 is free to mean that no "--" was given.
            // With "--" as the last word it equals argc, and the tool gets an empty list of
            // arguments.
            toolArgsStart = i + 1;
            break;
        }
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp();
            return 0;
        }
        if (std::strcmp(argv[i], "--safe") == 0) {
            safe = true;
        } else if (std::strcmp(argv[i], "--menu") == 0) {
            menu = true;
        } else if (std::strcmp(argv[i], "--recover") == 0) {
            recover = true;
        } else if (std::strcmp(argv[i], "--no-device") == 0) {
            withDevice = false;
        } else if (std::strcmp(argv[i], "--device") == 0 && i + 1 < argc) {
            ++i;
            if (std::strcmp(argv[i], "sensor") != 0 && std::strcmp(argv[i], "plain") != 0) {
                std::fprintf(stderr, "iolink-demo: --device wants sensor or plain\n");
                return 2;
            }
            sensor = std::strcmp(argv[i], "sensor") == 0;
            deviceChosen = true;
        } else if (std::strcmp(argv[i], "--tool") == 0 && i + 1 < argc) {
            ++i;
            if (std::strcmp(argv[i], "iolink-device") != 0 &&
                std::strcmp(argv[i], "iolink-update") != 0) {
                std::fprintf(stderr, "iolink-demo: --tool wants iolink-device or iolink-update\n");
                return 2;
            }
            deviceTool = std::strcmp(argv[i], "iolink-device") == 0;
        } else if (std::strcmp(argv[i], "--interrupted") == 0 && i + 1 < argc) {
            interrupted = true;
            // The increment moves i onto the value, so the loop goes on behind it.
            if (!ParseBootWait(argv[++i], &way)) {
                std::fprintf(stderr,
                             "iolink-demo: --interrupted wants download-state or start-request\n");
                return 2;
            }
        } else if (std::strcmp(argv[i], "--fault") == 0 && i + 1 < argc) {
            if (!ParseFault(argv[++i], &fault)) {
                std::fprintf(stderr, "iolink-demo: unknown fault '%s' (try --help)\n", argv[i]);
                return 2;
            }
        } else if (std::strcmp(argv[i], "--master") == 0 && i + 1 < argc) {
            MasterChoice choice;
            if (!ParseMaster(argv[++i], &choice)) {
                std::fprintf(stderr, "iolink-demo: bad --master value '%s'\n", argv[i]);
                return 2;
            }
            choices.push_back(choice);
        } else {
            std::fprintf(stderr, "iolink-demo: unknown argument '%s' (try --help)\n", argv[i]);
            return 2;
        }
    }
    // The tool's arguments are passed as char*, as main gets its own, so these are writable arrays
    // and not string literals. toolArgs keeps pointers to them, and they have to live until the
    // tool returns.
    char program[] = "iolink-update";
    char deviceProgram[] = "iolink-device";
    char safeArgument[] = "s";
    char recoverArgument[] = "--recover";
    char firstPort[] = "ttyUSB0";
    std::vector<char*> toolArgs{deviceTool ? deviceProgram : program};
    if (deviceTool) {
        // This branch takes over nothing but the arguments after "--". Without the refusal these
        // four would be accepted and then not reach iolink-device as the user meant them.
        if (recover || safe || menu || interrupted) {
            std::fprintf(stderr,
                         "iolink-demo: --tool iolink-device does not go with --recover, --safe, "
                         "--menu or --interrupted\n");
            return 2;
        }
        if (toolArgsStart != 0) {
            toolArgs.insert(toolArgs.end(), argv + toolArgsStart, argv + argc);
        }
        // Refused as the tool refuses it, before any master starts.
        device::DeviceOptions options;
        // A trial parse: options is thrown away, and RunDeviceTool gets the same arguments later.
        // The terminating null is not in toolArgs yet, so size() is the exact argument count here,
        // while the calls at the end pass size() - 1.
        const int usage = device::ParseDeviceOptions(static_cast<int>(toolArgs.size()),
                                                     toolArgs.data(), &options);
        if (usage != 0) {
            return usage;
        }
        if (choices.empty()) {
            choices.push_back({"aaa0", {"2.0.2", "SE", {0x12, 0x34}}});
            // Without --device the default master gets the sensor; "--device plain" sets
            // deviceChosen and leaves sensor false. A master given with --master gets the sensor
            // only when asked for.
            sensor = sensor || !deviceChosen;
        }
    } else if (toolArgsStart != 0) {
        if (recover || safe) {
            std::fprintf(stderr,
                         "iolink-demo: %s does not go with --: give the updater's arguments "
                         "after -- yourself (-- --recover ttyUSB0, -- s)\n",
                         recover ? "--recover" : "--safe");
            return 2;
        }
        toolArgs.insert(toolArgs.end(), argv + toolArgsStart, argv + argc);
        // A command line the updater cannot take is refused as the tool
        // refuses it, before any master starts.
        ToolOptions options;
        const int usage =
            ParseToolOptions(static_cast<int>(toolArgs.size()), toolArgs.data(), &options);
        if (usage != 0) {
            return usage;
        }
    } else if (recover) {
        // ttyUSB0 is the name the loop below gives to the first master, the same one that
        // --interrupted and --fault act on.
        toolArgs.insert(toolArgs.end(), {recoverArgument, firstPort});
    } else if (safe) {
        toolArgs.push_back(safeArgument);
    }
    // Ends the list as argv[argc] does in an ordinary main. From here on the argument count is
    // size() - 1.
    toolArgs.push_back(nullptr);

    // The menu's masters are a default too: with --master given, --menu adds none. Once they are
    // in, the list is not empty and the ordinary default below is passed over.
    if (menu && choices.empty()) {
        choices.push_back({"aaa0", {"2.0.1", "SE", {0x12, 0x34}}});
        choices.push_back({"aaa0", {"1.0.8", "DE", {0x12, 0x34}}});
        choices.push_back({"aaa1", {"1.0.5", "SE", {0x12, 0x34}}});
    }
    if (choices.empty()) {
        choices.push_back({"aaa0", {"2.0.1", "SE", {0x12, 0x34}}});
        choices.push_back({"aaa0", {"1.0.8", "DE", {0x12, 0x34}}});
    }

    // Declared before masters, so it is destroyed after them, also on the early return when a
    // master does not start.
    sim::FakeTree tree;
    // Holds the masters until main returns, so that they are there for the whole run of the tool.
    // Through the pointers a SimMaster stays at its address while the vector grows.
    std::vector<std::unique_ptr<sim::SimMaster>> masters;
    for (size_t i = 0; i < choices.size(); ++i) {
        auto master = std::make_unique<sim::SimMaster>(choices[i].identity);
        if (sensor) {
            master->setDevice(sim::SensorDevice());
        }
        // Comes after setDevice, so --no-device has the last word over --device sensor.
        if (!withDevice) {
            master->pullDevice();  // before start: no event
        }
        // The partial flash and the way its boot loader waits are put in place before start, so
        // the master comes up in the interrupted state.
        if (i == 0 && interrupted) {
            master->loadFlash(InterruptedDownload());
            master->setBootWait(way);
        }
        if (!master->start()) {
            std::fprintf(stderr, "iolink-demo: cannot start a simulated master\n");
            return 2;
        }
        if (i == 0) {
            master->setFault(fault);
        }
        sim::FakeUsbSerial device;
        device.ttyName = "ttyUSB" + std::to_string(i);
        device.idProduct = choices[i].productId;
        // Gives the masters distinct serial numbers: SIM10001 for ttyUSB0, SIM10002 for ttyUSB1.
        device.serial = "SIM" + std::to_string(10001 + i);
        // Ties the fake device to its master: the tree's ttyUSB name leads to the pseudo-terminal
        // this master serves.
        device.devTarget = master->slavePath();
        tree.addUsbSerial(device);
        if (i == 0 && interrupted) {
            std::fprintf(stderr,
                         "[demo] simulated master %s: update interrupted, its boot loader waits "
                         "%s, on %s\n",
                         device.ttyName.c_str(),
                         way == sim::BootWait::DownloadState ? "in its download state"
                                                             : "for the start request",
                         master->slavePath().c_str());
        } else {
            std::fprintf(stderr, "[demo] simulated master %s: %s, edition %s, on %s\n",
                         device.ttyName.c_str(), choices[i].identity.version.c_str(),
                         choices[i].identity.edition.c_str(), master->slavePath().c_str());
        }
        masters.push_back(std::move(master));
    }
    // Activated once all masters are entered and before the tool runs, since the tool looks for
    // its ports there.
    tree.activate();
    // For child processes, which inherit it and take the early branch at the top of main. This
    // process has already passed that test and is not affected.
    setenv("IOLINK_DEMO_TREE", tree.root().c_str(), 1);

    if (deviceTool) {
        const int exitCode =
            device::RunDeviceTool(static_cast<int>(toolArgs.size()) - 1, toolArgs.data());
        std::fprintf(stderr, "[demo] iolink-device ended with exit code %d\n", exitCode);
        return exitCode;
    }
    // Runs in this process, beside the simulated masters. The line after it goes to standard
    // error, so that standard output stays the updater's, which matters for output such as --json.
    const int exitCode = RunUpdater(static_cast<int>(toolArgs.size()) - 1, toolArgs.data());
    std::fprintf(stderr, "[demo] the updater ended with exit code %d\n", exitCode);
    return exitCode;
}
