// SPDX-License-Identifier: MIT
#include "values.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "protocol.h"

namespace device {

namespace {

// Converts between a parameter's raw bytes and text, and between the codes and names a user sees.
// DecodeValue turns bytes into a Value that Shown prints; EncodeValue goes the other way and gives
// a reason when the text does not fit the type. Both treat numbers as big-endian and take the
// sizes from one table of types. ParseAddress resolves a standard parameter's name or a number,
// with an optional subindex. The remaining lookups search constant tables, so pointers they return
// into them stay good while the program runs.
struct TypeName {
    ValueType type;
    const char* name;
    size_t size;
};

// Size 0 marks the types of variable length, hex and text. For the others DecodeValue demands
// exactly this many bytes and EncodeValue produces as many. A type left out here would be shown as
// hex with size 0.
constexpr TypeName kTypes[] = {
    {ValueType::Hex, "hex", 0}, {ValueType::Text, "text", 0}, {ValueType::U8, "u8", 1},
    {ValueType::U16, "u16", 2}, {ValueType::U32, "u32", 4},   {ValueType::U64, "u64", 8},
    {ValueType::I8, "i8", 1},   {ValueType::I16, "i16", 2},   {ValueType::I32, "i32", 4},
    {ValueType::I64, "i64", 8}, {ValueType::F32, "f32", 4},   {ValueType::Bool, "bool", 1},
};

// Decides whether DecodeValue extends the sign and whether EncodeValue accepts one.
bool IsSigned(ValueType type) {
    return type == ValueType::I8 || type == ValueType::I16 || type == ValueType::I32 ||
           type == ValueType::I64;
}

// The first byte is the most significant: 04 D2 gives 4 * 256 + 210 = 1234. Beyond eight bytes the
// first ones would be shifted out; DecodeValue checks the size before it calls this.
uint64_t BigEndian(const Bytes& bytes) {
    uint64_t value = 0;
    for (const uint8_t byte : bytes) {
        value = (value << 8) | byte;
    }
    return value;
}

// Fills from the last byte backwards and drops the bits above the size. That is what cuts a 64-bit
// negative number down to its type: -2 in two bytes becomes FF FE.
Bytes ToBigEndian(uint64_t value, size_t size) {
    Bytes bytes(size);
    for (size_t i = size; i > 0; --i) {
        bytes[i - 1] = static_cast<uint8_t>(value & 0xFF);
        value >>= 8;
    }
    return bytes;
}

// Returns -1 for a character that is no hex digit. ParseInteger uses it for decimal too and
// refuses digits at or above the base itself.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A whole number in decimal or 0x hex (with a sign where allowed); false for
// anything else or one beyond 64 bits.
bool ParseInteger(const std::string& text, bool allowSign, bool* negative, uint64_t* magnitude) {
    // The sign flag is written even when parsing fails later, the magnitude only on success, so
    // callers must look at the result first.
    size_t at = 0;
    *negative = false;
    // Where no sign is allowed it stays in the text and fails below as a character that is no
    // digit.
    if (allowSign && at < text.size() && (text[at] == '-' || text[at] == '+')) {
        *negative = text[at] == '-';
        ++at;
    }
    int base = 10;
    if (text.compare(at, 2, "0x") == 0 || text.compare(at, 2, "0X") == 0) {
        base = 16;
        at += 2;
    }
    // Refuses text with no digits at all: an empty one, a lone sign or a bare 0x.
    if (at >= text.size()) {
        return false;
    }
    uint64_t value = 0;
    for (; at < text.size(); ++at) {
        const int digit = HexDigit(text[at]);
        if (digit < 0 || digit >= base) {
            return false;
        }
        // Tests before multiplying, because an unsigned overflow would wrap unnoticed. In decimal,
        // 1844674407370955161 may take a final 5, which gives the largest 64-bit number; with a
        // final 6 the bound drops to 1844674407370955160 and the text is refused.
        if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) /
                        static_cast<uint64_t>(base)) {
            return false;
        }
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    *magnitude = value;
    return true;
}

// Names and indexes must stay unique, as both lookups return the first match. The names are what a
// user types, and PrintHelp lists them in this order.
const std::vector<StandardParameter> kStandard = {
    {"direct-parameters-1", 0x0000, ValueType::Hex, "direct parameter page 1"},
    {"direct-parameters-2", 0x0001, ValueType::Hex, "direct parameter page 2"},
    {"system-command", 0x0002, ValueType::U8, "system command"},
    {"device-access-locks", 0x000C, ValueType::U16, "device access locks"},
    {"profile-characteristic", 0x000D, ValueType::Hex, "profile characteristic"},
    {"pdin-descriptor", 0x000E, ValueType::Hex, "process data input descriptor"},
    {"pdout-descriptor", 0x000F, ValueType::Hex, "process data output descriptor"},
    {"vendor-name", 0x0010, ValueType::Text, "vendor name"},
    {"vendor-text", 0x0011, ValueType::Text, "vendor text"},
    {"product-name", 0x0012, ValueType::Text, "product name"},
    {"product-id", 0x0013, ValueType::Text, "product ID"},
    {"product-text", 0x0014, ValueType::Text, "product text"},
    {"serial-number", 0x0015, ValueType::Text, "serial number"},
    {"hardware-revision", 0x0016, ValueType::Text, "hardware revision"},
    {"firmware-revision", 0x0017, ValueType::Text, "firmware revision"},
    {"application-tag", 0x0018, ValueType::Text, "application-specific tag"},
    {"function-tag", 0x0019, ValueType::Text, "function tag"},
    {"location-tag", 0x001A, ValueType::Text, "location tag"},
    {"error-count", 0x0020, ValueType::U16, "error count"},
    {"device-status", 0x0024, ValueType::U8, "device status"},
    {"detailed-device-status", 0x0025, ValueType::Hex, "detailed device status"},
    {"process-data-input", 0x0028, ValueType::Hex, "process data input"},
    {"process-data-output", 0x0029, ValueType::Hex, "process data output"},
};

// Serves one-byte system commands and 16-bit event codes alike, hence the wider code.
struct Named {
    uint16_t code;
    const char* text;
};

// The system commands of the IO-Link standard (index 2).
constexpr Named kSystemCommands[] = {
    {0x80, "device-reset"},
    {0x81, "application-reset"},
    {0x82, "restore-factory"},
    {0x83, "back-to-box"},
};

// The event codes of the IO-Link standard, with the remedy it names.
constexpr Named kEventCodes[] = {
    {0x0000, "no malfunction"},
    {0x1000, "general malfunction"},
    {0x4000, "temperature fault, overload"},
    {0x4210, "device temperature over-run"},
    {0x4220, "device temperature under-run"},
    {0x5000, "device hardware fault"},
    {0x5010, "component malfunction"},
    {0x5011, "non-volatile memory loss"},
    {0x5012, "batteries low"},
    {0x5100, "general power supply fault"},
    {0x5101, "fuse blown"},
    {0x5110, "primary supply voltage over-run"},
    {0x5111, "primary supply voltage under-run"},
    {0x5112, "secondary supply voltage fault"},
    {0x6000, "device software fault"},
    {0x6320, "parameter error"},
    {0x6321, "parameter missing"},
    {0x6350, "parameter changed"},
    {0x7700, "wire break of a subordinate device"},
    {0x7710, "short circuit"},
    {0x7711, "ground fault"},
    {0x8C00, "technology-specific application fault"},
    {0x8C01, "simulation active"},
    {0x8C10, "process variable range over-run"},
    {0x8C20, "measurement range over-run"},
    {0x8C30, "process variable range under-run"},
    {0x8C40, "maintenance required: cleaning"},
    {0x8C41, "maintenance required: refill"},
    {0x8C42, "maintenance required: exchange wear and tear parts"},
    {0xFF91, "data storage upload request"},
};

}  // namespace

