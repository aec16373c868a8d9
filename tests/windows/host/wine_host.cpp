// SPDX-License-Identifier: MIT
// wine_host: the Linux side of the Windows tests.
//
// The Windows build of the library and the tool runs under wine; its serial
// ports are pseudo-terminals that this program makes and links into the wine
// prefix as COM ports, and its port listing reads the device entries that this
// program writes into the prefix's registry.
//
//   wine_host run --prefix DIR [--peer COMn[:flow]]... [--listing backend] -- CMD...
//       Makes sure the prefix exists and its wineserver runs, serves a peer
//       (the protocol below) behind each COMn for as long as CMD runs, and
//       ends with CMD's exit code. ":flow" leaves the line as a terminal
//       program would, with XON/XOFF and RTS/CTS flow control on, before CMD
//       opens the port. --listing backend registers the device entries the
//       backend tests expect (once, when the prefix is made).
//   wine_host scenario NAME --prefix DIR --tool EXE
//       Runs one dialogue of the tool end to end: simulated masters on
//       pseudo-terminals, the native front end against a fake device tree and
//       EXE under wine against COM ports; the two transcripts must be equal
//       byte for byte (port names mapped), and so must the masters' flash.
//   wine_host stop --prefix DIR
//       Stops the prefix's wineserver.
//   wine_host native-tool ROOT [ARG]   (used by scenario)
//       The native front end with ROOT as its device tree.
//
// Peer protocol (one command byte from the Windows side, then the answer):
//   'B'              -> u32 LE line speed, parity (0 none, 1 odd, 2 even),
//                       data bits, stop bits: the line as the peer sees it
//   'P'              -> the 256 byte values 0, 1, ..., 255
//   'W' + 256 bytes  -> 'K' when they were 255, 254, ..., 0; else 'X'
//   'D'              -> nothing: the peer hangs up (the port goes away)
//   'L'              -> "STALE" 100 ms later (to arrive while the port is closed)
//   'S'              -> nothing: the peer reads nothing for 3 s (a stalled line)
//   any other byte   -> nothing
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "catalogue.h"
#include "device_tool.h"
#include "fake_tree.h"
#include "frontend.h"
#include "platform.h"
#include "sim_master.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kComPortClass = "{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
// How long the prefix's wineserver outlives its last client, in seconds.
constexpr const char* kServerLinger = "-p30";
// The longest a tool run may take (two updates take about 20 s).
constexpr int kToolLimitSeconds = 120;

std::string g_self;  // this program's path, for the native run

// ---- processes ------------------------------------------------------------------

struct Redirect {
    std::string stdinPath;   // empty: /dev/null
    std::string stdoutPath;  // empty: inherited
    bool ignoreHangUp = false;
};

// Starts argv with the environment as it stands; -1 on failure.
pid_t Spawn(const std::vector<std::string>& args, const Redirect& redirect, bool quiet) {
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child != 0) {
        return child;
    }
    const char* input = redirect.stdinPath.empty() ? "/dev/null" : redirect.stdinPath.c_str();
    const int in = open(input, O_RDONLY);
    if (in < 0 || dup2(in, STDIN_FILENO) < 0) {
        _exit(126);
    }
    if (!redirect.stdoutPath.empty()) {
        const int out = open(redirect.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
            _exit(126);
        }
    } else if (quiet) {
        const int out = open("/dev/null", O_WRONLY);
        if (out < 0 || dup2(out, STDOUT_FILENO) < 0) {
            _exit(126);
        }
    }
    if (quiet) {
        const int err = open("/dev/null", O_WRONLY);
        if (err < 0 || dup2(err, STDERR_FILENO) < 0) {
            _exit(126);
        }
    }
    if (redirect.ignoreHangUp) {
        signal(SIGHUP, SIG_IGN);  // stays ignored across exec
    }
    execvp(argv[0], argv.data());
    _exit(127);
}

