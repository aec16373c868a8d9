// SPDX-License-Identifier: MIT
// The model of a description file, built from its XML tree. Whatever the
// file holds, the model stays within bounds: lengths and offsets are checked
// against what IO-Link can carry, references are followed a bounded number
// of steps, and every fault names the line it was found on.
#include "model.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace iodd {

namespace {

// Comes to 1856 bits. It caps record lengths, array totals and element counts; divided by 8 it
// gives the 232 byte limit for strings, and the highest bit offset is 1855.
constexpr int kMaxBits = 232 * 8;  // the largest parameter IO-Link carries
// Depth starts at 0 for a variable or process data and grows by one at each array element or
// record item, so depth 8 is still built and depth 9 is refused.
constexpr int kMaxReferenceDepth = 8;

// Thrown only by Builder::fail and caught in BuildModel, which copies both fields into the
// caller's LoadError.
struct Fault {
    int line;
    std::string text;
};

// The building, with its failure carried as a C++ exception inside this file
// only: BuildModel turns it into its LoadError.
class Builder {
  public:
    // Only a reference to the tree is kept, and collection_ points into it, so the tree must
    // outlive build().
    Builder(const XmlElement& root, const std::string& language) : root_(root) {
        language_ = language.empty() ? "en" : language;
    }

    // The order of the steps matters: names are looked up in the texts, DatatypeRef needs
    // collection_ filled, and the user interface changes variables and process data that must
    // already exist. It can run once per Builder, since the model is moved out at the end.
    Model build() {
        if (root_.name != "IODevice" || root_.ns != kIoddNamespace) {
            fail(root_, "not an IODD 1.1 file: its root is <" + root_.name + "> in namespace '" +
                            root_.ns + "', not <IODevice> in " + std::string(kIoddNamespace));
        }
        readTexts();
        const XmlElement& body = need(root_, "ProfileBody");
        const XmlElement& identity = need(body, "DeviceIdentity");
        // Vendor ids have 16 bits and device ids 24, so the casts to uint32_t after the range
        // check lose nothing.
        model_.vendorId = static_cast<uint32_t>(number(identity, "vendorId", 0, 0xFFFF));
        model_.deviceId = static_cast<uint32_t>(number(identity, "deviceId", 0, 0xFFFFFF));
        if (const std::string* name = identity.attribute("vendorName")) {
            model_.vendorName = *name;
        }
        if (const XmlElement* name = identity.child("DeviceName")) {
            model_.deviceName = text(*name);
        }
        const XmlElement& function = need(body, "DeviceFunction");
        // Only pointers are gathered here; each type is built when something refers to it. Types
        // may therefore refer to ones declared later, and one that nothing uses is not checked
        // beyond its id.
        if (const XmlElement* types = function.child("DatatypeCollection")) {
            for (const XmlElement* type : types->all("Datatype")) {
                collection_[need(*type, "id", true)] = type;
            }
        }
        if (const XmlElement* variables = function.child("VariableCollection")) {
            readVariables(*variables);
        }
        if (const XmlElement* data = function.child("ProcessDataCollection")) {
            readProcessData(*data);
        }
        if (const XmlElement* ui = function.child("UserInterface")) {
            readUserInterface(*ui);
        }
        // A member is not moved implicitly on return, so without std::move the whole model would
        // be copied.
        return std::move(model_);
    }

  private:
    // Being noreturn, it lets typeOf, flag and the need functions end on a failure without a dummy
    // return value.
    [[noreturn]] void fail(const XmlElement& at, const std::string& text) {
        throw Fault{at.line, text};
    }

    const XmlElement& need(const XmlElement& parent, const char* name) {
        const XmlElement* found = parent.child(name);
        if (found == nullptr) {
            fail(parent, "<" + parent.name + "> has no <" + name + ">");
        }
        return *found;
    }

    // The unnamed bool carries no meaning; it only picks this overload, which reads an attribute,
    // over the one that finds a child element. An empty attribute counts as absent.
    const std::string& need(const XmlElement& element, const char* attribute, bool) {
        const std::string* value = element.attribute(attribute);
        if (value == nullptr || value->empty()) {
            fail(element, "<" + element.name + "> has no " + attribute);
        }
        return *value;
    }

