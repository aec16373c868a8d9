// SPDX-License-Identifier: MIT
#include "device_tool.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "children.h"
#include "console.h"
#include "device_run.h"
#include "frontend.h"
#include "link.h"
#include "link_trace.h"
#include "masterlink.h"
#include "registry.h"
#include "text.h"

namespace device {

namespace {

// Takes the tool from its arguments to an exit code. RunDeviceTool answers help and version first,
// then has the description checked, sets up the output streams, the connection lock and the trace,
// and undoes that setup after RunOnMaster. RunOnMaster settles on one master, by port, by serial
// number or by a search that finds exactly one, and brackets RunCommand with OpenPort and
// ClosePort. The list command leaves before that, since it works on the search's results and needs
// no open port. Options, port and handle travel in one Run.
std::vector<Found> SearchMasters(bool quiet) {
    SetQuiet(quiet);
    FindMasters();
    std::vector<Found> found;
    // Copies each entry of the global table into strings of its own, so the callers' lists do not
    // depend on g_masters afterwards.
    for (uint8_t i = 0; i < g_masterCount; ++i) {
        found.push_back({g_masters[i].portName, g_masters[i].serialNumber, g_masters[i].versionText,
                         g_masters[i].editionCode});
    }
    return found;
}

void PrintHelp() {
    std::printf("%s", kDeviceUsage);
    std::printf(
        "\n"
        "Shows and changes the device (the sensor) on a USB IO-Link master's port.\n"
        "Without --port or --serial it searches as iolink-update --list does and takes\n"
        "the master when exactly one is found.\n"
        "\n"
        "  --port PORT      the master on PORT (ttyUSB0, COM7, /dev/ttyUSB0, a\n"
        "                   /dev/serial/by-id link, \\\\.\\COM10); --port=PORT too\n"
        "  --serial SERIAL  the master with that USB serial number\n"
        "  --json           one JSON object on standard output (one per line with\n"
        "                   --watch and --follow), nothing else there\n"
        "  -q, --quiet      only the results\n"
        "  -v, --verbose    the traffic with the master on standard error\n"
        "  --as TYPE        hex, text, u8, u16, u32, u64, i8, i16, i32, i64, f32, bool\n"
        "                   (big-endian, as IO-Link sends them); standard parameters\n"
        "                   have their own type, others hex\n"
        "  --watch          pd: read again every --interval MS (default 100; 0 as\n"
        "                   fast as the link allows), --count N reads, until Ctrl+C\n"
        "  --follow         events: wait for more until Ctrl+C\n"
        "  --iodd FILE      the device's description (its IODD, the .xml file from\n"
        "                   its maker or the IO-Link Community's IODD finder): read\n"
        "                   and write take a variable's id or name (NAME:ITEM for a\n"
        "                   record's item), values are shown named, scaled and with\n"
        "                   their unit, and writes are checked before they are sent;\n"
        "                   pd decodes each item, pd-out takes NAME=VALUE items\n"
        "  --lang LANG      the description's texts in LANG (default en)\n"
        "  --force          restore: also to a device of another vendor or device ID\n"
        "\n"
        "INDEX is 0 to 65535 (decimal or 0x hex), SUBINDEX 0 to 255, or a standard\n"
        "parameter's name:");
    // Starting at 80 makes the first name break the line. The width counts the space before a
    // name: direct-parameters-1 has 19 characters and takes 20, so after the break the column goes
    // from 1 to 21. No line grows past 78.
    int column = 80;
    for (const StandardParameter& parameter : StandardParameters()) {
        const int width = static_cast<int>(std::strlen(parameter.name)) + 1;
        if (column + width > 78) {
            std::printf("\n ");
            column = 1;
        }
        std::printf(" %s", parameter.name);
        column += width;
    }
    std::printf(
        "\n"
        "System commands: device-reset, application-reset, restore-factory,\n"
        "back-to-box, or a number.\n"
        "\n"
        "Exit code: 0 done; 1 the master or the device refused or failed (the reason\n"
        "on standard error; with --json an error object on standard output); 2 a\n"
        "command line the tool cannot take, or several masters and none chosen\n"
        "(nothing sent).\n"
        "More: man iolink-device.\n");
}

// Expects an open port in the run. Command::List has no case because RunOnMaster returns before it
// gets here; whatever else has none ends as a usage error.
int RunCommand(Run& run) {
    switch (run.options.command) {
        case Command::Info:
            return Info(run);
        case Command::Read:
            return Read(run);
        case Command::Write:
            return Write(run);
        case Command::SystemCommand:
            return SystemCommand(run);
        case Command::Pd:
            return ProcessData(run);
        case Command::PdOut:
            return ProcessDataOut(run);
        case Command::Events:
            return Events(run);
        case Command::Params:
            return Params(run);
        case Command::Restore:
            return Restore(run);
        default:
            return kExitUsage;
    }
}

// Finds the master the run works on, opens its port and runs the command.
int RunOnMaster(Run& run) {
    const DeviceOptions& options = run.options;
    MasterPortLookup lookup{};
    if (!options.port.empty() || !options.serial.empty()) {
        // With both options set the port decides the lookup, and the serial number is only copied
        // into the run further down.
        const bool byPort = !options.port.empty();
        const bool known = byPort ? FindMasterPort(options.port.c_str(), &lookup)
                                  : FindMasterBySerial(options.serial.c_str(), &lookup);
        // No port has been opened or locked at this point, so there is nothing to give back.
        if (!known) {
            std::fprintf(stderr,
                         "iolink-device: %s %s is no USB IO-Link master's here; nothing was "
                         "sent. %s: %s\n",
                         byPort ? "port" : "serial number",
                         byPort ? options.port.c_str() : options.serial.c_str(),
                         byPort ? "Ports of masters here" : "Serial numbers of masters here",
                         lookup.known[0] != '\0' ? lookup.known : "none");
            return kExitUsage;
        }
        // From here on the run uses the lookup's name for the port, not the user's spelling; the
        // lock, the opening and the messages all take it from run.port.
        run.port = lookup.portName;
        if (options.command == Command::List) {
            // Must be set before SearchMasters, which runs the search within the call.
            CopyText(g_onlyPort, lookup.portName);
            const std::vector<Found> masters = SearchMasters(options.quiet);
            // Comes after the search, which so keeps its short wait, and before List.
            SetLongResponseWait(1);
            return List(run, masters);
        }
    } else {
        const std::vector<Found> masters = SearchMasters(options.quiet);
        if (options.command == Command::List) {
            SetLongResponseWait(1);
            return List(run, masters);
        }
        if (masters.empty()) {
            // run.port is still empty here, so the JSON error object carries no port.
            return Fail(run, 0, "no USB IO-Link master found");
        }
        // The candidates go to standard error, even with --json, and standard output stays empty.
        // The exit code is the usage one because the user has to choose.
        if (masters.size() > 1) {
            std::fprintf(stderr,
                         "iolink-device: %zu masters found; choose one with --port or "
                         "--serial:\n",
                         masters.size());
            for (const Found& master : masters) {
                std::fprintf(stderr, "  %s  serial %s  version %s %s\n", master.port.c_str(),
                             master.serial.empty() ? "none" : master.serial.c_str(),
                             master.version.c_str(), master.edition.c_str());
            }
            return kExitUsage;
        }
        run.port = masters[0].port;
        run.serial = masters[0].serial;
    }
    // The number given by the user fills run.serial on the --serial path, where only the port was
    // taken from the lookup. With --port alone run.serial stays empty here.
    if (!options.serial.empty()) {
        run.serial = options.serial;
    }
    // A device's parameter service may take far longer than the search's
    // short wait; a lost master still ends a wait at once.
    SetLongResponseWait(1);
    // A failed OpenPort has reported its reason and holds neither handle nor lock, so returning
    // without ClosePort leaves nothing behind.
    if (const int failed = OpenPort(run)) {
        return failed;
    }
    // The watch covers the command and the closing, and ends only after the port and its lock are
    // given back. The exit code is kept in a variable so that both steps run whatever the command
    // returned.
    PlatformWatchStops();
    const int exitCode = RunCommand(run);
    ClosePort(run);
    PlatformEndWatchingStops();
    return exitCode;
}

}  // namespace

// The returns before the stream setup need no cleanup. Once InitConnectionLock has run, every way
// out must pass through the steps after RunOnMaster.
int RunDeviceTool(int argc, char** argv) {
    Run run;
    // Anything but 0 is already the exit code to hand back.
    const int usage = ParseDeviceOptions(argc, argv, &run.options);
    if (usage != 0) {
        return usage;
    }
    if (run.options.help) {
        PrintHelp();
        return kExitDone;
    }
    if (run.options.version) {
        std::printf("iolink-device %s\n", IOLINK_DEVICE_VERSION);
        return kExitDone;
    }
    // The description is read, and what it addresses checked, before any
    // port is touched.
    if (const int refused = PrepareDescription(run)) {
        return refused;
    }
    // Standard output holds results alone: the search's lines and the
    // library's own messages go to standard error or nowhere (the sensor's
    // comings and goings are events).
    SetDialogueStream(stderr);
    SetOutputStream(nullptr);
    // Done before RunOnMaster, whose search and commands use the library, and paired with
    // DeleteConnectionLock below.
    InitConnectionLock();
    SetTraceProgramName("iolink-device");
    ShowLinkTrace(run.options.verbose);
    const int exitCode = RunOnMaster(run);
    // The trace is switched off before the lock is deleted, and the dialogue stream is reset last.
    ShowLinkTrace(false);
    DeleteConnectionLock();
    SetDialogueStream(nullptr);
    return exitCode;
}

}  // namespace device
