// SPDX-License-Identifier: MIT
#include "device_tool.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "children.h"
#include "console.h"
#include "device_options.h"
#include "frontend.h"
#include "link.h"
#include "link_trace.h"
#include "masterlink.h"
#include "port_lock.h"
#include "registry.h"
#include "text.h"
#include "values.h"

namespace device {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// The result of a library call that is no success, as the tool says it.
struct Outcome {
    int32_t result = 0;
    std::string text;
};

// Everything the commands share: the options, the port and its connection.
struct Run {
    DeviceOptions options;
    std::string port;
    std::string serial;
    int32_t handle = 0;
    Clock::time_point started = Clock::now();
};

void Emit(const Json& document) {
    const std::string text = document.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

std::string Hex16(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// What a failed call means: the device's refusal by its code, a lost master,
// or the library's result text.
std::string Describe(const Run& run, int32_t result) {
    if (result == MLINK_ERR_MASTER_LOST) {
        return "the master on " + run.port + " was lost";
    }
    if (result > 0 && result <= 0xFFFF && result != MLINK_UNEXPECTED_RESPONSE) {
        return "the device refused: " + Hex16(static_cast<unsigned>(result), 4) + " " +
               GetResultText(result);
    }
    return GetResultText(result);
}

// The reason on standard error and, with --json, an error object on
// standard output. Returns the exit code for a failure.
int Fail(const Run& run, int32_t result, const std::string& text) {
    std::fprintf(stderr, "iolink-device: %s\n", text.c_str());
    if (run.options.json) {
        Json error;
        error["code"] = result;
        error["text"] = text;
        Json document;
        if (!run.port.empty()) {
            document["port"] = run.port;
        }
        document["error"] = error;
        Emit(document);
    }
    return kExitFailed;
}

int FailResult(const Run& run, int32_t result) {
    return Fail(run, result, Describe(run, result));
}

uint32_t Big(const uint8_t* bytes, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// A direct parameter page's process-data length byte: bit 7 counts bytes
// (length + 1), else bits.
std::string ProcessDataLength(uint8_t code) {
    const unsigned length = code & 0x1F;
    if ((code & 0x80) != 0) {
        return std::to_string(length + 1) + " bytes";
    }
    return std::to_string(length) + " bits";
}

// The cycle time as page byte 2 codes it: a time base in bits 7..6 and a
// multiplier in bits 5..0; in milliseconds.
double CycleTimeMs(uint8_t code) {
    const unsigned multiplier = code & 0x3F;
    switch (code >> 6) {
        case 0:
            return 0.1 * multiplier;
        case 1:
            return 6.4 + 0.4 * multiplier;
        case 2:
            return 32.0 + 1.6 * multiplier;
        default:
            return 0;
    }
}

const char* PortStateText(uint8_t state) {
    switch (state) {
        case 0x00:
            return "no device";
        case 0x01:
            return "starting up";
        case 0x02:
            return "preoperate";
        case 0x03:
            return "operate";
        default:
            return "unknown state";
    }
}

const char* ComSpeedText(uint8_t speed) {
    switch (speed) {
        case 1:
            return "COM1 (4.8 kbit/s)";
        case 2:
            return "COM2 (38.4 kbit/s)";
        case 3:
            return "COM3 (230.4 kbit/s)";
        default:
            return "unknown";
    }
}

Json StatusJson(uint32_t status) {
    Json json;
    json["word"] = status;
    json["sensorFound"] = (status & MLINK_STATUS_SENSOR_FOUND) != 0;
    json["eventsUnread"] = (status & MLINK_STATUS_EVENTS_UNREAD) != 0;
    return json;
}

// ---- finding and opening the master --------------------------------------------

// The masters' ports found by the search, as `list` and the refusal of
// several show them.
struct Found {
    std::string port;
    std::string serial;
    std::string version;
    std::string edition;
};

std::vector<Found> SearchMasters(bool quiet) {
    SetQuiet(quiet);
    FindMasters();
    std::vector<Found> found;
    for (uint8_t i = 0; i < g_masterCount; ++i) {
        found.push_back({g_masters[i].portName, g_masters[i].serialNumber, g_masters[i].versionText,
                         g_masters[i].editionCode});
    }
    return found;
}

// The device on an open connection, for list: vendor, device and product.
Json DeviceSummary(int32_t handle, std::string* shown) {
    PortInfoExtended info{};
    const int32_t result = ReadPortInfoExtended(handle, &info);
    if (info.portState0 == 0x00 && result != MLINK_ERR_MASTER_LOST) {
        *shown = "no device";
        return nullptr;
    }
    if (result != MLINK_OK) {
        *shown = std::string("device not read: ") + GetResultText(result);
        return nullptr;
    }
    Json device;
    const uint32_t vendorId = Big(info.vendorId, 2);
    const uint32_t deviceId = Big(info.deviceId, 3);
    device["vendorId"] = vendorId;
    device["deviceId"] = deviceId;
    ParameterRecord name{};
    name.index = 0x12;
    std::string product;
    if (ReadParameter(handle, &name) == MLINK_OK) {
        product.assign(reinterpret_cast<const char*>(name.data), name.count);
        product = product.substr(0, product.find('\0'));
        device["productName"] = product;
    }
    *shown = "vendor " + Hex16(vendorId, 4) + ", device " + Hex16(deviceId, 6) +
             (product.empty() ? "" : ", " + product);
    return device;
}

// Opens the port for the run under its lock; 0 or the exit code.
int OpenPort(Run& run) {
    uint32_t holder = 0;
    if (!TakePortLockAfterAnyLook(run.port.c_str(), &holder)) {
        char other[64];
        DescribeOtherRun(holder, other, sizeof other);
        return Fail(run, 0, run.port + " is held by " + other + "; nothing was sent to it");
    }
    uint32_t openError = 0;
    run.handle = OpenMasterPortWithReason(run.port.c_str(), 0, &openError);
    if (run.handle <= 0) {
        ReportOpenFailure(run.port.c_str(), openError);
        GivePortLock(run.port.c_str());
        return Fail(run, run.handle,
                    "the port " + run.port + " could not be opened: " + GetResultText(run.handle));
    }
    return 0;
}

void ClosePort(Run& run) {
    if (run.handle > 0) {
        CloseMasterPort(run.handle);
        run.handle = 0;
        GivePortLock(run.port.c_str());
    }
}

// ---- the commands --------------------------------------------------------------

int List(Run& run, const std::vector<Found>& masters) {
    Json all = Json::array();
    for (const Found& master : masters) {
        run.port = master.port;
        Json entry;
        entry["port"] = master.port;
        entry["serial"] = master.serial;
        entry["version"] = master.version;
        entry["edition"] = master.edition;
        std::string shown;
        if (OpenPort(run) == 0) {
            entry["device"] = DeviceSummary(run.handle, &shown);
            ClosePort(run);
        } else {
            entry["device"] = nullptr;
            shown = "not read";
        }
        if (!run.options.json) {
            std::printf("%s: serial %s, version %s %s: %s\n", master.port.c_str(),
                        master.serial.empty() ? "none" : master.serial.c_str(),
                        master.version.c_str(), master.edition.c_str(), shown.c_str());
        }
        all.push_back(entry);
    }
    run.port.clear();
    if (run.options.json) {
        Json document;
        document["masters"] = all;
        Emit(document);
    }
    std::fflush(stdout);
    return kExitDone;
}

// A parameter's bytes, or the result of the read.
int32_t ReadBytes(const Run& run, uint16_t index, uint8_t subindex, Bytes* bytes) {
    ParameterRecord record{};
    record.index = index;
    record.subindex = subindex;
    const int32_t result = ReadParameter(run.handle, &record);
    if (result == MLINK_OK) {
        bytes->assign(record.data, record.data + record.count);
    }
    return result;
}

int Info(Run& run) {
    IdentInfo ident{};
    int32_t result = IdentifyMaster(run.handle, &ident);
    if (result != MLINK_OK) {
        return FailResult(run, result);
    }
    const int32_t masterStatus = ReadMasterStatus(run.handle);
    if (masterStatus == MLINK_ERR_MASTER_LOST) {
        return FailResult(run, masterStatus);
    }
    PortInfoExtended port{};
    result = ReadPortInfoExtended(run.handle, &port);
    const bool device = port.portState0 != 0x00;
    if (result != MLINK_OK && (device || result == MLINK_ERR_MASTER_LOST)) {
        return FailResult(run, result);
    }
    Json document;
    Json master;
    master["port"] = run.port;
    master["serial"] = run.serial;
    master["version"] = ident.versionText;
    master["edition"] = ident.editionCode;
    if (masterStatus >= 0) {
        master["status"] = masterStatus;
    }
    document["master"] = master;
    Json portJson;
    portJson["state"] = PortStateText(port.portState0);
    portJson["stateByte"] = port.portState0;
    portJson["comSpeed"] = device ? ComSpeedText(port.portState1) : "none";
    portJson["cycleTimeMs"] = CycleTimeMs(port.portState2);
    document["ioLinkPort"] = portJson;
    std::vector<std::string> lines;
    lines.push_back(
        "master: " + run.port + ", version " + ident.versionText + " " + ident.editionCode +
        (masterStatus >= 0 ? ", status " + Hex16(static_cast<unsigned>(masterStatus), 2) : ""));
    if (!device) {
        document["device"] = nullptr;
        lines.push_back("port: no device");
    } else {
        char cycle[32];
        std::snprintf(cycle, sizeof cycle, "%.1f ms", CycleTimeMs(port.portState2));
        lines.push_back(std::string("port: ") + PortStateText(port.portState0) + ", " +
                        ComSpeedText(port.portState1) + ", cycle " + cycle);
        Json deviceJson;
        const uint32_t vendorId = Big(port.vendorId, 2);
        const uint32_t deviceId = Big(port.deviceId, 3);
        const uint32_t functionId = Big(port.functionId, 2);
        deviceJson["vendorId"] = vendorId;
        deviceJson["deviceId"] = deviceId;
        deviceJson["functionId"] = functionId;
        deviceJson["revision"] = Hex16(port.revisionId, 2);
        deviceJson["processDataIn"] = ProcessDataLength(port.processDataIn);
        deviceJson["processDataOut"] = ProcessDataLength(port.processDataOut);
        deviceJson["minCycleTimeMs"] = CycleTimeMs(port.minCycleTime);
        char revision[8];
        std::snprintf(revision, sizeof revision, "%u.%u", port.revisionId >> 4,
                      port.revisionId & 0x0F);
        lines.push_back("device: vendor " + Hex16(vendorId, 4) + ", device " + Hex16(deviceId, 6) +
                        ", function " + Hex16(functionId, 4) + ", IO-Link revision " + revision +
                        ", process data in " + ProcessDataLength(port.processDataIn) + ", out " +
                        ProcessDataLength(port.processDataOut));
        // The identification texts the device has.
        static constexpr struct {
            uint16_t index;
            const char* key;
        } kTexts[] = {
            {0x10, "vendorName"},       {0x11, "vendorText"},       {0x12, "productName"},
            {0x13, "productId"},        {0x14, "productText"},      {0x15, "serialNumber"},
            {0x16, "hardwareRevision"}, {0x17, "firmwareRevision"}, {0x18, "applicationTag"}};
        for (const auto& text : kTexts) {
            Bytes bytes;
            result = ReadBytes(run, text.index, 0, &bytes);
            if (result == MLINK_ERR_MASTER_LOST) {
                return FailResult(run, result);
            }
            if (result != MLINK_OK) {
                continue;  // the device does not have it
            }
            const std::string value = DecodeValue(ValueType::Text, bytes)->text;
            deviceJson[text.key] = value;
            lines.push_back(std::string("  ") + StandardByIndex(text.index)->title + ": " + value);
        }
        Bytes status;
        result = ReadBytes(run, 0x24, 0, &status);
        if (result == MLINK_ERR_MASTER_LOST) {
            return FailResult(run, result);
        }
        if (result == MLINK_OK && status.size() == 1) {
            deviceJson["deviceStatus"] = status[0];
            deviceJson["deviceStatusText"] = DeviceStatusText(status[0]);
            lines.push_back(std::string("  device status: ") + DeviceStatusText(status[0]));
        }
        document["device"] = deviceJson;
    }
    if (run.options.json) {
        Emit(document);
    } else {
        for (const std::string& line : lines) {
            std::printf("%s\n", line.c_str());
        }
    }
    return kExitDone;
}

// The parameter's value as the output shows it, and in the JSON object.
void ShowParameter(const Run& run, ValueType type, const Bytes& bytes, Json* document) {
    std::optional<Value> value = DecodeValue(type, bytes);
    if (!value) {
        type = ValueType::Hex;  // not of the type's size: its bytes
        value = DecodeValue(type, bytes);
    }
    (*document)["type"] = ValueTypeName(type);
    (*document)["hex"] = HexText(bytes);
    switch (value->kind) {
        case Value::Kind::Text:
            (*document)["value"] = value->text;
            break;
        case Value::Kind::Unsigned:
            (*document)["value"] = value->u;
            break;
        case Value::Kind::Signed:
            (*document)["value"] = value->i;
            break;
        case Value::Kind::Float:
            (*document)["value"] = value->f;
            break;
        case Value::Kind::Bool:
            (*document)["value"] = value->b;
            break;
    }
    if (run.options.json) {
        Emit(*document);
        return;
    }
    if (run.options.quiet) {
        std::printf("%s\n", value->Shown().c_str());
        return;
    }
    std::printf("%s: %s\n", run.options.addressText.c_str(), value->Shown().c_str());
}

Json AddressJson(const Run& run) {
    Json document;
    document["port"] = run.port;
    document["index"] = run.options.index;
    document["subindex"] = run.options.subindex;
    if (run.options.standard != nullptr) {
        document["name"] = run.options.standard->name;
    }
    return document;
}

ValueType TypeOf(const DeviceOptions& options) {
    if (options.as) {
        return *options.as;
    }
    return options.standard != nullptr ? options.standard->type : ValueType::Hex;
}

// A refusal of the device; with no device on the port, that instead.
int ParameterFailure(Run& run, int32_t result) {
    if (result > 0 && result != MLINK_UNEXPECTED_RESPONSE) {
        PortInfo port{};
        if (ReadPortInfo(run.handle, &port) != MLINK_ERR_MASTER_LOST && port.portState0 == 0) {
            return Fail(run, result, "no device on the port of " + run.port);
        }
    }
    return FailResult(run, result);
}

int Read(Run& run) {
    Bytes bytes;
    const int32_t result = ReadBytes(run, run.options.index, run.options.subindex, &bytes);
    if (result != MLINK_OK) {
        return ParameterFailure(run, result);
    }
    Json document = AddressJson(run);
    ShowParameter(run, TypeOf(run.options), bytes, &document);
    return kExitDone;
}

int WriteBytes(Run& run, uint16_t index, uint8_t subindex, const Bytes& bytes) {
    ParameterRecord record{};
    record.index = index;
    record.subindex = subindex;
    record.count = static_cast<uint8_t>(bytes.size());
    std::memcpy(record.data, bytes.data(), bytes.size());
    const int32_t result = WriteParameter(run.handle, &record);
    if (result != MLINK_OK) {
        return ParameterFailure(run, result);
    }
    return kExitDone;
}

int Write(Run& run) {
    const int exitCode =
        WriteBytes(run, run.options.index, run.options.subindex, run.options.value);
    if (exitCode != kExitDone) {
        return exitCode;
    }
    if (run.options.json) {
        Json document = AddressJson(run);
        document["hex"] = HexText(run.options.value);
        document["written"] = true;
        Emit(document);
    } else if (!run.options.quiet) {
        std::printf("%s: written (%s)\n", run.options.addressText.c_str(),
                    HexText(run.options.value).c_str());
    }
    return kExitDone;
}

int SystemCommand(Run& run) {
    const uint8_t value = run.options.systemCommand;
    const int exitCode = WriteBytes(run, 0x0002, 0, Bytes{value});
    if (exitCode != kExitDone) {
        return exitCode;
    }
    const char* name = SystemCommandName(value);
    if (run.options.json) {
        Json document;
        document["port"] = run.port;
        document["command"] = value;
        if (name != nullptr) {
            document["name"] = name;
        }
        document["done"] = true;
        Emit(document);
    } else if (!run.options.quiet) {
        std::printf("%s (%s): done\n", name != nullptr ? name : "system command",
                    Hex16(value, 2).c_str());
    }
    return kExitDone;
}

// Whether the user asked to stop (Ctrl+C, a termination request).
bool StopAsked() {
    return PlatformInterruptsSeen() > 0 || PlatformHeldStop() != 0;
}

// Sleeps up to `ms`, in short steps, ending early when a stop is asked.
void SleepUnlessStopped(int ms) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!StopAsked() && Clock::now() < until) {
        const auto left = until - Clock::now();
        std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(20)));
    }
}

