// SPDX-License-Identifier: MIT
// The simulated master's inside, shared by its parts: sim_master.cpp (the
// public calls and the pseudo-terminal), sim_master_serve.cpp (the serving
// thread: requests, faults, boot loader and flash), sim_master_port.cpp (the
// IO-Link port, its device's parameters and process data) and
// sim_master_noise.cpp (line noise).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sim_master.h"
#include "sim_protocol.h"

namespace sim {

using namespace protocol;

struct SimMaster::Impl {
    // Builds the answer frame to a request; nothing when the master stays silent.
    using Handler = std::function<std::optional<Bytes>(const Request&)>;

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

    explicit Impl(Identity id);
    // Under configMutex.
    int draw(int low, int high);
    // An event frame of noise: inside an exchange possibly a sensor event.
    void sendNoiseEvent(bool insideExchange);
    // An answer as noise has it go out.
    void sendAnswer(std::span<const uint8_t> answer);
    // Between exchanges: an event once the line has been quiet long enough.
    void idleNoise();
    Bytes identificationPayload() const;
    void addPortHandlers();
    std::array<uint8_t, 4> portState() const;
    // Index (LE), subindex.
    Bytes readParameter(std::span<const uint8_t> payload) const;
    // Index (LE), subindex, count n, n bytes.
    Bytes writeParameter(std::span<const uint8_t> payload);
    // Under deviceMutex. The device echoes its outputs on its inputs.
    void writeOutputs(std::span<const uint8_t> data);
    void setPlugged(bool value);
    bool send(std::span<const uint8_t> bytes);
    // Sleeps in small steps; false when stopping or unplugging cut it short.
    bool pause(std::chrono::microseconds duration);
    void sendSlowly(std::span<const uint8_t> bytes, int gapUs);
    void closeDescriptors();
    // A hang-up throws away what the host has not read yet: give it the time
    // to take the last answer first. Our own hold on the slave shows what is
    // still waiting on the host's side.
    void letHostRead();
    void doUnplug();
    uint32_t refreshBaud();
    const std::map<uint8_t, Handler>& handlersFor(Mode now) const;
    // Whether the master answers requests of this type in its current mode.
    bool answers(uint8_t type) const;
    bool faultHits(const FaultSpec& wanted, const Request& request) const;
    // The fault that applies to this accepted request, used up by it.
    FaultSpec takeFault(const Request& request);
    void store(const Block& block);
    // Power-up and RestartMaster: the factory firmware while the master holds
    // it, else a recognised image in flash, else the boot loader, waiting in
    // the way set.
    // The version and edition of the image the flash holds, when the master
    // recognises it: a registered image first, else a stand-in one.
    std::optional<std::pair<std::string, std::string>> recognisedImage(
        std::span<const uint8_t> content) const;
    void powerUp();
    void record(Bytes frame);
    void countIgnored();
    std::optional<Bytes> handle(const Request& request);
    void deliver(Bytes answer, const FaultSpec& applied);
    // A complete frame from the host. It is recorded before the master acts
    // on it, except that a master vanishing on it is gone by the time it
    // shows up.
    void onRequest(const Bytes& frame);
    // Takes every complete frame off the inbox; a byte that cannot start a
    // frame (bad length or sync) is dropped and the next one tried.
    void takeFrames();
    void serve();
};

}  // namespace sim
