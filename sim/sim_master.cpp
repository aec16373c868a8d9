// SPDX-License-Identifier: MIT
// The simulated master: serves the master side of a pseudo-terminal pair on
// its own thread, parses the host's requests like the device's receiver does
// and answers them (or misbehaves on purpose, see Fault). Behind the firmware
// sits a boot loader with a 64 KiB flash model; at power-up and restart the
// master picks what to run from what the flash holds.
#include "sim_master.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <thread>
#include <utility>

namespace sim {
namespace {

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

uint8_t lowByte(size_t value) {
    return static_cast<uint8_t>(value & 0xFF);
}
uint8_t highByte(size_t value) {
    return static_cast<uint8_t>((value >> 8) & 0xFF);
}

void putLength(Bytes& frame, size_t length) {
    if (frame.size() >= 1) {
        frame[0] = lowByte(length);
    }
    if (frame.size() >= 2) {
        frame[1] = highByte(length);
    }
}

Bytes header(uint8_t type, size_t capacity) {
    Bytes frame;
    frame.reserve(capacity);
    for (uint8_t byte : {uint8_t{0}, uint8_t{0}, kSync, type, uint8_t{0}}) {
        frame.push_back(byte);
    }
    return frame;
}

Bytes encodeFrame(uint8_t type, std::span<const uint8_t> payload) {
    Bytes frame = header(type, 5 + payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    putLength(frame, frame.size());
    return frame;
}

// An event frame announcing `totalLength`: cut short below the usual size,
// padded with zeros above it.
Bytes encodeEvent(uint16_t code, const std::array<uint8_t, 5>& data, uint16_t totalLength) {
    Bytes frame = header(kTypeEvent, 12);
    frame.insert(frame.end(), data.begin(), data.end());
    frame.push_back(lowByte(code));
    frame.push_back(highByte(code));
    frame.resize(totalLength, 0x00);
    putLength(frame, totalLength);
    return frame;
}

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
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// Writes everything, riding out a full buffer; gives up when the host has not
// taken the bytes for a while (it is gone or not reading).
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
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, kPollMs);
    }
    return true;
}

struct Request {
    uint8_t type = 0;
    std::span<const uint8_t> payload;
};

Bytes statusFrame(uint8_t type, uint8_t status) {
    const uint8_t payload[] = {status};
    return encodeFrame(type, payload);
}

// A block write's payload: length n, address (LE), n bytes of data.
struct Block {
    uint16_t address = 0;
    std::span<const uint8_t> data;
};

std::optional<uint16_t> blockAddress(std::span<const uint8_t> payload) {
    if (payload.size() < kBlockHeader) {
        return std::nullopt;
    }
    return static_cast<uint16_t>(payload[1] | (payload[2] << 8));
}

// Nothing when the data falls short of the announced length; bytes beyond it
// are not looked at.
std::optional<Block> parseBlock(std::span<const uint8_t> payload) {
    const std::optional<uint16_t> address = blockAddress(payload);
    if (!address || payload.size() < kBlockHeader + payload[0]) {
        return std::nullopt;
    }
    return Block{*address, payload.subspan(kBlockHeader, payload[0])};
}

uint32_t crc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

uint32_t getU32(std::span<const uint8_t> bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | (static_cast<uint32_t>(bytes[at + 1]) << 8) |
           (static_cast<uint32_t>(bytes[at + 2]) << 16) |
           (static_cast<uint32_t>(bytes[at + 3]) << 24);
}

void putU32(Bytes& bytes, size_t at, uint32_t value) {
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
std::optional<std::pair<std::string, std::string>> standInIdentity(std::span<const uint8_t> flash) {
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

const TextParameter* findText(uint16_t index) {
    for (const TextParameter& parameter : kTextParameters) {
        if (parameter.index == index) {
            return &parameter;
        }
    }
    return nullptr;
}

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
        page.push_back(static_cast<uint8_t>(byte & 0xFF));
    }
    return page;
}

