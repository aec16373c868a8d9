// The simulated master: serves the master side of a pseudo-terminal pair on
// its own thread, parses the host's requests like the device's receiver does
// and answers them (or misbehaves on purpose, see Fault).
#include "sim_master.h"

#include <fcntl.h>
#include <poll.h>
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
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kWrongSync = 0x03;
constexpr uint16_t kEventFrameSize = 12;

constexpr int kPollMs = 5;  // how quickly the serving thread notices stop and unplug
constexpr auto kWriteGiveUp = std::chrono::seconds(1);

// What the master is running decides the line speed it listens at.
enum class Mode { Firmware, BootLoader };

uint32_t expectedBaud(Mode mode) {
    switch (mode) {
        case Mode::Firmware:
            return 921600;
        case Mode::BootLoader:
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

}  // namespace

struct SimMaster::Impl {
    // Builds the answer frame to a request; nothing when the master stays silent.
    using Handler = std::function<std::optional<Bytes>(const Request&)>;

    explicit Impl(Identity id) : identity(std::move(id)) {
        handlers[kTypeIdentify] = [this](const Request&) {
            return encodeFrame(kTypeIdentify, identificationPayload());
        };
    }

    // ---- configuration, any thread ----
    mutable std::mutex configMutex;
    Identity identity;
    FaultSpec fault;
    int faultLeft = 0;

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

    // ---- serving thread only ----
    Mode mode = Mode::Firmware;
    Bytes inbox;
    std::map<uint8_t, Handler> handlers;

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

    void doUnplug() {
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

    FaultSpec takeFault() {
        std::lock_guard lock(configMutex);
        FaultSpec current = fault;
        if (fault.kind != Fault::None && fault.count > 0 && --faultLeft <= 0) {
            fault = FaultSpec{};
        }
        return current;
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
        if (auto it = handlers.find(request.type); it != handlers.end()) {
            return it->second(request);
        }
        const uint8_t status[] = {kStatusOk};
        return encodeFrame(request.type, status);
    }

    void deliver(Bytes answer, const FaultSpec& spec) {
        switch (spec.kind) {
            case Fault::None:
            case Fault::UnplugOnRequest:
                send(answer);
                break;
            case Fault::NoAnswer:
                break;
            case Fault::WrongType:
                answer[3] = spec.type;
                send(answer);
                break;
            case Fault::Delay:
                if (pause(std::chrono::milliseconds(spec.delayMs))) {
                    send(answer);
                }
                break;
            case Fault::Gaps:
                sendSlowly(answer, spec.gapUs);
                break;
            case Fault::StrayBefore:
                send(spec.stray);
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
                const Bytes out = {lowByte(spec.length), highByte(spec.length), kSync, answer[3],
                                   0x00};
                send(out);
                break;
            }
            case Fault::LongLength:
                answer.resize(spec.length, 0x00);
                putLength(answer, spec.length);
                send(answer);
                break;
            case Fault::TwoAnswers:
                send(answer);
                send(answer);
                break;
            case Fault::EventBefore:
                send(encodeEvent(spec.eventCode, {}, kEventFrameSize));
                send(answer);
                break;
        }
    }

    // A complete frame from the host. It is recorded before it is answered,
    // except that a master vanishing on it is gone by the time it shows up.
    void onRequest(Bytes frame) {
        if (refreshBaud() != expectedBaud(mode)) {
            countIgnored();  // garbage on a real line
            return;
        }
        const FaultSpec spec = takeFault();
        if (spec.kind == Fault::UnplugOnRequest) {
            doUnplug();
            record(std::move(frame));
            return;
        }
        const Request request{frame[3], std::span<const uint8_t>(frame).subspan(kHeaderSize)};
        std::optional<Bytes> answer = handle(request);
        record(std::move(frame));
        if (answer) {
            deliver(std::move(*answer), spec);
        }
    }

    // Takes every complete frame off the inbox; a byte that cannot start a
    // frame (bad length or sync) is dropped and the next one tried.
    void takeFrames() {
        size_t pos = 0;
        while (inbox.size() - pos >= 3 && !stopping.load() && !isUnplugged.load()) {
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
            onRequest(std::move(frame));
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
                continue;
            }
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

}  // namespace sim
