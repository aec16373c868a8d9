// SPDX-License-Identifier: MIT
// iolink-device with the device's description (--iodd): variables by name,
// values decoded, scaled and checked, the process data by its layout, and
// the parameters kept (params) and written back (restore).
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "codec.h"
#include "device_run.h"
#include "masterlink.h"

namespace device {

namespace {

// Prints the reason and returns the usage exit code, so a check can refuse and return in one
// statement. The message promises that nothing was sent, so it may be used just ahead of a write.
int Refuse(const std::string& text) {
    std::fprintf(stderr, "iolink-device: %s; nothing was sent\n", text.c_str());
    return kExitUsage;
}

// Octets have no JSON form of their own and are returned as hex text after the switch.
Json ValueOf(const iodd::Value& value) {
    switch (value.kind) {
        case iodd::Value::Kind::Unsigned:
            return value.u;
        case iodd::Value::Kind::Signed:
            return value.i;
        case iodd::Value::Kind::Float:
            return value.f;
        case iodd::Value::Kind::Bool:
            return value.b;
        case iodd::Value::Kind::Text:
            return value.text;
        case iodd::Value::Kind::Octets:
            break;
    }
    return iodd::HexOf(value.bytes);
}

// A value in JSON: the scaled number where a scaling applies (and the raw
// one beside it), its unit, and the name of the value where it has one.
void PutValue(const iodd::Datatype& type, const iodd::Value& value, const iodd::Display& display,
              Json* json) {
    // The keys "raw", "unit" and "text" are written just where they apply, while "value" is there
    // in both cases. Where there is a scaling, "value" is the scaled number, so a reader who wants
    // the device's own number must look for "raw" first.
    const iodd::Shown shown = iodd::Present(type, value, display);
    if (shown.scaled) {
        (*json)["value"] = shown.number;
        (*json)["raw"] = ValueOf(value);
    } else {
        (*json)["value"] = ValueOf(value);
    }
    if (!shown.unit.empty()) {
        (*json)["unit"] = shown.unit;
    }
    if (!shown.valueName.empty()) {
        (*json)["text"] = shown.valueName;
    }
}

// "Distance 1234 mm": an item as a line shows it; a named value alone.
std::string ItemText(const iodd::RecordItem& item, const iodd::Value& value) {
    // The name of a value takes the place of the number and its unit. An item without a name
    // yields the bare text, with no leading space.
    const iodd::Shown shown = iodd::Present(*item.type, value, item.display);
    const std::string text = shown.valueName.empty() ? shown.text : shown.valueName;
    return item.name.empty() ? text : item.name + " " + text;
}

// The items of a record's bytes, as a line and in JSON.
std::string RecordItems(const iodd::Datatype& record, const Bytes& bytes, Json* items) {
    // Builds the line and the JSON array in one pass, so both hold the same items in the
    // description's order. The array is reset first, so a record with no decodable items gives an
    // empty array and not null.
    std::string line;
    *items = Json::array();
    for (const iodd::RecordItem& item : record.items) {
        const std::optional<iodd::Value> value = iodd::DecodeAt(*item.type, bytes, item.bitOffset);
        // An item that cannot be decoded from these bytes is left out of both forms; the rest of
        // the record is still shown.
        if (!value) {
            continue;
        }
        Json json;
        json["subindex"] = item.subindex;
        json["name"] = item.name;
        PutValue(*item.type, *value, item.display, &json);
        items->push_back(json);
        line += (line.empty() ? "" : ", ") + ItemText(item, *value);
    }
    return line;
}

// An item can be given by name or by its subindex in decimal, and the first match in the
// description's order is taken. The subindex is compared as text, so "3" finds subindex 3 but "03"
// does not. The pointer leads into the model, which must outlive it.
const iodd::RecordItem* ItemByName(const iodd::Variable& variable, const std::string& name) {
    for (const iodd::RecordItem& item : variable.type->items) {
        if (item.name == name || std::to_string(item.subindex) == name) {
            return &item;
        }
    }
    return nullptr;
}

// A value typed for the variable (or its item): its bytes; 0 or the exit code.
int EncodeFor(const iodd::Variable& variable, const iodd::RecordItem* item, const std::string& text,
              Bytes* bytes) {
    const std::string label = item != nullptr ? variable.name + " / " + item->name : variable.name;
    // Both levels have to allow the write: an item marked "ro" is refused even when its variable
    // is writable.
    if (!variable.writable() || (item != nullptr && item->access == "ro")) {
        return Refuse(label + " is read-only in the device's description");
    }
    const iodd::Datatype& type = item != nullptr ? *item->type : *variable.type;
    // Catches ITEM=VALUE typed for a whole record, and the message says how to address one item.
    // Text without an equals sign goes on to ParseValue as the record's bytes.
    if (item == nullptr && type.kind == iodd::Kind::Record && !text.empty() &&
        text.find('=') != std::string::npos) {
        return Refuse(label + ": a record is written whole as hex bytes, or by its items (" +
                      variable.name + ":ITEM VALUE)");
    }
    std::string why;
    // The caller's bytes are set once parsing has succeeded; after a refusal they are unchanged.
    const std::optional<iodd::Value> value = iodd::ParseValue(type, text, &why);
    if (!value) {
        return Refuse(label + ": " + text + " " + why);
    }
    *bytes = iodd::EncodeParameter(type, *value);
    return 0;
}

// The layout of the process data the device's settings select: the one
// without a condition, or the one whose condition's variable holds its value.
const iodd::ProcessDataLayout* ChooseLayout(Run& run) {
    // The first layout whose condition holds is returned at once. The first layout without a
    // condition is just remembered and serves when no condition holds, wherever it stands in the
    // list. The result is null when there is neither.
    const iodd::Model& model = *run.model;
    const iodd::ProcessDataLayout* plain = nullptr;
    for (const iodd::ProcessDataLayout& layout : model.processData) {
        if (layout.conditionVariable.empty()) {
            plain = plain != nullptr ? plain : &layout;
            continue;
        }
        // A condition that cannot be checked, because its variable is unknown or cannot be read,
        // counts as not met. It raises no error, and the search goes on.
        const iodd::Variable* condition = model.find(layout.conditionVariable);
        if (condition == nullptr) {
            continue;
        }
        Bytes bytes;
        // The variable is read whole, with subindex 0, even when the condition names a subindex.
        // The item is then cut out at its bit offset, which works without separate subindex
        // access.
        if (ReadBytes(run, static_cast<uint16_t>(condition->index), 0, &bytes) != MLINK_OK) {
            continue;
        }
        std::optional<iodd::Value> value;
        if (layout.conditionSubindex > 0) {
            if (const iodd::RecordItem* item = condition->item(layout.conditionSubindex)) {
                value = iodd::DecodeAt(*item->type, bytes, item->bitOffset);
            }
        } else {
            value = iodd::DecodeParameter(*condition->type, bytes);
        }
        double number = 0;
        char* end = nullptr;
        // The wanted value is text in the description and is compared as a number, so "1" and
        // "1.0" both match 1. The checks on end demand that the whole text is a number: empty text
        // leaves end at the start, and "1x" leaves it at the x.
        const double wanted = std::strtod(layout.conditionValue.c_str(), &end);
        if (value && value->number(&number) && end != layout.conditionValue.c_str() &&
            *end == '\0' && number == wanted) {
            return &layout;
        }
    }
    return plain;
}

}  // namespace

// Loads the description, finds the addressed variable and encodes the value to write, so that
// wrong names and values are refused before anything is sent. Returns 0 to go on, also when no
// description was given, or else the exit code.
int PrepareDescription(Run& run) {
    DeviceOptions& options = run.options;
    if (options.ioddPath.empty()) {
        return 0;
    }
    iodd::LoadError error;
    run.model = iodd::LoadModel(options.ioddPath, options.language, &error);
    if (!run.model) {
        std::fprintf(stderr, "iolink-device: %s%s%s: %s\n", options.ioddPath.c_str(),
                     error.line > 0 ? ", line " : "",
                     error.line > 0 ? std::to_string(error.line).c_str() : "", error.text.c_str());
        return kExitUsage;
    }
    // A missing language is no failure: the user is told which language the texts are in, and the
    // command goes on with them.
    if (!options.language.empty() && run.model->language != options.language) {
        std::fprintf(stderr, "iolink-device: %s has no texts in %s; they are in %s\n",
                     options.ioddPath.c_str(), options.language.c_str(),
                     run.model->language.empty() ? "no language" : run.model->language.c_str());
    }
    if (options.command == Command::Restore) {
        return PrepareRestore(run);
    }
    if (options.command != Command::Read && options.command != Command::Write) {
        if (options.command == Command::PdOut && !options.items.empty()) {
            // This packing serves as a check, and its bytes are thrown away. ProcessDataOut packs
            // the same items again when it sends them.
            Bytes ignored;
            return PackProcessDataOut(run, &ignored);  // checked now, sent later
        }
        return 0;
    }
    // The variable addressed: by name (NAME or NAME:ITEM), or the one at the
    // index given.
    if (options.named) {
        std::string name = options.addressText;
        std::string itemName;
        // The whole text is tried as a name first, so a variable with a colon in its name can be
        // found. Just if that fails is it split at the last colon: "A:B:2" becomes variable "A:B"
        // and item "2".
        run.variable = run.model->find(name);
        const size_t colon = name.rfind(':');
        if (run.variable == nullptr && colon != std::string::npos) {
            itemName = name.substr(colon + 1);
            name = name.substr(0, colon);
            run.variable = run.model->find(name);
        }
        if (run.variable == nullptr) {
            return Refuse(options.addressText + ": no variable of that id or name in " +
                          options.ioddPath);
        }
        // With nothing after the colon, as in "NAME:", the item name is empty and the whole
        // variable is addressed.
        if (!itemName.empty()) {
            run.item = ItemByName(*run.variable, itemName);
            if (run.item == nullptr) {
                return Refuse(options.addressText + ": " + run.variable->name + " has no item " +
                              itemName);
            }
            // The device would have to accept the item's subindex on its own; where the
            // description rules that out, the request is refused here.
            if (!run.variable->type->subindexAccess) {
                return Refuse(run.variable->name + " is read and written whole only");
            }
        }
        // From here on a name is the same as a numeric address: Read and Write take index and
        // subindex from the options. Without an item the subindex is 0, which stands for the whole
        // variable.
        options.index = static_cast<uint16_t>(run.variable->index);
        options.subindex = static_cast<uint8_t>(run.item != nullptr ? run.item->subindex : 0);
    } else if ((run.variable = run.model->atIndex(options.index)) != nullptr &&
               options.subindex > 0) {
        // Reached for a numeric address with a subindex above 0. Subindex 0 needs no item, since
        // the variable itself describes it.
        run.item = run.variable->item(options.subindex);
        if (run.item == nullptr) {
            run.variable = nullptr;  // a subindex the description does not name: bytes
        }
    }
    if (options.command == Command::Read) {
        // The access is checked here for reading; for writing, EncodeFor does it.
        if (run.variable != nullptr && !run.variable->readable()) {
            return Refuse(run.variable->name + " is write-only in the device's description");
        }
        return 0;
    }
    if (options.valueEncoded) {
        return 0;  // --as: the type given
    }
    if (run.variable == nullptr) {
        // An index the description does not name: as without it.
        const ValueType type =
            options.standard != nullptr ? options.standard->type : ValueType::Hex;
        std::string why;
        // The value takes the standard parameter's type, or hex if the index is not a standard
        // one. The options are changed after a successful encoding alone.
        const std::optional<Bytes> bytes = EncodeValue(type, options.valueText, &why);
        if (!bytes) {
            return Refuse(options.valueText + ": " + why);
        }
        options.value = *bytes;
        return 0;
    }
    return EncodeFor(*run.variable, run.item, options.valueText, &options.value);
}

// Read comes here with run.variable set, which is dereferenced without a check. The variable and
// item were chosen by PrepareDescription, and the address in the options belongs to them.
int ReadDescribed(Run& run) {
    Bytes bytes;
    const int32_t result = ReadBytes(run, run.options.index, run.options.subindex, &bytes);
    if (result != MLINK_OK) {
        return ParameterFailure(run, result);
    }
    const iodd::Variable& variable = *run.variable;
    // With an item addressed, the bytes are that item's alone, so its type and display apply and
    // not those of the whole record.
    const iodd::Datatype& type = run.item != nullptr ? *run.item->type : *variable.type;
    const iodd::Display& display = run.item != nullptr ? run.item->display : variable.display;
    const std::string name =
        run.item != nullptr ? variable.name + " / " + run.item->name : variable.name;
    Json document;
    document["port"] = run.port;
    document["index"] = run.options.index;
    document["subindex"] = run.options.subindex;
    document["id"] = variable.id;
    document["name"] = name;
    document["type"] = iodd::KindName(type.kind);
    document["hex"] = iodd::HexOf(bytes);
    std::string shown;
    // A record is shown item by item and gets "items"; another type gets "value". If the bytes do
    // not decode, JSON has neither and just "hex" tells what came.
    if (type.kind == iodd::Kind::Record) {
        Json items;
        shown = RecordItems(type, bytes, &items);
        document["items"] = items;
    } else if (const std::optional<iodd::Value> value = iodd::DecodeParameter(type, bytes)) {
        PutValue(type, *value, display, &document);
        shown = iodd::Present(type, *value, display).text;
    } else {
        // Bytes that do not fit the described type are shown with a remark and are not a failure:
        // the read itself worked, so the exit code is still kExitDone.
        shown = iodd::HexOf(bytes) + " (not a " + iodd::KindName(type.kind) + " of its length)";
    }
    if (run.options.json) {
        Emit(document);
    } else if (run.options.quiet) {
        std::printf("%s\n", shown.c_str());
    } else {
        std::printf("%s: %s\n", name.c_str(), shown.c_str());
    }
    return kExitDone;
}

bool DecodeProcessData(Run& run, const Bytes& bytes, std::string* shown, Json* items) {
    // Choosing may read parameters from the device, so it is done at the first call and kept for
    // the run; a watch does not repeat it for each reading. A flag of its own is needed because
    // null is a valid outcome.
    if (!run.layoutChosen) {
        run.layout = ChooseLayout(run);
        run.layoutChosen = true;
    }
    const iodd::ProcessDataLayout* layout = run.layout;
    // Both messages below share this flag, so a watch prints at most one of them and not one per
    // reading.
    bool& warned = run.layoutWarned;
    if (layout == nullptr || !layout->in) {
        if (!warned) {
            std::fprintf(stderr, "iolink-device: %s gives no layout of the process data in\n",
                         run.options.ioddPath.c_str());
            warned = true;
        }
        return false;
    }
    const iodd::Datatype& type = *layout->in;
    // Four bytes are 32 bits and too few for a 40-bit layout. The answer is then false, and
    // ProcessData shows the plain bytes instead.
    if (bytes.size() * 8 < static_cast<size_t>(type.bits())) {
        if (!warned) {
            std::fprintf(stderr,
                         "iolink-device: the process data is %zu bytes, its description's "
                         "layout %d bits: shown as bytes\n",
                         bytes.size(), type.bits());
            warned = true;
        }
        return false;
    }
    // The device's process data from the first byte the master passes on.
    const Bytes own(bytes.begin(), bytes.begin() + static_cast<long>((type.bits() + 7) / 8));
    if (type.kind == iodd::Kind::Record) {
        *shown = RecordItems(type, own, items);
        return true;
    }
    const std::optional<iodd::Value> value = iodd::DecodeAt(type, own, 0);
    if (!value) {
        return false;
    }
    // Process data that is a single value is wrapped as an array of one item, so "items" has the
    // same shape as for a record. It has no subindex key.
    Json item;
    item["name"] = layout->inName;
    PutValue(type, *value, layout->inDisplay, &item);
    *items = Json::array({item});
    const iodd::Shown text = iodd::Present(type, *value, layout->inDisplay);
    *shown = (layout->inName.empty() ? "" : layout->inName + " ") + text.text;
    return true;
}

int PackProcessDataOut(Run& run, Bytes* bytes) {
    const iodd::ProcessDataLayout* layout = nullptr;
    // The device is not asked which layout applies, so this also works as a check before sending.
    // The first layout with an out part is taken, and one without a condition replaces it.
    for (const iodd::ProcessDataLayout& candidate : run.model->processData) {
        if (candidate.out && (layout == nullptr || candidate.conditionVariable.empty())) {
            layout = &candidate;
        }
    }
    if (layout == nullptr) {
        return Refuse(run.options.ioddPath + " gives no layout of the process data out");
    }
    const iodd::Datatype& type = *layout->out;
    // The buffer starts as zeros of the layout's full length, so items the user did not name are
    // sent as zero and not as their present values.
    bytes->assign(static_cast<size_t>((type.bits() + 7) / 8), 0);
    for (const std::string& given : run.options.items) {
        // Split at the first equals sign, so the value may contain more of them: "A=b=c" gives the
        // name "A" and the text "b=c".
        const size_t equals = given.find('=');
        const std::string name = given.substr(0, equals);
        const std::string text = given.substr(equals + 1);
        const iodd::RecordItem* item = nullptr;
        for (const iodd::RecordItem& candidate : type.items) {
            if (candidate.name == name || std::to_string(candidate.subindex) == name) {
                item = &candidate;
            }
        }
        // Process data that is no record has no items to look up. Its one value is addressed by
        // the layout's name or by "1" and placed at bit 0.
        if (type.kind != iodd::Kind::Record && (name == layout->outName || name == "1")) {
            std::string why;
            const std::optional<iodd::Value> value = iodd::ParseValue(type, text, &why);
            if (!value) {
                return Refuse(given + ": " + why);
            }
            iodd::PlaceAt(type, *value, bytes, 0);
            continue;
        }
        // The refusal lists the item names the layout has, so the user can correct the name
        // without opening the description.
        if (item == nullptr) {
            std::string names;
            for (const iodd::RecordItem& candidate : type.items) {
                names += (names.empty() ? "" : ", ") + candidate.name;
            }
            return Refuse(given + ": the process data out has no item " + name + " (" + names +
                          ")");
        }
        std::string why;
        const std::optional<iodd::Value> value = iodd::ParseValue(*item->type, text, &why);
        // A refusal here can leave earlier items already placed in bytes. The caller must not send
        // them, which is why ProcessDataOut returns on a non-zero answer.
        if (!value) {
            return Refuse(given + ": " + why);
        }
        iodd::PlaceAt(*item->type, *value, bytes, item->bitOffset);
    }
    return 0;
}

std::string CompareDescription(const Run& run, uint32_t vendorId, uint32_t deviceId,
                               Json* document) {
    // Info calls this whether or not a description was given; the empty string tells it to add no
    // line.
    if (!run.model) {
        return std::string();
    }
    const iodd::Model& model = *run.model;
    // Both IDs have to agree, since a device ID alone does not tell one vendor's device from
    // another's.
    const bool matches = model.vendorId == vendorId && model.deviceId == deviceId;
    Json iodd;
    iodd["file"] = run.options.ioddPath;
    iodd["vendorId"] = model.vendorId;
    iodd["deviceId"] = model.deviceId;
    iodd["deviceName"] = model.deviceName;
    iodd["matches"] = matches;
    (*document)["iodd"] = iodd;
    // A mismatch is a warning and stops nothing. It goes to stderr, so the JSON on stdout stays
    // intact, and "matches" carries the same finding for programs.
    if (!matches) {
        std::fprintf(stderr,
                     "iolink-device: warning: %s describes vendor ID %" PRIu32
                     ", device ID %" PRIu32 " (%s); the device on %s is vendor ID %" PRIu32
                     ", device ID %" PRIu32 "\n",
                     run.options.ioddPath.c_str(), model.vendorId, model.deviceId,
                     model.deviceName.c_str(), run.port.c_str(), vendorId, deviceId);
        return "  description: " + run.options.ioddPath + " is for another device";
    }
    return "  description: " + run.options.ioddPath + " (" + model.deviceName + "), the device's";
}

}  // namespace device