DeviceSpec withinLimits(DeviceSpec device) {
    for (const TextParameter& parameter : kTextParameters) {
        std::string& text = device.*parameter.text;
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

// An answer carrying a count byte and then that many bytes.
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

// Code, count n, n bytes.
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

}  // namespace

struct SimMaster::Impl {
    // Builds the answer frame to a request; nothing when the master stays silent.
    using Handler = std::function<std::optional<Bytes>(const Request&)>;

    explicit Impl(Identity id) : identity(std::move(id)) {
        firmwareHandlers[kTypeIdentify] = [this](const Request&) {
            return encodeFrame(kTypeIdentify, identificationPayload());
        };
        firmwareHandlers[kTypeStartDownload] = [this](const Request& request) {
            mode = Mode::Download;  // the answer still goes out at the old speed
            return statusFrame(request.type, kStatusOk);
        };
        startWaitHandlers[kTypeStartDownload] = firmwareHandlers[kTypeStartDownload];
        addPortHandlers();
        bootHandlers[kTypeEraseFlash] = [this](const Request& request) -> std::optional<Bytes> {
            {
                std::lock_guard lock(stateMutex);
                std::fill(flash.begin(), flash.end(), kErased);
                factoryFirmware = false;
            }
            if (!pause(std::chrono::milliseconds(eraseMs.load()))) {
                return std::nullopt;
            }
            return statusFrame(request.type, kStatusOk);
        };
        bootHandlers[kTypeWriteBlock] = [this](const Request& request) {
            const std::optional<Block> block = parseBlock(request.payload);
            if (!block) {
                return statusFrame(request.type, kStatusBadBlock);
            }
            store(*block);
            return statusFrame(request.type, kStatusOk);
        };
        bootHandlers[kTypeRestart] = [this](const Request& request) {
            powerUp();
            return statusFrame(request.type, kStatusOk);
        };
    }

    // ---- configuration, any thread ----
    mutable std::mutex configMutex;
    std::function<void()> unplugAction;  // under configMutex
    Identity identity;
    FaultSpec fault;
    int faultLeft = 0;
    int blocksSinceFault = 0;  // successful block writes, for UnplugAfterBlocks
    std::vector<RegisteredImage> images;
    std::atomic<int> eraseMs{kDefaultEraseMs};
    std::atomic<BootWait> bootWait{BootWait::DownloadState};

    // ---- the port's device, any thread ----
    mutable std::mutex deviceMutex;
    DeviceSpec device;
    bool plugged = true;
    Bytes processIn = Bytes(device.processDataInBytes, 0x00);
    Bytes processOut = Bytes(device.processDataOutBytes, 0x00);
    std::optional<ControlRequest> control;
    std::atomic<uint8_t> controlStatus{kStatusOk};
    std::atomic<uint8_t> masterStatus{kStatusOk};

    // ---- descriptors ----
    // Writes and closing happen under ioMutex. Once serving, only the serving
    // thread closes the descriptors, so it may poll and read without the lock.
    std::mutex ioMutex;
    int masterFd = -1;
    int slaveFd = -1;  // our own hold on the slave: a host closing its port is no unplug
    std::string path;

    std::thread server;
    std::atomic<bool> stopping{false};
    std::atomic<bool> unplugRequested{false};
    std::atomic<bool> isUnplugged{false};
    std::atomic<bool> serverDone{false};
    std::atomic<uint32_t> baud{0};

    // ---- what came in, any thread ----
    mutable std::mutex stateMutex;
    mutable std::condition_variable stateChanged;
    std::vector<Bytes> accepted;
    size_t ignored = 0;
    Bytes flash = Bytes(SimMaster::kFlashSize, kErased);
    // The firmware the master came with: not in the flash model, gone once
    // the boot loader erases or stores anything.
    bool factoryFirmware = true;
    std::vector<FlashWrite> writes;

    // Set at start(), then changed by the serving thread only.
    std::atomic<Mode> mode{Mode::Firmware};

    // ---- serving thread only ----
    Bytes inbox;
    std::map<uint8_t, Handler> firmwareHandlers;
    std::map<uint8_t, Handler> startWaitHandlers;
    std::map<uint8_t, Handler> bootHandlers;
    bool unplugAfterAnswer = false;

    // ---- line noise: settings and counts under configMutex ----
    Noise noise;
    std::mt19937 noiseRandom{1};
    NoiseSent noiseCount;
    Clock::time_point lastTraffic = Clock::now();  // serving thread only
    // Until the host has sent a frame its side may still echo (a terminal's
    // settings before the host made the line raw): no noise before that.
    bool hostSeen = false;  // serving thread only

    // Under configMutex.
    int draw(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(noiseRandom);
    }

    // An event frame of noise: inside an exchange possibly a sensor event.
    void sendNoiseEvent(bool insideExchange) {
        uint16_t code = 0;
        std::array<uint8_t, 5> data{};
        {
            std::lock_guard lock(configMutex);
            const int kind = insideExchange ? draw(0, 2) : 2;
            if (kind < 2) {
                code = kEventDevice;
                data = {0x00, kind == 0 ? kDeviceFound : kDeviceLost, 0x00, kOrdinaryEvent, 0x00};
                ++(kind == 0 ? noiseCount.sensorFound : noiseCount.sensorLost);
            } else {
                code = static_cast<uint16_t>(draw(kEventDevice + 1, 0xFFFF));
                for (uint8_t& byte : data) {
                    byte = static_cast<uint8_t>(draw(0, 255));
                }
            }
            ++noiseCount.events;
        }
        send(encodeEvent(code, data, kEventFrameSize));
    }

    // An answer as noise has it go out.
    void sendAnswer(std::span<const uint8_t> answer) {
        Noise now;
        bool eventFirst = false;
        std::vector<int> gaps(answer.size(), 0);
        {
            std::lock_guard lock(configMutex);
            now = noise;
            eventFirst = now.eventBeforeAnswerOneIn > 0 && draw(1, now.eventBeforeAnswerOneIn) == 1;
            if (now.maxGapUs > 0) {
                for (int& gap : gaps) {
                    gap = draw(now.minGapUs, now.maxGapUs);
                }
            }
        }
        if (eventFirst) {
            sendNoiseEvent(true);
        }
        if (now.maxGapUs <= 0) {
            send(answer);
            return;
        }
        for (size_t i = 0; i < answer.size(); ++i) {
            if (i > 0 && !pause(std::chrono::microseconds(gaps[i]))) {
                return;
            }
            if (!send(answer.subspan(i, 1))) {
                return;
            }
        }
    }

    // Between exchanges: an event once the line has been quiet long enough.
    void idleNoise() {
        int quietMs = 0;
        {
            std::lock_guard lock(configMutex);
            quietMs = noise.idleEventMs;
        }
        if (quietMs > 0 && hostSeen &&
            Clock::now() - lastTraffic >= std::chrono::milliseconds(quietMs)) {
            sendNoiseEvent(false);
            lastTraffic = Clock::now();
        }
    }

    Bytes identificationPayload() const {
        Identity id;
        {
            std::lock_guard lock(configMutex);
            id = identity;
        }
        auto at = [](const std::string& text, size_t index, char fill) {
            return static_cast<uint8_t>(index < text.size() ? text[index] : fill);
        };
        return {at(id.version, 0, '0'),
                at(id.version, 2, '0'),
                at(id.version, 4, '0'),
                at(id.edition, 0, ' '),
                at(id.edition, 1, ' '),
                0x00,
                id.extra[0],
                id.extra[1]};
    }

    void addPortHandlers() {
        firmwareHandlers[kTypeControl] = [this](const Request& request) {
            if (request.payload.size() >= 2) {
                std::lock_guard lock(deviceMutex);
                control = ControlRequest{request.payload[0], request.payload[1]};
            }
            return statusFrame(request.type, controlStatus.load());
        };
        firmwareHandlers[kTypePortState] = [this](const Request& request) {
            return encodeFrame(request.type, portState());
        };
        firmwareHandlers[kTypeRead] = [this](const Request& request) {
            return readParameter(request.payload);
        };
        firmwareHandlers[kTypeWrite] = [this](const Request& request) {
            return writeParameter(request.payload);
        };
        for (const uint8_t type : kProcessInTypes) {
            firmwareHandlers[type] = [this](const Request& request) {
                std::lock_guard lock(deviceMutex);
                return encodeFrame(request.type, plugged ? processIn : Bytes{});
            };
        }
        firmwareHandlers[kTypeProcessOut] = [this](const Request& request) {
            std::lock_guard lock(deviceMutex);
            if (!plugged) {
                return encodeFrame(request.type, {});
            }
            writeOutputs(request.payload);
            return statusFrame(request.type, kStatusOk);
        };
        firmwareHandlers[kTypeExchange] = [this](const Request& request) {
            std::lock_guard lock(deviceMutex);
            if (!plugged) {
                return encodeFrame(request.type, {});
            }
            writeOutputs(request.payload);
            return encodeFrame(request.type, processIn);
        };
        firmwareHandlers[kTypeMasterStatus] = [this](const Request& request) {
            return statusFrame(request.type, masterStatus.load());
        };
        firmwareHandlers[kTypeExtended] = [](const Request& request) {
            return extendedAnswer(request.payload);
        };
    }

    std::array<uint8_t, 4> portState() const {
        std::lock_guard lock(deviceMutex);
        if (!plugged) {
            return {0x00, 0x00, 0x00, 0x00};
        }
        return {kPortOperate, device.comSpeed, device.minCycleTime, 0x00};
    }

    // Index (LE), subindex.
    Bytes readParameter(std::span<const uint8_t> payload) const {
        std::lock_guard lock(deviceMutex);
        if (!plugged) {
            return parameterError(kTypeReadError, kIndexNotAvailable);
        }
        if (payload.size() < 3) {
            return parameterError(kTypeReadError, kLengthUnderrun);
        }
        const uint16_t index = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
        const uint8_t subindex = payload[2];
        if (index == kIndexPage) {
            const Bytes page = directParameterPage(device);
            if (subindex == 0) {
                return countedFrame(kTypeReadData, std::nullopt, page);
            }
            if (subindex > kPageSize) {
                return parameterError(kTypeReadError, kSubindexNotAvailable);
            }
            return countedFrame(kTypeReadData, std::nullopt,
                                std::span<const uint8_t>(page).subspan(subindex - 1, 1));
        }
        const TextParameter* text = findText(index);
        if (text == nullptr) {
            return parameterError(kTypeReadError, kIndexNotAvailable);
        }
        if (subindex != 0) {
            return parameterError(kTypeReadError, kSubindexNotAvailable);
        }
        const std::string& value = device.*text->text;
        const Bytes bytes(value.begin(), value.end());
        return countedFrame(kTypeReadData, std::nullopt, bytes);
    }

    // Index (LE), subindex, count n, n bytes.
    Bytes writeParameter(std::span<const uint8_t> payload) {
        std::lock_guard lock(deviceMutex);
        if (!plugged) {
            return parameterError(kTypeWriteError, kIndexNotAvailable);
        }
        if (payload.size() < 4 || payload.size() < size_t{4} + payload[3]) {
            return parameterError(kTypeWriteError, kLengthUnderrun);
        }
        const uint16_t index = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
        const uint8_t subindex = payload[2];
        const std::span<const uint8_t> data = payload.subspan(4, payload[3]);
        const TextParameter* text = findText(index);
        if (index != kIndexPage && text == nullptr) {
            return parameterError(kTypeWriteError, kIndexNotAvailable);
        }
        const bool subindexExists = subindex == 0 || (index == kIndexPage && subindex <= kPageSize);
        if (!subindexExists) {
            return parameterError(kTypeWriteError, kSubindexNotAvailable);
        }
        if (text == nullptr || text->writableUpTo == 0) {
            return parameterError(kTypeWriteError, kAccessDenied);
        }
        if (data.size() > text->writableUpTo) {
            return parameterError(kTypeWriteError, kLengthOverrun);
        }
        device.*text->text = std::string(data.begin(), data.end());
        return statusFrame(kTypeWriteDone, kStatusOk);
    }

    // Under deviceMutex. The device echoes its outputs on its inputs.
    void writeOutputs(std::span<const uint8_t> data) {
        std::copy_n(data.begin(), std::min(data.size(), processOut.size()), processOut.begin());
        const size_t echoed = std::min({data.size(), processOut.size(), processIn.size()});
        std::copy_n(data.begin(), echoed, processIn.begin());
    }

    void setPlugged(bool value) {
        {
            std::lock_guard lock(deviceMutex);
            if (plugged == value) {
                return;
            }
            plugged = value;
        }
        send(encodeEvent(kEventDevice,
                         {0x00, value ? kDeviceFound : kDeviceLost, 0x00, kOrdinaryEvent, 0x00},
                         kEventFrameSize));
    }

    bool send(std::span<const uint8_t> bytes) {
        std::lock_guard lock(ioMutex);
        return masterFd >= 0 && writeAll(masterFd, bytes);
    }

    // Sleeps in small steps; false when stopping or unplugging cut it short.
    bool pause(std::chrono::microseconds duration) {
        const auto until = Clock::now() + duration;
        while (Clock::now() < until) {
            if (stopping.load() || unplugRequested.load() || isUnplugged.load()) {
                return false;
            }
            const auto left = until - Clock::now();
            std::this_thread::sleep_for(
                std::min<Clock::duration>(left, std::chrono::milliseconds(kPollMs)));
        }
        return true;
    }

    void sendSlowly(std::span<const uint8_t> bytes, int gapUs) {
        for (size_t i = 0; i < bytes.size(); ++i) {
            if (i > 0 && !pause(std::chrono::microseconds(gapUs))) {
                return;
            }
            if (!send(bytes.subspan(i, 1))) {
                return;
            }
        }
    }

    void closeDescriptors() {
        std::lock_guard lock(ioMutex);
        if (masterFd >= 0) {
            ::close(masterFd);
            masterFd = -1;
        }
        if (slaveFd >= 0) {
            ::close(slaveFd);
            slaveFd = -1;
        }
    }

    // A hang-up throws away what the host has not read yet: give it the time
    // to take the last answer first. Our own hold on the slave shows what is
    // still waiting on the host's side.
    void letHostRead() {
        const auto start = Clock::now();
        bool landed = false;
        while (Clock::now() - start < kReadingTime) {
            if (slaveFd < 0) {
                return;
            }
            // Bytes written on the master side reach the slave's queue through
            // the kernel's buffer work, which a busy machine can delay; a poll
            // on the slave runs that work, so the count below is exact.
            pollfd probe{slaveFd, POLLIN, 0};
            (void)::poll(&probe, 1, 0);
            int waiting = 0;
            if (::ioctl(slaveFd, FIONREAD, &waiting) != 0) {
                return;
            }
            if (waiting > 0) {
                landed = true;
            } else if (landed || Clock::now() - start >= kLandingTime) {
                return;
            }
            if (!pause(std::chrono::milliseconds(1))) {
                return;
            }
        }
    }

    void doUnplug() {
        std::function<void()> action;
        {
            std::lock_guard lock(configMutex);
            action = unplugAction;
        }
        if (action) {
            action();
        }
        closeDescriptors();
        std::lock_guard lock(stateMutex);
        isUnplugged = true;
        stateChanged.notify_all();
    }

    uint32_t refreshBaud() {
        termios tio{};
        if (masterFd >= 0 && ::tcgetattr(masterFd, &tio) == 0) {
            baud = baudOf(::cfgetospeed(&tio));
        }
        return baud.load();
    }

    const std::map<uint8_t, Handler>& handlersFor(Mode now) const {
        switch (now) {
            case Mode::Firmware:
                return firmwareHandlers;
            case Mode::StartWait:
                return startWaitHandlers;
            case Mode::Download:
                break;
        }
        return bootHandlers;
    }

    // Whether the master answers requests of this type in its current mode.
    bool answers(uint8_t type) const {
        const Mode now = mode.load();
        return now == Mode::Firmware || handlersFor(now).contains(type);
    }

    bool faultHits(const FaultSpec& wanted, const Request& request) const {
        switch (wanted.kind) {
            case Fault::None:
            case Fault::UnplugAfterBlocks:  // hits block writes as they succeed, see store()
                return false;
            case Fault::Status: {
                if (request.type != wanted.type || !answers(request.type)) {
                    return false;
                }
                if (request.type != kTypeWriteBlock || !wanted.matchAddress) {
                    return true;
                }
                const std::optional<uint16_t> address = blockAddress(request.payload);
                return address && *address == wanted.address;
            }
            default:
                return true;
        }
    }

    // The fault that applies to this accepted request, used up by it.
    FaultSpec takeFault(const Request& request) {
        std::lock_guard lock(configMutex);
        if (!faultHits(fault, request)) {
            return FaultSpec{};
        }
        FaultSpec current = fault;
        if (fault.count > 0 && --faultLeft <= 0) {
            fault = FaultSpec{};
        }
        return current;
    }

    void store(const Block& block) {
        {
            std::lock_guard lock(stateMutex);
            for (size_t i = 0; i < block.data.size(); ++i) {
                flash[(block.address + i) % SimMaster::kFlashSize] = block.data[i];
            }
            factoryFirmware = false;
            writes.push_back(
                FlashWrite{block.address, Bytes(block.data.begin(), block.data.end())});
        }
        std::lock_guard lock(configMutex);
        if (fault.kind == Fault::UnplugAfterBlocks &&
            ++blocksSinceFault >= std::max(1, fault.blocks)) {
            fault = FaultSpec{};
            unplugAfterAnswer = true;
        }
    }

    // The version and edition of the image the flash holds, when the master
    // recognises it: a registered image first, else a stand-in one.
    std::optional<std::pair<std::string, std::string>> recognisedImage(
        std::span<const uint8_t> content) const {
        std::lock_guard lock(configMutex);
        for (const RegisteredImage& image : images) {
            if (!image.bytes.empty() && image.bytes.size() <= content.size() &&
                std::equal(image.bytes.begin(), image.bytes.end(), content.begin())) {
                return std::pair{image.version, image.edition};
            }
        }
        return standInIdentity(content);
    }

    // Power-up and RestartMaster: the factory firmware while the master holds
    // it, else a recognised image in flash, else the boot loader, waiting in
    // the way set.
    void powerUp() {
        Bytes content;
        {
            std::lock_guard lock(stateMutex);
            if (factoryFirmware) {
                mode = Mode::Firmware;
                return;
            }
            content = flash;
        }
        if (const auto found = recognisedImage(content)) {
            {
                std::lock_guard lock(configMutex);
                identity.version = found->first;
                identity.edition = found->second;
            }
            mode = Mode::Firmware;
            return;
        }
        mode = bootWait.load() == BootWait::StartRequest ? Mode::StartWait : Mode::Download;
    }

    void record(Bytes frame) {
        std::lock_guard lock(stateMutex);
        accepted.push_back(std::move(frame));
        stateChanged.notify_all();
    }

    void countIgnored() {
        std::lock_guard lock(stateMutex);
        ++ignored;
        stateChanged.notify_all();
    }

    std::optional<Bytes> handle(const Request& request) {
        const Mode now = mode.load();
        const auto& handlers = handlersFor(now);
        if (auto it = handlers.find(request.type); it != handlers.end()) {
            return it->second(request);
        }
        if (now != Mode::Firmware) {
            return std::nullopt;  // the boot loader passes over what it does not know
        }
        return statusFrame(request.type, kStatusOk);
    }

    void deliver(Bytes answer, const FaultSpec& applied) {
        switch (applied.kind) {
            case Fault::None:
            case Fault::UnplugOnRequest:
            case Fault::Status:
            case Fault::UnplugAfterBlocks:
                sendAnswer(answer);
                break;
            case Fault::NoAnswer:
                break;
            case Fault::WrongType:
                answer[3] = applied.type;
                send(answer);
                break;
            case Fault::Delay:
                if (pause(std::chrono::milliseconds(applied.delayMs))) {
                    send(answer);
                }
                break;
            case Fault::Gaps:
                sendSlowly(answer, applied.gapUs);
                break;
            case Fault::StrayBefore:
                send(applied.stray);
                send(answer);
                break;
            case Fault::WrongSync: {
                Bytes out(answer.begin(), answer.begin() + 2);
                out.push_back(kWrongSync);
                out.insert(out.end(), answer.begin() + 2, answer.end());
                send(out);
                break;
            }
            case Fault::ShortLength: {
                const Bytes out = {lowByte(applied.length), highByte(applied.length), kSync,
                                   answer[3], 0x00};
                send(out);
                break;
            }
            case Fault::LongLength:
                answer.resize(applied.length, 0x00);
                putLength(answer, applied.length);
                send(answer);
                break;
            case Fault::TwoAnswers:
                send(answer);
                send(answer);
                break;
            case Fault::EventBefore:
                send(encodeEvent(applied.eventCode, {}, kEventFrameSize));
                send(answer);
                break;
        }
    }

    // A complete frame from the host. It is recorded before the master acts
    // on it, except that a master vanishing on it is gone by the time it
    // shows up.
    void onRequest(const Bytes& frame) {
        hostSeen = true;
        if (refreshBaud() != expectedBaud(mode.load())) {
            countIgnored();  // garbage on a real line
            return;
        }
        const Request request{frame[3], std::span<const uint8_t>(frame).subspan(kHeaderSize)};
        const FaultSpec applied = takeFault(request);
        if (applied.kind == Fault::UnplugOnRequest) {
            doUnplug();
            record(frame);
            return;
        }
        record(frame);
        std::optional<Bytes> answer = applied.kind == Fault::Status
                                          ? statusFrame(request.type, applied.status)
                                          : handle(request);
        if (answer) {
            deliver(std::move(*answer), applied);
        }
        if (unplugAfterAnswer) {
            unplugAfterAnswer = false;
            if (answer) {
                letHostRead();
            }
            doUnplug();
        }
    }

    // Takes every complete frame off the inbox; a byte that cannot start a
    // frame (bad length or sync) is dropped and the next one tried.
    void takeFrames() {
        size_t pos = 0;
        while (inbox.size() - pos >= 3 && !stopping.load() && !unplugRequested.load() &&
               !isUnplugged.load()) {
            const size_t length = inbox[pos] | (inbox[pos + 1] << 8);
            if (length < kHeaderSize || length > kMaxFrame || inbox[pos + 2] != kSync) {
                ++pos;
                continue;
            }
            if (inbox.size() - pos < length) {
                break;
            }
            Bytes frame(inbox.begin() + static_cast<std::ptrdiff_t>(pos),
                        inbox.begin() + static_cast<std::ptrdiff_t>(pos + length));
            pos += length;
            onRequest(frame);
        }
        inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(pos));
    }

    void serve() {
        while (!stopping.load()) {
            if (unplugRequested.load()) {
                doUnplug();
            }
            if (isUnplugged.load()) {
                break;
            }
            pollfd pfd{masterFd, POLLIN, 0};
            const int ready = ::poll(&pfd, 1, kPollMs);
            refreshBaud();
            if (ready <= 0) {
                idleNoise();
                continue;
            }
            lastTraffic = Clock::now();
            if ((pfd.revents & POLLIN) != 0) {
                uint8_t buffer[512];
                const ssize_t n = ::read(masterFd, buffer, sizeof buffer);
                if (n > 0) {
                    inbox.insert(inbox.end(), buffer, buffer + n);
                    takeFrames();
                    continue;
                }
            }
            // Hang-up or a failed read: not expected while we hold the slave
            // open; do not spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        std::lock_guard lock(stateMutex);
        serverDone = true;
        stateChanged.notify_all();
    }
};

SimMaster::SimMaster(Identity identity) : impl_(std::make_unique<Impl>(std::move(identity))) {}

SimMaster::~SimMaster() {
    impl_->stopping = true;
    if (impl_->server.joinable()) {
        impl_->server.join();
    }
    impl_->closeDescriptors();
}

bool SimMaster::start() {
    Impl& s = *impl_;
    if (s.server.joinable() || s.masterFd >= 0 || s.isUnplugged.load()) {
        return false;
    }
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) {
        return false;
    }
    char name[128] = {};
    if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
        ::ptsname_r(master, name, sizeof name) != 0) {
        ::close(master);
        return false;
    }
    setCloseOnExec(master);
    makeRaw(master);
    const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        ::close(master);
        return false;
    }
    makeRaw(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    s.masterFd = master;
    s.slaveFd = slave;
    s.path = name;
    s.refreshBaud();
    s.powerUp();
    s.server = std::thread([&s] { s.serve(); });
    return true;
}

