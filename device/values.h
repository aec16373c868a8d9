// SPDX-License-Identifier: MIT
// What the bytes of a device's parameters and process data mean on the
// command line: the value types (--as TYPE), the standard parameters by
// name, the system commands, the device status and the event codes of the
// IO-Link standard. Values are big-endian, as IO-Link sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace device {

using Bytes = std::vector<uint8_t>;

enum class ValueType { Hex, Text, U8, U16, U32, U64, I8, I16, I32, I64, F32, Bool };

std::optional<ValueType> ParseValueType(const std::string& name);
const char* ValueTypeName(ValueType type);
// The byte count a type has (0 for hex and text: any).
size_t ValueTypeSize(ValueType type);

// "04 d2 01"
std::string HexText(const Bytes& bytes);

// A value as JSON would carry it: a number, a bool, or text.
struct Value {
    enum class Kind { Text, Unsigned, Signed, Float, Bool } kind = Kind::Text;
    std::string text;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
    bool b = false;
    std::string Shown() const;  // as the plain output shows it
};
// The bytes read, by type. Text is taken up to its first zero byte; a
// number type wants exactly its size (else nothing: shown as hex).
std::optional<Value> DecodeValue(ValueType type, const Bytes& bytes);
// The bytes of VALUE by type; nullopt with *why when it does not fit the
// type or 255 bytes.
std::optional<Bytes> EncodeValue(ValueType type, const std::string& text, std::string* why);

// A standard parameter by its name on the command line.
struct StandardParameter {
    const char* name;
    uint16_t index;
    ValueType type;
    const char* title;  // as info shows it
};
const std::vector<StandardParameter>& StandardParameters();
const StandardParameter* StandardByName(const std::string& name);
const StandardParameter* StandardByIndex(uint16_t index);

// INDEX[:SUBINDEX]: decimal or 0x hex, or a standard name; false when it is
// none of them or out of range.
bool ParseAddress(const std::string& text, uint16_t* index, uint8_t* subindex,
                  const StandardParameter** standard);

// The system commands (index 2) by name; nullopt for another word.
std::optional<uint8_t> SystemCommandByName(const std::string& name);
const char* SystemCommandName(uint8_t value);  // nullptr for another

// The device status (index 36) in words.
const char* DeviceStatusText(uint8_t status);

// An event in words, as far as it is known: the device plugged or pulled
// (code 0x0010), else the standard's name of the code; with the qualifier's
// mode (appears, disappears, single shot) where data byte 1 holds one.
std::string EventText(uint16_t code, const uint8_t data[5]);

}  // namespace device
