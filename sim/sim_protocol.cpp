// SPDX-License-Identifier: MIT
// The simulated master's codec (sim_protocol.h): the line speeds, framing,
// the raw pseudo-terminal helpers, the stand-in image's header, and the
// answers of the port and parameter commands.
#include "sim_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace sim::protocol {

// A frame that arrives while the host's speed differs from this one is only counted as ignored by
// onRequest. StartWait keeps the firmware's speed, so the host has to change speed only once the
// master is in Download.
uint32_t expectedBaud(Mode mode) {
    switch (mode) {
        case Mode::Firmware:
        case Mode::StartWait:
            return 921600;
        case Mode::Download:
            return 230400;
    }
    return 0;
}

uint32_t baudOf(speed_t speed) {
    struct Entry {
        speed_t code;
        uint32_t baud;
    };
    // The termios speed codes need not equal the rates they stand for, so they are matched by name
    // instead of being used as numbers.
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

// The length counts the whole frame, header included, low byte first, as takeFrames reads it: 300
// (0x012C) is stored as 2C 01. A frame too short to hold both bytes gets only what fits.
void putLength(Bytes& frame, size_t length) {
    if (frame.size() >= 1) {
        frame[0] = lowByte(length);
    }
    if (frame.size() >= 2) {
        frame[1] = highByte(length);
    }
}

// The two leading zeros hold the place of the length, so a caller must call putLength once the
// frame is complete. Capacity only reserves memory; the result is five bytes long.
Bytes header(uint8_t type, size_t capacity) {
    Bytes frame;
    frame.reserve(capacity);
    for (uint8_t byte : {uint8_t{0}, uint8_t{0}, kSync, type, uint8_t{0}}) {
        frame.push_back(byte);
    }
    return frame;
}

// The length is set last because it depends on the payload: one payload byte makes a frame of 6.
// The total must fit in 16 bits.
Bytes encodeFrame(uint8_t type, std::span<const uint8_t> payload) {
    Bytes frame = header(type, 5 + payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    putLength(frame, frame.size());
    return frame;
}

// Five header bytes, five data bytes and the code, low byte first, make 12 bytes.
Bytes encodeEvent(uint16_t code, const std::array<uint8_t, 5>& data, uint16_t totalLength) {
    Bytes frame = header(kTypeEvent, 12);
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(lowByte(code));
    frame.push_back(highByte(code));
    // A longer total is filled up with zeros; one below 12 would cut off the code first, then the
    // data.
    frame.resize(totalLength, 0x00);
    putLength(frame, totalLength);
    return frame;
}

// Starts from the current settings, so whatever cfmakeraw does not touch stays as it was. Without
// raw mode the terminal could echo or translate bytes of a binary frame.
bool makeRaw(int fd) {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        return false;
    }
    ::cfmakeraw(&tio);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

void setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    // Adds to the flags already set; when they cannot be read, the descriptor is left as it is.
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// One deadline covers the whole call, and it bounds the wait only on a non-blocking descriptor,
// where a full buffer gives EAGAIN. After false, part of the bytes may already have gone out.
bool writeAll(int fd, std::span<const uint8_t> bytes) {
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
        // The result of the poll is not needed: the next write shows whether there is room, and
        // the short wait brings the loop back to the deadline.
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, kPollMs);
    }
    return true;
}

Bytes statusFrame(uint8_t type, uint8_t status) {
    const uint8_t payload[] = {status};
    return encodeFrame(type, payload);
}

// Needs only the block's header, so the address can be read even when the data behind it is cut
// short.
std::optional<uint16_t> blockAddress(std::span<const uint8_t> payload) {
    if (payload.size() < kBlockHeader) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(payload[1] | (payload[2] << 8));
}

// Byte 0 counts the data bytes. A payload with fewer is rejected; bytes beyond the count are left
// out of the block.
std::optional<Block> parseBlock(std::span<const uint8_t> payload) {
    const std::optional<uint16_t> address = blockAddress(payload);
    if (!address || payload.size() < kBlockHeader + payload[0]) {
        return std::nullopt;
    }
    return Block{*address, payload.subspan(kBlockHeader, payload[0])};
}

// The common reflected CRC-32, bit by bit without a table: "123456789" gives 0xCBF43926, and no
// bytes give 0.
uint32_t crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // Subtracting the low bit from 0 gives all ones or all zeros, so the polynomial is
            // applied only when the bit shifted out was 1.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

