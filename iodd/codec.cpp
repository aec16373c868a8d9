// SPDX-License-Identifier: MIT
#include "codec.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace iodd {

namespace {

// The low bits of a word set, for example 0xFF for 8. Shifting a 64-bit value by 64 is undefined
// in C++, so widths of 64 and up are answered separately.
uint64_t Mask(int bits) {
    return bits >= 64 ? ~0ull : (1ull << bits) - 1;
}

// Flipping the sign bit and then subtracting it copies it into every higher bit. With 4 bits, 0xF
// becomes 7 and then 7 - 8 = -1, while 5 becomes 13 and then 13 - 8 = 5. The caller must clear the
// bits above the width first, as FromRaw does with Mask, and the width must be at least 1.
int64_t SignExtend(uint64_t raw, int bits) {
    if (bits >= 64) {
        return static_cast<int64_t>(raw);
    }
    const uint64_t sign = 1ull << (bits - 1);
    return static_cast<int64_t>((raw ^ sign) - sign);
}

// The bits [offset, offset + count) of data, bit 0 the least significant
// bit of the last byte; count up to 64.
bool TakeBits(const Bytes& data, int offset, int count, uint64_t* raw) {
    const long long total = static_cast<long long>(data.size()) * 8;
    // The sum is done in long long so that a large offset cannot overflow int and slip past the
    // check.
    if (offset < 0 || count < 1 || count > 64 || offset + static_cast<long long>(count) > total) {
        return false;
    }
    uint64_t value = 0;
    // Goes from the highest wanted bit down, so that each shift leaves the earlier bits above the
    // later ones. From the bytes 12 34 (hex), offset 4 and count 8 give 0x23: the low half of the
    // first byte, then the high half of the last.
    for (int j = count - 1; j >= 0; --j) {
        const int g = offset + j;
        const uint8_t byte = data[data.size() - 1 - static_cast<size_t>(g / 8)];
        value = (value << 1) | ((byte >> (g % 8)) & 1u);
    }
    *raw = value;
    return true;
}

// The counterpart of TakeBits, with the same numbering from the end of the data. It changes the
// wanted bits one at a time and keeps their neighbours, so several fields can be placed into one
// buffer in turn. The range is checked before any write, so a failure leaves the buffer as it was.
// Bits of raw above count are ignored.
bool PutBits(Bytes* data, int offset, int count, uint64_t raw) {
    const long long total = static_cast<long long>(data->size()) * 8;
    if (offset < 0 || count < 1 || count > 64 || offset + static_cast<long long>(count) > total) {
        return false;
    }
    for (int j = 0; j < count; ++j) {
        const int g = offset + j;
        uint8_t& byte = (*data)[data->size() - 1 - static_cast<size_t>(g / 8)];
        const uint8_t bit = static_cast<uint8_t>(1u << (g % 8));
        byte = ((raw >> j) & 1u) != 0 ? (byte | bit) : (byte & ~bit);
    }
    return true;
}

// Folds bytes into a number, the first byte the most significant: 01 02 gives 0x0102. More than 8
// bytes would push the first ones out of the 64 bits, so ToRaw caps the count; zero bytes give 0.
uint64_t BigEndian(const uint8_t* bytes, size_t count) {
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Turns raw bits into a typed value, for both DecodeAt and DecodeParameter. Integers are masked to
// their width first, so padding above a 12-bit number in two bytes does not count. ToRaw is the
// way back.
Value FromRaw(const Datatype& type, uint64_t raw, int bits) {
    Value value;
    switch (type.kind) {
        case Kind::Boolean:
            value.kind = Value::Kind::Bool;
            // Any set bit means true, so both the single 1 bit that PlaceAt writes and the 0xFF
            // byte that EncodeParameter writes read back as true.
            value.b = raw != 0;
            break;
        case Kind::UInteger:
            value.kind = Value::Kind::Unsigned;
            value.u = raw & Mask(bits);
            break;
        case Kind::Integer:
            value.kind = Value::Kind::Signed;
            value.i = SignExtend(raw & Mask(bits), bits);
            break;
        case Kind::Float32: {
            value.kind = Value::Kind::Float;
            const uint32_t word = static_cast<uint32_t>(raw);
            float f = 0;
            // Copying the bytes reinterprets the bit pattern as a float; a cast would convert the
            // number instead, and reading through a float pointer would break the aliasing rules.
            std::memcpy(&f, &word, sizeof f);
            value.f = f;
            break;
        }
        default:
            value.kind = Value::Kind::Octets;
            // Splits the word from its top byte down, so the bytes keep the order they had in the
            // data. With 64 bits the shifts run 56, 48 and so on to 0, giving 8 bytes.
            for (int shift = bits - 8; shift >= 0; shift -= 8) {
                value.bytes.push_back(static_cast<uint8_t>(raw >> shift));
            }
            break;
    }
    return value;
}

// Goes by the kind of the value, not by a Datatype, and does not cut to a width: a negative
// integer comes back sign-extended to 64 bits. PlaceAt masks the result, and EncodeParameter keeps
// just the bytes it needs.
uint64_t ToRaw(const Value& value) {
    switch (value.kind) {
        case Value::Kind::Bool:
            return value.b ? 1 : 0;
        case Value::Kind::Unsigned:
            return value.u;
        case Value::Kind::Signed:
            return static_cast<uint64_t>(value.i);
        case Value::Kind::Float: {
            // The value is held as a double and is rounded to 32 bits here, just before its
            // pattern is taken.
            const float f = static_cast<float>(value.f);
            uint32_t word = 0;
            std::memcpy(&word, &f, sizeof word);
            return word;
        }
        default:
            return BigEndian(value.bytes.data(), std::min<size_t>(value.bytes.size(), 8));
    }
}

// Text ends at the first zero byte, or at count when there is none, which drops the zero padding
// PlaceAt adds to short text. Octets keep all their bytes, zeros included, since a zero there can
// be data.
Value TextOrBytes(const Datatype& type, const uint8_t* bytes, size_t count) {
    Value value;
    if (type.kind == Kind::String) {
        value.kind = Value::Kind::Text;
        const void* zero = std::memchr(bytes, 0, count);
        const size_t length = zero != nullptr
                                  ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - bytes)
                                  : count;
        value.text.assign(reinterpret_cast<const char*>(bytes), length);
    } else {
        value.kind = Value::Kind::Octets;
        value.bytes.assign(bytes, bytes + count);
    }
    return value;
}

// Reads a whole string as a number, hex after 0x or otherwise whatever strtold takes, so "0x1F"
// gives 31 and "2.5" gives 2.5. Trailing characters, overflow and empty text are failures, and
// value is then left unset. Whether the number must be whole is for the caller to check.
bool ParseLong(const std::string& text, long double* value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) {
        // The library sets errno on overflow but never clears it, so an old error would otherwise
        // be taken for one of this call.
        errno = 0;
        const unsigned long long parsed = std::strtoull(text.c_str() + 2, &end, 16);
        // strtoull itself accepts a sign and would wrap "-1" to a huge number, so a sign straight
        // after the 0x is refused.
        if (errno != 0 || *end != '\0' || text[2] == '-' || text[2] == '+') {
            return false;
        }
        *value = static_cast<long double>(parsed);
        return true;
    }
    errno = 0;
    const long double parsed = std::strtold(text.c_str(), &end);
    // An end pointer still at the start means that no number was read. The isfinite test is needed
    // because strtold accepts words such as "inf" and "nan".
    if (errno != 0 || end == text.c_str() || *end != '\0' || !std::isfinite(parsed)) {
        return false;
    }
    *value = parsed;
    return true;
}