    long long number(const XmlElement& element, const char* attribute, long long low,
                     long long high) {
        return numberOf(element, attribute, need(element, attribute, true), low, high);
    }

    // Only an absent attribute gives the fallback, which is not itself checked against the range.
    // One that is present but empty or malformed still fails in numberOf.
    long long numberOr(const XmlElement& element, const char* attribute, long long fallback,
                       long long low, long long high) {
        const std::string* value = element.attribute(attribute);
        return value == nullptr ? fallback : numberOf(element, attribute, *value, low, high);
    }

    long long numberOf(const XmlElement& element, const char* attribute, const std::string& text,
                       long long low, long long high) {
        long long value = 0;
        const char* begin = text.data();
        const char* end = text.data() + text.size();
        // from_chars takes plain decimal without leading spaces or a plus sign. Comparing `at`
        // with the end refuses trailing characters: "0x10" stops at the x after reading 0. A value
        // too large for long long comes back as an error code, not wrapped.
        const auto [at, code] = std::from_chars(begin, end, value);
        if (code != std::errc() || at != end || value < low || value > high) {
            fail(element, "<" + element.name + "> " + attribute + "=\"" + text +
                              "\" is not a whole number from " + std::to_string(low) + " to " +
                              std::to_string(high));
        }
        return value;
    }

    double real(const XmlElement& element, const char* attribute, double fallback) {
        const std::string* value = element.attribute(attribute);
        if (value == nullptr) {
            return fallback;
        }
        char* end = nullptr;
        const double parsed = std::strtod(value->c_str(), &end);
        // The end pointer must have reached the terminator, so "0.1x" is refused. isfinite turns
        // away "nan", "inf" and numbers such as "1e999" that overflow to infinity, so later
        // scaling starts from finite factors.
        if (value->empty() || end == nullptr || *end != '\0' || !std::isfinite(parsed)) {
            fail(element,
                 "<" + element.name + "> " + attribute + "=\"" + *value + "\" is not a number");
        }
        return parsed;
    }

    // ---- texts ----

    void readTexts() {
        // A file without this collection is accepted here, but then any textId it uses fails in
        // text().
        const XmlElement* texts = root_.child("ExternalTextCollection");
        if (texts == nullptr) {
            return;
        }
        // The English texts too: a variable is found by its English name
        // whatever the language shown.
        for (const XmlElement& language : texts->children) {
            // The qualified name is needed because the loop variable `language` hides the member
            // function of the same name.
            if ((language.name == "PrimaryLanguage" || language.name == "Language") &&
                Builder::language(language) == "en") {
                take(language, &english_);
            }
        }
        const XmlElement* chosen = nullptr;
        // The primary language is loaded whatever was asked for, as the base. With "de" wanted and
        // "en" primary, the English texts go in first and the German ones overwrite them id by id.
        // When the wanted language is not in the file, the primary's texts and language tag stay.
        if (const XmlElement* primary = texts->child("PrimaryLanguage")) {
            take(*primary);
            model_.language = language(*primary);
            if (model_.language == language_) {
                chosen = primary;
            }
        }
        if (chosen == nullptr) {
            for (const XmlElement* other : texts->all("Language")) {
                if (language(*other) == language_) {
                    take(*other);  // over the primary's, which stay for a text it lacks
                    model_.language = language_;
                }
            }
        }
    }

    static std::string language(const XmlElement& element) {
        const std::string* lang = element.attribute(kXmlNamespace, "lang");
        // An element without xml:lang gives an empty string, which matches neither "en" nor
        // language_, since the constructor never leaves that empty.
        return lang != nullptr ? *lang : std::string();
    }

    void take(const XmlElement& language) { take(language, &texts_); }

