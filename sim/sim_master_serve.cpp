// SPDX-License-Identifier: MIT
// The simulated master's serving thread: reads the host's requests, answers
// them by the handlers of the mode it is in (or misbehaves as the fault says),
// and runs the boot loader's flash model.
#include "sim_master_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace sim {

SimMaster::Impl::Impl(Identity id) : identity(std::move(id)) {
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

bool SimMaster::Impl::send(std::span<const uint8_t> bytes) {
    std::lock_guard lock(ioMutex);
    return masterFd >= 0 && writeAll(masterFd, bytes);
}

// Sleeps in small steps; false when stopping or unplugging cut it short.
bool SimMaster::Impl::pause(std::chrono::microseconds duration) {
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

void SimMaster::Impl::sendSlowly(std::span<const uint8_t> bytes, int gapUs) {
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && !pause(std::chrono::microseconds(gapUs))) {
            return;
        }
        if (!send(bytes.subspan(i, 1))) {
            return;
        }
    }
}

void SimMaster::Impl::closeDescriptors() {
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
void SimMaster::Impl::letHostRead() {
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

void SimMaster::Impl::doUnplug() {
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

uint32_t SimMaster::Impl::refreshBaud() {
    termios tio{};
    if (masterFd >= 0 && ::tcgetattr(masterFd, &tio) == 0) {
        baud = baudOf(::cfgetospeed(&tio));
    }
    return baud.load();
}

const std::map<uint8_t, SimMaster::Impl::Handler>& SimMaster::Impl::handlersFor(Mode now) const {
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
bool SimMaster::Impl::answers(uint8_t type) const {
    const Mode now = mode.load();
    return now == Mode::Firmware || handlersFor(now).contains(type);
}

bool SimMaster::Impl::faultHits(const FaultSpec& wanted, const Request& request) const {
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
FaultSpec SimMaster::Impl::takeFault(const Request& request) {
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

void SimMaster::Impl::store(const Block& block) {
    {
        std::lock_guard lock(stateMutex);
        for (size_t i = 0; i < block.data.size(); ++i) {
            flash[(block.address + i) % SimMaster::kFlashSize] = block.data[i];
        }
        factoryFirmware = false;
        writes.push_back(FlashWrite{block.address, Bytes(block.data.begin(), block.data.end())});
    }
    std::lock_guard lock(configMutex);
    if (fault.kind == Fault::UnplugAfterBlocks && ++blocksSinceFault >= std::max(1, fault.blocks)) {
        fault = FaultSpec{};
        unplugAfterAnswer = true;
    }
}

std::optional<std::pair<std::string, std::string>> SimMaster::Impl::recognisedImage(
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
void SimMaster::Impl::powerUp() {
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

void SimMaster::Impl::record(Bytes frame) {
    std::lock_guard lock(stateMutex);
    accepted.push_back(std::move(frame));
    stateChanged.notify_all();
}

void SimMaster::Impl::countIgnored() {
    std::lock_guard lock(stateMutex);
    ++ignored;
    stateChanged.notify_all();
}

std::optional<Bytes> SimMaster::Impl::handle(const Request& request) {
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

void SimMaster::Impl::deliver(Bytes answer, const FaultSpec& applied) {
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
            const Bytes out = {lowByte(applied.length), highByte(applied.length), kSync, answer[3],
                               0x00};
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
void SimMaster::Impl::onRequest(const Bytes& frame) {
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
    std::optional<Bytes> answer =
        applied.kind == Fault::Status ? statusFrame(request.type, applied.status) : handle(request);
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
void SimMaster::Impl::takeFrames() {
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

void SimMaster::Impl::serve() {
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

}  // namespace sim