// Accepts the spaced form HexOf prints, as well as colons, dashes or no separators. Separators are
// dropped before pairing, so "1 2" is the single byte 0x12. Text without digits gives no bytes and
// succeeds.
bool ParseHexBytes(const std::string& text, Bytes* bytes) {
    std::string digits;
    for (const char c : text) {
        if (c == ' ' || c == ':' || c == '-') {
            continue;
        }
        // The x of a leading 0x is not a hex digit, so it ends the parse here.
        if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
        digits += c;
    }
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
    }
    if (digits.size() % 2 != 0) {
        return false;
    }
    bytes->clear();
    for (size_t i = 0; i < digits.size(); i += 2) {
        bytes->push_back(
            static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

// Whether a number is allowed by the type's SingleValues and ValueRanges
// (any number when it has neither).
bool Allowed(const Datatype& type, long double number) {
    if (type.singles.empty() && type.ranges.empty()) {
        return true;
    }
    for (const SingleValue& single : type.singles) {
        long double allowed = 0;
        // An entry that does not parse as a number, such as "true", is passed over and does not
        // fail the check. The range loop below does the same for a range with an unreadable bound;
        // both bounds are inclusive.
        if (ParseLong(single.value, &allowed) && allowed == number) {
            return true;
        }
    }
    for (const ValueRange& range : type.ranges) {
        long double low = 0;
        long double high = 0;
        if (ParseLong(range.lower, &low) && ParseLong(range.upper, &high) && number >= low &&
            number <= high) {
            return true;
        }
    }
    return false;
}

// Lists ranges first and then single values for an error message, for example "0 to 100, 255
// (Off)". The bounds are shown as written in the type, not reformatted.
std::string AllowedText(const Datatype& type) {
    std::string text;
    for (const ValueRange& range : type.ranges) {
        text += (text.empty() ? "" : ", ") + range.lower + " to " + range.upper;
    }
    for (const SingleValue& single : type.singles) {
        text += (text.empty() ? "" : ", ") + single.value +
                (single.name.empty() ? "" : " (" + single.name + ")");
    }
    return text;
}

// A format such as "Dec.2" fixes the number of decimals, held between 0 and 9, so 3.14159 gives
// "3.14". With any other format decimals stays -1 and up to 10 significant digits are printed,
// without trailing zeros.
std::string Number(double value, const std::string& format) {
    char text[64];
    int decimals = -1;
    if (format.compare(0, 4, "Dec.") == 0) {
        decimals = std::atoi(format.c_str() + 4);
        decimals = decimals < 0 ? 0 : decimals > 9 ? 9 : decimals;
    }
    if (decimals >= 0) {
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
    } else {
        std::snprintf(text, sizeof text, "%.10g", value);
    }
    return text;
}

}  // namespace

// Gives numbers and booleans as a double. Text and octets return false and leave the target
// untouched. Integers beyond 2^53 may be rounded, which is why Present prints unscaled integers
// from the value itself.
bool Value::number(double* value) const {
    switch (kind) {
        case Kind::Unsigned:
            *value = static_cast<double>(u);
            return true;
        case Kind::Signed:
            *value = static_cast<double>(i);
            return true;
        case Kind::Float:
            *value = f;
            return true;
        case Kind::Bool:
            *value = b ? 1 : 0;
            return true;
        default:
            return false;
    }
}

std::string HexOf(const Bytes& bytes) {
    std::string text;
    // Room for two digits and the terminating zero.
    char pair[4];
    for (const uint8_t b : bytes) {
        std::snprintf(pair, sizeof pair, "%02x", b);
        if (!text.empty()) {
            text += ' ';
        }
        text += pair;
    }
    return text;
}

// Reads one field out of a larger block, with bitOffset counted from the least significant bit of
// the last byte. Text and octets must start on a byte boundary and may be longer than 64 bits;
// other types go through a 64-bit word. Records and arrays give nothing, since a single Value here
// holds one simple field.
std::optional<Value> DecodeAt(const Datatype& type, const Bytes& data, int bitOffset) {
    const int bits = type.bits();
    if (type.kind == Kind::String || type.kind == Kind::OctetString) {
        const long long total = static_cast<long long>(data.size()) * 8;
        if (bitOffset % 8 != 0 || bitOffset < 0 ||
            bitOffset + static_cast<long long>(bits) > total) {
            return std::nullopt;
        }
        // Offsets count from the end but the bytes are copied from the front, so the start is
        // turned round. In 8 bytes, a 24-bit string at offset 16 starts at (64 - 16 - 24) / 8 = 3
        // and takes bytes 3 to 5, leaving 6 and 7 for the lower bits.
        const size_t first = static_cast<size_t>((total - bitOffset - bits) / 8);
        return TextOrBytes(type, data.data() + first, static_cast<size_t>(bits / 8));
    }
    if (type.kind == Kind::Record || type.kind == Kind::Array || bits > 64) {
        return std::nullopt;
    }
    uint64_t raw = 0;
    if (!TakeBits(data, bitOffset, bits, &raw)) {
        return std::nullopt;
    }
    return FromRaw(type, raw, bits);
}

// The counterpart of DecodeAt, writing into a buffer that must already have its full size. On
// false the buffer is unchanged.
bool PlaceAt(const Datatype& type, const Value& value, Bytes* data, int bitOffset) {
    const int bits = type.bits();
    if (type.kind == Kind::String || type.kind == Kind::OctetString) {
        const long long total = static_cast<long long>(data->size()) * 8;
        if (bitOffset % 8 != 0 || bitOffset < 0 ||
            bitOffset + static_cast<long long>(bits) > total) {
            return false;
        }
        const size_t first = static_cast<size_t>((total - bitOffset - bits) / 8);
        const Bytes bytes = EncodeParameter(type, value);
        // Fills the whole field: short content is padded with zeros, so nothing of an earlier,
        // longer value remains, and content past the field's width is cut off.
        for (size_t i = 0; i < static_cast<size_t>(bits / 8); ++i) {
            (*data)[first + i] = i < bytes.size() ? bytes[i] : 0;
        }
        return true;
    }
    if (bits > 64 || type.kind == Kind::Record || type.kind == Kind::Array) {
        return false;
    }
    // The mask clears the sign extension of negative numbers: -1 in a 4-bit field is written as
    // 0xF.
    return PutBits(data, bitOffset, bits, ToRaw(value) & Mask(bits));
}

// Decodes data that holds one value alone, not a field within a block. Numbers, times and booleans
// need their exact size, while text and octets may be shorter than fixedLength but not longer.
std::optional<Value> DecodeParameter(const Datatype& type, const Bytes& data) {
    switch (type.kind) {
        case Kind::Boolean:
            if (data.size() != 1) {
                return std::nullopt;
            }
            return FromRaw(type, data[0], 8);
        case Kind::UInteger:
        case Kind::Integer:
        case Kind::Float32:
        case Kind::Time:
        case Kind::TimeSpan:
            if (data.size() != static_cast<size_t>(type.bytes())) {
                return std::nullopt;
            }
            // A number narrower than its bytes sits in their low bits, so bitLength sets where the
            // sign is: a 12-bit integer stored as 0F FF is -1. The minimum keeps the width within
            // the bytes that were read.
            return FromRaw(type, BigEndian(data.data(), data.size()),
                           type.kind == Kind::Time || type.kind == Kind::TimeSpan
                               ? 64
                               : std::min(type.bitLength, static_cast<int>(data.size()) * 8));
        case Kind::String:
        case Kind::OctetString:
            if (data.size() > static_cast<size_t>(type.fixedLength)) {
                return std::nullopt;
            }
            return TextOrBytes(type, data.data(), data.size());
        default: {
            Value value;
            value.bytes = data;
            return value;
        }
    }
}

// Goes by the value's kind first; the type matters just for numbers, where it gives the byte
// count. Text and octets come out at their own length without padding, which PlaceAt adds itself.
Bytes EncodeParameter(const Datatype& type, const Value& value) {
    switch (value.kind) {
        case Value::Kind::Text:
            return Bytes(value.text.begin(), value.text.end());
        case Value::Kind::Octets:
            return value.bytes;
        case Value::Kind::Bool:
            // A boolean standing alone fills its byte with 0xFF, unlike the single bit ToRaw gives
            // for one inside a block.
            return Bytes{static_cast<uint8_t>(value.b ? 0xFF : 0x00)};
        default:
            break;
    }
    const int count = type.bytes();
    const uint64_t raw = ToRaw(value);
    Bytes bytes;
    // Most significant byte first. A negative number brings its sign extension along, so -1 as a
    // 12-bit integer in two bytes becomes FF FF, which DecodeParameter masks back to -1.
    for (int shift = (count - 1) * 8; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<uint8_t>(raw >> shift));
    }
    return bytes;
}