const std::string& SimMaster::slavePath() const {
    return impl_->path;
}

void SimMaster::setIdentity(const Identity& identity) {
    std::lock_guard lock(impl_->configMutex);
    impl_->identity = identity;
}

void SimMaster::setFault(const FaultSpec& fault) {
    std::lock_guard lock(impl_->configMutex);
    impl_->fault = fault;
    impl_->faultLeft = fault.count;
    impl_->blocksSinceFault = 0;
}

void SimMaster::setNoise(const Noise& noise) {
    std::lock_guard lock(impl_->configMutex);
    impl_->noise = noise;
    impl_->noiseRandom.seed(noise.seed);
}

NoiseSent SimMaster::noiseSent() const {
    std::lock_guard lock(impl_->configMutex);
    return impl_->noiseCount;
}

void SimMaster::sendEvent(uint16_t code, const std::array<uint8_t, 5>& data, uint16_t totalLength) {
    impl_->send(encodeEvent(code, data, totalLength));
}

void SimMaster::sendRaw(const std::vector<uint8_t>& bytes) {
    impl_->send(bytes);
}

void SimMaster::sendRawSlowly(const std::vector<uint8_t>& bytes, int gapUs) {
    impl_->sendSlowly(bytes, gapUs);
}

void SimMaster::unplug() {
    Impl& s = *impl_;
    if (s.isUnplugged.load()) {
        return;
    }
    if (!s.server.joinable() || std::this_thread::get_id() == s.server.get_id()) {
        s.doUnplug();
        return;
    }
    // The serving thread owns the descriptors while it runs: ask it.
    s.unplugRequested = true;
    {
        std::unique_lock lock(s.stateMutex);
        s.stateChanged.wait(lock, [&s] { return s.isUnplugged.load() || s.serverDone.load(); });
    }
    if (!s.isUnplugged.load()) {
        s.doUnplug();  // the thread had already finished
    }
}