// Compares exactly, so u16 is found and U16 is not.
std::optional<ValueType> ParseValueType(const std::string& name) {
    for (const TypeName& type : kTypes) {
        if (name == type.name) {
            return type.type;
        }
    }
    return std::nullopt;
}

const char* ValueTypeName(ValueType type) {
    for (const TypeName& entry : kTypes) {
        if (entry.type == type) {
            return entry.name;
        }
    }
    return "hex";
}

// 0 stands for a type of any length, not for an empty value.
size_t ValueTypeSize(ValueType type) {
    for (const TypeName& entry : kTypes) {
        if (entry.type == type) {
            return entry.size;
        }
    }
    return 0;
}

std::string HexText(const Bytes& bytes) {
    std::string text;
    // Room for a space, two digits and the terminator.
    char byte[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", bytes[i]);
        text += byte;
    }
    return text;
}

std::string Value::Shown() const {
    // The longest 64-bit number takes 20 characters with its sign, well within this.
    char number[48];
    switch (kind) {
        case Kind::Text:
            return text;
        case Kind::Unsigned:
            std::snprintf(number, sizeof number, "%" PRIu64, u);
            return number;
        case Kind::Signed:
            std::snprintf(number, sizeof number, "%" PRId64, i);
            return number;
        case Kind::Float:
            // Seven significant digits hide the rounding of a 32-bit float: the nearest one to 0.1
            // is shown as 0.1, not 0.1000000015. The text does not always lead back to the same
            // bits.
            std::snprintf(number, sizeof number, "%.7g", f);
            return number;
        case Kind::Bool:
            return b ? "true" : "false";
    }
    return text;
}

