// SPDX-License-Identifier: MIT
// iolink-sim: serves simulated masters on pseudo-terminals so the tool can be
// tried without hardware. Point the updater at the printed paths.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim_master.h"

namespace {

// Turns the command line into one set of options, builds that many simulated masters from it and
// keeps them running. main checks every option before it creates a master, then configures, starts
// and announces the masters one after another. The vector in main owns them, so they live exactly
// as long as serveUntilDone keeps the main thread in its loop. That loop ends on this flag, which
// the signal handler sets, or on the end of standard input while that is watched. The same loop
// pulls the devices when --unplug-after has set a deadline.
volatile std::sig_atomic_t gStop = 0;

// Does no more than store to a sig_atomic_t, which is allowed at whatever point a signal
// interrupts the program. The printing and tearing down are left to the main thread, which sees
// the flag at its next pass.
void onSignal(int) {
    gStop = 1;
}

// An interrupted download: the first blocks of a stand-in image, the rest
// of the flash blank.
constexpr size_t kInterruptedBlocks = 100;
// With 100 blocks of 64 bytes, the interrupted flash holds the first 6400 of the image's 50142
// bytes.
constexpr size_t kInterruptedBlockSize = 64;
constexpr size_t kInterruptedImageSize = 50142;

// Goes to standard output for --help and to standard error after a bad option. The ranges and
// defaults in the text are typed in by hand, so a changed limit in main has to be changed here
// too. MLINK_SENSOR_IODD_PATH must expand to a string literal, because it is joined with the
// literals around it.
void printUsage(std::ostream& out) {
    out << "usage: iolink-sim [--count N] [--version X.Y.Z] [--edition XX] [--erase-ms N]\n"
           "                  [--device KIND | --no-device] [--unplug-after N]\n"
           "                  [--interrupted WAY] [--boot-wait WAY] [--line-model]\n"
           "                  [--chip-latency MS] [--until-signal] [--help]\n"
           "\n"
           "Starts simulated USB IO-Link masters on pseudo-terminals and prints the\n"
           "serial port path of each. They serve until interrupted (Ctrl+C), terminated,\n"
           "or standard input ends (with --until-signal: only the first two).\n"
           "\n"
           "  --count N        number of masters, 1 to 64 (default 1)\n"
           "  --version X.Y.Z  firmware version they report (default 2.0.2)\n"
           "  --edition XX     two-letter edition they report (default SE)\n"
           "  --erase-ms N     how long their boot loader takes to erase the flash, in\n"
           "                   milliseconds, 0 to 600000 (default 50)\n"
           "  --device KIND    the IO-Link device plugged into their port (default plain):\n"
           "                     plain   echoes its 1-byte outputs on its 2-byte inputs\n"
           "                     sensor  a distance sensor: 3 bytes in (distance in mm,\n"
           "                             100 to 1900 and back in 20 s, and two switch\n"
           "                             bits), switch points at index 0x40 and 0x41,\n"
           "                             system commands at index 2, and a range\n"
           "                             warning event (0x8C10) above 1800 mm; its\n"
           "                             description for iolink-device --iodd is\n"
           "                             " MLINK_SENSOR_IODD_PATH
           "\n"
           "  --no-device      start with nothing plugged into their IO-Link port\n"
           "  --unplug-after N pull the device out of each port N seconds after the\n"
           "                   start, 1 to 86400 (the port sends its device-lost event)\n"
           "  --interrupted WAY\n"
           "                   start over a flash holding an interrupted download, so\n"
           "                   that their boot loader waits in way WAY (see below)\n"
           "  --boot-wait WAY  how masters with intact firmware wait in their boot\n"
           "                   loader after a restart over an incomplete flash\n"
           "                   (default download-state)\n"
           "  --line-model     put a real line's times in front of each master: the\n"
           "                   bytes' time on the wire, a USB-serial chip that holds a\n"
           "                   few bytes until its latency timer runs out, and the\n"
           "                   master's own time (identification 0.5 ms, a block 1 ms,\n"
           "                   restart 300 ms)\n"
           "  --chip-latency MS\n"
           "                   the chip's latency timer, 1 to 255 ms (default 16, as a\n"
           "                   chip's driver leaves it); implies --line-model. The tool in\n"
           "                   another process cannot ask this chip for low latency: give\n"
           "                   1 for what the Linux driver makes of that request\n"
           "  --until-signal   serve until interrupted or terminated, whatever standard\n"
           "                   input does (for scripts that start it in the background)\n"
           "  --help           show this text\n"
           "\n"
           "iolink-update flashes these masters only with IOLINK_UPDATE_STANDIN_OK=1 in its\n"
           "environment when it carries the stand-in image (see iolink-update --version).\n"
           "\n"
           "A boot loader with nothing to run waits in one of two ways (WAY):\n"
           "  download-state   in its download state at once: listens at 230400 baud\n"
           "                   for the boot-loader commands only\n"
           "  start-request    listens at 921600 baud and answers only the start-download\n"
           "                   request, which takes it into its download state\n";
}

// Only the exact spellings match; anything else gives nullopt, which main turns into an error
// message.
std::optional<sim::BootWait> parseBootWait(std::string_view text) {
    if (text == "download-state") {
        return sim::BootWait::DownloadState;
    }
    if (text == "start-request") {
        return sim::BootWait::StartRequest;
    }
    return std::nullopt;
}

const char* describe(sim::BootWait way) {
    switch (way) {
        case sim::BootWait::DownloadState:
            return "in its download state at 230400 baud";
        case sim::BootWait::StartRequest:
            return "for the start-download request at 921600 baud";
    }
    // Reached only by a value that is neither enumerator. Having no default case lets the compiler
    // warn when a new BootWait is not handled.
    return "";
}

// Makes the full-size image first and then cuts it, so the bytes kept are those of a complete
// image and not of a small one. Version and edition are fixed here; --version and --edition do not
// reach this image.
std::vector<uint8_t> interruptedFlash() {
    std::vector<uint8_t> image =
        sim::SimMaster::makeStandInImage(kInterruptedImageSize, "2.0.2", "SE");
    image.resize(kInterruptedBlocks * kInterruptedBlockSize);
    return image;
}

// A whole number from `low` to `high`, or nothing.
std::optional<int> parseNumber(std::string_view text, long low, long high) {
    // strtol needs a terminating zero, which a string_view does not promise, hence the copy.
    const std::string value(text);
    char* end = nullptr;
    const long parsed = std::strtol(value.c_str(), &end, 10);
    // The first test catches text with no digits, including an empty one; the second catches a
    // tail, as in "12x". A number too large for long comes back as LONG_MAX or LONG_MIN and fails
    // the range test. Leading blanks and a plus sign pass, as strtol skips them.
    if (end == value.c_str() || *end != '\0' || parsed < low || parsed > high) {
        return std::nullopt;
    }
    // Loses nothing as long as callers keep their bounds within int; the largest used here is
    // 600000.
    return static_cast<int>(parsed);
}

// The length is tested first, so the indexing stays in range. "2.0.2" passes; "2.0.10" has six
// characters and fails.
bool isVersion(std::string_view text) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return text.size() == 5 && digit(text[0]) && text[1] == '.' && digit(text[2]) &&
           text[3] == '.' && digit(text[4]);
}

