// SPDX-License-Identifier: MIT
// iolink-device's command line:
//   iolink-device [--port PORT | --serial SERIAL] [--json] [-q | -v] COMMAND [ARGUMENTS]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "values.h"

namespace device {

// Exit codes: done; the master or the device refused or failed; a command
// line the tool cannot take (nothing was sent).
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

enum class Command {
    None,
    List,
    Info,
    Read,
    Write,
    SystemCommand,
    Pd,
    PdOut,
    Events,
    Params,
    Restore
};

struct DeviceOptions {
    bool help = false;
    bool version = false;
    std::string port;    // --port, as given
    std::string serial;  // --serial
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    Command command = Command::None;
    // read, write
    uint16_t index = 0;
    uint8_t subindex = 0;
    std::string addressText;  // as given
    const StandardParameter* standard = nullptr;
    std::optional<ValueType> as;  // --as
    Bytes value;                  // write, pd-out: the bytes to send
    // command
    uint8_t systemCommand = 0;
    // pd
    bool watch = false;
    int intervalMs = 100;
    long count = 0;  // 0: until Ctrl+C
    // events
    bool follow = false;
    // the device's description (--iodd FILE, --lang LANG)
    std::string ioddPath;
    std::string language;
    // read, write: the address is a variable's id or name, found in the
    // description; write: VALUE as given, parsed by the variable's type
    bool named = false;
    std::string valueText;
    bool valueEncoded = false;  // `value` holds its bytes already
    // pd-out NAME=VALUE ... (with a description)
    std::vector<std::string> items;
    // restore FILE [--force]
    std::string restorePath;
    bool force = false;
};

extern const char* const kDeviceUsage;

// Reads the command line; 0, or kExitUsage with the reason and the usage on
// standard error.
int ParseDeviceOptions(int argc, char** argv, DeviceOptions* options);

}  // namespace device