// Gives no value only when a type of fixed size gets another number of bytes. Hex and text take
// any length, none included, and fill just the text, leaving the kind at its default.
std::optional<Value> DecodeValue(ValueType type, const Bytes& bytes) {
    Value value;
    if (type == ValueType::Hex) {
        value.text = HexText(bytes);
        return value;
    }
    if (type == ValueType::Text) {
        // Text ends at the first zero byte, so padding is not shown: 41 42 00 00 becomes AB.
        // Without a zero byte all of it is taken.
        size_t length = 0;
        while (length < bytes.size() && bytes[length] != 0) {
            ++length;
        }
        value.text.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
        return value;
    }
    // Past this check there are one to eight bytes, which BigEndian and the sign shift below rely
    // on.
    if (bytes.size() != ValueTypeSize(type)) {
        return std::nullopt;
    }
    const uint64_t raw = BigEndian(bytes);
    if (type == ValueType::Bool) {
        value.kind = Value::Kind::Bool;
        // Reads any nonzero byte as true, though EncodeValue writes only 1 or 0.
        value.b = raw != 0;
    } else if (type == ValueType::F32) {
        const uint32_t bits = static_cast<uint32_t>(raw);
        float f = 0;
        static_assert(sizeof f == sizeof bits);
        // Copies the bit pattern instead of converting the number: 3F 80 00 00 becomes 1.0, not
        // 1065353216.
        std::memcpy(&f, &bits, sizeof f);
        value.kind = Value::Kind::Float;
        value.f = f;
    } else if (IsSigned(type)) {
        // Moves the value's sign bit up to bit 63, so that the signed shift back fills the upper
        // bits with it. For FF FE as i16 the shift is 48 and the result -2; for eight bytes it is
        // 0.
        const unsigned shift = static_cast<unsigned>(64 - 8 * bytes.size());
        value.kind = Value::Kind::Signed;
        value.i = static_cast<int64_t>(raw << shift) >> shift;
    } else {
        value.kind = Value::Kind::Unsigned;
        value.u = raw;
    }
    return value;
}