    // Assigning through the index operator lets a later text replace an earlier one with the same
    // id, which is what lays one language over another. A Text without a value is stored as empty,
    // so looking it up succeeds.
    void take(const XmlElement& language, std::map<std::string, std::string>* into) {
        for (const XmlElement* entry : language.all("Text")) {
            const std::string* value = entry->attribute("value");
            (*into)[need(*entry, "id", true)] = value != nullptr ? *value : std::string();
        }
    }

    // Unlike text(), this does not fail: a missing Name, a missing textId and an id without an
    // English text all give an empty string, which Model::find skips.
    std::string englishNameOf(const XmlElement& element) {
        const XmlElement* name = element.child("Name");
        const std::string* id = name != nullptr ? name->attribute("textId") : nullptr;
        const auto found = id != nullptr ? english_.find(*id) : english_.end();
        return found != english_.end() ? found->second : std::string();
    }

    // The text an element names by its textId.
    std::string text(const XmlElement& element) {
        // The id is looked up in the merged texts, so a failure means that neither the chosen nor
        // the primary language has it.
        const std::string& id = need(element, "textId", true);
        const auto found = texts_.find(id);
        if (found == texts_.end()) {
            fail(element, "the text " + id + " is not in the file's texts");
        }
        return found->second;
    }

    // Names are optional, so no Name element gives an empty string. A Name that is there but
    // points to an unknown text still fails.
    std::string nameOf(const XmlElement& element) {
        const XmlElement* name = element.child("Name");
        return name != nullptr ? text(*name) : std::string();
    }

    // ---- datatypes ----

    DatatypePtr typeOf(const XmlElement& owner, int depth) {
        // A type written in place wins over a reference when an element has both.
        if (const XmlElement* inline_ = owner.child("Datatype")) {
            return datatype(*inline_, depth);
        }
        if (const XmlElement* simple = owner.child("SimpleDatatype")) {
            return datatype(*simple, depth);
        }
        // Following a reference leaves the depth unchanged. That is enough to stop loops, because
        // a type leads to another only through an array element or a record item, and both add
        // one.
        if (const XmlElement* ref = owner.child("DatatypeRef")) {
            const std::string& id = need(*ref, "datatypeId", true);
            const auto found = collection_.find(id);
            if (found == collection_.end()) {
                fail(*ref, "the datatype " + id + " is not in the file");
            }
            return datatype(*found->second, depth);
        }
        fail(owner, "<" + owner.name + "> has no datatype");
    }

