// SPDX-License-Identifier: MIT
// The bytes of a described value and back: a simple value at its bit offset
// in a record or in the process data, a parameter's bytes read or written
// whole, a text typed by the user checked against the type, its range and
// its named values, and a value shown with its scaling, unit and name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model.h"

namespace iodd {

using Bytes = std::vector<uint8_t>;

struct Value {
    enum class Kind { Unsigned, Signed, Float, Bool, Text, Octets } kind = Kind::Octets;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    bool b = false;
    std::string text;
    Bytes bytes;
    // A number as a double (false for text and bytes).
    bool number(double* value) const;
};

// A simple value (no record, no array) that takes type.bits() bits of
// `data` from `bitOffset`, counted from the least significant bit of the
// last byte. Nullopt when the bits lie outside the data, or a string is not
// on whole bytes.
std::optional<Value> DecodeAt(const Datatype& type, const Bytes& data, int bitOffset);
// Puts `value` there; false when it lies outside.
bool PlaceAt(const Datatype& type, const Value& value, Bytes* data, int bitOffset);

// A parameter's bytes, read whole: numbers in their bytes(), big-endian; a
// boolean in one byte; text up to its first zero byte. Nullopt when the
// count does not fit the type.
std::optional<Value> DecodeParameter(const Datatype& type, const Bytes& data);
// The bytes a parameter of this type is written with.
Bytes EncodeParameter(const Datatype& type, const Value& value);

// A value typed by the user: a number (decimal, 0x hex), true/false, text,
// hex bytes, or the name of one of the type's SingleValues; checked against
// the type's size, its ValueRanges and SingleValues. Nullopt with *why.
std::optional<Value> ParseValue(const Datatype& type, const std::string& text, std::string* why);

// How a value is shown: its number scaled (gradient, offset), its unit,
// the name of the SingleValue it equals.
struct Shown {
    std::string text;      // "1234 mm", "true (Switch 1 active)", "04 d2"
    bool numeric = false;  // `number` holds the (scaled) value
    double number = 0;
    bool scaled = false;    // gradient or offset applied
    std::string unit;       // symbol, or "unit 1234" for a code not in the table
    std::string valueName;  // the SingleValue's name
};
Shown Present(const Datatype& type, const Value& value, const Display& display);

// "04 d2 01"
std::string HexOf(const Bytes& bytes);

}  // namespace iodd