// Sets the reason only when it returns nothing. Hex, text, bool and float finish inside the
// switch; the integer types leave it and share the range checks below.
std::optional<Bytes> EncodeValue(ValueType type, const std::string& text, std::string* why) {
    const size_t size = ValueTypeSize(type);
    switch (type) {
        case ValueType::Hex: {
            Bytes bytes;
            // Holds the first digit of a byte until the second arrives; -1 means none is waiting.
            int high = -1;
            size_t at = text.compare(0, 2, "0x") == 0 ? 2 : 0;
            for (; at < text.size(); ++at) {
                const char c = text[at];
                // Separators count only between whole bytes. 04:d2 passes, while in 0:4 the colon
                // comes with a digit waiting and is refused as no hex digit.
                if ((c == ' ' || c == ':' || c == '-') && high < 0) {
                    continue;
                }
                const int digit = HexDigit(c);
                if (digit < 0) {
                    *why = "not hex bytes (two hex digits a byte, such as 04d201 or 04:d2:01)";
                    return std::nullopt;
                }
                if (high < 0) {
                    high = digit;
                } else {
                    // For d2 this is 13 * 16 + 2 = 210.
                    bytes.push_back(static_cast<uint8_t>(high * 16 + digit));
                    high = -1;
                }
            }
            // A digit is left without its partner, as the last one of 04d is.
            if (high >= 0) {
                *why = "an odd number of hex digits";
                return std::nullopt;
            }
            // Counts the converted bytes, not the characters. Empty text passes and gives no
            // bytes.
            if (bytes.size() > 255) {
                *why = "more than 255 bytes";
                return std::nullopt;
            }
            return bytes;
        }
        case ValueType::Text:
            // The size is in bytes, so a character of several bytes in UTF-8 counts as several.
            // The text is sent as it is, with no terminator added.
            if (text.size() > 255) {
                *why = "more than 255 bytes";
                return std::nullopt;
            }
            return Bytes(text.begin(), text.end());
        case ValueType::Bool:
            if (text == "true" || text == "1" || text == "on") {
                return Bytes{1};
            }
            if (text == "false" || text == "0" || text == "off") {
                return Bytes{0};
            }
            *why = "not a bool (true, false, 1, 0, on, off)";
            return std::nullopt;
        case ValueType::F32: {
            // strtof sets errno on a range error but does not clear it on success, so an old value
            // would look like a failure.
            errno = 0;
            char* end = nullptr;
            const float f = std::strtof(text.c_str(), &end);
            // Empty text needs its own test, because strtof then stops at the terminator just as
            // after a full number. The end test refuses trailing characters as in 1.5x, and the
            // last one refuses inf and nan, which strtof accepts.
            if (text.empty() || end == nullptr || *end != '\0' || errno != 0 || !std::isfinite(f)) {
                *why = "not a 32-bit floating-point number";
                return std::nullopt;
            }
            uint32_t bits = 0;
            std::memcpy(&bits, &f, sizeof bits);
            return ToBigEndian(bits, 4);
        }
        default:
            break;
    }
    bool negative = false;
    uint64_t magnitude = 0;
    const bool isSigned = IsSigned(type);
    // For an unsigned type a minus sign fails here, so -1 as u8 is reported as no whole number and
    // not as out of range.
    if (!ParseInteger(text, isSigned, &negative, &magnitude)) {
        *why = std::string("not a whole number for ") + ValueTypeName(type);
        return std::nullopt;
    }
    const unsigned bits = static_cast<unsigned>(8 * size);
    if (isSigned) {
        // The negative side reaches one further than the positive: for i8 the limit is 128, so 127
        // and -128 pass while 128 and -129 do not.
        const uint64_t limit = uint64_t{1} << (bits - 1);  // |minimum|
        if ((!negative && magnitude >= limit) || (negative && magnitude > limit)) {
            *why = std::string("out of range for ") + ValueTypeName(type);
            return std::nullopt;
        }
        // Forms the two's complement in unsigned arithmetic, which also works for the minimum of
        // i64, whose magnitude does not fit a signed 64-bit number. ToBigEndian then keeps the low
        // bytes.
        const uint64_t raw = negative ? (~magnitude + 1) : magnitude;
        return ToBigEndian(raw, size);
    }
    // A shift by 64 is undefined, so u64 skips this test; ParseInteger has already held it to 64
    // bits. For u8 the bound is 256, which lets 255 through.
    if (bits < 64 && magnitude >= (uint64_t{1} << bits)) {
        *why = std::string("out of range for ") + ValueTypeName(type);
        return std::nullopt;
    }
    return ToBigEndian(magnitude, size);
}

const std::vector<StandardParameter>& StandardParameters() {
    return kStandard;
}

// Returns null for a name not in the table, which ParseAddress takes as the sign to try a number.
const StandardParameter* StandardByName(const std::string& name) {
    for (const StandardParameter& parameter : kStandard) {
        if (name == parameter.name) {
            return &parameter;
        }
    }
    return nullptr;
}

// Null is an ordinary answer here, since most indexes have no entry.
const StandardParameter* StandardByIndex(uint16_t index) {
    for (const StandardParameter& parameter : kStandard) {
        if (parameter.index == index) {
            return &parameter;
        }
    }
    return nullptr;
}