// Serves until a signal arrives or, when watchInput, standard input ends;
// runs `atDeadline` once when `deadline` has come.
void serveUntilDone(bool watchInput, std::optional<std::chrono::steady_clock::time_point> deadline,
                    const std::function<void()>& atDeadline) {
    while (gStop == 0) {
        // Looked at on each pass, and a pass waits at most 100 ms in poll, so the action starts
        // about that much late at worst.
        if (deadline && std::chrono::steady_clock::now() >= *deadline) {
            // Cleared before the call, so later passes find no deadline and the action runs once.
            deadline.reset();
            atDeadline();
        }
        pollfd pfd{STDIN_FILENO, POLLIN, 0};
        // With a count of 0, poll looks at no descriptor and serves as a 100 ms sleep. A signal
        // makes it return -1 early, and the loop condition then sees gStop.
        const int ready = ::poll(&pfd, watchInput ? 1 : 0, 100);
        if (ready <= 0 || !watchInput) {
            continue;
        }
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Zero bytes means end of input. Bytes that do arrive are read only to empty the input and
        // are thrown away.
        if (n == 0) {
            return;
        }
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            // Without this, poll could report the failing input as ready again at once and the
            // loop would spin. From here on only a signal ends the loop.
            watchInput = false;  // e.g. running in the background of a terminal
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int count = 1;
    // Negative stands for "not given", because 0 is a value --erase-ms accepts.
    int eraseMs = -1;  // the simulator's own default
    bool withDevice = true;
    bool sensor = false;
    int unplugAfter = 0;  // seconds; 0: never
    bool watchInput = true;
    std::optional<sim::BootWait> interrupted;
    std::optional<sim::BootWait> bootWait;
    sim::Identity identity;
    sim::LineModel line;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // An option that needs a value but comes last matches none of the branches below and ends
        // in the final else, as incomplete. The next argument is taken as the value whatever it
        // looks like.
        const bool hasValue = i + 1 < args.size();
        if (arg == "--help" || arg == "-h") {
            printUsage(std::cout);
            return EXIT_SUCCESS;
        }
        if (arg == "--count" && hasValue) {
            const std::optional<int> parsed = parseNumber(args[++i], 1, 64);
            if (!parsed) {
                std::cerr << "iolink-sim: --count wants a number from 1 to 64\n";
                return EXIT_FAILURE;
            }
            count = *parsed;
        } else if (arg == "--erase-ms" && hasValue) {
            const std::optional<int> parsed = parseNumber(args[++i], 0, 600000);
            if (!parsed) {
                std::cerr << "iolink-sim: --erase-ms wants a number from 0 to 600000\n";
                return EXIT_FAILURE;
            }
            eraseMs = *parsed;
        } else if (arg == "--chip-latency" && hasValue) {
            const std::optional<int> parsed = parseNumber(args[++i], 1, 255);
            if (!parsed) {
                std::cerr << "iolink-sim: --chip-latency wants a number from 1 to 255\n";
                return EXIT_FAILURE;
            }
            line.enabled = true;
            line.latencyMs = *parsed;
        } else if (arg == "--line-model") {
            line.enabled = true;
        } else if (arg == "--until-signal") {
            watchInput = false;
        } else if (arg == "--no-device") {
            // Nothing sets this back to true, so --no-device holds even when --device is given as
            // well, in either order.
            withDevice = false;
        } else if (arg == "--device" && hasValue) {
            const std::string_view kind = args[++i];
            if (kind != "sensor" && kind != "plain") {
                std::cerr << "iolink-sim: --device wants sensor or plain\n";
                return EXIT_FAILURE;
            }
            sensor = kind == "sensor";
        } else if (arg == "--unplug-after" && hasValue) {
            const std::optional<int> parsed = parseNumber(args[++i], 1, 86400);
            if (!parsed) {
                std::cerr << "iolink-sim: --unplug-after wants a number from 1 to 86400\n";
                return EXIT_FAILURE;
            }
            unplugAfter = *parsed;
        } else if ((arg == "--interrupted" || arg == "--boot-wait") && hasValue) {
            // Both options take the same words; the conditional below picks which of the two
            // optionals receives the result.
            const std::optional<sim::BootWait> way = parseBootWait(args[++i]);
            if (!way) {
                std::cerr << "iolink-sim: " << arg << " wants download-state or start-request\n";
                return EXIT_FAILURE;
            }
            (arg == "--interrupted" ? interrupted : bootWait) = way;
        } else if (arg == "--version" && hasValue) {
            identity.version = args[++i];
            if (!isVersion(identity.version)) {
                std::cerr << "iolink-sim: --version wants the form X.Y.Z with single digits\n";
                return EXIT_FAILURE;
            }
        } else if (arg == "--edition" && hasValue) {
            identity.edition = args[++i];
            if (identity.edition.size() != 2) {
                std::cerr << "iolink-sim: --edition wants two characters\n";
                return EXIT_FAILURE;
            }
        } else {
            std::cerr << "iolink-sim: unknown or incomplete option '" << arg << "'\n";
            printUsage(std::cerr);
            return EXIT_FAILURE;
        }
    }

    // Tested after the loop because the two options may come in either order.
    if (!withDevice && unplugAfter > 0) {
        std::cerr << "iolink-sim: --unplug-after wants a device: not with --no-device\n";
        return EXIT_FAILURE;
    }

    // Installed before the first master starts, so a signal during start-up is remembered in gStop
    // and serveUntilDone returns without a pass.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGTTIN, SIG_IGN);  // reading stdin from the background fails instead of stopping

    std::vector<std::unique_ptr<sim::SimMaster>> masters;
    for (int n = 1; n <= count; ++n) {
        auto master = std::make_unique<sim::SimMaster>(identity);
        if (eraseMs >= 0) {
            master->setEraseTime(eraseMs);
        }
        master->setLine(line);
        if (sensor) {
            master->setDevice(sim::SensorDevice());
        }
        if (!withDevice) {
            master->pullDevice();  // before start: no event
        }
        // --interrupted outranks --boot-wait, whatever their order. "--interrupted start-request
        // --boot-wait download-state" gives StartRequest; with neither, it is DownloadState.
        const sim::BootWait way =
            interrupted.value_or(bootWait.value_or(sim::BootWait::DownloadState));
        master->setBootWait(way);
        if (interrupted) {
            master->loadFlash(interruptedFlash());
        }
        if (!master->start()) {
            std::cerr << "iolink-sim: cannot open a pseudo-terminal\n";
            // One failure ends the whole program; the masters already started are destroyed with
            // the vector.
            return EXIT_FAILURE;
        }
        std::cout << "master " << n << ": " << master->slavePath();
        if (master->inBootLoader()) {
            std::cout << " (interrupted download: waits in its boot loader, " << describe(way)
                      << ")";
        } else {
            std::cout << " (version " << identity.version << ", edition " << identity.edition;
            if (bootWait) {
                std::cout << "; after an incomplete download its boot loader waits "
                          << describe(way);
            }
            std::cout << ")";
        }
        if (line.enabled) {
            // This is the configured latency. chipLatency switches to lowLatencyMs once low
            // latency has been asked for and the model honours it.
            std::cout << " on a modelled line, chip latency " << line.latencyMs << " ms";
        }
        if (withDevice && sensor) {
            std::cout << ", distance sensor";
        }
        if (unplugAfter > 0) {
            std::cout << ", device pulled after " << unplugAfter << " s";
        }
        // endl flushes, so a script reading through a pipe gets the path while the program goes on
        // serving.
        std::cout << std::endl;
        masters.push_back(std::move(master));
    }
    std::optional<std::chrono::steady_clock::time_point> pullAt;
    if (unplugAfter > 0) {
        // Counted from when the last master has started, with one deadline for all of them.
        pullAt = std::chrono::steady_clock::now() + std::chrono::seconds(unplugAfter);
    }
    // Runs on the main thread inside serveUntilDone, so holding masters by reference is enough.
    // With no deadline it is never called.
    serveUntilDone(watchInput, pullAt, [&masters] {
        for (const auto& master : masters) {
            master->pullDevice();
        }
        std::cout << "devices pulled" << std::endl;
    });
    return EXIT_SUCCESS;
}