    DatatypePtr datatype(const XmlElement& element, int depth) {
        if (depth > kMaxReferenceDepth) {
            fail(element, "datatypes refer to each other too deeply (a loop?)");
        }
        const std::string* typeName = element.attribute(kSchemaInstanceNamespace, "type");
        if (typeName == nullptr) {
            fail(element, "<" + element.name + "> has no xsi:type");
        }
        std::string kindName = *typeName;
        // The type name may carry a namespace prefix, so "iodd:UIntegerT" is cut to "UIntegerT";
        // the prefix itself is not checked.
        if (const size_t colon = kindName.find(':'); colon != std::string::npos) {
            kindName = kindName.substr(colon + 1);
        }
        auto type = std::make_shared<Datatype>();
        if (kindName == "BooleanT") {
            type->kind = Kind::Boolean;
            type->bitLength = 1;
        } else if (kindName == "UIntegerT" || kindName == "IntegerT") {
            type->kind = kindName == "UIntegerT" ? Kind::UInteger : Kind::Integer;
            type->bitLength = static_cast<int>(number(element, "bitLength", 1, 64));
        } else if (kindName == "Float32T") {
            type->kind = Kind::Float32;
            type->bitLength = 32;
        } else if (kindName == "StringT" || kindName == "OctetStringT") {
            type->kind = kindName == "StringT" ? Kind::String : Kind::OctetString;
            // The length is in bytes, 1 to 232. bitLength is not set for strings; Datatype::bits()
            // works from fixedLength instead.
            type->fixedLength = static_cast<int>(number(element, "fixedLength", 1, kMaxBits / 8));
            if (const std::string* encoding = element.attribute("encoding")) {
                type->encoding = *encoding;
            }
        } else if (kindName == "TimeT" || kindName == "TimeSpanT") {
            type->kind = kindName == "TimeT" ? Kind::Time : Kind::TimeSpan;
            type->bitLength = 64;
        } else if (kindName == "RecordT") {
            type->kind = Kind::Record;
            // Must be set before the items are read, because recordItem checks each item against
            // the record's bitLength.
            type->bitLength = static_cast<int>(number(element, "bitLength", 1, kMaxBits));
            type->subindexAccess = flag(element, "subindexAccessSupported", true);
            for (const XmlElement* item : element.all("RecordItem")) {
                type->items.push_back(recordItem(*item, *type, depth));
            }
            if (type->items.empty()) {
                fail(element, "a record without items");
            }
            // Sorted only after all items are read, so their order in the model follows the
            // subindex, not the file.
            std::sort(
                type->items.begin(), type->items.end(),
                [](const RecordItem& a, const RecordItem& b) { return a.subindex < b.subindex; });
        } else if (kindName == "ArrayT") {
            type->kind = Kind::Array;
            // The count alone may reach 1856, which is an array of that many one-bit elements; the
            // product with the element size is checked further down.
            type->count = static_cast<int>(number(element, "count", 1, kMaxBits));
            type->subindexAccess = flag(element, "subindexAccessSupported", true);
            type->element = typeOf(element, depth + 1);
            // The element is fully built before its kind is looked at, so an array that refers to
            // itself is stopped by the depth limit, not by this test.
            if (type->element->kind == Kind::Record || type->element->kind == Kind::Array) {
                fail(element, "an array of records or arrays");
            }
            // For example, 116 elements of 16 bits make exactly 1856 and pass, while 117 make 1872
            // and are refused.
            if (static_cast<long long>(type->element->bits()) * type->count > kMaxBits) {
                fail(element, "an array longer than IO-Link carries");
            }
            type->bitLength = type->element->bits() * type->count;
        } else {
            fail(element, "the datatype " + kindName + " is not one of IODD 1.1");
        }
        // Done for every kind after its own branch. The values and limits are handed over as the
        // file's text, with no check here that they suit the type.
        for (const XmlElement* single : element.all("SingleValue")) {
            type->singles.push_back({need(*single, "value", true), nameOf(*single)});
        }
        for (const XmlElement* range : element.all("ValueRange")) {
            type->ranges.push_back({need(*range, "lowerValue", true),
                                    need(*range, "upperValue", true), nameOf(*range)});
        }
        return type;
    }

    // The match is exact: "true", "1", "false" and "0" are taken, and "True" is a fault, not the
    // fallback.
    bool flag(const XmlElement& element, const char* attribute, bool fallback) {
        const std::string* value = element.attribute(attribute);
        if (value == nullptr) {
            return fallback;
        }
        if (*value == "true" || *value == "1") {
            return true;
        }
        if (*value == "false" || *value == "0") {
            return false;
        }
        fail(element, std::string(attribute) + "=\"" + *value + "\" is neither true nor false");
    }

    // `record` is still being built when this runs: its bitLength is set, but its items are
    // incomplete, so only the length may be relied on here.
    RecordItem recordItem(const XmlElement& element, const Datatype& record, int depth) {
        RecordItem item;
        item.subindex = static_cast<int>(number(element, "subindex", 1, 255));
        item.bitOffset = static_cast<int>(number(element, "bitOffset", 0, kMaxBits - 1));
        item.name = nameOf(element);
        item.type = typeOf(element, depth + 1);
        // Only records are refused; an array may be a record item.
        if (item.type->kind == Kind::Record) {
            fail(element, "a record inside a record");
        }
        // The item's bits run from bitOffset up to bitOffset + bits() - 1. In a 16-bit record an
        // 8-bit item at offset 8 ends at bit 15 and fits; at offset 9 it would end at bit 16 and
        // is refused.
        if (item.bitOffset + item.type->bits() > record.bitLength) {
            fail(element, "the record item " + std::to_string(item.subindex) +
                              " lies outside its record (bits " + std::to_string(item.bitOffset) +
                              " to " + std::to_string(item.bitOffset + item.type->bits() - 1) +
                              " of " + std::to_string(record.bitLength) + ")");
        }
        if (const std::string* access = element.attribute("accessRightRestriction")) {
            item.access = *access;
        }
        return item;
    }