bool SimMaster::unplugged() const {
    return impl_->isUnplugged.load();
}

void SimMaster::setUnplugAction(std::function<void()> action) {
    std::lock_guard lock(impl_->configMutex);
    impl_->unplugAction = std::move(action);
}

std::vector<std::vector<uint8_t>> SimMaster::requests() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->accepted;
}

size_t SimMaster::requestCount() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->accepted.size();
}

size_t SimMaster::ignoredCount() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->ignored;
}

bool SimMaster::waitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock lock(impl_->stateMutex);
    return impl_->stateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [this, n] { return impl_->accepted.size() >= n; });
}

uint32_t SimMaster::hostBaud() const {
    return impl_->baud.load();
}

void SimMaster::setEraseTime(int ms) {
    impl_->eraseMs = std::max(0, ms);
}

void SimMaster::registerImage(std::vector<uint8_t> bytes, std::string version,
                              std::string edition) {
    std::lock_guard lock(impl_->configMutex);
    impl_->images.push_back({std::move(bytes), std::move(version), std::move(edition)});
}

std::vector<uint8_t> SimMaster::flash() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->flash;
}

std::vector<FlashWrite> SimMaster::flashWrites() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->writes;
}

bool SimMaster::inBootLoader() const {
    return impl_->mode.load() != Mode::Firmware;
}

