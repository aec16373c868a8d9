// SPDX-License-Identifier: MIT
// The simulated master's line: the pseudo-terminal, and in front of it, when
// a test asks for it, a model of a real line: each byte's time on the wire,
// the USB-serial chip that holds bytes for the host until a packet is full or
// its latency timer runs out, and the master vanishing from it.
#include "sim_master_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <utility>

#include "platform.h"

namespace sim {

namespace {

constexpr uint32_t kDownloadBaud = 230400;

std::mutex g_enlistedMutex;

}  // namespace

// ---- the pseudo-terminal ------------------------------------------------------------

bool SimMaster::Impl::openTerminal() {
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
    masterFd = master;
    slaveFd = slave;
    path = name;
    return true;
}

uint32_t SimMaster::Impl::refreshBaud() {
    termios tio{};
    if (masterFd >= 0 && ::tcgetattr(masterFd, &tio) == 0) {
        baud = baudOf(::cfgetospeed(&tio));
    }
    return baud.load();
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

// The chip goes with the master: what it still held is lost.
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
    {
        std::lock_guard lock(lineMutex);
        toChip.clear();
        chipBuffer.clear();
        lineIdle = true;
        lineChanged.notify_all();
    }
    std::lock_guard lock(stateMutex);
    isUnplugged = true;
    stateChanged.notify_all();
}

// ---- the wire -------------------------------------------------------------------------

bool SimMaster::Impl::lineEnabled() const {
    return lineOn.load();
}

// Start bit, eight data bits, the parity bit at the download speed, a stop
// bit. A pseudo-terminal does not keep the parity flag the host set, so the
// speed tells the frame.
Clock::duration SimMaster::Impl::byteTime() const {
    const uint32_t now = baud.load();
    if (now == 0) {
        return Clock::duration::zero();
    }
    const int64_t bits = now == kDownloadBaud ? 11 : 10;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(
        (bits * 1000000000 + static_cast<int64_t>(now) - 1) / static_cast<int64_t>(now)));
}

void SimMaster::Impl::putOnWire(std::span<const uint8_t> bytes, Clock::duration each,
                                std::deque<Timed>* wire, Clock::time_point* wireFree) {
    Clock::time_point through = std::max(Clock::now(), *wireFree);
    for (const uint8_t byte : bytes) {
        through += each;
        wire->push_back(Timed{byte, through});
    }
    *wireFree = through;
}

bool SimMaster::Impl::send(std::span<const uint8_t> bytes) {
    if (!lineEnabled()) {
        std::lock_guard lock(ioMutex);
        return masterFd >= 0 && writeAll(masterFd, bytes);
    }
    {
        // The speed the host set last, as a chip's driver sets it at once.
        std::lock_guard io(ioMutex);
        if (masterFd < 0) {
            return false;
        }
        refreshBaud();
    }
    const Clock::duration each = byteTime();
    std::lock_guard lock(lineMutex);
    putOnWire(bytes, each, &toChip, &wireFreeOut);
    if (!bytes.empty()) {
        lineIdle = false;
        lineChanged.notify_all();
    }
    return true;
}

void SimMaster::Impl::receive(std::span<const uint8_t> bytes) {
    if (!lineEnabled()) {
        inbox.insert(inbox.end(), bytes.begin(), bytes.end());
        inboxTimes.insert(inboxTimes.end(), bytes.size(), Clock::now());
        return;
    }
    const Clock::duration each = byteTime();
    std::lock_guard lock(lineMutex);
    putOnWire(bytes, each, &fromHost, &wireFreeIn);
    lineCount.bytesFromHost += bytes.size();
}

std::optional<Clock::duration> SimMaster::Impl::takeArrived() {
    std::lock_guard lock(lineMutex);
    const Clock::time_point now = Clock::now();
    while (!fromHost.empty() && fromHost.front().through <= now) {
        inbox.push_back(fromHost.front().byte);
        inboxTimes.push_back(fromHost.front().through);
        fromHost.pop_front();
    }
    if (fromHost.empty()) {
        return std::nullopt;
    }
    return fromHost.front().through - now;
}