    // ---- variables ----

    void readVariables(const XmlElement& collection) {
        for (const XmlElement& entry : collection.children) {
            if (entry.name == "StdVariableRef") {
                const Variable* standard = StandardVariable(need(entry, "id", true));
                if (standard == nullptr) {
                    continue;  // one this tool does not know: left out
                }
                // A copy, so the changes below and those made later by the menus stay in this
                // model and do not reach the shared definition.
                Variable variable = *standard;
                if (const std::string* value = entry.attribute("defaultValue")) {
                    variable.defaultValue = *value;
                }
                if (const std::string* length = entry.attribute("fixedLengthRestriction")) {
                    // Copying the variable copied only the pointer to its type. The type is
                    // duplicated before its length changes, or every holder of the standard type
                    // would see the restriction.
                    auto type = std::make_shared<Datatype>(*variable.type);
                    type->fixedLength = static_cast<int>(
                        numberOf(entry, "fixedLengthRestriction", *length, 1, kMaxBits / 8));
                    variable.type = type;
                }
                add(std::move(variable), entry);
            } else if (entry.name == "Variable") {
                Variable variable;
                variable.id = need(entry, "id", true);
                // Tested ahead of number() only so that the message can name the variable.
                if (entry.attribute("index") == nullptr) {
                    fail(entry, "the variable " + variable.id + " has no index");
                }
                variable.index = static_cast<int>(number(entry, "index", 0, 65535));
                variable.access = need(entry, "accessRights", true);
                if (variable.access != "ro" && variable.access != "wo" && variable.access != "rw") {
                    fail(entry, "the variable " + variable.id + " has accessRights=\"" +
                                    variable.access + "\" (ro, wo or rw)");
                }
                if (const std::string* value = entry.attribute("defaultValue")) {
                    variable.defaultValue = *value;
                }
                // A fresh depth count for each variable; the limit concerns nesting within one
                // type, not the number of types.
                variable.type = typeOf(entry, 0);
                variable.name = nameOf(entry);
                variable.englishName = englishNameOf(entry);
                add(std::move(variable), entry);
            }
        }
    }

    // Ids must be unique across standard and own variables alike, compared exactly. applyMenuEntry
    // and Model::find depend on this to reach a single variable by its id.
    void add(Variable variable, const XmlElement& at) {
        for (const Variable& other : model_.variables) {
            if (other.id == variable.id) {
                fail(at, "the variable " + variable.id + " twice");
            }
        }
        model_.variables.push_back(std::move(variable));
    }

    // ---- process data ----

    void readProcessData(const XmlElement& collection) {
        for (const XmlElement* data : collection.all("ProcessData")) {
            ProcessDataLayout layout;
            layout.id = need(*data, "id", true);
            // Without a Condition the layout's condition fields keep their defaults. With one,
            // variableId and value are required, while a missing subindex becomes 0.
            if (const XmlElement* condition = data->child("Condition")) {
                layout.conditionVariable = need(*condition, "variableId", true);
                layout.conditionSubindex =
                    static_cast<int>(numberOr(*condition, "subindex", 0, 0, 255));
                layout.conditionValue = need(*condition, "value", true);
            }
            if (const XmlElement* in = data->child("ProcessDataIn")) {
                layout.in = processDataType(*in);
                layout.inName = nameOf(*in);
                // The layout is pushed at the end of the loop body, so the current size is the
                // position it will get. A position is stored, not a pointer, because the vector
                // may move its elements as it grows.
                ids_[need(*in, "id", true)] = {model_.processData.size(), true};
            }
            if (const XmlElement* out = data->child("ProcessDataOut")) {
                layout.out = processDataType(*out);
                layout.outName = nameOf(*out);
                ids_[need(*out, "id", true)] = {model_.processData.size(), false};
            }
            // A reference by the layout's own id is taken to mean its input side.
            ids_[layout.id] = {model_.processData.size(), true};
            model_.processData.push_back(std::move(layout));
        }
    }