bool SimMaster::holdsFactoryFirmware() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->factoryFirmware;
}

void SimMaster::setBootWait(BootWait way) {
    impl_->bootWait = way;
}

void SimMaster::loadFlash(std::vector<uint8_t> bytes) {
    bytes.resize(kFlashSize, kErased);
    std::lock_guard lock(impl_->stateMutex);
    impl_->flash = std::move(bytes);
    impl_->factoryFirmware = false;
}

void SimMaster::powerUpOver(const SimMaster& previous) {
    if (&previous == this) {
        return;
    }
    const Impl& old = *previous.impl_;
    Impl& s = *impl_;
    Bytes flash;
    bool factoryFirmware = false;
    {
        std::lock_guard lock(old.stateMutex);
        flash = old.flash;
        factoryFirmware = old.factoryFirmware;
    }
    Identity identity;
    std::vector<RegisteredImage> images;
    {
        std::lock_guard lock(old.configMutex);
        identity = old.identity;
        images = old.images;
    }
    {
        std::lock_guard lock(s.stateMutex);
        s.flash = std::move(flash);
        s.factoryFirmware = factoryFirmware;
    }
    {
        std::lock_guard lock(s.configMutex);
        s.identity = std::move(identity);
        s.images = std::move(images);
    }
    s.bootWait = old.bootWait.load();
}

