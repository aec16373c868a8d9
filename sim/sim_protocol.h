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

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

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

inline uint32_t expectedBaud(Mode mode) {
    switch (mode) {
        case Mode::Firmware:
        case Mode::StartWait:
            return 921600;
        case Mode::Download:
            return 230400;
    }
    return 0;
}

inline uint32_t baudOf(speed_t speed) {
    struct Entry {
        speed_t code;
        uint32_t baud;
    };
    static constexpr Entry kTable[] = {
        {B0, 0},
        {B50, 50},
        {B75, 75},
        {B110, 110},
        {B134, 134},
        {B150, 150},
        {B200, 200},
        {B300, 300},
        {B600, 600},
        {B1200, 1200},
        {B1800, 1800},
        {B2400, 2400},
        {B4800, 4800},
        {B9600, 9600},
        {B19200, 19200},
        {B38400, 38400},
        {B57600, 57600},
        {B115200, 115200},
        {B230400, 230400},
        {B460800, 460800},
        {B500000, 500000},
        {B576000, 576000},
        {B921600, 921600},
        {B1000000, 1000000},
        {B1152000, 1152000},
        {B1500000, 1500000},
        {B2000000, 2000000},
        {B2500000, 2500000},
        {B3000000, 3000000},
        {B3500000, 3500000},
        {B4000000, 4000000},
    };
    for (const auto& entry : kTable) {
        if (entry.code == speed) {
            return entry.baud;
        }
    }
    return static_cast<uint32_t>(speed);  // a C library that keeps plain numbers
}

inline uint8_t lowByte(size_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}
inline uint8_t highByte(size_t value) {
    return static_cast<uint8_t>((value >> 8) & 0xFF);
}

inline void putLength(Bytes& frame, size_t length) {
    if (frame.size() >= 1) {
        frame[0] = lowByte(length);
    }
    if (frame.size() >= 2) {
        frame[1] = highByte(length);
    }
}

inline Bytes header(uint8_t type, size_t capacity) {
    Bytes frame;
    frame.reserve(capacity);
    for (uint8_t byte : {uint8_t{0}, uint8_t{0}, kSync, type, uint8_t{0}}) {
        frame.push_back(byte);
    }
    return frame;
}

inline Bytes encodeFrame(uint8_t type, std::span<const uint8_t> payload) {
    Bytes frame = header(type, 5 + payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    putLength(frame, frame.size());
    return frame;
}

// An event frame announcing `totalLength`: cut short below the usual size,
// padded with zeros above it.
inline Bytes encodeEvent(uint16_t code, const std::array<uint8_t, 5>& data, uint16_t totalLength) {
    Bytes frame = header(kTypeEvent, 12);
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(lowByte(code));
    frame.push_back(highByte(code));
    frame.resize(totalLength, 0x00);
    putLength(frame, totalLength);
    return frame;
}

inline bool makeRaw(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        return false;
    }
    ::cfmakeraw(&tio);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

inline void setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Writes everything, riding out a full buffer; gives up when the host has not
// taken the bytes for a while (it is gone or not reading).
inline bool writeAll(int fd, std::span<const uint8_t> bytes) {
    const auto giveUp = Clock::now() + kWriteGiveUp;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            return false;
        }
        if (Clock::now() >= giveUp) {
            return false;
        }
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, kPollMs);
    }
    return true;
}

struct Request {
    uint8_t type = 0;
    std::span<const uint8_t> payload;
};

inline Bytes statusFrame(uint8_t type, uint8_t status) {
    const uint8_t payload[] = {status};
    return encodeFrame(type, payload);
}

// A block write's payload: length n, address (LE), n bytes of data.
struct Block {
    uint16_t address = 0;
    std::span<const uint8_t> data;
};

inline std::optional<uint16_t> blockAddress(std::span<const uint8_t> payload) {
    if (payload.size() < kBlockHeader) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(payload[1] | (payload[2] << 8));
}

// Nothing when the data falls short of the announced length; bytes beyond it
// are not looked at.
inline std::optional<Block> parseBlock(std::span<const uint8_t> payload) {
    const std::optional<uint16_t> address = blockAddress(payload);
    if (!address || payload.size() < kBlockHeader + payload[0]) {
        return std::nullopt;
    }
    return Block{*address, payload.subspan(kBlockHeader, payload[0])};
}

