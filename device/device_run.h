// SPDX-License-Identifier: MIT
// What iolink-device's parts share: the run (its options, its port and its
// connection), the output of results and failures, and the commands.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_options.h"
#include "model.h"
#include "values.h"

namespace device {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A parameter restore writes: its variable and its bytes.
struct RestoreEntry {
    const iodd::Variable* variable;
    Bytes bytes;
};

// Everything the commands share: the options, the port and its connection.
struct Run {
    DeviceOptions options;
    std::string port;
    std::string serial;
    int32_t handle = 0;
    Clock::time_point started = Clock::now();
    // The device's description (--iodd), and what read and write address
    // in it: a variable, and one of its record items (subindex above 0).
    std::optional<iodd::Model> model;
    const iodd::Variable* variable = nullptr;
    const iodd::RecordItem* item = nullptr;
    // pd: the layout of the process data, chosen at the first read.
    const iodd::ProcessDataLayout* layout = nullptr;
    bool layoutChosen = false;
    bool layoutWarned = false;
    // restore: the record's device, and what it writes.
    uint32_t restoreVendorId = 0;
    uint32_t restoreDeviceId = 0;
    std::vector<RestoreEntry> restore;
};

// A master the search found, as list and the refusal of several show it.
struct Found {
    std::string port;
    std::string serial;
    std::string version;
    std::string edition;
};

// One JSON document, a line of standard output.
void Emit(const Json& document);
// 0x%0*X
std::string Hex16(unsigned value, int digits);
// What a failed call means: the device's refusal by its code, a lost master,
// or the library's result text.
std::string Describe(const Run& run, int32_t result);
// The reason on standard error and, with --json, an error object on
// standard output. Returns the exit code for a failure.
int Fail(const Run& run, int32_t result, const std::string& text);
int FailResult(const Run& run, int32_t result);
// Big-endian bytes as a number.
uint32_t Big(const uint8_t* bytes, size_t count);

// Opens run.port under its lock (another run's holds it: refused); 0 or the
// exit code. ClosePort closes it and gives the lock back.
int OpenPort(Run& run);
void ClosePort(Run& run);

// Whether the user asked to stop (Ctrl+C, a termination request), and a
// sleep that such a stop ends early.
bool StopAsked();
void SleepUnlessStopped(int ms);

// A parameter's bytes, or the read's result.
int32_t ReadBytes(const Run& run, uint16_t index, uint8_t subindex, Bytes* bytes);

// The commands; each returns the exit code.
int List(Run& run, const std::vector<Found>& masters);
int Info(Run& run);
int Read(Run& run);
int Write(Run& run);
int SystemCommand(Run& run);
int ProcessData(Run& run);
int ProcessDataOut(Run& run);
int Events(Run& run);
int Params(Run& run);
int Restore(Run& run);

// ---- with the device's description ----
// Loads --iodd's file and finds what read, write and pd-out address in it,
// before any port is opened: 0, or kExitUsage with the reason on standard
// error.
int PrepareDescription(Run& run);
int PrepareRestore(Run& run);
// A read or write through a variable of the description.
int ReadDescribed(Run& run);
// The process data in, decoded by the layout the description gives for the
// device's current settings; false when there is none (or it does not fit
// the bytes): then the bytes alone are shown.
bool DecodeProcessData(Run& run, const Bytes& bytes, std::string* shown, Json* items);
// pd-out NAME=VALUE ...: the bytes; 0 or the exit code.
int PackProcessDataOut(Run& run, Bytes* bytes);
// info: whether the description is the device's, in the JSON document and
// as info's line; a warning on standard error when it is not.
std::string CompareDescription(const Run& run, uint32_t vendorId, uint32_t deviceId,
                               Json* document);
// The vendor and device ID of the device on the port; false with the exit
// code (the failure reported) when there is none or it cannot be read.
bool DeviceIds(Run& run, uint32_t* vendorId, uint32_t* deviceId, int* exitCode);
// Writes a parameter; the exit code (a refusal reported).
int WriteBytes(Run& run, uint16_t index, uint8_t subindex, const Bytes& bytes);
// A refusal of the device; with no device on the port, that instead.
int ParameterFailure(Run& run, int32_t result);
Json StatusJson(uint32_t status);

}  // namespace device
