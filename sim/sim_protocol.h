// SPDX-License-Identifier: MIT
// The simulated master's side of the protocol: frame types and status codes,
// framing and parsing, the raw pseudo-terminal helpers, the stand-in image's
// header, and the answers of the port and parameter commands.
//
// The simulator keeps this codec of its own on purpose and takes nothing of
// the library's frame layout (link/, commands/): it is an independent reading
// of the protocol, and that is what makes the simulated master a check on the
// library. A mistake in the library's framing then shows as a master that
// does not understand it, instead of being repeated on both sides.
//
// Used by every part of the simulated master, through sim_master_impl.h
// (sim_master.cpp and the files it lists), and by the benchmark's line rows
// (bench/line_rows.cpp), which tell the requests apart by their frame types.
#pragma once

#include <termios.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "sim_master.h"

namespace sim::protocol {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kSync = 0x02;
constexpr size_t kHeaderSize = 5;  // length (2), sync, type, reserved
constexpr size_t kMaxFrame = 384;
constexpr uint8_t kTypeEvent = 0x04;
constexpr uint8_t kTypeIdentify = 0x67;
constexpr uint8_t kTypeStartDownload = 0xC9;
constexpr uint8_t kTypeEraseFlash = 0xCA;
constexpr uint8_t kTypeWriteBlock = 0xCB;
constexpr uint8_t kTypeRestart = 0xCD;
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusBadBlock = 0x0E;  // the block's data is cut short
constexpr uint8_t kErased = 0xFF;
constexpr size_t kBlockHeader = 3;  // length, address low, address high
constexpr uint8_t kWrongSync = 0x03;
constexpr uint16_t kEventFrameSize = 12;

constexpr int kDefaultEraseMs = 50;

// The port and its device.
constexpr uint8_t kTypeControl = 0x01;
constexpr uint8_t kTypeRead = 0x02;
constexpr uint8_t kTypeWrite = 0x03;
constexpr uint8_t kTypeReadError = 0x06;
constexpr uint8_t kTypeWriteError = 0x07;
constexpr uint8_t kTypeWriteDone = 0x08;
constexpr uint8_t kTypeReadData = 0x09;
constexpr uint8_t kProcessInTypes[] = {0x0A, 0x0D};  // both just read the inputs
constexpr uint8_t kTypeProcessOut = 0x0B;
constexpr uint8_t kTypeExchange = 0x0C;
constexpr uint8_t kTypePortState = 0x0E;
constexpr uint8_t kTypeMasterStatus = 0xDD;
constexpr uint8_t kTypeExtended = 0xDE;

constexpr uint8_t kPortOperate = 0x03;
constexpr uint16_t kEventDevice = 0x0010;
constexpr uint8_t kDeviceFound = 0x80;
constexpr uint8_t kDeviceLost = 0xC0;
constexpr uint8_t kOrdinaryEvent = 0x40;

// Parameter errors go out as {kParameterError, code}.
constexpr uint8_t kParameterError = 0x80;
constexpr uint8_t kIndexNotAvailable = 0x11;
constexpr uint8_t kSubindexNotAvailable = 0x12;
constexpr uint8_t kAccessDenied = 0x23;
constexpr uint8_t kLengthOverrun = 0x33;
constexpr uint8_t kLengthUnderrun = 0x34;

constexpr uint16_t kIndexPage = 0x0000;
constexpr size_t kPageSize = 16;
constexpr size_t kMaxText = 64;
constexpr size_t kMaxTag = 32;
constexpr size_t kMaxProcessData = 32;

// Extended commands: codes and answer statuses.
constexpr uint8_t kExtendedEcho = 0x01;
constexpr uint8_t kExtendedOneByte = 0x02;
constexpr uint8_t kExtendedFailing = 0x03;
constexpr uint8_t kExtendedOk = 0x00;
constexpr uint8_t kExtendedRefused = 0x01;
constexpr uint8_t kExtendedFailed = 0x05;
constexpr uint8_t kExtendedByte = 0x2A;

// The stand-in image's header.
constexpr char kStandInMagic[] = "IOLM STAND-IN FW";
constexpr size_t kMagicSize = sizeof kStandInMagic - 1;
constexpr size_t kVersionAt = 16;
constexpr size_t kVersionSize = 8;
constexpr size_t kEditionAt = 24;
constexpr size_t kSizeAt = 28;
constexpr size_t kCrcAt = 32;
constexpr size_t kStandInHeader = 36;

constexpr int kPollMs = 5;  // how quickly the serving thread notices stop and unplug
constexpr auto kWriteGiveUp = std::chrono::seconds(1);
// Before vanishing after an answer: how long the answer may take to reach the
// host's side, and how long the host gets to read it.
constexpr auto kLandingTime = std::chrono::milliseconds(20);
constexpr auto kReadingTime = std::chrono::milliseconds(500);

// What the master is running decides the line speed it listens at.
enum class Mode {
    Firmware,
    StartWait,  // the boot loader waiting for the start-download request
    Download,   // the boot loader in its download state
};

uint32_t expectedBaud(Mode mode);

uint32_t baudOf(speed_t speed);

inline uint8_t lowByte(size_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}
inline uint8_t highByte(size_t value) {
    return static_cast<uint8_t>((value >> 8) & 0xFF);
}

void putLength(Bytes& frame, size_t length);

Bytes header(uint8_t type, size_t capacity);

Bytes encodeFrame(uint8_t type, std::span<const uint8_t> payload);

// An event frame announcing `totalLength`: cut short below the usual size,
// padded with zeros above it.
Bytes encodeEvent(uint16_t code, const std::array<uint8_t, 5>& data, uint16_t totalLength);

bool makeRaw(int fd);

void setCloseOnExec(int fd);

// Writes everything, riding out a full buffer; gives up when the host has not
// taken the bytes for a while (it is gone or not reading).
bool writeAll(int fd, std::span<const uint8_t> bytes);

struct Request {
    uint8_t type = 0;
    std::span<const uint8_t> payload;
};

Bytes statusFrame(uint8_t type, uint8_t status);

// A block write's payload: length n, address (LE), n bytes of data.
struct Block {
    uint16_t address = 0;
    std::span<const uint8_t> data;
};

std::optional<uint16_t> blockAddress(std::span<const uint8_t> payload);

// Nothing when the data falls short of the announced length; bytes beyond it
// are not looked at.
std::optional<Block> parseBlock(std::span<const uint8_t> payload);

uint32_t crc32(std::span<const uint8_t> bytes);

uint32_t getU32(std::span<const uint8_t> bytes, size_t at);

void putU32(Bytes& bytes, size_t at, uint32_t value);

struct RegisteredImage {
    Bytes bytes;
    std::string version;
    std::string edition;
};

// The version and edition of a stand-in image at the start of `flash`, when
// its header is whole and its CRC matches.
std::optional<std::pair<std::string, std::string>> standInIdentity(std::span<const uint8_t> flash);

// The device's text parameters, by index.
struct TextParameter {
    uint16_t index;
    std::string DeviceSpec::*text;
    size_t writableUpTo;  // 0: read-only
};

constexpr TextParameter kTextParameters[] = {
    {0x0010, &DeviceSpec::vendorName, 0},           {0x0012, &DeviceSpec::productName, 0},
    {0x0015, &DeviceSpec::serialNumber, 0},         {0x0017, &DeviceSpec::firmwareRevision, 0},
    {0x0018, &DeviceSpec::applicationTag, kMaxTag},
};

const TextParameter* findText(uint16_t index);

Bytes directParameterPage(const DeviceSpec& device);

DeviceSpec withinLimits(DeviceSpec device);

Bytes parameterError(uint8_t type, uint8_t code);

// An answer carrying a count byte and then that many bytes.
Bytes countedFrame(uint8_t type, std::optional<uint8_t> status, std::span<const uint8_t> data);

// Code, count n, n bytes.
Bytes extendedAnswer(std::span<const uint8_t> payload);

}  // namespace sim::protocol