inline uint32_t crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

inline uint32_t getU32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

inline void putU32(Bytes& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
    }
}

struct RegisteredImage {
    Bytes bytes;
    std::string version;
    std::string edition;
};

// The version and edition of a stand-in image at the start of `flash`, when
// its header is whole and its CRC matches.
inline std::optional<std::pair<std::string, std::string>> standInIdentity(
    std::span<const uint8_t> flash) {
    if (flash.size() < kStandInHeader ||
        !std::equal(flash.begin(), flash.begin() + kMagicSize, kStandInMagic)) {
        return std::nullopt;
    }
    const uint32_t size = getU32(flash, kSizeAt);
    if (size < kStandInHeader || size > flash.size()) {
        return std::nullopt;
    }
    if (crc32(flash.subspan(kStandInHeader, size - kStandInHeader)) != getU32(flash, kCrcAt)) {
        return std::nullopt;
    }
    const auto versionText = flash.subspan(kVersionAt, kVersionSize);
    const auto versionEnd = std::find(versionText.begin(), versionText.end(), uint8_t{0});
    return std::pair{std::string(versionText.begin(), versionEnd),
                     std::string(flash.begin() + kEditionAt, flash.begin() + kEditionAt + 2)};
}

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

inline const TextParameter* findText(uint16_t index) {
    for (const TextParameter& parameter : kTextParameters) {
        if (parameter.index == index) {
            return &parameter;
        }
    }
    return nullptr;
}

inline Bytes directParameterPage(const DeviceSpec& device) {
    Bytes page;
    page.reserve(kPageSize);
    for (const uint32_t byte :
         {uint32_t{0x00}, uint32_t{0x00}, uint32_t{device.minCycleTime},
          uint32_t{device.mSequenceCapability}, uint32_t{device.revisionId},
          uint32_t{device.processDataInLength}, uint32_t{device.processDataOutLength},
          uint32_t{device.vendorId} >> 8, uint32_t{device.vendorId}, device.deviceId >> 16,
          device.deviceId >> 8, device.deviceId, uint32_t{device.functionId} >> 8,
          uint32_t{device.functionId}, uint32_t{0x00}, uint32_t{0x00}}) {
        page.push_back(static_cast<uint8_t>(byte & 0xFF));
    }
    return page;
}

inline DeviceSpec withinLimits(DeviceSpec device) {
    for (const TextParameter& parameter : kTextParameters) {
        std::string& text = device.*parameter.text;
        text.resize(std::min(text.size(), parameter.writableUpTo > 0 ? kMaxTag : kMaxText));
    }
    device.processDataInBytes = std::min(device.processDataInBytes, kMaxProcessData);
    device.processDataOutBytes = std::min(device.processDataOutBytes, kMaxProcessData);
    return device;
}

inline Bytes parameterError(uint8_t type, uint8_t code) {
    const uint8_t payload[] = {kParameterError, code};
    return encodeFrame(type, payload);
}

// An answer carrying a count byte and then that many bytes.
inline Bytes countedFrame(uint8_t type, std::optional<uint8_t> status,
                          std::span<const uint8_t> data) {
    Bytes payload;
    payload.reserve(2 + data.size());
    if (status) {
        payload.push_back(*status);
    }
    payload.push_back(lowByte(data.size()));
    payload.insert(payload.end(), data.begin(), data.end());
    return encodeFrame(type, payload);
}

// Code, count n, n bytes.
inline Bytes extendedAnswer(std::span<const uint8_t> payload) {
    if (payload.size() < 2 || payload.size() < size_t{2} + payload[1]) {
        return countedFrame(kTypeExtended, kExtendedRefused, {});
    }
    const std::span<const uint8_t> data = payload.subspan(2, payload[1]);
    switch (payload[0]) {
        case kExtendedEcho:
            return countedFrame(kTypeExtended, kExtendedOk, data);
        case kExtendedOneByte: {
            const uint8_t one[] = {kExtendedByte};
            return countedFrame(kTypeExtended, kExtendedOk, one);
        }
        case kExtendedFailing:
            return countedFrame(kTypeExtended, kExtendedFailed, {});
        default:
            return countedFrame(kTypeExtended, kExtendedRefused, {});
    }
}

}  // namespace sim::protocol