// Turns typed text into a value that fits the type, going through names, syntax, width and then
// the allowed values. On failure it returns nothing and writes the reason to why, which must point
// to a string.
std::optional<Value> ParseValue(const Datatype& type, const std::string& given, std::string* why) {
    std::string text = given;
    // A SingleValue's name stands for its value.
    for (const SingleValue& single : type.singles) {
        // The comparison is with the text as given, not the replaced one, so a value that looks
        // like another entry's name is not replaced again. If several entries match, the last one
        // counts.
        if (!single.name.empty() && SameLetters(single.name, given)) {
            text = single.value;
        }
    }
    Value value;
    switch (type.kind) {
        case Kind::Boolean: {
            value.kind = Value::Kind::Bool;
            if (SameLetters(text, "true") || text == "1" || SameLetters(text, "on")) {
                value.b = true;
            } else if (SameLetters(text, "false") || text == "0" || SameLetters(text, "off")) {
                value.b = false;
            } else {
                *why = "not a boolean (true or false)";
                return std::nullopt;
            }
            // Allowed compares numbers, so it misses entries spelled "true" or "false"; those are
            // looked for by word before the value is refused.
            if (!Allowed(type, value.b ? 1 : 0) && !type.singles.empty()) {
                bool listed = false;
                for (const SingleValue& single : type.singles) {
                    listed = listed || SameLetters(single.value, value.b ? "true" : "false");
                }
                if (!listed) {
                    *why = "not one of the allowed values: " + AllowedText(type);
                    return std::nullopt;
                }
            }
            return value;
        }
        case Kind::UInteger:
        case Kind::Integer: {
            long double number = 0;
            if (!ParseLong(text, &number) || number != std::floor(number)) {
                *why = type.singles.empty()
                           ? "not a whole number"
                           : "not a whole number nor a value's name: " + AllowedText(type);
                return std::nullopt;
            }
            const int bits = type.bitLength;
            // The limits follow from the width: 8 bits give 0 to 255 unsigned and -128 to 127
            // signed. Checking them before the casts below matters, as converting an out-of-range
            // floating-point number to an integer is undefined.
            const long double low = type.kind == Kind::UInteger ? 0 : -std::ldexp(1.0L, bits - 1);
            const long double high = type.kind == Kind::UInteger ? std::ldexp(1.0L, bits) - 1
                                                                 : std::ldexp(1.0L, bits - 1) - 1;
            if (number < low || number > high) {
                *why = "does not fit " + std::to_string(bits) + " bits " +
                       (type.kind == Kind::UInteger ? "unsigned" : "signed");
                return std::nullopt;
            }
            if (!Allowed(type, number)) {
                *why = "outside the allowed values: " + AllowedText(type);
                return std::nullopt;
            }
            if (type.kind == Kind::UInteger) {
                value.kind = Value::Kind::Unsigned;
                value.u = static_cast<uint64_t>(number);
            } else {
                value.kind = Value::Kind::Signed;
                value.i = static_cast<int64_t>(number);
            }
            return value;
        }
        case Kind::Float32: {
            long double number = 0;
            if (!ParseLong(text, &number) ||
                std::fabs(number) > std::numeric_limits<float>::max()) {
                *why = "not a 32-bit floating-point number";
                return std::nullopt;
            }
            if (!Allowed(type, number)) {
                *why = "outside the allowed values: " + AllowedText(type);
                return std::nullopt;
            }
            value.kind = Value::Kind::Float;
            value.f = static_cast<double>(number);
            return value;
        }
        case Kind::String:
            if (text.size() > static_cast<size_t>(type.fixedLength)) {
                *why = "longer than its " + std::to_string(type.fixedLength) + " bytes";
                return std::nullopt;
            }
            value.kind = Value::Kind::Text;
            value.text = text;
            return value;
        case Kind::OctetString:
        case Kind::Time:
        case Kind::TimeSpan:
        case Kind::Record:
        case Kind::Array: {
            Bytes bytes;
            if (!ParseHexBytes(text, &bytes)) {
                *why = "not hex bytes (as \"01 a2\")";
                return std::nullopt;
            }
            // The width is rounded up to whole bytes, so 12 bits need 2. An octet string may be
            // shorter than this limit; the other kinds must match it exactly.
            const size_t most = static_cast<size_t>(
                type.kind == Kind::OctetString ? type.fixedLength : (type.bits() + 7) / 8);
            if (bytes.size() > most || (type.kind != Kind::OctetString && bytes.size() != most)) {
                *why = type.kind == Kind::OctetString
                           ? "longer than its " + std::to_string(most) + " bytes"
                           : "not its " + std::to_string(most) + " bytes";
                return std::nullopt;
            }
            value.kind = Value::Kind::Octets;
            value.bytes = bytes;
            return value;
        }
    }
    *why = "not a value of its type";
    return std::nullopt;
}