void SimMaster::setDevice(const DeviceSpec& device) {
    Impl& s = *impl_;
    std::lock_guard lock(s.deviceMutex);
    s.device = withinLimits(device);
    s.processIn.assign(s.device.processDataInBytes, 0x00);
    s.processOut.assign(s.device.processDataOutBytes, 0x00);
}

DeviceSpec SimMaster::device() const {
    std::lock_guard lock(impl_->deviceMutex);
    return impl_->device;
}

void SimMaster::plugDevice() {
    impl_->setPlugged(true);
}

void SimMaster::pullDevice() {
    impl_->setPlugged(false);
}

bool SimMaster::devicePlugged() const {
    std::lock_guard lock(impl_->deviceMutex);
    return impl_->plugged;
}

void SimMaster::setProcessDataIn(std::vector<uint8_t> bytes) {
    Impl& s = *impl_;
    std::lock_guard lock(s.deviceMutex);
    bytes.resize(s.device.processDataInBytes, 0x00);
    s.processIn = std::move(bytes);
}

std::vector<uint8_t> SimMaster::processDataIn() const {
    std::lock_guard lock(impl_->deviceMutex);
    return impl_->processIn;
}

std::vector<uint8_t> SimMaster::processDataOut() const {
    std::lock_guard lock(impl_->deviceMutex);
    return impl_->processOut;
}