    DatatypePtr processDataType(const XmlElement& element) {
        // Process data is limited to 32 bytes, 256 bits, in each direction.
        const long long bits = number(element, "bitLength", 1, 32 * 8);
        DatatypePtr type = typeOf(element, 0);
        // The declared length must equal the type's exactly; a shorter type is not padded.
        if (type->bits() != bits) {
            fail(element, "<" + element.name + "> is " + std::to_string(bits) +
                              " bits long, its datatype " + std::to_string(type->bits()));
        }
        return type;
    }

    // ---- menus: units, scaling, formats ----

    static Display displayOf(const XmlElement& ref, Builder& builder) {
        Display display;
        if (ref.attribute("unitCode") != nullptr) {
            display.unitCode = static_cast<int>(builder.number(ref, "unitCode", 0, 65535));
        }
        // Gradient 1 and offset 0 leave a number as it is, so an entry without these attributes
        // does not scale.
        display.gradient = builder.real(ref, "gradient", 1.0);
        display.offset = builder.real(ref, "offset", 0.0);
        if (const std::string* format = ref.attribute("displayFormat")) {
            display.format = *format;
        }
        return display;
    }

    void readUserInterface(const XmlElement& ui) {
        if (const XmlElement* refs = ui.child("ProcessDataRefCollection")) {
            for (const XmlElement* ref : refs->all("ProcessDataRef")) {
                // A reference to unknown process data is skipped, not reported, unlike an unknown
                // datatype or text.
                const auto found = ids_.find(need(*ref, "processDataId", true));
                if (found == ids_.end()) {
                    continue;
                }
                ProcessDataLayout& layout = model_.processData[found->second.first];
                const bool in = found->second.second;
                for (const XmlElement* info : ref->all("ProcessDataRecordItemInfo")) {
                    const int subindex = static_cast<int>(number(*info, "subindex", 0, 255));
                    // A reference to the layout's own pointer, so that assigning the copy from
                    // withItemDisplay below replaces the type in the model.
                    DatatypePtr& type = in ? layout.in : layout.out;
                    if (!type) {
                        continue;
                    }
                    const Display display = displayOf(*info, *this);
                    // Data that is not a record has one display for the whole value, and the
                    // subindex is then read and range-checked but not used.
                    if (type->kind != Kind::Record) {
                        (in ? layout.inDisplay : layout.outDisplay) = display;
                    } else {
                        type = withItemDisplay(type, subindex, display);
                    }
                }
            }
        }
        if (const XmlElement* menus = ui.child("MenuCollection")) {
            // Menus hold variables and menus; walked without recursion.
            std::vector<const XmlElement*> pending;
            for (const XmlElement* menu : menus->all("Menu")) {
                pending.push_back(menu);
            }
            while (!pending.empty()) {
                // Taken from the back, so the menus are handled from last to first. Where several
                // give the same variable a display, the one nearest the start of the list is
                // applied last and stays.
                const XmlElement* menu = pending.back();
                pending.pop_back();
                for (const XmlElement& entry : menu->children) {
                    if (entry.name == "VariableRef" || entry.name == "RecordItemRef") {
                        applyMenuEntry(entry);
                    }
                }
            }
        }
    }

    // An entry whose variable is not in the model changes nothing, which also covers references to
    // standard variables that readVariables left out.
    void applyMenuEntry(const XmlElement& entry) {
        const std::string& id = need(entry, "variableId", true);
        for (Variable& variable : model_.variables) {
            if (variable.id != id) {
                continue;
            }
            const Display display = displayOf(entry, *this);
            if (entry.name == "VariableRef") {
                // A menu may list a variable without any unit, scaling or format; such a plain
                // entry must not wipe the display another menu gave it.
                if (display.unitCode || display.scales() || !display.format.empty()) {
                    variable.display = display;
                }
            } else {
                const int subindex = static_cast<int>(number(entry, "subindex", 1, 255));
                if (variable.type->kind == Kind::Record) {
                    variable.type = withItemDisplay(variable.type, subindex, display);
                }
            }
        }
    }

