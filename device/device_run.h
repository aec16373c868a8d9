// SPDX-License-Identifier: MIT
// What iolink-device's parts share: the run (its options, its port and its
// connection), the output of results and failures, and the commands.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "device_options.h"
#include "values.h"

namespace device {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Everything the commands share: the options, the port and its connection.
struct Run {
    DeviceOptions options;
    std::string port;
    std::string serial;
    int32_t handle = 0;
    Clock::time_point started = Clock::now();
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

}  // namespace device
