// SPDX-License-Identifier: MIT
// list and info: the masters, their ports and the devices on them.
#include <cstdio>

#include "device_run.h"
#include "masterlink.h"

namespace device {

namespace {

// A direct parameter page's process-data length byte: bit 7 counts bytes
// (length + 1), else bits.
std::string ProcessDataLength(uint8_t code) {
    // The low five bits are the length. 0x83 has bit 7 set and length 3, so it gives "4 bytes";
    // 0x10 has it clear and gives "16 bits".
    const unsigned length = code & 0x1F;
    if ((code & 0x80) != 0) {
        return std::to_string(length + 1) + " bytes";
    }
    return std::to_string(length) + " bits";
}

// The cycle time as page byte 2 codes it: a time base in bits 7..6 and a
// multiplier in bits 5..0; in milliseconds.
double CycleTimeMs(uint8_t code) {
    // Examples: 0x14 is base 0 with multiplier 20, 2.0 ms; 0x41 is base 1 with multiplier 1, 6.8
    // ms; 0xBF is base 2 with multiplier 63, 132.8 ms. Base 3 has no formula here and gives 0.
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

// State 0x00 is also what DeviceSummary, Info and DeviceIds test to tell that no device is there,
// so a change to its meaning has to be made in all of them.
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

// A speed outside 1 to 3 gives a text and not null, so the result can be joined to a string
// unchecked.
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

// The device on an open connection, for list: vendor, device and product.
Json DeviceSummary(int32_t handle, std::string* shown) {
    // Sets shown on each way out, and returns null JSON when there is no device or it could not be
    // read. The caller can thus store and print both without a check of its own.
    PortInfoExtended info{};
    const int32_t result = ReadPortInfoExtended(handle, &info);
    // The port state is looked at before the result: with no device the extended read may fail,
    // and "no device" tells more than its error. A lost master is excepted, because the zeroed
    // info would then look like an empty port.
    if (info.portState0 == 0x00 && result != MLINK_ERR_MASTER_LOST) {
        *shown = "no device";
        return nullptr;
    }
    if (result != MLINK_OK) {
        *shown = std::string("device not read: ") + GetResultText(result);
        return nullptr;
    }
    Json device;
    // The IDs arrive as byte arrays, two bytes for the vendor and three for the device, hence the
    // four and six hex digits further down.
    const uint32_t vendorId = Big(info.vendorId, 2);
    const uint32_t deviceId = Big(info.deviceId, 3);
    device["vendorId"] = vendorId;
    device["deviceId"] = deviceId;
    ParameterRecord name{};
    name.index = 0x12;
    std::string product;
    // The product name is an extra. If its read fails, the key is left out, the shown text ends
    // after the device ID, and the device still counts as read.
    if (ReadParameter(handle, &name) == MLINK_OK) {
        product.assign(reinterpret_cast<const char*>(name.data), name.count);
        // Cut at the first zero byte, since a device may pad the text: "ABC" followed by two zeros
        // becomes "ABC". Without a zero, find gives npos and the whole text is kept.
        product = product.substr(0, product.find('\0'));
        device["productName"] = product;
    }
    *shown = "vendor " + Hex16(vendorId, 4) + ", device " + Hex16(deviceId, 6) +
             (product.empty() ? "" : ", " + product);
    return device;
}

}  // namespace

// Opens the masters one after another, reusing the one Run. A master that cannot be opened or read
// gets its own entry saying so, and the listing goes on; the exit code is kExitDone either way.
int List(Run& run, const std::vector<Found>& masters) {
    Json all = Json::array();
    for (const Found& master : masters) {
        // Has to be set before OpenPort, which is given nothing but the run.
        run.port = master.port;
        Json entry;
        entry["port"] = master.port;
        entry["serial"] = master.serial;
        entry["version"] = master.version;
        entry["edition"] = master.edition;
        std::string shown;
        if (OpenPort(run) == 0) {
            entry["device"] = DeviceSummary(run.handle, &shown);
            // Closed before the next round opens another port in the same run. After a failed open
            // nothing is closed.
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
    // The loop left the last master's port in the run; it is cleared because a list does not
    // belong to a single port.
    run.port.clear();
    if (run.options.json) {
        Json document;
        document["masters"] = all;
        Emit(document);
    }
    std::fflush(stdout);
    return kExitDone;
}

// Fills the JSON document and the text lines side by side and prints one of them at the very end.
// A failure on the way therefore returns without a half-finished description on the output.
int Info(Run& run) {
    IdentInfo ident{};
    int32_t result = IdentifyMaster(run.handle, &ident);
    if (result != MLINK_OK) {
        return FailResult(run, result);
    }
    // One number carries both the status and the errors: 0 and above is the status, below that an
    // error. Just a lost master ends the command; with another error the status is left out of the
    // JSON and the text.
    const int32_t masterStatus = ReadMasterStatus(run.handle);
    if (masterStatus == MLINK_ERR_MASTER_LOST) {
        return FailResult(run, masterStatus);
    }
    PortInfoExtended port{};
    result = ReadPortInfoExtended(run.handle, &port);
    const bool device = port.portState0 != 0x00;
    // A failed read is accepted when the port state says no device, as there is then nothing more
    // to read. With a device present, or with the master lost, it ends the command.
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
    // With no device the speed byte is not interpreted and "none" is given.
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
        // Formatted here because std::to_string would print six decimals; the JSON gets the number
        // itself.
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
        // The revision byte holds major and minor in four bits each: 0x11 gives "1.1". The longest
        // text, "15.15", takes six characters with its terminator and fits the buffer.
        std::snprintf(revision, sizeof revision, "%u.%u", port.revisionId >> 4,
                      port.revisionId & 0x0F);
        lines.push_back("device: vendor " + Hex16(vendorId, 4) + ", device " + Hex16(deviceId, 6) +
                        ", function " + Hex16(functionId, 4) + ", IO-Link revision " + revision +
                        ", process data in " + ProcessDataLength(port.processDataIn) + ", out " +
                        ProcessDataLength(port.processDataOut));
        // Also adds the "iodd" object to the document when a description is loaded. Without one it
        // returns an empty string and no line is added.
        const std::string described = CompareDescription(run, vendorId, deviceId, &document);
        if (!described.empty()) {
            lines.push_back(described);
        }
        // The identification texts the device has.
        static constexpr struct {
            uint16_t index;
            const char* key;
        } kTexts[] = {
            {0x10, "vendorName"},       {0x11, "vendorText"},       {0x12, "productName"},
            {0x13, "productId"},        {0x14, "productText"},      {0x15, "serialNumber"},
            {0x16, "hardwareRevision"}, {0x17, "firmwareRevision"}, {0x18, "applicationTag"}};
        // Each text is read on its own, so a device that lacks one still has the others shown. An
        // index added to the table also needs an entry behind StandardByIndex, because its title
        // is used without a null check.
        for (const auto& text : kTexts) {
            Bytes bytes;
            result = ReadBytes(run, text.index, 0, &bytes);
            // Tested before the general failure, which is taken as a missing text. Otherwise a
            // master unplugged halfway would look like a device with no texts.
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
        // The status is accepted just as a single byte. A failed read or another length leaves
        // both keys and the line out without an error.
        if (result == MLINK_OK && status.size() == 1) {
            deviceJson["deviceStatus"] = status[0];
            deviceJson["deviceStatusText"] = DeviceStatusText(status[0]);
            lines.push_back(std::string("  device status: ") + DeviceStatusText(status[0]));
        }
        // Stored after the texts and the status, so that the keys added to deviceJson along the
        // way are in it.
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

// On true both IDs are set and exitCode is untouched. On false the failure has been reported,
// exitCode holds what to return, and the IDs are not set.
bool DeviceIds(Run& run, uint32_t* vendorId, uint32_t* deviceId, int* exitCode) {
    PortInfoExtended info{};
    const int32_t result = ReadPortInfoExtended(run.handle, &info);
    // Here the read has succeeded and the port is simply empty, so Fail gets 0 as the result and
    // the text carries the reason.
    if (result == MLINK_OK && info.portState0 == 0x00) {
        *exitCode = Fail(run, 0, "no device on the port of " + run.port);
        return false;
    }
    if (result != MLINK_OK) {
        *exitCode = FailResult(run, result);
        return false;
    }
    *vendorId = Big(info.vendorId, 2);
    *deviceId = Big(info.deviceId, 3);
    return true;
}

}  // namespace device