// Low byte first; the caller makes sure four bytes exist from `at`. Each byte is widened before
// its shift, as a top byte of 0x80 or more would not fit a signed int.
uint32_t getU32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

// The reverse of getU32: 0x12345678 becomes 78 56 34 12. It overwrites and never grows the vector,
// so the four bytes must be there already.
void putU32(Bytes& bytes, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
    }
}

std::optional<std::pair<std::string, std::string>> standInIdentity(std::span<const uint8_t> flash) {
    if (flash.size() < kStandInHeader ||
        !std::equal(flash.begin(), flash.begin() + kMagicSize, kStandInMagic)) {
        return std::nullopt;
    }
    const uint32_t size = getU32(flash, kSizeAt);
    // The size includes the header. Both bounds must hold before the subspan below, or the
    // subtraction could wrap or the range run past the flash.
    if (size < kStandInHeader || size > flash.size()) {
        return std::nullopt;
    }
    // The checksum covers only what follows the header, up to the stated size; flash beyond the
    // image does not matter.
    if (crc32(flash.subspan(kStandInHeader, size - kStandInHeader)) != getU32(flash, kCrcAt)) {
        return std::nullopt;
    }
    const auto versionText = flash.subspan(kVersionAt, kVersionSize);
    // The version ends at its first zero byte, or fills the whole field when there is none; the
    // edition is always two characters.
    const auto versionEnd = std::find(versionText.begin(), versionText.end(), uint8_t{0});
    return std::pair{std::string(versionText.begin(), versionEnd),
                     std::string(flash.begin() + kEditionAt, flash.begin() + kEditionAt + 2)};
}

const TextParameter* findText(uint16_t index) {
    for (const TextParameter& parameter : kTextParameters) {
        if (parameter.index == index) {
            return &parameter;
        }
    }
    return nullptr;
}

// Sixteen bytes at fixed positions, so the order of the list is the layout. Numbers of several
// bytes go high byte first, unlike the frame's length: device ID 0x123456 becomes 12 34 56.
Bytes directParameterPage(const DeviceSpec& device) {
    Bytes page;
    page.reserve(kPageSize);
    for (const uint32_t byte :
         {uint32_t{0x00}, uint32_t{0x00}, uint32_t{device.minCycleTime},
          uint32_t{device.mSequenceCapability}, uint32_t{device.revisionId},
          uint32_t{device.processDataInLength}, uint32_t{device.processDataOutLength},
          uint32_t{device.vendorId} >> 8, uint32_t{device.vendorId}, device.deviceId >> 16,
          device.deviceId >> 8, device.deviceId, uint32_t{device.functionId} >> 8,
          uint32_t{device.functionId}, uint32_t{0x00}, uint32_t{0x00}}) {
        // The mask keeps the lowest byte of each shifted value, so bits of the device ID above the
        // 24th are dropped.
        page.push_back(static_cast<uint8_t>(byte & 0xFF));
    }
    return page;
}

DeviceSpec withinLimits(DeviceSpec device) {
    for (const TextParameter& parameter : kTextParameters) {
        std::string& text = device.*parameter.text;
        // Taking the smaller size means a text is only ever shortened, never padded. Writable
        // texts have their own limit.
        text.resize(std::min(text.size(), parameter.writableUpTo > 0 ? kMaxTag : kMaxText));
    }
    device.processDataInBytes = std::min(device.processDataInBytes, kMaxProcessData);
    device.processDataOutBytes = std::min(device.processDataOutBytes, kMaxProcessData);
    return device;
}

Bytes parameterError(uint8_t type, uint8_t code) {
    const uint8_t payload[] = {kParameterError, code};
    return encodeFrame(type, payload);
}

// Without a status the count comes first: AA BB gives 02 AA BB. The count is a single byte, so
// data must not exceed 255 bytes.
Bytes countedFrame(uint8_t type, std::optional<uint8_t> status, std::span<const uint8_t> data) {
    Bytes payload;
    payload.reserve(2 + data.size());
    if (status) {
        payload.push_back(*status);
    }
    payload.push_back(lowByte(data.size()));
    payload.insert(payload.end(), data.begin(), data.end());
    return encodeFrame(type, payload);
}

// The payload is a subcommand, a count and that many bytes. A short payload and an unknown
// subcommand get the same refusal, so the host always receives an answer; bytes beyond the count
// are ignored.
Bytes extendedAnswer(std::span<const uint8_t> payload) {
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