void SimMaster::setControlStatus(uint8_t status) {
    impl_->controlStatus = status;
}

std::optional<ControlRequest> SimMaster::lastControl() const {
    std::lock_guard lock(impl_->deviceMutex);
    return impl_->control;
}

void SimMaster::setMasterStatus(uint8_t status) {
    impl_->masterStatus = status;
}

std::vector<uint8_t> SimMaster::makeStandInImage(size_t size, const std::string& version,
                                                 const std::string& edition) {
    Bytes image(std::clamp(size, kStandInHeader, kFlashSize), 0x00);
    std::copy(kStandInMagic, kStandInMagic + kMagicSize, image.begin());
    for (size_t i = 0; i < kVersionSize && i < version.size(); ++i) {
        image[kVersionAt + i] = static_cast<uint8_t>(version[i]);
    }
    for (size_t i = 0; i < 2; ++i) {
        image[kEditionAt + i] = static_cast<uint8_t>(i < edition.size() ? edition[i] : ' ');
    }
    uint32_t seed = 0x2F6E2B1u;
    for (size_t i = kStandInHeader; i < image.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        image[i] = static_cast<uint8_t>((seed >> 16) & 0xFF);
    }
    putU32(image, kSizeAt, static_cast<uint32_t>(image.size()));
    putU32(image, kCrcAt, crc32(std::span<const uint8_t>(image).subspan(kStandInHeader)));
    return image;
}

}  // namespace sim