void SimMaster::Impl::dropInput() {
    inboxDropped = true;  // takeFrames empties the inbox once the frame at hand is done
    {
        std::lock_guard lock(lineMutex);
        fromHost.clear();
    }
    uint8_t buffer[512];
    while (masterFd >= 0 && ::read(masterFd, buffer, sizeof buffer) > 0) {
    }
}

// ---- the USB-serial chip ---------------------------------------------------------------

Clock::duration SimMaster::Impl::chipLatency() const {
    const bool low = lowLatencyAsked && lineModel.honourLowLatency;
    return std::chrono::milliseconds(
        std::max(0, low ? lineModel.lowLatencyMs : lineModel.latencyMs));
}

Bytes SimMaster::Impl::chipOutput(Clock::time_point now) {
    Bytes out;
    const Clock::duration latency = chipLatency();
    for (;;) {
        const bool haveByte = !toChip.empty();
        const bool haveTimer = !chipBuffer.empty();
        const Clock::time_point timerEnd = chipTimerStart + latency;
        if (haveTimer && (!haveByte || timerEnd <= toChip.front().through)) {
            if (timerEnd > now) {
                break;
            }
            out.insert(out.end(), chipBuffer.begin(), chipBuffer.end());
            chipBuffer.clear();
            chipTimerPhase = timerEnd;
            ++lineCount.packetsOnTimer;
            continue;
        }
        if (!haveByte || toChip.front().through > now) {
            break;
        }
        const Timed next = toChip.front();
        toChip.pop_front();
        if (chipBuffer.empty()) {
            chipTimerStart = next.through;
            if (lineModel.freeRunningTimer && latency > Clock::duration::zero()) {
                // The run-outs since the last packet came at whole timer
                // lengths after it (empty ones sent a status packet each):
                // this byte goes with the first at or after it.
                const Clock::duration since = next.through - chipTimerPhase;
                const auto runs =
                    std::max<Clock::rep>(1, (since + latency - Clock::duration(1)) / latency);
                chipTimerStart = chipTimerPhase + (runs - 1) * latency;
            }
        }
        chipBuffer.push_back(next.byte);
        if (chipBuffer.size() >= kChipPacket) {
            out.insert(out.end(), chipBuffer.begin(), chipBuffer.end());
            chipBuffer.clear();
            chipTimerPhase = next.through;
            ++lineCount.packetsFull;
        }
    }
    lineCount.bytesToHost += out.size();
    return out;
}

std::optional<Clock::time_point> SimMaster::Impl::nextChipEvent() const {
    std::optional<Clock::time_point> next;
    if (!toChip.empty()) {
        next = toChip.front().through;
    }
    if (!chipBuffer.empty()) {
        const Clock::time_point timerEnd = chipTimerStart + chipLatency();
        next = next ? std::min(*next, timerEnd) : timerEnd;
    }
    return next;
}

void SimMaster::Impl::runChip() {
    std::unique_lock lock(lineMutex);
    while (!stopping.load()) {
        const Bytes out = chipOutput(Clock::now());
        if (!out.empty()) {
            lock.unlock();
            {
                std::lock_guard io(ioMutex);
                if (masterFd >= 0) {
                    (void)writeAll(masterFd, out);
                }
            }
            lock.lock();
        }
        if (toChip.empty() && chipBuffer.empty() && !lineIdle) {
            lineIdle = true;
            lineChanged.notify_all();
        }
        if (!out.empty()) {
            continue;
        }
        if (const auto next = nextChipEvent()) {
            lineChanged.wait_until(lock, *next);
        } else {
            lineChanged.wait(lock);
        }
    }
}

void SimMaster::Impl::stopChip() {
    {
        std::lock_guard lock(lineMutex);
        lineChanged.notify_all();
    }
    if (chip.joinable()) {
        chip.join();
    }
}

