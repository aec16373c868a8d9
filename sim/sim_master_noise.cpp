// SPDX-License-Identifier: MIT
// Line noise of the simulated master: events between and before answers,
// and gaps between an answer's bytes.
#include "sim_master_impl.h"

#include <vector>

namespace sim {

// Under configMutex.
int SimMaster::Impl::draw(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(noiseRandom);
}

// An event frame of noise: inside an exchange possibly a sensor event.
void SimMaster::Impl::sendNoiseEvent(bool insideExchange) {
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
void SimMaster::Impl::sendAnswer(std::span<const uint8_t> answer) {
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
void SimMaster::Impl::idleNoise() {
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

}  // namespace sim