// On false the outputs may already be partly written and must not be used. On true the standard
// parameter may still be null, for a number that is not in the table.
bool ParseAddress(const std::string& text, uint16_t* index, uint8_t* subindex,
                  const StandardParameter** standard) {
    // Without a colon the position is npos, and the substring below is then the whole text.
    const size_t colon = text.find(':');
    const std::string head = text.substr(0, colon);
    *subindex = 0;
    *standard = StandardByName(head);
    bool negative = false;
    uint64_t value = 0;
    // Names go before numbers. A number is looked up as well, so 0x0010 and vendor-name both lead
    // to the same entry.
    if (*standard != nullptr) {
        *index = (*standard)->index;
    } else if (ParseInteger(head, false, &negative, &value) && value <= 0xFFFF) {
        *index = static_cast<uint16_t>(value);
        *standard = StandardByIndex(*index);
    } else {
        return false;
    }
    if (colon != std::string::npos) {
        // For 0x0025:3 this gives subindex 3 with index 37. A colon with nothing after it is
        // refused, as is a subindex above 255.
        if (!ParseInteger(text.substr(colon + 1), false, &negative, &value) || value > 0xFF) {
            return false;
        }
        *subindex = static_cast<uint8_t>(value);
    }
    return true;
}

std::optional<uint8_t> SystemCommandByName(const std::string& name) {
    for (const Named& command : kSystemCommands) {
        if (name == command.text) {
            // The cast loses nothing as long as the table's commands stay within one byte.
            return static_cast<uint8_t>(command.code);
        }
    }
    return std::nullopt;
}

// Returns null for a command without a name, which the caller has to handle before printing.
const char* SystemCommandName(uint8_t value) {
    for (const Named& command : kSystemCommands) {
        if (command.code == value) {
            return command.text;
        }
    }
    return nullptr;
}

const char* DeviceStatusText(uint8_t status) {
    switch (status) {
        case 0:
            return "device is operating properly";
        case 1:
            return "maintenance required";
        case 2:
            return "out of its specified range";
        case 3:
            return "functional check";
        case 4:
            return "failure";
        default:
            return "reserved value";
    }
}

// Reads only the second data byte. An empty result means the code is neither in the table nor in a
// vendor range, and then the qualifier is not described either.
std::string EventText(uint16_t code, const uint8_t data[5]) {
    // Must come first: for this code the second byte tells found from lost and is not an event
    // qualifier.
    if (code == EVENT_CODE_SENSOR) {
        if (data[1] == EVENT_SENSOR_FOUND) {
            return "device plugged (sensor found)";
        }
        if (data[1] == EVENT_SENSOR_LOST) {
            return "device pulled (sensor lost)";
        }
        return "device plug event";
    }
    std::string text;
    for (const Named& named : kEventCodes) {
        if (named.code == code) {
            text = named.text;
        }
    }
    if (text.empty()) {
        // Codes in these two ranges are defined by the device's maker, so only a general text can
        // be given.
        if ((code >= 0x1800 && code <= 0x18FF) || (code >= 0x8CA0 && code <= 0x8DFF)) {
            text = "vendor-specific event";
        } else {
            return "";
        }
    }
    // The event qualifier: its mode in bits 7..6, its type in bits 5..4.
    const uint8_t qualifier = data[1];
    const char* type = nullptr;
    // For a qualifier of 0xF4 bits 5..4 are 3, an error, and bits 7..6 are 3, appears. With code
    // 0x5101 the text becomes: fuse blown (error, appears).
    switch ((qualifier >> 4) & 0x03) {
        case 1:
            type = "notification";
            break;
        case 2:
            type = "warning";
            break;
        case 3:
            type = "error";
            break;
        default:
            break;
    }
    const char* mode = nullptr;
    switch ((qualifier >> 6) & 0x03) {
        case 1:
            mode = "single shot";
            break;
        case 2:
            mode = "disappears";
            break;
        case 3:
            mode = "appears";
            break;
        default:
            break;
    }
    // Both parts must be known; if either field is 0, the event's text stands without the bracket.
    if (type != nullptr && mode != nullptr) {
        text += std::string(" (") + type + ", " + mode + ")";
    }
    return text;
}

}  // namespace device