int ProcessData(Run& run) {
    const bool watch = run.options.watch;
    const ValueType type = run.options.as ? *run.options.as : ValueType::Hex;
    long reads = 0;
    for (;;) {
        const auto begun = Clock::now();
        uint8_t buffer[MLINK_MAX_PAYLOAD];
        int32_t count = 0;
        uint32_t status = 0;
        const int32_t result = ReadProcessData10(run.handle, buffer, &count, &status);
        if (result != MLINK_OK) {
            return FailResult(run, result);
        }
        const Bytes bytes(buffer, buffer + count);
        const double seconds = std::chrono::duration<double>(begun - run.started).count();
        Json document;
        if (watch) {
            document["time"] = std::round(seconds * 1000) / 1000;
        }
        document["port"] = run.port;
        std::optional<Value> value = DecodeValue(type, bytes);
        if (!value) {
            value = DecodeValue(ValueType::Hex, bytes);
        }
        document["hex"] = HexText(bytes);
        if (type != ValueType::Hex) {
            document["type"] = ValueTypeName(type);
            document["value"] = value->Shown();
        }
        document["status"] = StatusJson(status);
        if (run.options.json) {
            Emit(document);
        } else {
            char stamp[32] = "";
            if (watch) {
                std::snprintf(stamp, sizeof stamp, "%9.3f  ", seconds);
            }
            const bool sensor = (status & MLINK_STATUS_SENSOR_FOUND) != 0;
            if (run.options.quiet) {
                std::printf("%s%s\n", stamp, value->Shown().c_str());
            } else {
                std::printf("%s%s  (status 0x%02" PRIX32 "%s)\n", stamp, value->Shown().c_str(),
                            status, sensor ? ", sensor found" : "");
            }
            std::fflush(stdout);
        }
        ++reads;
        if (!watch || (run.options.count > 0 && reads >= run.options.count) || StopAsked()) {
            return kExitDone;
        }
        const int elapsed = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count());
        SleepUnlessStopped(run.options.intervalMs - elapsed);
        if (StopAsked()) {
            return kExitDone;
        }
    }
}

