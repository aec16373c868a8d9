// SPDX-License-Identifier: MIT
// The simulated master's serving thread: takes the host's requests off the
// line, gives the master its own time, and answers them by the handlers of
// the mode it is in (or misbehaves as a fault says).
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
    addFirmwareHandlers();
    addBootHandlers();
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
    if (answers(request.type) &&
        !pause(std::chrono::duration_cast<std::chrono::microseconds>(masterTime(request.type)))) {
        return;
    }
    std::optional<Bytes> answer =
        applied.kind == Fault::Status ? statusFrame(request.type, applied.status) : handle(request);
    if (answer) {
        deliver(std::move(*answer), applied);
    }
    if (restartPending) {
        restartAfterAnswer();
    }
    if (unplugAfterAnswer) {
        unplugAfterAnswer = false;
        if (answer) {
            (void)waitLineIdle(kReadingTime);
            letHostRead();
        }
        doUnplug();
    }
}

void SimMaster::Impl::stampArrival(uint8_t type, size_t pos, size_t length) {
    if (pos + length > inboxTimes.size()) {
        return;  // times lost with a dropped inbox
    }
    RequestArrival arrival;
    arrival.type = type;
    arrival.first = inboxTimes[pos];
    arrival.last = inboxTimes[pos + length - 1];
    arrival.smallestByteGap = arrival.last - arrival.first;
    arrival.byteTimes.assign(inboxTimes.begin() + static_cast<std::ptrdiff_t>(pos),
                             inboxTimes.begin() + static_cast<std::ptrdiff_t>(pos + length));
    for (size_t i = pos + 1; i < pos + length; ++i) {
        arrival.smallestByteGap =
            std::min(arrival.smallestByteGap, inboxTimes[i] - inboxTimes[i - 1]);
    }
    std::lock_guard lock(stateMutex);
    arrivals.push_back(arrival);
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
            std::lock_guard lock(stateMutex);
            ++droppedBytes;
            continue;
        }
        if (inbox.size() - pos < length) {
            break;
        }
        Bytes frame(inbox.begin() + static_cast<std::ptrdiff_t>(pos),
                    inbox.begin() + static_cast<std::ptrdiff_t>(pos + length));
        stampArrival(frame[3], pos, length);
        pos += length;
        onRequest(frame);
        if (inboxDropped) {
            inboxDropped = false;
            inbox.clear();
            inboxTimes.clear();
            return;
        }
    }
    inbox.erase(inbox.begin(), inbox.begin() + static_cast<std::ptrdiff_t>(pos));
    inboxTimes.erase(inboxTimes.begin(), inboxTimes.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                  pos, inboxTimes.size())));
}

void SimMaster::Impl::serve() {
    while (!stopping.load()) {
        if (unplugRequested.load()) {
            doUnplug();
        }
        if (isUnplugged.load()) {
            break;
        }
        // Before the next request: a device reset asked for by the last one
        // has pulled the device by then.
        sensorTick();
        // On a modelled line a byte reaches the master when its last bit is
        // through: wait no longer than until the next one is.
        const std::optional<Clock::duration> due = takeArrived();
        if (!inbox.empty()) {
            takeFrames();
        }
        Clock::duration wait = std::chrono::milliseconds(kPollMs);
        if (due) {
            wait = std::min(wait, *due);
        }
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec limit{static_cast<time_t>(ns / 1000000000),
                             static_cast<long>(ns % 1000000000)};
        pollfd pfd{masterFd, POLLIN, 0};
        const int ready = ::ppoll(&pfd, 1, &limit, nullptr);
        refreshBaud();
        if (ready <= 0) {
            if (!due) {
                idleNoise();
            }
            continue;
        }
        lastTraffic = Clock::now();
        if ((pfd.revents & POLLIN) != 0) {
            uint8_t buffer[512];
            const ssize_t n = ::read(masterFd, buffer, sizeof buffer);
            if (n > 0) {
                receive(std::span<const uint8_t>(buffer, static_cast<size_t>(n)));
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