// Waits for a child; kills it after limitSeconds. Returns its exit code, or
// -1 when it was killed or died of a signal.
int WaitFor(pid_t child, int limitSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            fprintf(stderr, "wine_host: %d did not end within %d s; killed\n", child, limitSeconds);
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int Run(const std::vector<std::string>& args, const Redirect& redirect, bool quiet,
        int limitSeconds) {
    const pid_t child = Spawn(args, redirect, quiet);
    return child < 0 ? -1 : WaitFor(child, limitSeconds);
}

// ---- the wine prefix ------------------------------------------------------------

std::string WineProgram() {
    const char* wine = getenv("MLINK_WINE");
    return wine != nullptr && wine[0] != '\0' ? wine : "wine";
}

// Everything wine is told comes from here: the test's own prefix, no
// diagnostics, no display, no Mono or Gecko installer.
void UsePrefix(const std::string& prefix) {
    setenv("WINEPREFIX", prefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    setenv("WINEARCH", "win64", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
}

// Starts the prefix's wineserver and wine's own background programs
// (services, device drivers) detached from every pipe: they outlive the wine
// process that starts them, and a test runner waiting for the end of that
// process's output would wait for them as well (until the server's linger
// time runs out). When a server runs already, the new one gives way at once
// (exit code 2) and the background programs are running too.
//
// The server leads a session of its own and opens the serial ports without
// O_NOCTTY, so the first pseudo-terminal it opens becomes its controlling
// terminal: when the master side of that terminal closes (a test's peer or
// simulated master ending), a hang-up signal would go to the server. It
// ignores that signal.
bool StartServer() {
    Redirect redirect;
    redirect.ignoreHangUp = true;
    const int started = Run({"wineserver", kServerLinger}, redirect, true, 60);
    if (started == 2) {
        return true;  // already running
    }
    return started == 0 && Run({WineProgram(), "wineboot"}, redirect, true, 300) == 0;
}

std::string DeviceClassesKey() {
    return std::string("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\DeviceClasses\\") +
           kComPortClass;
}

// One COM-port device as the registry describes it.
struct DeviceEntry {
    std::string hardwareId;    // "VID_0403&PID_AAA0", in the case the path shows
    std::string instance;      // unique per entry, e.g. "SIM05"
    std::string friendlyName;  // empty: none
    std::string description;   // empty: none
    int latencyTimer = -1;     // the driver's LatencyTimer setting; -1: none
};

std::string RegText(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A .reg file that removes every registered COM-port interface of ours and
// adds the given devices (USB\<hardwareId>\<instance>).
std::string RegistryFile(const std::vector<DeviceEntry>& devices) {
    const std::string enumKey = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Enum\\USB";
    std::string reg = "Windows Registry Editor Version 5.00\n\n";
    reg += "[-" + DeviceClassesKey() + "]\n\n";
    reg += "[-" + enumKey + "]\n\n";
    for (const DeviceEntry& device : devices) {
        const std::string instanceId = "USB\\" + device.hardwareId + "\\" + device.instance;
        const std::string reference =
            "USB#" + device.hardwareId + "#" + device.instance + "#" + kComPortClass;
        reg += "[" + enumKey + "\\" + device.hardwareId + "\\" + device.instance + "]\n";
        if (!device.friendlyName.empty()) {
            reg += "\"FriendlyName\"=\"" + RegText(device.friendlyName) + "\"\n";
        }
        if (!device.description.empty()) {
            reg += "\"DeviceDesc\"=\"" + RegText(device.description) + "\"\n";
        }
        reg += "\"ClassGUID\"=\"{4d36e978-e325-11ce-bfc1-08002be10318}\"\n\n";
        if (device.latencyTimer >= 0) {
            char value[16];
            snprintf(value, sizeof value, "%08x", static_cast<unsigned>(device.latencyTimer));
            reg += "[" + enumKey + "\\" + device.hardwareId + "\\" + device.instance +
                   "\\Device Parameters]\n";
            reg += "\"LatencyTimer\"=dword:" + std::string(value) + "\n\n";
        }
        const std::string interfaceKey = DeviceClassesKey() + "\\##?#" + reference;
        reg += "[" + interfaceKey + "]\n";
        reg += "\"DeviceInstance\"=\"" + RegText(instanceId) + "\"\n\n";
        reg += "[" + interfaceKey + "\\#]\n";
        reg += "\"SymbolicLink\"=\"" + RegText("\\\\?\\" + reference) + "\"\n\n";
        reg += "[" + interfaceKey + "\\#\\Control]\n";
        reg += "\"Linked\"=dword:00000001\n\n";
    }
    return reg;
}

bool ImportRegistry(const std::string& prefix, const std::vector<DeviceEntry>& devices) {
    const std::string path = prefix + "/mlink-devices.reg";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << RegistryFile(devices);
        if (!out.good()) {
            return false;
        }
    }
    return Run({WineProgram(), "reg", "import", path}, {}, true, 120) == 0;
}

// The entries the backend's listing test expects to get back.
std::vector<DeviceEntry> BackendDevices() {
    return {
        {"VID_0403&PID_AAA0", "LIST1", "USB Serial Port (COM5)", "USB Serial Port", 16},
        {"vid_0403&pid_aaa1", "LIST2", "IO-Link Master (COM6)", "IO-Link Master"},
        {"VID_1234&PID_AAA0", "LIST3", "Other Vendor Port (COM7)", "Other Vendor Port"},
        {"VID_0403&PID_AAA0", "LIST4", "USB Serial Port", "No port name"},
        {"VID_0403&PID_AAA0", "LIST5", "USB Serial Port (COM10)", "Long port name", 1},
        {"VID_0403&PID_AAA1", "LIST6", "USB Serial Port (COM1000)", "Port name too long"},
        // Not listed: no friendly name, or no description.
        {"VID_0403&PID_AAA0", "LIST7", "", "Without a friendly name"},
        {"VID_0403&PID_AAA0", "LIST8", "Without a description (COM9)", ""},
    };
}

// Makes sure the prefix exists (under a lock: tests may start together), its
// wineserver runs and `devices` (when given) are registered in it.
bool EnsurePrefix(const std::string& prefix, const std::vector<DeviceEntry>* devices) {
    UsePrefix(prefix);
    std::error_code error;
    fs::create_directories(prefix, error);
    const std::string lockPath = prefix + ".lock";
    const int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || flock(lock, LOCK_EX) != 0) {
        fprintf(stderr, "wine_host: cannot lock %s\n", lockPath.c_str());
        return false;
    }
    // The first start of the server makes the prefix (wineboot).
    bool ok = StartServer();
    if (!ok) {
        fprintf(stderr, "wine_host: wine could not start in %s\n", prefix.c_str());
    }
    // The devices are registered again only when they changed.
    const std::string stamp = prefix + "/mlink-devices.done";
    if (ok && devices != nullptr) {
        const std::string wanted = RegistryFile(*devices);
        std::string done;
        {
            std::ifstream in(stamp, std::ios::binary);
            done.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        if (done != wanted) {
            if (!ImportRegistry(prefix, *devices)) {
                fprintf(stderr, "wine_host: registry import failed in %s\n", prefix.c_str());
                ok = false;
            } else {
                std::ofstream(stamp, std::ios::binary | std::ios::trunc) << wanted;
            }
        }
    }
    close(lock);
    return ok;
}

// Links COMn of the prefix to a pseudo-terminal's slave path.
bool LinkPort(const std::string& prefix, const std::string& comName, const std::string& target) {
    std::string lower = comName;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    const fs::path link = fs::path(prefix) / "dosdevices" / lower;
    std::error_code error;
    fs::remove(link, error);
    fs::create_symlink(target, link, error);
    if (error) {
        fprintf(stderr, "wine_host: cannot link %s: %s\n", link.c_str(), error.message().c_str());
        return false;
    }
    return true;
}

void UnlinkPort(const std::string& prefix, const std::string& comName) {
    std::string lower = comName;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    std::error_code error;
    fs::remove(fs::path(prefix) / "dosdevices" / lower, error);
}

// ---- the peer -----------------------------------------------------------------

class Peer {
  public:
    bool start(bool flowControlLeftOn) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
            return false;
        }
        const char* name = ptsname(master_);
        if (name == nullptr) {
            return false;
        }
        slavePath_ = name;
        // Held open so that the line exists while nobody else has it open.
        slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) {
            return false;
        }
        termios tio{};
        if (tcgetattr(slave_, &tio) == 0) {
            cfmakeraw(&tio);
            if (flowControlLeftOn) {
                tio.c_iflag |= IXON | IXOFF;
                tio.c_cflag |= CRTSCTS;
            }
            if (tcsetattr(slave_, TCSANOW, &tio) != 0) {
                return false;
            }
        }
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    ~Peer() {
        stop_.store(true);
        if (thread_.joinable()) {
            thread_.join();
        }
        hangUp();
    }
    const std::string& slavePath() const { return slavePath_; }

  private:
    void hangUp() {
        if (master_ >= 0) {
            close(master_);
            master_ = -1;
        }
        if (slave_ >= 0) {
            close(slave_);
            slave_ = -1;
        }
    }

    void send(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return;
            }
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
    }

    std::vector<uint8_t> lineReport() const {
        termios tio{};
        tcgetattr(master_, &tio);
        static const struct {
            speed_t code;
            uint32_t baud;
        } kSpeeds[] = {{B9600, 9600},     {B19200, 19200},   {B38400, 38400},   {B57600, 57600},
                       {B115200, 115200}, {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
        uint32_t baud = 0;
        for (const auto& speed : kSpeeds) {
            if (cfgetospeed(&tio) == speed.code) {
                baud = speed.baud;
            }
        }
        const uint8_t parity = (tio.c_cflag & PARENB) == 0 ? 0 : (tio.c_cflag & PARODD) ? 1 : 2;
        uint8_t dataBits = 8;
        switch (tio.c_cflag & CSIZE) {
            case CS5:
                dataBits = 5;
                break;
            case CS6:
                dataBits = 6;
                break;
            case CS7:
                dataBits = 7;
                break;
            default:
                break;
        }
        const uint8_t stopBits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
        return {static_cast<uint8_t>(baud),
                static_cast<uint8_t>(baud >> 8),
                static_cast<uint8_t>(baud >> 16),
                static_cast<uint8_t>(baud >> 24),
                parity,
                dataBits,
                stopBits};
    }

    void serve() {
        std::vector<uint8_t> pending;
        while (!stop_.load() && master_ >= 0) {
            pollfd pfd{master_, POLLIN, 0};
            if (poll(&pfd, 1, 20) <= 0 || (pfd.revents & POLLIN) == 0) {
                continue;
            }
            uint8_t buffer[512];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) {
                continue;
            }
            pending.insert(pending.end(), buffer, buffer + n);
            while (!pending.empty()) {
                const uint8_t command = pending.front();
                if (command == 'W') {
                    if (pending.size() < 257) {
                        break;
                    }
                    bool exact = true;
                    for (size_t i = 0; i < 256; ++i) {
                        exact = exact && pending[1 + i] == static_cast<uint8_t>(255 - i);
                    }
                    pending.erase(pending.begin(), pending.begin() + 257);
                    send({static_cast<uint8_t>(exact ? 'K' : 'X')});
                    continue;
                }
                pending.erase(pending.begin());
                if (command == 'B') {
                    send(lineReport());
                } else if (command == 'P') {
                    std::vector<uint8_t> all(256);
                    for (size_t i = 0; i < all.size(); ++i) {
                        all[i] = static_cast<uint8_t>(i);
                    }
                    send(all);
                } else if (command == 'D') {
                    hangUp();
                    return;
                } else if (command == 'L') {
                    pause(std::chrono::milliseconds(100));
                    send({'S', 'T', 'A', 'L', 'E'});
                } else if (command == 'S') {
                    pause(std::chrono::seconds(3));
                }
            }
        }
    }

    // Waits without reading, for at most `length`: less when the peer stops.
    void pause(std::chrono::steady_clock::duration length) {
        const auto end = std::chrono::steady_clock::now() + length;
        while (!stop_.load() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    int master_ = -1;
    int slave_ = -1;
    std::string slavePath_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- scenarios ----------------------------------------------------------------

struct ScenarioMaster {
    std::string comName;       // the Windows port; empty: not on Windows
    std::string hardwareId;    // as the Windows device path shows it
    std::string friendlyName;  // empty: "USB Serial Port (<comName>)"
    // The device's instance under Windows and its serial number under Linux;
    // empty: "90NN", NN its place in the scenario. An instance with "&" is one
    // Windows made up for a device without a serial number: under Linux the
    // device has none.
    std::string instance;
    std::string ttyName;  // the Linux port; empty: not on Linux
    std::string linuxVendor = "0403";
    std::string linuxProduct = "aaa0";
    sim::Identity identity;
    sim::FaultSpec fault;
    bool expectImage = false;      // its flash must end up holding the carried image
    bool expectUntouched = false;  // no request may reach it
    // A master whose download broke off still starts the firmware in its
    // flash when the flash begins with this much of the carried image (it
    // then reports its former identity): the dialogue ends without the long
    // response wait of a master that stays in its boot loader.
    size_t bootsFromFirstBytes = 0;
    // A master whose update broke off after this many blocks of the carried
    // image (0: none): it powers up in its boot loader, waiting this way.
    size_t interruptedAfterBlocks = 0;
    sim::BootWait bootWait = sim::BootWait::DownloadState;
    // The distance sensor on its port, pinned at 1234 mm (else the plain
    // device).
    bool sensor = false;
};

struct Scenario {
    std::string name;
    std::vector<ScenarioMaster> masters;
    std::string input;  // the tool's standard input
    int exitCode = 0;
    // The tool's arguments, with Linux port names (mapped to the COM names
    // under wine).
    std::vector<std::string> args;
    // Under wine, when not empty: these arguments instead (a Windows path).
    std::vector<std::string> windowsArgs;
    // Masters updated at once print in no fixed order, with their seconds:
    // then each run's transcript must hold, for each master, its table line
    // (port, serial number, versions before and after, result) instead of
    // matching the other run's.
    bool atOnce = false;
    // The run is iolink-device's, not the updater's (its output names no
    // port, so both transcripts are the same).
    bool deviceTool = false;
};

// The instance (Windows) or serial number (Linux) of the scenario's master i.
std::string InstanceOf(const ScenarioMaster& wanted, size_t i) {
    if (!wanted.instance.empty()) {
        return wanted.instance;
    }
    char instance[32];
    snprintf(instance, sizeof instance, "90%02zu", i + 1);
    return instance;
}

sim::FaultSpec BlockFault() {
    sim::FaultSpec fault;
    fault.kind = sim::Fault::Status;
    fault.type = 0xCB;
    fault.status = 9;
    fault.matchAddress = true;
    fault.address = 0x0040;
    return fault;
}

sim::FaultSpec Silent() {
    sim::FaultSpec fault;
    fault.kind = sim::Fault::NoAnswer;
    return fault;
}

std::vector<Scenario> Scenarios() {
    std::vector<Scenario> all;
    {
        Scenario s;
        s.name = "one-updatable";
        ScenarioMaster standard;
        standard.comName = "COM5";
        standard.hardwareId = "VID_0403&PID_AAA0";
        standard.ttyName = "ttyUSB0";
        standard.identity = {"2.0.1", "SE", {0x12, 0x34}};
        standard.expectImage = true;
        ScenarioMaster development = standard;
        development.comName = "COM6";
        development.ttyName = "ttyUSB1";
        development.identity = {"1.0.8", "DE", {0x12, 0x34}};
        development.expectImage = false;
        s.masters = {standard, development};
        s.exitCode = 0;
        all.push_back(s);
    }
    {
        // Two updatable masters (one by product ID aaa1, its device path in
        // upper case, on a two-digit COM port), answered with "a"; beside them
        // masters that discovery must pass over on Windows: another vendor, a
        // friendly name without "(COM", a port name too long to be taken.
        Scenario s;
        s.name = "menu-all";
        ScenarioMaster first;
        first.comName = "COM5";
        first.hardwareId = "vid_0403&pid_aaa0";
        first.ttyName = "ttyUSB0";
        first.identity = {"2.0.1", "SE", {0x12, 0x34}};
        first.expectImage = true;
        ScenarioMaster second;
        second.comName = "COM10";
        second.hardwareId = "VID_0403&PID_AAA1";
        second.ttyName = "ttyUSB1";
        second.linuxProduct = "aaa1";
        second.identity = {"1.0.5", "SE", {0x12, 0x34}};
        second.expectImage = true;
        ScenarioMaster otherVendor;
        otherVendor.comName = "COM7";
        otherVendor.hardwareId = "VID_1234&PID_AAA0";
        otherVendor.ttyName = "ttyUSB2";
        otherVendor.linuxVendor = "1234";
        otherVendor.identity = {"2.0.1", "SE", {0x12, 0x34}};
        otherVendor.expectUntouched = true;
        ScenarioMaster noPortName;
        noPortName.comName = "COM8";
        noPortName.hardwareId = "VID_0403&PID_AAA0";
        noPortName.friendlyName = "USB Serial Port";
        noPortName.identity = {"2.0.1", "SE", {0x12, 0x34}};
        noPortName.expectUntouched = true;
        ScenarioMaster longName = noPortName;
        longName.comName = "COM1000";
        longName.friendlyName = "USB Serial Port (COM1000)";
        // An adapter of another product whose serial number reads like a
        // master's product ID.
        ScenarioMaster adapter = otherVendor;
        adapter.comName = "COM9";
        adapter.hardwareId = "VID_0403&PID_6001";
        adapter.instance = "PID_AAA0";
        adapter.ttyName = "ttyUSB3";
        adapter.linuxVendor = "0403";
        adapter.linuxProduct = "6001";
        s.masters = {first, second, otherVendor, noPortName, longName, adapter};
        s.input = "a\n";
        s.exitCode = 0;
        all.push_back(s);
    }
    {
        Scenario s;
        s.name = "silent";
        ScenarioMaster silent;
        silent.comName = "COM5";
        silent.hardwareId = "VID_0403&PID_AAA0";
        silent.ttyName = "ttyUSB0";
        silent.fault = Silent();
        s.masters = {silent};
        s.exitCode = 1;
        all.push_back(s);
    }
    {
        Scenario s;
        s.name = "block-error";
        ScenarioMaster master;
        master.comName = "COM5";
        master.hardwareId = "VID_0403&PID_AAA0";
        master.ttyName = "ttyUSB0";
        master.identity = {"2.0.1", "SE", {0x12, 0x34}};
        master.fault = BlockFault();
        master.bootsFromFirstBytes = 64;
        s.masters = {master};
        s.exitCode = 1;
        all.push_back(s);
    }
    {
        // A master left in its boot loader, flashed again with --recover.
        Scenario s;
        s.name = "recover";
        ScenarioMaster master;
        master.comName = "COM5";
        master.hardwareId = "VID_0403&PID_AAA0";
        master.ttyName = "ttyUSB0";
        master.interruptedAfterBlocks = 100;
        master.bootWait = sim::BootWait::StartRequest;
        master.expectImage = true;
        s.masters = {master};
        s.args = {"--recover", "ttyUSB0"};
        s.input = "y\n";
        s.exitCode = 0;
        all.push_back(s);
    }
    {
        // --list names each master and what a run would do; nothing is flashed.
        // A master without a serial number shows none, and one that does not
        // answer is listed with the way to recover it. (The listing gives the
        // devices in the order of their hardware IDs and instances.)
        Scenario s;
        s.name = "list";
        ScenarioMaster serialLess;
        serialLess.comName = "COM4";
        serialLess.hardwareId = "VID_0403&PID_AAA0";
        serialLess.instance = "5&2a4c0b1c&0&3";
        serialLess.ttyName = "ttyUSB0";
        serialLess.identity = {"2.0.1", "SE", {0x12, 0x34}};
        ScenarioMaster standard = serialLess;
        standard.comName = "COM5";
        standard.instance = "";
        standard.ttyName = "ttyUSB1";
        ScenarioMaster newer = standard;
        newer.comName = "COM6";
        newer.hardwareId = "VID_0403&PID_AAA1";
        newer.ttyName = "ttyUSB2";
        newer.linuxProduct = "aaa1";
        newer.identity = {"2.0.3", "SE", {0x12, 0x34}};
        ScenarioMaster silent = newer;
        silent.comName = "COM8";
        silent.ttyName = "ttyUSB3";
        silent.fault = Silent();
        s.masters = {serialLess, standard, newer, silent};
        s.args = {"--list"};
        s.exitCode = 0;
        all.push_back(s);
    }
    {
        // --port: the other master's port is never opened.
        Scenario s;
        s.name = "port";
        ScenarioMaster first;
        first.comName = "COM5";
        first.hardwareId = "VID_0403&PID_AAA0";
        first.ttyName = "ttyUSB0";
        first.identity = {"2.0.1", "SE", {0x12, 0x34}};
        first.expectUntouched = true;
        ScenarioMaster second = first;
        second.comName = "COM6";
        second.ttyName = "ttyUSB1";
        second.expectUntouched = false;
        second.expectImage = true;
        s.masters = {first, second};
        s.args = {"--port", "ttyUSB1"};
        s.exitCode = 0;
        all.push_back(s);
        // The same with a path to the port's device.
        s.name = "port-path";
        s.args = {"--port", "/dev/ttyUSB1"};
        s.windowsArgs = {"--port", "\\\\.\\COM6"};
        all.push_back(s);
    }
    {
        // --all: three masters at once, each updated by the tool started
        // again for its port.
        Scenario s;
        s.name = "all";
        ScenarioMaster master;
        master.hardwareId = "VID_0403&PID_AAA0";
        master.identity = {"2.0.1", "SE", {0x12, 0x34}};
        master.expectImage = true;
        for (int i = 0; i < 3; ++i) {
            master.comName = "COM" + std::to_string(5 + i);
            master.ttyName = "ttyUSB" + std::to_string(i);
            s.masters.push_back(master);
        }
        s.args = {"--all"};
        s.exitCode = 0;
        s.atOnce = true;
        all.push_back(s);
    }
    {
        // iolink-device: a few verbs on the master's device, the same on
        // both systems: a read by name, a refusal, the process data.
        ScenarioMaster master;
        master.comName = "COM5";
        master.ttyName = "ttyUSB0";
        master.hardwareId = "VID_0403&PID_AAA0";
        master.identity = {"2.0.2", "SE", {0x12, 0x34}};
        const struct {
            const char* name;
            std::vector<std::string> args;
            int exitCode;
        } verbs[] = {
            {"device-read", {"--port", "ttyUSB0", "-q", "read", "product-name"}, 0},
            {"device-refused", {"--port", "ttyUSB0", "write", "vendor-name", "x"}, 1},
            {"device-pd", {"--port", "ttyUSB0", "-q", "pd"}, 0},
        };
        for (const auto& verb : verbs) {
            Scenario s;
            s.name = verb.name;
            s.masters.push_back(master);
            s.args = verb.args;
            s.exitCode = verb.exitCode;
            s.deviceTool = true;
            all.push_back(s);
        }
        // The sensor by its description, read by XmlLite under wine and by
        // pugixml natively: the same decoded line.
        Scenario s;
        s.name = "device-iodd";
        master.sensor = true;
        s.masters.push_back(master);
        const std::string path = SENSOR_IODD_PATH;
        s.args = {"--port", "ttyUSB0", "--iodd", path, "-q", "pd"};
        std::string windowsPath = "Z:" + path;
        std::replace(windowsPath.begin(), windowsPath.end(), '/', '\\');
        s.windowsArgs = {"--port", "COM5", "--iodd", windowsPath, "-q", "pd"};
        s.exitCode = 0;
        s.deviceTool = true;
        all.push_back(s);
    }
    return all;
}

std::vector<std::unique_ptr<sim::SimMaster>> StartMasters(const Scenario& scenario) {
    std::vector<std::unique_ptr<sim::SimMaster>> masters;
    for (const ScenarioMaster& wanted : scenario.masters) {
        auto master = std::make_unique<sim::SimMaster>(wanted.identity);
        if (wanted.interruptedAfterBlocks > 0) {
            const FirmwareImage& image = g_firmwareCatalogue[0];
            master->loadFlash(std::vector<uint8_t>(
                image.imageData, image.imageData + wanted.interruptedAfterBlocks * 64));
            master->setBootWait(wanted.bootWait);
        }
        if (!master->start()) {
            return {};
        }
        if (wanted.sensor) {
            master->setDevice(sim::SensorDevice());
            master->setSensorDistance(1234);
        }
        master->setFault(wanted.fault);
        if (wanted.bootsFromFirstBytes > 0) {
            const FirmwareImage& image = g_firmwareCatalogue[0];
            master->registerImage(
                std::vector<uint8_t>(image.imageData, image.imageData + wanted.bootsFromFirstBytes),
                wanted.identity.version, wanted.identity.edition);
        }
        masters.push_back(std::move(master));
    }
    return masters;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The text with its line ends shown as \n and \r, a new line after each.
std::string Printable(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n') {
            out += "\\n";
            const bool pairFollows = i + 1 < text.size() && text[i + 1] == '\r';
            if (!pairFollows) {
                out += '\n';
            }
        } else if (c == '\r') {
            out += "\\r\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
    return text;
}

struct RunResult {
    std::string transcript;
    int exitCode = -1;
    std::vector<std::vector<uint8_t>> flash;
    std::vector<size_t> requests;
};

// The carried image as it lies in the flash: its last block filled with 0xFF.
std::vector<uint8_t> ImageInFlash() {
    const FirmwareImage& image = g_firmwareCatalogue[0];
    std::vector<uint8_t> bytes(image.imageData, image.imageData + image.imageSize);
    bytes.resize((image.imageSize + 63) / 64 * 64, 0xFF);
    return bytes;
}

bool StartsWith(const std::vector<uint8_t>& flash, const std::vector<uint8_t>& image) {
    return flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin());
}

// The native front end against a fake tree of the scenario's Linux masters.
bool RunNative(const Scenario& scenario, const std::string& work, RunResult* result) {
    auto masters = StartMasters(scenario);
    if (masters.size() != scenario.masters.size()) {
        fprintf(stderr, "wine_host: cannot start the simulated masters\n");
        return false;
    }
    sim::FakeTree tree;
    for (size_t i = 0; i < scenario.masters.size(); ++i) {
        const ScenarioMaster& wanted = scenario.masters[i];
        if (wanted.ttyName.empty()) {
            continue;
        }
        sim::FakeUsbSerial device;
        device.ttyName = wanted.ttyName;
        device.idVendor = wanted.linuxVendor;
        device.idProduct = wanted.linuxProduct;
        // The serial number the Windows run's device path holds (digits:
        // Windows may give that path in lower case).
        const std::string instance = InstanceOf(wanted, i);
        device.serial = instance.find('&') == std::string::npos ? instance : "";
        device.devTarget = masters[i]->slavePath();
        tree.addUsbSerial(device);
    }
    const std::string input = work + "/native-input";
    std::ofstream(input, std::ios::binary) << scenario.input;
    const std::string output = work + "/native-output";
    std::vector<std::string> command = {
        g_self, scenario.deviceTool ? "native-device" : "native-tool", tree.root()};
    command.insert(command.end(), scenario.args.begin(), scenario.args.end());
    result->exitCode = Run(command, {input, output}, false, kToolLimitSeconds);
    result->transcript = ReadFile(output);
    for (const auto& master : masters) {
        result->flash.push_back(master->flash());
        result->requests.push_back(master->requestCount());
    }
    return true;
}

// The Windows tool under wine against COM ports of the scenario's masters.
bool RunUnderWine(const Scenario& scenario, const std::string& prefix, const std::string& tool,
                  const std::string& work, RunResult* result) {
    auto masters = StartMasters(scenario);
    if (masters.size() != scenario.masters.size()) {
        fprintf(stderr, "wine_host: cannot start the simulated masters\n");
        return false;
    }
    std::vector<DeviceEntry> devices;
    for (size_t i = 0; i < scenario.masters.size(); ++i) {
        const ScenarioMaster& wanted = scenario.masters[i];
        if (wanted.comName.empty()) {
            continue;
        }
        const std::string friendly = wanted.friendlyName.empty()
                                         ? "USB Serial Port (" + wanted.comName + ")"
                                         : wanted.friendlyName;
        // Instances named in the order of the scenario, which is the order
        // in which the listing gives them.
        devices.push_back({wanted.hardwareId, InstanceOf(wanted, i), friendly, "USB Serial Port"});
        if (!LinkPort(prefix, wanted.comName, masters[i]->slavePath())) {
            return false;
        }
    }
    if (!ImportRegistry(prefix, devices)) {
        fprintf(stderr, "wine_host: registry import failed\n");
        return false;
    }
    const std::string input = work + "/wine-input";
    std::ofstream(input, std::ios::binary) << scenario.input;
    const std::string output = work + "/wine-output";
    const std::string program =
        scenario.deviceTool ? (fs::path(tool).parent_path() / "iolink-device.exe").string() : tool;
    std::vector<std::string> command = {WineProgram(), program};
    for (std::string arg : scenario.windowsArgs.empty() ? scenario.args : scenario.windowsArgs) {
        for (const ScenarioMaster& wanted : scenario.masters) {
            if (!wanted.ttyName.empty() && arg == wanted.ttyName) {
                arg = wanted.comName;
            }
        }
        command.push_back(arg);
    }
    result->exitCode = Run(command, {input, output}, false, kToolLimitSeconds);
    result->transcript = ReadFile(output);
    for (const ScenarioMaster& wanted : scenario.masters) {
        if (!wanted.comName.empty()) {
            UnlinkPort(prefix, wanted.comName);
        }
    }
    for (const auto& master : masters) {
        result->flash.push_back(master->flash());
        result->requests.push_back(master->requestCount());
    }
    return true;
}

// The end table's line of each master: port and serial number in their
// columns, the versions before and after, and "updated" at its end.
int CheckTableLines(const Scenario& scenario, const std::string& transcript, bool windows) {
    int failures = 0;
    for (size_t i = 0; i < scenario.masters.size(); ++i) {
        const ScenarioMaster& wanted = scenario.masters[i];
        char head[96];
        snprintf(head, sizeof head, "%-10s %-20s %-7s %-7s ",
                 (windows ? wanted.comName : wanted.ttyName).c_str(), InstanceOf(wanted, i).c_str(),
                 wanted.identity.version.c_str(), "2.0.2");
        const size_t at = transcript.find(std::string("\n") + head);
        const size_t end = at == std::string::npos ? at : transcript.find('\n', at + 1);
        if (end == std::string::npos ||
            transcript.compare(end - strlen("  updated"), strlen("  updated"), "  updated") != 0) {
            fprintf(stderr, "FAIL %s: no line \"%s... updated\" in the %s run's table:\n%s\n",
                    scenario.name.c_str(), head, windows ? "wine" : "native",
                    Printable(transcript).c_str());
            ++failures;
        }
    }
    return failures;
}

int RunScenario(const std::string& name, const std::string& prefix, const std::string& tool) {
    const auto all = Scenarios();
    const auto found =
        std::find_if(all.begin(), all.end(), [&](const Scenario& s) { return s.name == name; });
    if (found == all.end()) {
        fprintf(stderr, "wine_host: no scenario '%s'\n", name.c_str());
        return 2;
    }
    const Scenario& scenario = *found;
    if (!EnsurePrefix(prefix, nullptr)) {
        return 2;
    }
    char workTemplate[] = "/tmp/wine-host-XXXXXX";
    const char* made = mkdtemp(workTemplate);
    if (made == nullptr) {
        return 2;
    }
    const std::string work = made;

    // Both runs at once: each waits mostly on its masters.
    RunResult native;
    bool nativeOk = false;
    std::thread nativeRun([&] { nativeOk = RunNative(scenario, work, &native); });
    RunResult windows;
    const bool windowsOk = RunUnderWine(scenario, prefix, tool, work, &windows);
    nativeRun.join();
    std::error_code error;
    fs::remove_all(work, error);
    if (!nativeOk || !windowsOk) {
        return 2;
    }

    int failures = 0;
    if (scenario.atOnce) {
        failures += CheckTableLines(scenario, native.transcript, false);
        failures += CheckTableLines(scenario, windows.transcript, true);
    }
    std::string expected = native.transcript;
    for (const ScenarioMaster& wanted : scenario.masters) {
        if (!wanted.ttyName.empty() && !wanted.comName.empty()) {
            expected = ReplaceAll(expected, wanted.ttyName, wanted.comName);
        }
    }
    if (!scenario.atOnce && windows.transcript != expected) {
        fprintf(stderr,
                "FAIL %s: the transcript under wine differs from the native one\n"
                "native (port names mapped):\n%s\nunder wine:\n%s\n",
                name.c_str(), Printable(expected).c_str(), Printable(windows.transcript).c_str());
        if (ReplaceAll(windows.transcript, "\r\n", "\n") == expected) {
            fprintf(stderr,
                    "(only \"\\r\\n\" for \"\\n\": the tool's standard output is in the C "
                    "runtime's text mode, not binary)\n");
        }
        ++failures;
    }
    if (windows.exitCode != scenario.exitCode || native.exitCode != scenario.exitCode) {
        fprintf(stderr, "FAIL %s: exit codes %d under wine, %d native; %d expected\n", name.c_str(),
                windows.exitCode, native.exitCode, scenario.exitCode);
        ++failures;
    }
    const std::vector<uint8_t> image = ImageInFlash();
    for (size_t i = 0; i < scenario.masters.size(); ++i) {
        const ScenarioMaster& wanted = scenario.masters[i];
        const std::string which = wanted.comName.empty() ? wanted.ttyName : wanted.comName;
        if (!wanted.ttyName.empty() && !wanted.comName.empty() &&
            windows.flash[i] != native.flash[i]) {
            fprintf(stderr, "FAIL %s: the flash of %s differs from the native run's\n",
                    name.c_str(), which.c_str());
            ++failures;
        }
        if (wanted.expectImage && !StartsWith(windows.flash[i], image)) {
            fprintf(stderr, "FAIL %s: the flash of %s does not hold the image\n", name.c_str(),
                    which.c_str());
            ++failures;
        }
        if (wanted.expectUntouched && windows.requests[i] != 0) {
            fprintf(stderr, "FAIL %s: %s got %zu requests; discovery must pass it over\n",
                    name.c_str(), which.c_str(), windows.requests[i]);
            ++failures;
        }
    }
    if (failures == 0) {
        printf("%s: transcript, exit code %d and flash as in the native run:\n%s\n", name.c_str(),
               windows.exitCode, Printable(windows.transcript).c_str());
    }
    return failures == 0 ? 0 : 1;
}

// ---- commands -----------------------------------------------------------------

int CommandRun(const std::vector<std::string>& args) {
    std::string prefix;
    std::vector<std::string> ports;
    bool backendListing = false;
    size_t i = 0;
    for (; i < args.size() && args[i] != "--"; ++i) {
        if (args[i] == "--prefix" && i + 1 < args.size()) {
            prefix = args[++i];
        } else if (args[i] == "--peer" && i + 1 < args.size()) {
            ports.push_back(args[++i]);
        } else if (args[i] == "--listing" && i + 1 < args.size() && args[i + 1] == "backend") {
            backendListing = true;
            ++i;
        } else {
            fprintf(stderr, "wine_host run: unknown argument '%s'\n", args[i].c_str());
            return 2;
        }
    }
    if (prefix.empty() || i + 1 >= args.size()) {
        fprintf(stderr, "wine_host run: needs --prefix DIR and -- CMD\n");
        return 2;
    }
    const std::vector<DeviceEntry> devices = BackendDevices();
    if (!EnsurePrefix(prefix, backendListing ? &devices : nullptr)) {
        return 2;
    }
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<std::string> comNames;
    for (const std::string& port : ports) {
        const size_t colon = port.find(':');
        const std::string comName = port.substr(0, colon);
        const std::string mode = colon == std::string::npos ? "" : port.substr(colon + 1);
        if (!mode.empty() && mode != "flow") {
            fprintf(stderr, "wine_host run: unknown peer mode '%s'\n", mode.c_str());
            return 2;
        }
        auto peer = std::make_unique<Peer>();
        if (!peer->start(mode == "flow") || !LinkPort(prefix, comName, peer->slavePath())) {
            fprintf(stderr, "wine_host run: cannot serve %s\n", comName.c_str());
            return 2;
        }
        comNames.push_back(comName);
        peers.push_back(std::move(peer));
    }
    const std::vector<std::string> command(args.begin() + static_cast<long>(i) + 1, args.end());
    const int code = Run(command, {}, false, 300);
    for (const std::string& comName : comNames) {
        UnlinkPort(prefix, comName);
    }
    return code < 0 ? 1 : code;
}

int CommandNativeTool(const std::vector<std::string>& args) {
    if (args.empty() || !PlatformSetRoot(args[0].c_str())) {
        return 2;
    }
    // A run over several masters starts this program again for each: then
    // it is the tool alone, in this tree (see main).
    setenv("WINE_HOST_TOOL_TREE", args[0].c_str(), 1);
    std::vector<std::string> words = {"iolink-update"};
    words.insert(words.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return RunUpdater(static_cast<int>(words.size()), argv.data());
}

// iolink-device's own code in the tree, as the native side of a device
// scenario.
int CommandNativeDevice(const std::vector<std::string>& args) {
    if (args.empty() || !PlatformSetRoot(args[0].c_str())) {
        return 2;
    }
    std::vector<std::string> words = {"iolink-device"};
    words.insert(words.end(), args.begin() + 1, args.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    return device::RunDeviceTool(static_cast<int>(words.size()), argv.data());
}

}  // namespace

int main(int argc, char** argv) {
    // The masters are simulated: the stand-in image may go into them, in the
    // native runs and under wine alike.
    setenv("IOLINK_UPDATE_STANDIN_OK", "1", 1);
    signal(SIGPIPE, SIG_IGN);
    if (const char* root = getenv("WINE_HOST_TOOL_TREE")) {
        if (!PlatformSetRoot(root)) {
            return 2;
        }
        return RunUpdater(argc, argv);
    }
    std::error_code error;
    g_self = fs::canonical("/proc/self/exe", error).string();
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) {
        fprintf(stderr, "usage: wine_host run|scenario|stop|native-tool ...\n");
        return 2;
    }
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "run") {
        return CommandRun(rest);
    }
    if (args[0] == "native-tool") {
        return CommandNativeTool(rest);
    }
    if (args[0] == "native-device") {
        return CommandNativeDevice(rest);
    }
    std::string prefix;
    std::string tool;
    for (size_t i = 0; i + 1 < rest.size(); ++i) {
        if (rest[i] == "--prefix") {
            prefix = rest[i + 1];
        } else if (rest[i] == "--tool") {
            tool = rest[i + 1];
        }
    }
    if (args[0] == "stop" && !prefix.empty()) {
        // Nothing to stop is no failure.
        UsePrefix(prefix);
        (void)Run({"wineserver", "-k"}, {}, true, 60);
        return 0;
    }
    if (args[0] == "scenario" && rest.size() >= 1 && !prefix.empty() && !tool.empty()) {
        return RunScenario(rest[0], prefix, tool);
    }
    fprintf(stderr, "wine_host: bad arguments\n");
    return 2;
}
