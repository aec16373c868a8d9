// SPDX-License-Identifier: MIT
// A device's description (its IODD, IODD 1.1) as the device tool uses it:
// the device's identity, its variables (index, subindex, datatype, access,
// range and named values), the layouts of its process data, and the units,
// scaling and display formats its menus give. Built from the XML tree by one
// piece of code on every system; texts in the language asked for, else in
// the file's primary language.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xml_tree.h"

namespace iodd {

inline constexpr std::string_view kIoddNamespace = "http://www.io-link.com/IODD/2010/10";

enum class Kind {
    Boolean,
    UInteger,
    Integer,
    Float32,
    String,
    OctetString,
    Time,
    TimeSpan,
    Record,
    Array
};
const char* KindName(Kind kind);  // "UIntegerT"

struct Datatype;
using DatatypePtr = std::shared_ptr<const Datatype>;

// A named value (SingleValue) and a named range (ValueRange), as numbers or
// text as the file writes them.
struct SingleValue {
    std::string value;
    std::string name;
};
struct ValueRange {
    std::string lower;
    std::string upper;
    std::string name;
};

// How a menu shows a number: unit code, gradient, offset, display format.
struct Display {
    std::optional<int> unitCode;
    double gradient = 1.0;
    double offset = 0.0;
    std::string format;  // "Dec", "Dec.2", "Hex", "Bin", ...
    bool scales() const { return gradient != 1.0 || offset != 0.0; }
};

struct RecordItem {
    int subindex = 0;
    int bitOffset = 0;  // from the least significant bit of the record's last byte
    std::string name;
    DatatypePtr type;
    std::string access;  // the item's restriction of the variable's, or empty
    Display display;
};

struct Datatype {
    Kind kind = Kind::OctetString;
    int bitLength = 0;    // numbers and booleans; records and arrays in all
    int fixedLength = 0;  // strings and octet strings, in bytes
    std::string encoding = "UTF-8";
    std::vector<SingleValue> singles;
    std::vector<ValueRange> ranges;
    std::vector<RecordItem> items;  // records, by subindex
    bool subindexAccess = true;     // records and arrays
    int count = 0;                  // arrays
    DatatypePtr element;            // arrays
    // The bits the value takes in a record or process data.
    int bits() const;
    // The bytes of the value on its own (a parameter read or written whole).
    int bytes() const;
};

struct Variable {
    std::string id;
    int index = 0;
    std::string name;           // in the language asked for
    std::string englishName;    // in English, where the file has it
    std::string access = "rw";  // "ro", "wo" or "rw"
    DatatypePtr type;
    std::string defaultValue;
    Display display;        // from a menu's VariableRef
    bool standard = false;  // one of the IO-Link standard's variables
    bool readable() const { return access != "wo"; }
    bool writable() const { return access != "ro"; }
    const RecordItem* item(int subindex) const;
};

// One layout of the process data; with a condition, the layout for one value
// of a variable.
struct ProcessDataLayout {
    std::string id;
    std::string conditionVariable;  // empty: none
    int conditionSubindex = 0;
    std::string conditionValue;
    DatatypePtr in;
    DatatypePtr out;
    std::string inName;
    std::string outName;
    Display inDisplay;  // a process data that is no record
    Display outDisplay;
};

struct Model {
    uint32_t vendorId = 0;
    uint32_t deviceId = 0;
    std::string vendorName;
    std::string deviceName;
    std::string language;  // the texts' language
    std::vector<Variable> variables;
    std::vector<ProcessDataLayout> processData;

    // A variable by its id (V_SP1), its name or its English name, the case of
    // letters aside; nullptr when none.
    const Variable* find(const std::string& idOrName) const;
    const Variable* atIndex(int index) const;
};

// Where the file went wrong: its line (0 when none) and what.
struct LoadError {
    int line = 0;
    std::string text;
};

// The model of a parsed file; nullopt with the reason when the file is no
// IODD 1.1 or breaks its structure. `language`: "en", "de", ...
std::optional<Model> BuildModel(const XmlElement& root, const std::string& language,
                                LoadError* error);
// Reads, parses and builds.
std::optional<Model> LoadModel(const std::string& path, const std::string& language,
                               LoadError* error);

// Whether two texts are the same, the case of letters aside.
bool SameLetters(const std::string& a, const std::string& b);

// The IO-Link standard's variables by their ids (V_VendorName, ...), as the
// description's StdVariableRef names them; nullptr for another id.
const Variable* StandardVariable(const std::string& id);

// The unit's symbol ("mm", "°C") by its code; empty for a code not in the
// table.
std::string UnitSymbol(int code);

}  // namespace iodd