int ProcessDataOut(Run& run) {
    const int32_t count = static_cast<int32_t>(run.options.value.size());
    const int32_t result = WriteProcessData(run.handle, run.options.value.data(), &count);
    if (result != MLINK_OK) {
        return FailResult(run, result);
    }
    if (run.options.json) {
        Json document;
        document["port"] = run.port;
        document["hex"] = HexText(run.options.value);
        document["written"] = true;
        Emit(document);
    } else if (!run.options.quiet) {
        std::printf("process data out: written (%s)\n", HexText(run.options.value).c_str());
    }
    return kExitDone;
}

int Events(Run& run) {
    Json all = Json::array();
    for (;;) {
        EventEntry entry{};
        uint32_t status = 0;
        const int32_t result = ReadNextEvent(run.handle, &entry, &status);
        if (result == MLINK_ERR_NO_EVENT) {
            if (!run.options.follow || StopAsked()) {
                break;
            }
            // The link's status tells of a lost master only through a call.
            uint32_t link = 0;
            const int32_t alive = GetLinkStatus(run.handle, &link);
            if (alive != MLINK_OK) {
                return FailResult(run, alive);
            }
            SleepUnlessStopped(50);
            continue;
        }
        if (result != MLINK_OK) {
            return FailResult(run, result);
        }
        const Bytes data(entry.data, entry.data + sizeof entry.data);
        const std::string text = EventText(entry.eventCode, entry.data);
        Json event;
        event["sequence"] = entry.sequence;
        event["code"] = entry.eventCode;
        event["data"] = HexText(data);
        event["text"] = text;
        if (run.options.follow) {
            if (run.options.json) {
                event["port"] = run.port;
                Emit(event);
            }
        } else {
            all.push_back(event);
        }
        if (!run.options.json) {
            std::printf("%5u  %s  %s%s%s\n", entry.sequence, Hex16(entry.eventCode, 4).c_str(),
                        HexText(data).c_str(), text.empty() ? "" : "  ", text.c_str());
            std::fflush(stdout);
        }
    }
    if (run.options.json && !run.options.follow) {
        Json document;
        document["port"] = run.port;
        document["events"] = all;
        Emit(document);
    }
    return kExitDone;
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
        "\n"
        "INDEX is 0 to 65535 (decimal or 0x hex), SUBINDEX 0 to 255, or a standard\n"
        "parameter's name:");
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
        default:
            return kExitUsage;
    }
}