bool SimMaster::Impl::waitLineIdle(std::chrono::milliseconds limit) {
    std::unique_lock lock(lineMutex);
    return lineChanged.wait_for(lock, limit, [this] { return lineIdle || stopping.load(); });
}

// ---- the master's own time ------------------------------------------------------------

Clock::duration SimMaster::Impl::masterTime(uint8_t type) const {
    if (!lineEnabled()) {
        return Clock::duration::zero();
    }
    std::lock_guard lock(lineMutex);
    int us = lineModel.otherUs;
    if (type == kTypeIdentify) {
        us = lineModel.identifyUs;
    } else if (type == kTypeWriteBlock) {
        us = lineModel.blockWriteUs;
    } else if (type == kTypeEraseFlash) {
        us = 0;  // the erase time is its own setting
    }
    return std::chrono::microseconds(std::max(0, us));
}

Clock::duration SimMaster::Impl::restartTime() const {
    if (!lineEnabled()) {
        return Clock::duration::zero();
    }
    std::lock_guard lock(lineMutex);
    return std::chrono::milliseconds(std::max(0, lineModel.restartMs));
}

// ---- which master a driver talks to ------------------------------------------------------

std::map<std::string, SimMaster::Impl*>& SimMaster::Impl::enlisted() {
    static std::map<std::string, Impl*> masters;
    return masters;
}

void SimMaster::Impl::enlist(Impl* impl) {
    std::lock_guard lock(g_enlistedMutex);
    enlisted()[impl->path] = impl;
}

void SimMaster::Impl::delist(Impl* impl) {
    std::lock_guard lock(g_enlistedMutex);
    auto& masters = enlisted();
    const auto found = masters.find(impl->path);
    if (found != masters.end() && found->second == impl) {
        masters.erase(found);
    }
}

bool SimMaster::Impl::hearAt(const std::string& slavePath, bool on) {
    std::lock_guard lock(g_enlistedMutex);
    auto& masters = enlisted();
    const auto found = masters.find(slavePath);
    if (found == masters.end() || found->second->isUnplugged.load()) {
        return false;
    }
    Impl& master = *found->second;
    std::lock_guard line(master.lineMutex);
    master.lowLatencyAsked = on;
    master.lineChanged.notify_all();
    return true;
}

bool HearLowLatencyAt(const std::string& slavePath, bool on) {
    return SimMaster::Impl::hearAt(slavePath, on);
}

namespace {

bool DriverSetLowLatency(PlatformPort port, bool on) {
    (void)PlatformDefaultOps()->portSetLowLatency(port, on);
    if (port < 0 || port > INT_MAX) {
        return false;
    }
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", static_cast<int>(port));
    char target[PATH_MAX] = {};
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    if (length <= 0) {
        return false;
    }
    return HearLowLatencyAt(std::string(target, static_cast<size_t>(length)), on);
}

}  // namespace

void InstallChipDriver() {
    g_platformOps.portSetLowLatency = DriverSetLowLatency;
}

// ---- the public calls of the line --------------------------------------------------------

void SimMaster::setLine(const LineModel& line) {
    Impl& s = *impl_;
    std::lock_guard lock(s.lineMutex);
    s.lineModel = line;
    s.lineOn = line.enabled;
    s.chipTimerPhase = Clock::now();
    s.lineChanged.notify_all();
}

LineModel SimMaster::line() const {
    std::lock_guard lock(impl_->lineMutex);
    return impl_->lineModel;
}

void SimMaster::hearLowLatency(bool on) {
    std::lock_guard lock(impl_->lineMutex);
    impl_->lowLatencyAsked = on;
    impl_->lineChanged.notify_all();
}

int SimMaster::chipLatencyMs() const {
    std::lock_guard lock(impl_->lineMutex);
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(impl_->chipLatency()).count());
}

LineStats SimMaster::lineStats() const {
    std::lock_guard lock(impl_->lineMutex);
    return impl_->lineCount;
}

}  // namespace sim
