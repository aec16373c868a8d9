// SPDX-License-Identifier: MIT
// What a description file refers to without defining it: the IO-Link
// standard's variables (StdVariableRef) and its unit codes.
#include <map>

#include "model.h"

namespace iodd {

namespace {

// Numbers give their size in bits, strings and octet strings in bytes, so one of the two lengths
// stays 0: Simple(Kind::UInteger, 16) is two bytes wide, Simple(Kind::String, 0, 64) has 64 bytes.
// The result points to a const Datatype, so copies of a Variable can share it.
DatatypePtr Simple(Kind kind, int bitLength, int fixedLength = 0) {
    auto type = std::make_shared<Datatype>();
    type->kind = kind;
    type->bitLength = bitLength;
    type->fixedLength = fixedLength;
    return type;
}

// The one name given is in English and fills both name fields, as nothing here translates it;
// defaultValue and display keep the defaults of Variable.
Variable Standard(const char* id, int index, const char* name, const char* access,
                  DatatypePtr type) {
    Variable variable;
    variable.id = id;
    variable.index = index;
    variable.name = name;
    variable.englishName = name;
    variable.access = access;
    variable.type = std::move(type);
    variable.standard = true;
    return variable;
}

// The lambda runs once, on the first call, and C++ guards that against several threads calling at
// the same time. After that the map is not changed and lives until the program ends, which the
// pointers handed out by StandardVariable depend on.
const std::map<std::string, Variable>& StandardVariables() {
    static const std::map<std::string, Variable> table = [] {
        // Simple returns a pointer to const, so its result is copied into an object that can still
        // take the named values; the Variable made from it below then shares it as const.
        auto status = std::make_shared<Datatype>(*Simple(Kind::UInteger, 8));
        // The values are text, as in SingleValue, so a number must be brought to the same form
        // before it is compared. The type has 8 bits, but a value such as 7 has no name here.
        status->singles = {{"0", "Device is operating properly"},
                           {"1", "Maintenance required"},
                           {"2", "Out of its specified range"},
                           {"3", "Functional check"},
                           {"4", "Failure"}};
        const Variable list[] = {
            Standard("V_DirectParameters_1", 0, "Direct Parameters 1", "ro",
                     Simple(Kind::OctetString, 0, 16)),
            Standard("V_DirectParameters_2", 1, "Direct Parameters 2", "rw",
                     Simple(Kind::OctetString, 0, 16)),
            Standard("V_SystemCommand", 2, "Standard Command", "wo", Simple(Kind::UInteger, 8)),
            Standard("V_DeviceAccessLocks", 12, "Device Access Locks", "rw",
                     Simple(Kind::UInteger, 16)),
            Standard("V_VendorName", 16, "Vendor Name", "ro", Simple(Kind::String, 0, 64)),
            Standard("V_VendorText", 17, "Vendor Text", "ro", Simple(Kind::String, 0, 64)),
            Standard("V_ProductName", 18, "Product Name", "ro", Simple(Kind::String, 0, 64)),
            Standard("V_ProductID", 19, "Product ID", "ro", Simple(Kind::String, 0, 64)),
            Standard("V_ProductText", 20, "Product Text", "ro", Simple(Kind::String, 0, 64)),
            Standard("V_SerialNumber", 21, "Serial Number", "ro", Simple(Kind::String, 0, 16)),
            Standard("V_HardwareRevision", 22, "Hardware Revision", "ro",
                     Simple(Kind::String, 0, 64)),
            Standard("V_FirmwareRevision", 23, "Firmware Revision", "ro",
                     Simple(Kind::String, 0, 64)),
            Standard("V_ApplicationSpecificTag", 24, "Application Specific Tag", "rw",
                     Simple(Kind::String, 0, 32)),
            Standard("V_FunctionTag", 25, "Function Tag", "rw", Simple(Kind::String, 0, 32)),
            Standard("V_LocationTag", 26, "Location Tag", "rw", Simple(Kind::String, 0, 32)),
            Standard("V_ErrorCount", 32, "Error Count", "ro", Simple(Kind::UInteger, 16)),
            Standard("V_DeviceStatus", 36, "Device Status", "ro", status),
            Standard("V_DetailedDeviceStatus", 37, "Detailed Device Status", "ro",
                     Simple(Kind::OctetString, 0, 96)),
            Standard("V_ProcessDataInput", 40, "Process Data Input", "ro",
                     Simple(Kind::OctetString, 0, 32)),
            Standard("V_ProcessDataOutput", 41, "Process Data Output", "ro",
                     Simple(Kind::OctetString, 0, 32)),
        };
        std::map<std::string, Variable> byId;
        for (const Variable& v : list) {
            // emplace keeps the first of two entries with the same id and drops the second without
            // a word, so the ids in the list must differ.
            byId.emplace(v.id, v);
        }
        return byId;
    }();
    return table;
}

}  // namespace

// The match is exact, the case of letters included: V_VendorName gives the variable at index 16,
// v_vendorname gives nullptr. The table owns the result, so the caller must not delete it.
const Variable* StandardVariable(const std::string& id) {
    const auto& table = StandardVariables();
    const auto found = table.find(id);
    return found != table.end() ? &found->second : nullptr;
}

std::string UnitSymbol(int code) {
    static const std::map<int, const char*> units = {
        {1000, "K"},     {1001, "\u00b0C"}, {1002, "\u00b0F"}, {1010, "m"},   {1012, "cm"},
        {1013, "mm"},    {1018, "ft"},      {1019, "in"},      {1054, "s"},   {1056, "ms"},
        {1058, "min"},   {1059, "h"},       {1064, "km/h"},    {1077, "Hz"},  {1088, "kg"},
        {1089, "g"},     {1130, "Pa"},      {1132, "MPa"},     {1133, "kPa"}, {1137, "bar"},
        {1138, "mbar"},  {1141, "psi"},     {1186, "W"},       {1190, "kW"},  {1209, "A"},
        {1211, "mA"},    {1240, "V"},       {1243, "mV"},      {1342, "%"},   {1351, "l/s"},
        {1352, "l/min"}, {1353, "l/h"},
    };
    const auto found = units.find(code);
    // Both branches become a std::string: 1013 gives "mm", while 1014, which the table lacks,
    // gives an empty text and no error.
    return found != units.end() ? found->second : std::string();
}

const char* KindName(Kind kind) {
    // Without a default case a compiler with switch warnings on can report a Kind that was added
    // to the enum but not here.
    switch (kind) {
        case Kind::Boolean:
            return "BooleanT";
        case Kind::UInteger:
            return "UIntegerT";
        case Kind::Integer:
            return "IntegerT";
        case Kind::Float32:
            return "Float32T";
        case Kind::String:
            return "StringT";
        case Kind::OctetString:
            return "OctetStringT";
        case Kind::Time:
            return "TimeT";
        case Kind::TimeSpan:
            return "TimeSpanT";
        case Kind::Record:
            return "RecordT";
        case Kind::Array:
            return "ArrayT";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an int.
    return "?";
}

}  // namespace iodd