// Finds the master the run works on, opens its port and runs the command.
int RunOnMaster(Run& run) {
    const DeviceOptions& options = run.options;
    MasterPortLookup lookup{};
    if (!options.port.empty() || !options.serial.empty()) {
        const bool byPort = !options.port.empty();
        const bool known = byPort ? FindMasterPort(options.port.c_str(), &lookup)
                                  : FindMasterBySerial(options.serial.c_str(), &lookup);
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
        run.port = lookup.portName;
        if (options.command == Command::List) {
            CopyText(g_onlyPort, lookup.portName);
            const std::vector<Found> masters = SearchMasters(options.quiet);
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
            return Fail(run, 0, "no USB IO-Link master found");
        }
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
    if (!options.serial.empty()) {
        run.serial = options.serial;
    }
    // A device's parameter service may take far longer than the search's
    // short wait; a lost master still ends a wait at once.
    SetLongResponseWait(1);
    if (const int failed = OpenPort(run)) {
        return failed;
    }
    PlatformWatchStops();
    const int exitCode = RunCommand(run);
    ClosePort(run);
    PlatformEndWatchingStops();
    return exitCode;
}

}  // namespace

int RunDeviceTool(int argc, char** argv) {
    Run run;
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
    // Standard output holds results alone: the search's lines and the
    // library's own messages go to standard error or nowhere (the sensor's
    // comings and goings are events).
    SetDialogueStream(stderr);
    SetOutputStream(nullptr);
    InitConnectionLock();
    SetTraceProgramName("iolink-device");
    ShowLinkTrace(run.options.verbose);
    const int exitCode = RunOnMaster(run);
    ShowLinkTrace(false);
    DeleteConnectionLock();
    SetDialogueStream(nullptr);
    return exitCode;
}

}  // namespace device