// Builds what a reader sees: the text, with unit and value name added, and for numbers also the
// scaled number itself. Value names are matched against the raw value, before gradient and offset
// are applied.
Shown Present(const Datatype& type, const Value& value, const Display& display) {
    Shown shown;
    // The SingleValue it equals, by number or by true/false.
    double raw = 0;
    const bool numeric = value.number(&raw);
    for (const SingleValue& single : type.singles) {
        long double listed = 0;
        // A boolean entry may be written as a word or as a number, so both are tried. Text and
        // octets are not numeric and never match, hence get no value name. The loop runs on after
        // a match, so the last matching entry gives the name.
        const bool match =
            value.kind == Value::Kind::Bool
                ? SameLetters(single.value, value.b ? "true" : "false") ||
                      (ParseLong(single.value, &listed) && listed == (value.b ? 1 : 0))
                : numeric && ParseLong(single.value, &listed) && listed == raw;
        if (match) {
            shown.valueName = single.name;
        }
    }
    if (display.unitCode) {
        shown.unit = UnitSymbol(*display.unitCode);
        if (shown.unit.empty()) {
            // A code without a known symbol is still shown by its number, so the reader can see
            // that a unit applies.
            shown.unit = "unit " + std::to_string(*display.unitCode);
        }
    }
    switch (value.kind) {
        case Value::Kind::Text:
            shown.text = value.text;
            break;
        case Value::Kind::Octets:
            shown.text = HexOf(value.bytes);
            break;
        case Value::Kind::Bool:
            shown.text = value.b ? "true" : "false";
            break;
        default: {
            shown.numeric = true;
            shown.scaled = display.scales();
            // With gradient 0.1 and offset -40, a raw 650 becomes 25, which the format "Dec.1"
            // prints as "25.0".
            shown.number = raw * display.gradient + display.offset;
            // Hex is for unscaled unsigned values. Unscaled integers are printed directly from the
            // value, keeping every digit of a 64-bit number; scaled values and floats go through
            // Number, where "Hex" has no effect.
            if (display.format == "Hex" && !shown.scaled && value.kind == Value::Kind::Unsigned) {
                char text[32];
                std::snprintf(text, sizeof text, "0x%llX",
                              static_cast<unsigned long long>(value.u));
                shown.text = text;
            } else if (!shown.scaled && value.kind == Value::Kind::Unsigned) {
                shown.text = std::to_string(value.u);
            } else if (!shown.scaled && value.kind == Value::Kind::Signed) {
                shown.text = std::to_string(value.i);
            } else {
                shown.text = Number(shown.number, display.format);
            }
            // Just numbers get the unit in their text; for the other kinds it is set in shown.unit
            // alone.
            if (!shown.unit.empty()) {
                shown.text += " " + shown.unit;
            }
        }
    }
    if (!shown.valueName.empty()) {
        shown.text += " (" + shown.valueName + ")";
    }
    return shown;
}

}  // namespace iodd
