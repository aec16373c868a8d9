// SPDX-License-Identifier: MIT
// params and restore: a device's settings by its description, kept as a JSON
// record and written back to it or to its replacement.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "codec.h"
#include "device_run.h"
#include "masterlink.h"

namespace device {

namespace {

// Saves a device's settings and writes them back, with the description in run.model deciding which
// variables count and how their bytes are read. Params reads the variables from the device and
// prints them as lines or as a JSON record, where the hex of each is what a later restore relies
// on. PrepareRestore has to run before Restore: it checks such a record as a whole and leaves its
// IDs and entries in Run. Restore then compares the IDs with the connected device, writes the
// entries in the order of the record and reads each accepted one back.
constexpr size_t kMostRecordBytes = 4u * 1024 * 1024;

// The indexes params passes over: the direct parameter pages and the
// process data, which are no settings.
bool IsSetting(const iodd::Variable& variable) {
    // Params and PrepareRestore share this test, so a record that does hold index 40 or 41 still
    // does not get it written.
    return variable.index != 0 && variable.index != 1 && variable.index != 40 &&
           variable.index != 41;
}

// One shape for a failed read, write or read-back, so that a reader of the JSON finds code and
// text in the same place.
Json ErrorJson(const Run& run, int32_t result) {
    Json error;
    error["code"] = result;
    error["text"] = Describe(run, result);
    return error;
}

// A parameter's bytes shown by its type, in JSON and as a line.
std::string ShowValue(const iodd::Variable& variable, const Bytes& bytes, Json* entry) {
    const iodd::Datatype& type = *variable.type;
    // A record has no single value: each item is decoded from the same bytes at its own bit
    // offset, and the line joins them, as in "Low 5, High 9".
    if (type.kind == iodd::Kind::Record) {
        std::string line;
        Json items = Json::array();
        for (const iodd::RecordItem& item : type.items) {
            const std::optional<iodd::Value> value =
                iodd::DecodeAt(*item.type, bytes, item.bitOffset);
            // An item that does not decode is left out of both the JSON and the line; the others
            // are still shown.
            if (!value) {
                continue;
            }
            const iodd::Shown shown = iodd::Present(*item.type, *value, item.display);
            Json json;
            json["subindex"] = item.subindex;
            json["name"] = item.name;
            json["shown"] = shown.text;
            items.push_back(json);
            line += (line.empty() ? "" : ", ") + item.name + " " + shown.text;
        }
        (*entry)["items"] = items;
        return line;
    }
    const std::optional<iodd::Value> value = iodd::DecodeParameter(type, bytes);
    // Bytes that do not fit the type are shown as hex, and the entry gets no value.
    if (!value) {
        return iodd::HexOf(bytes);
    }
    const iodd::Shown shown = iodd::Present(type, *value, variable.display);
    // The JSON value keeps its own type: text, boolean or number. A scaled number is stored as
    // shown, to go with the unit; an unscaled one is stored as decoded. Whatever is none of these
    // leaves the entry without a value.
    double number = 0;
    if (value->kind == iodd::Value::Kind::Text) {
        (*entry)["value"] = value->text;
    } else if (value->kind == iodd::Value::Kind::Bool) {
        (*entry)["value"] = value->b;
    } else if (shown.numeric && value->number(&number)) {
        (*entry)["value"] = shown.scaled ? shown.number : number;
    }
    if (!shown.unit.empty()) {
        (*entry)["unit"] = shown.unit;
    }
    if (!shown.valueName.empty()) {
        (*entry)["text"] = shown.valueName;
    }
    return shown.text;
}

// Strings are compared by their decoded text, so two byte forms of the same text count as equal,
// and one that does not decode counts as different. Other types must match byte for byte.
bool SameValue(const iodd::Datatype& type, const Bytes& written, const Bytes& read) {
    if (type.kind == iodd::Kind::String) {
        const std::optional<iodd::Value> a = iodd::DecodeParameter(type, written);
        const std::optional<iodd::Value> b = iodd::DecodeParameter(type, read);
        return a && b && a->text == b->text;
    }
    return written == read;
}

// An entry's bytes, checked against its variable's type as a typed value
// would be: 0, or the reason.
std::string CheckBytes(const iodd::Variable& variable, const Bytes& bytes) {
    const iodd::Datatype& type = *variable.type;
    const std::optional<iodd::Value> value = iodd::DecodeParameter(type, bytes);
    if (!value) {
        return "its " + std::to_string(bytes.size()) + " bytes are no " +
               iodd::KindName(type.kind) + " of this variable";
    }
    // The decoded value is turned back into text and given to ParseValue, so the rules for typed
    // values are applied in one place. An unsigned 300, for example, is tested as the text "300".
    std::string text;
    switch (value->kind) {
        case iodd::Value::Kind::Unsigned:
            text = std::to_string(value->u);
            break;
        case iodd::Value::Kind::Signed:
            text = std::to_string(value->i);
            break;
        case iodd::Value::Kind::Bool:
            text = value->b ? "true" : "false";
            break;
        case iodd::Value::Kind::Text:
            text = value->text;
            break;
        case iodd::Value::Kind::Float: {
            char number[40];
            // Nine significant digits are enough for a 32-bit float to come back as the same
            // number.
            std::snprintf(number, sizeof number, "%.9g", value->f);
            text = number;
            break;
        }
        case iodd::Value::Kind::Octets:
            text = iodd::HexOf(value->bytes);
            break;
    }
    std::string why;
    if (!iodd::ParseValue(type, text, &why)) {
        return text + " " + why;
    }
    // An empty string means that the bytes passed.
    return std::string();
}

// Takes the same hex form as the command line. The reason is dropped because the caller words its
// own, and bytes is left alone on failure.
bool ParseHex(const std::string& text, Bytes* bytes) {
    std::string why;
    const std::optional<Bytes> parsed = EncodeValue(ValueType::Hex, text, &why);
    if (!parsed) {
        return false;
    }
    *bytes = *parsed;
    return true;
}

}  // namespace

// A parameter that cannot be read does not end the run: its error goes into the record, the loop
// goes on and the exit code becomes kExitFailed. Only failing to get the IDs or losing the master
// stops it early.
int Params(Run& run) {
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    int exitCode = 0;
    if (!DeviceIds(run, &vendorId, &deviceId, &exitCode)) {
        return exitCode;
    }
    const iodd::Model& model = *run.model;
    // The JSON of the comparison is not used; the record carries the IDs that the device itself
    // gave.
    Json ignored;
    CompareDescription(run, vendorId, deviceId, &ignored);
    Json document;
    document["port"] = run.port;
    document["vendorId"] = vendorId;
    document["deviceId"] = deviceId;
    document["deviceName"] = model.deviceName;
    Json parameters = Json::array();
    bool allRead = true;
    for (const iodd::Variable& variable : model.variables) {
        if (!variable.readable() || !IsSetting(variable)) {
            continue;
        }
        Bytes bytes;
        const int32_t result = ReadBytes(run, static_cast<uint16_t>(variable.index), 0, &bytes);
        // With the master gone the remaining reads cannot work. Returning here also means that no
        // partial JSON record is printed.
        if (result == MLINK_ERR_MASTER_LOST) {
            return FailResult(run, result);
        }
        Json entry;
        entry["id"] = variable.id;
        entry["index"] = variable.index;
        entry["name"] = variable.name;
        entry["access"] = variable.access;
        std::string line;
        if (result != MLINK_OK) {
            // This entry gets an error and no hex, and PrepareRestore passes over entries without
            // hex.
            allRead = false;
            entry["error"] = ErrorJson(run, result);
            line = "not read: " + Describe(run, result);
        } else {
            // Restore goes by id and hex alone; what ShowValue adds is for the reader and is not
            // read back.
            entry["hex"] = iodd::HexOf(bytes);
            line = ShowValue(variable, bytes, &entry);
        }
        parameters.push_back(entry);
        if (!run.options.json) {
            std::printf("%-28s %s\n", (variable.name.empty() ? variable.id : variable.name).c_str(),
                        line.c_str());
        }
    }
    document["parameters"] = parameters;
    if (run.options.json) {
        Emit(document);
    }
    return allRead ? kExitDone : kExitFailed;
}

// Reads restore's record and checks each entry against the description, all
// before the port is opened: 0, or kExitUsage with the reason.
int PrepareRestore(Run& run) {
    const std::string& path = run.options.restorePath;
    // Refusals of the record share this exit, so they carry the path, say that nothing was sent
    // and return kExitUsage.
    const auto refuse = [&](const std::string& why) {
        std::fprintf(stderr, "iolink-device: %s: %s; nothing was sent\n", path.c_str(),
                     why.c_str());
        return kExitUsage;
    };
    // Only a regular file: a pipe would be read without end.
    std::error_code code;
    if (!std::filesystem::is_regular_file(std::filesystem::u8path(path), code)) {
        return refuse(code ? "cannot be read" : "not a regular file");
    }
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    if (!file) {
        return refuse("cannot be read");
    }
    std::string text;
    char chunk[65536];
    // The last read usually comes up short and fails, yet gcount still tells how much arrived. A
    // file of 70000 bytes gives 65536, then 4464, then 0, which ends the loop; testing read alone
    // would lose the tail.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        text.append(chunk, static_cast<size_t>(file.gcount()));
        // Tested after each chunk, so a huge file is given up at most one chunk past the limit.
        if (text.size() > kMostRecordBytes) {
            return refuse("larger than a record of params");
        }
    }
    // The false turns exceptions off: text that is not JSON comes back as a discarded value,
    // tested next.
    const Json record = Json::parse(text, nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        return refuse("not a JSON object (iolink-device --json params makes one)");
    }
    const auto vendor = record.find("vendorId");
    const auto device = record.find("deviceId");
    const auto parameters = record.find("parameters");
    // Presence is tested before type and type before range, since find may return end(). Negative
    // numbers and fractions are not unsigned and are refused. The limits are 16 bits for the
    // vendor and 24 for the device, so both fit the uint32_t taken below.
    if (vendor == record.end() || !vendor->is_number_unsigned() || *vendor > 0xFFFF ||
        device == record.end() || !device->is_number_unsigned() || *device > 0xFFFFFF ||
        parameters == record.end() || !parameters->is_array()) {
        return refuse("not a record of params (vendorId, deviceId and parameters wanted)");
    }
    run.restoreVendorId = vendor->get<uint32_t>();
    run.restoreDeviceId = device->get<uint32_t>();
    for (const Json& entry : *parameters) {
        if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_string()) {
            return refuse("a parameter without its id");
        }
        const std::string id = entry["id"].get<std::string>();
        if (!entry.contains("hex")) {
            continue;  // it was not read
        }
        const iodd::Variable* variable = run.model->find(id);
        // The id itself has to match, so a variable that find returns on other grounds is not
        // written by mistake.
        if (variable == nullptr || variable->id != id) {
            std::fprintf(stderr, "iolink-device: %s: %s is not in %s: passed over\n", path.c_str(),
                         id.c_str(), run.options.ioddPath.c_str());
            continue;
        }
        // Restore reads back what it wrote, so a variable has to be readable as well as writable.
        if (!variable->writable() || !variable->readable() || !IsSetting(*variable)) {
            continue;  // read-only: kept for the record, never written
        }
        Bytes bytes;
        if (!entry["hex"].is_string() || !ParseHex(entry["hex"].get<std::string>(), &bytes)) {
            return refuse(id + ": its hex is not bytes");
        }
        const std::string why = CheckBytes(*variable, bytes);
        // One bad value refuses the whole record, so a device is not left with half of its
        // settings because of a mistake that could be seen beforehand.
        if (!why.empty()) {
            return refuse(id + " (" + variable->name + "): " + why);
        }
        // The entry keeps a pointer obtained from run.model, so the model has to stay in place
        // until Restore is done.
        run.restore.push_back({variable, bytes});
    }
    return 0;
}