    // Types are shared through pointers, a standard variable's with its definition, so the display
    // goes into a copy that the caller puts in place of the old type. A subindex without an item
    // gives an unchanged copy.
    static DatatypePtr withItemDisplay(const DatatypePtr& type, int subindex,
                                       const Display& display) {
        auto copy = std::make_shared<Datatype>(*type);
        for (RecordItem& item : copy->items) {
            if (item.subindex == subindex) {
                item.display = display;
            }
        }
        return copy;
    }

    const XmlElement& root_;
    std::string language_;
    Model model_;
    std::map<std::string, std::string> texts_;
    std::map<std::string, std::string> english_;
    // These point into the tree under root_ and are followed by typeOf; they own nothing.
    std::map<std::string, const XmlElement*> collection_;
    std::map<std::string, std::pair<size_t, bool>> ids_;  // process data id -> layout, in?
};

}  // namespace

// The sizes are compared first because std::equal with three iterators would otherwise read past
// the end of a shorter `b`. The casts are needed since tolower is undefined for negative char
// values, as bytes of non-ASCII text can be.
bool SameLetters(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

int Datatype::bits() const {
    if (kind == Kind::String || kind == Kind::OctetString) {
        return fixedLength * 8;
    }
    return bitLength;
}

// Integers on their own take 1, 2, 4 or 8 bytes, so 12 bits need 2 and 24 bits need 4. Other kinds
// round up to whole bytes: a 24-bit record takes 3.
int Datatype::bytes() const {
    switch (kind) {
        case Kind::Boolean:
            return 1;
        case Kind::String:
        case Kind::OctetString:
            return fixedLength;
        case Kind::UInteger:
        case Kind::Integer:
            return bitLength <= 8 ? 1 : bitLength <= 16 ? 2 : bitLength <= 32 ? 4 : 8;
        default:
            return (bits() + 7) / 8;
    }
}

// Only records have items filled in, so other types give null. The pointer leads into the
// variable's type and lasts only as long as that type does.
const RecordItem* Variable::item(int subindex) const {
    if (!type) {
        return nullptr;
    }
    for (const RecordItem& i : type->items) {
        if (i.subindex == subindex) {
            return &i;
        }
    }
    return nullptr;
}

// Two passes, so an exact id anywhere in the list wins over a match that ignores case or goes by
// name earlier in it. The empty checks keep an empty query from matching variables without a name.
// The pointer stays valid until `variables` changes.
const Variable* Model::find(const std::string& idOrName) const {
    for (const Variable& v : variables) {
        if (v.id == idOrName) {
            return &v;
        }
    }
    for (const Variable& v : variables) {
        if (SameLetters(v.id, idOrName) || (!v.name.empty() && SameLetters(v.name, idOrName)) ||
            (!v.englishName.empty() && SameLetters(v.englishName, idOrName))) {
            return &v;
        }
    }
    return nullptr;
}

// Gives the first variable in model order when several share an index.
const Variable* Model::atIndex(int index) const {
    for (const Variable& v : variables) {
        if (v.index == index) {
            return &v;
        }
    }
    return nullptr;
}

// `error` is written only on failure, and must then point to a LoadError. Only Fault is caught;
// other exceptions, such as running out of memory, pass to the caller.
std::optional<Model> BuildModel(const XmlElement& root, const std::string& language,
                                LoadError* error) {
    try {
        return Builder(root, language).build();
    } catch (const Fault& fault) {
        error->line = fault.line;
        error->text = fault.text;
        return std::nullopt;
    }
}

std::optional<Model> LoadModel(const std::string& path, const std::string& language,
                               LoadError* error) {
    // The tree lives in this function, which is long enough: the Builder that points into it is
    // gone by the time BuildModel returns.
    XmlElement root;
    XmlError xmlError;
    if (!ReadXmlFile(path, &root, &xmlError)) {
        error->line = xmlError.line;
        error->text = xmlError.text;
        return std::nullopt;
    }
    return BuildModel(root, language, error);
}

}  // namespace iodd
