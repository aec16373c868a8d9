// SPDX-License-Identifier: MIT
// read, write, command, pd, pd-out and events.
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "device_run.h"
#include "masterlink.h"

namespace device {

// A parameter's bytes, or the result of the read.
int32_t ReadBytes(const Run& run, uint16_t index, uint8_t subindex, Bytes* bytes) {
    // The zeroed record carries just the address in; ReadParameter fills in the data and its
    // count.
    ParameterRecord record{};
    record.index = index;
    record.subindex = subindex;
    const int32_t result = ReadParameter(run.handle, &record);
    if (result == MLINK_OK) {
        // The bytes are assigned on success alone. After a failure the caller's vector is as it
        // was, so the result has to be checked before the bytes are used.
        bytes->assign(record.data, record.data + record.count);
    }
    return result;
}

// The raw word goes out beside the two decoded flags, so status bits without a key of their own
// still reach the reader of the JSON.
Json StatusJson(uint32_t status) {
    Json json;
    json["word"] = status;
    json["sensorFound"] = (status & MLINK_STATUS_SENSOR_FOUND) != 0;
    json["eventsUnread"] = (status & MLINK_STATUS_EVENTS_UNREAD) != 0;
    return json;
}

namespace {

// A value in JSON by its type: text, a number or a bool.
Json ValueJson(const Value& value) {
    // Text leaves the switch by break and is returned below it, which also gives the function a
    // return value for a kind outside the listed ones.
    switch (value.kind) {
        case Value::Kind::Unsigned:
            return value.u;
        case Value::Kind::Signed:
            return value.i;
        case Value::Kind::Float:
            return value.f;
        case Value::Kind::Bool:
            return value.b;
        case Value::Kind::Text:
            break;
    }
    return value.text;
}

// The parameter's value as the output shows it, and in the JSON object.
void ShowParameter(const Run& run, ValueType type, const Bytes& bytes, Json* document) {
    // DecodeValue gives nothing when the bytes do not fit the type. The fallback replaces type as
    // well as value, so the "type" key names the form really shown. The value is dereferenced
    // below without another check, so decoding as Hex has to succeed for bytes of any length.
    std::optional<Value> value = DecodeValue(type, bytes);
    if (!value) {
        type = ValueType::Hex;  // not of the type's size: its bytes
        value = DecodeValue(type, bytes);
    }
    (*document)["type"] = ValueTypeName(type);
    (*document)["hex"] = HexText(bytes);
    (*document)["value"] = ValueJson(*value);
    // JSON is tested before quiet, so with both options set the full object is printed and quiet
    // has no effect.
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

// The part of the JSON that Read and Write share. The standard parameter's name is added just
// where the address belongs to one, so "name" is an optional key.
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

// The type given with --as wins over the standard parameter's own type. An address that has
// neither is shown as hex.
ValueType TypeOf(const DeviceOptions& options) {
    if (options.as) {
        return *options.as;
    }
    return options.standard != nullptr ? options.standard->type : ValueType::Hex;
}

}  // namespace

// A refusal of the device; with no device on the port, that instead.
int ParameterFailure(Run& run, int32_t result) {
    // Just positive results are looked into, and an unexpected response is left out. For those the
    // port is asked for its state: if it answers state 0, the user reads that no device is there
    // instead of a refusal code. The result handed to Fail is still the original one, so only the
    // text differs.
    if (result > 0 && result != MLINK_UNEXPECTED_RESPONSE) {
        PortInfo port{};
        if (ReadPortInfo(run.handle, &port) != MLINK_ERR_MASTER_LOST && port.portState0 == 0) {
            return Fail(run, result, "no device on the port of " + run.port);
        }
    }
    return FailResult(run, result);
}

// A variable found in the description goes to ReadDescribed, which does its own reading and
// printing. An explicit --as overrides the description and takes the plain path below, as does an
// address the description does not name.
int Read(Run& run) {
    if (run.variable != nullptr && !run.options.as) {
        return ReadDescribed(run);
    }
    Bytes bytes;
    const int32_t result = ReadBytes(run, run.options.index, run.options.subindex, &bytes);
    if (result != MLINK_OK) {
        return ParameterFailure(run, result);
    }
    Json document = AddressJson(run);
    ShowParameter(run, TypeOf(run.options), bytes, &document);
    return kExitDone;
}

// Write and SystemCommand both send through here. A failure is already reported by
// ParameterFailure when this returns, so callers pass the exit code on and print nothing more.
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

// The bytes in options.value must be encoded before this runs; with a description,
// PrepareDescription does that. Nothing is printed as written until WriteBytes has succeeded.
int Write(Run& run) {
    const int exitCode =
        WriteBytes(run, run.options.index, run.options.subindex, run.options.value);
    if (exitCode != kExitDone) {
        return exitCode;
    }
    if (run.options.json) {
        Json document = AddressJson(run);
        // AddressJson may have set "name" from the standard parameter. The description's name
        // replaces it here, because the key is assigned a second time.
        if (run.variable != nullptr) {
            document["id"] = run.variable->id;
            document["name"] = run.variable->name;
        }
        document["hex"] = HexText(run.options.value);
        document["written"] = true;
        Emit(document);
    } else if (!run.options.quiet) {
        std::printf(
            "%s: written (%s)\n",
            run.variable != nullptr ? run.variable->name.c_str() : run.options.addressText.c_str(),
            HexText(run.options.value).c_str());
    }
    return kExitDone;
}

// A system command is an ordinary parameter write: one byte, the command's code, to index 0x0002,
// subindex 0. It therefore shares the failure handling of WriteBytes.
int SystemCommand(Run& run) {
    const uint8_t value = run.options.systemCommand;
    const int exitCode = WriteBytes(run, 0x0002, 0, Bytes{value});
    if (exitCode != kExitDone) {
        return exitCode;
    }
    // The name is null for a code without a known one. JSON then leaves the key out, and the text
    // line says "system command" with the code in hex.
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

// Reads the process data once, or with watch again and again until the count is reached, a stop is
// asked for or a read fails. Each pass builds the JSON document and the text from the same bytes.
int ProcessData(Run& run) {
    const bool watch = run.options.watch;
    const ValueType type = run.options.as ? *run.options.as : ValueType::Hex;
    long reads = 0;
    for (;;) {
        // Taken before the read, so that the time spent reading and printing can be subtracted
        // from the interval at the end of the pass.
        const auto begun = Clock::now();
        uint8_t buffer[MLINK_MAX_PAYLOAD];
        int32_t count = 0;
        uint32_t status = 0;
        const int32_t result = ReadProcessData10(run.handle, buffer, &count, &status);
        if (result != MLINK_OK) {
            return FailResult(run, result);
        }
        // On success count is the length of the received payload, which may be 0; the vector is
        // then empty and is still decoded and shown.
        const Bytes bytes(buffer, buffer + count);
        const double seconds = std::chrono::duration<double>(begun - run.started).count();
        Json document;
        if (watch) {
            // Rounded to whole milliseconds: 1.23456 s becomes 1234.56, then 1235, and is put out
            // as 1.235.
            document["time"] = std::round(seconds * 1000) / 1000;
        }
        document["port"] = run.port;
        // The plain form is decoded in any case, since it is what gets shown when no description
        // applies or DecodeProcessData returns false.
        std::optional<Value> value = DecodeValue(type, bytes);
        if (!value) {
            value = DecodeValue(ValueType::Hex, bytes);
        }
        document["hex"] = HexText(bytes);
        // With a description (and no --as) its items, named and scaled.
        std::string described;
        Json items;
        // The order of the conditions matters: DecodeProcessData uses run.model and may read
        // parameters from the device, so it is called just when a model is loaded and no --as was
        // given.
        const bool decoded =
            run.model && !run.options.as && DecodeProcessData(run, bytes, &described, &items);
        // Described data gets "items", typed data gets "type" and "value". For plain hex neither
        // is added, as the "hex" key above already says it all.
        if (decoded) {
            document["items"] = items;
        } else if (type != ValueType::Hex) {
            document["type"] = ValueTypeName(type);
            document["value"] = ValueJson(*value);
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
            const std::string shown = decoded ? described : value->Shown();
            if (run.options.quiet) {
                std::printf("%s%s\n", stamp, shown.c_str());
            } else {
                std::printf("%s%s  (status 0x%02" PRIX32 "%s)\n", stamp, shown.c_str(), status,
                            sensor ? ", sensor found" : "");
            }
            // Output to a pipe is buffered; without the flush a program following a watch would
            // get the lines late and in blocks.
            std::fflush(stdout);
        }
        ++reads;
        // A count of 0 or less sets no limit. With a count of 3 the third reading ends the command
        // here, before another sleep.
        if (!watch || (run.options.count > 0 && reads >= run.options.count) || StopAsked()) {
            return kExitDone;
        }
        const int elapsed = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count());
        // With an interval of 100 ms and 30 ms spent on this pass, 70 ms are left to sleep, so
        // readings start about 100 ms apart. A pass longer than the interval makes the argument
        // negative.
        SleepUnlessStopped(run.options.intervalMs - elapsed);
        // Asked again because the stop may have come during the sleep; without this one more
        // reading would be made and printed.
        if (StopAsked()) {
            return kExitDone;
        }
    }
}

// Items given as NAME=VALUE are packed into options.value, which otherwise holds the bytes
// already. A non-zero answer from PackProcessDataOut is an exit code whose message has been
// printed, so it is returned before anything is sent.
int ProcessDataOut(Run& run) {
    if (!run.options.items.empty()) {
        if (const int refused = PackProcessDataOut(run, &run.options.value)) {
            return refused;
        }
    }
    const int32_t count = static_cast<int32_t>(run.options.value.size());
    // WriteProcessData takes the count by pointer and refuses one the request cannot carry with
    // MLINK_ERR_WRITE before sending. That refusal is reported like a failed write.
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

// Without follow this takes the stored events one by one until none is left; with follow it runs
// until a stop or a failure. In follow mode each event is its own JSON object, otherwise all of
// them go into one document at the end.
int Events(Run& run) {
    Json all = Json::array();
    // A follow waits for each event as the receiver stores it (and ends as
    // soon as the master is lost); between waits it looks for a stop.
    constexpr uint32_t kFollowWaitMs = 100;
    while (!(run.options.follow && StopAsked())) {
        EventEntry entry{};
        uint32_t status = 0;
        const int32_t result = run.options.follow
                                   ? WaitForEvent(run.handle, &entry, &status, kFollowWaitMs)
                                   : ReadNextEvent(run.handle, &entry, &status);
        // The same result has two meanings: the end of the stored events when reading, and just a
        // wait that ran out when following. In the second case the loop condition gets its chance
        // to see a stop.
        if (result == MLINK_ERR_NO_EVENT) {
            if (!run.options.follow) {
                break;
            }
            continue;
        }
        // A failure ends the command at once. Without follow, events gathered for JSON so far are
        // then not put out, while text lines already printed remain.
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
                // A followed event stands alone, so it carries the port itself; otherwise the port
                // is given once, beside the list.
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
    // Reached with no events as well: "events" is then an empty array, because all was created as
    // an array and not as null.
    if (run.options.json && !run.options.follow) {
        Json document;
        document["port"] = run.port;
        document["events"] = all;
        Emit(document);
    }
    return kExitDone;
}

}  // namespace device