// Needs the entries and IDs that PrepareRestore left in run. The exit code is kExitDone only if
// each entry was written and read back the same; an empty list counts as done.
int Restore(Run& run) {
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    int exitCode = 0;
    if (!DeviceIds(run, &vendorId, &deviceId, &exitCode)) {
        return exitCode;
    }
    // Both IDs must match, so a replacement with the same IDs passes and another type of device
    // needs --force. The test comes before the first write.
    if ((vendorId != run.restoreVendorId || deviceId != run.restoreDeviceId) &&
        !run.options.force) {
        char why[200];
        std::snprintf(why, sizeof why,
                      "the record is of vendor ID %" PRIu32 ", device ID %" PRIu32
                      "; the device on %s is vendor ID %" PRIu32 ", device ID %" PRIu32
                      ": nothing was written (--force writes it all the same)",
                      run.restoreVendorId, run.restoreDeviceId, run.port.c_str(), vendorId,
                      deviceId);
        return Fail(run, 0, why);
    }
    Json results = Json::array();
    bool allWritten = true;
    for (const RestoreEntry& entry : run.restore) {
        const iodd::Variable& variable = *entry.variable;
        Json result;
        result["id"] = variable.id;
        result["index"] = variable.index;
        result["name"] = variable.name;
        result["hex"] = iodd::HexOf(entry.bytes);
        ParameterRecord record{};
        record.index = static_cast<uint16_t>(variable.index);
        record.count = static_cast<uint8_t>(entry.bytes.size());
        std::memcpy(record.data, entry.bytes.data(), entry.bytes.size());
        const int32_t written = WriteParameter(run.handle, &record);
        // Entries written before the master was lost stay in the device; nothing is rolled back,
        // and the JSON document is not printed.
        if (written == MLINK_ERR_MASTER_LOST) {
            return FailResult(run, written);
        }
        std::string line;
        // A refused entry does not stop the others; it only makes the final result a failure.
        if (written != MLINK_OK) {
            allWritten = false;
            result["written"] = false;
            result["error"] = ErrorJson(run, written);
            line = "refused: " + Describe(run, written);
        } else {
            result["written"] = true;
            Bytes back;
            // Subindex 0 reads the whole parameter, as Params did, so the answer can be compared
            // with the bytes just sent. A device may accept a write and still hold another value.
            const int32_t read = ReadBytes(run, static_cast<uint16_t>(variable.index), 0, &back);
            if (read == MLINK_ERR_MASTER_LOST) {
                return FailResult(run, read);
            }
            // The write was accepted, so written stays true, but without a read-back it is
            // unconfirmed and allWritten becomes false.
            if (read != MLINK_OK) {
                allWritten = false;
                result["readBack"] = ErrorJson(run, read);
                line = "written; not read back: " + Describe(run, read);
            } else if (!SameValue(*variable.type, entry.bytes, back)) {
                allWritten = false;
                result["differs"] = iodd::HexOf(back);
                line = "written " + iodd::HexOf(entry.bytes) + ", reads back " + iodd::HexOf(back);
            } else {
                line = "written";
            }
        }
        results.push_back(result);
        if (!run.options.json && !run.options.quiet) {
            std::printf("%-28s %s\n", variable.name.c_str(), line.c_str());
        }
        // Failures go to standard error even with --quiet or --json, where the line above is not
        // printed.
        if (result.contains("error") || result.contains("differs") || result.contains("readBack")) {
            std::fprintf(stderr, "iolink-device: %s: %s\n", variable.name.c_str(), line.c_str());
        }
    }
    if (run.options.json) {
        Json document;
        document["port"] = run.port;
        document["parameters"] = results;
        document["allWritten"] = allWritten;
        Emit(document);
    }
    return allWritten ? kExitDone : kExitFailed;
}

}  // namespace device
