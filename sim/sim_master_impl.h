// SPDX-License-Identifier: MIT
// The simulated master's inside, shared by its parts:
//   sim_master.cpp        the public calls
//   sim_line.cpp          the line: the pseudo-terminal, bytes' time on the
//                         wire, the USB-serial chip, unplugging
//   sim_master_serve.cpp  the serving thread: frames in, the master's own
//                         time, answers out
//   sim_firmware.cpp      the running firmware: identification, the IO-Link
//                         port, its device's parameters and process data
//   sim_sensor.cpp        the distance sensor on the port: its wave, its
//                         parameters, system commands and range warning
//   sim_boot.cpp          the boot loader: flash, erase, blocks, restart and
//                         power-up
//   sim_faults.cpp        faults that tests put in; sim_master_noise.cpp:
//                         line noise
// The frame codec is sim_protocol.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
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

// The distance sensor.
constexpr uint16_t kSensorNear = 100;  // mm, the wave's bottom
constexpr uint16_t kSensorFar = 1900;  // mm, its top
constexpr auto kSensorHalfWave = std::chrono::milliseconds(10000);
constexpr uint16_t kSensorRangeLimit = 1800;  // above it: the range warning
constexpr uint16_t kSensorSwitchPoint1 = 1000;
constexpr uint16_t kSensorSwitchPoint2 = 1500;
constexpr uint16_t kSensorSwitchPointMax = 2000;
constexpr auto kSensorLookMs = std::chrono::milliseconds(50);
constexpr auto kSensorResetMs = std::chrono::milliseconds(100);  // pulled, then plugged again

struct SimMaster::Impl {
    // Builds the answer frame to a request; nothing when the master stays silent.
    using Handler = std::function<std::optional<Bytes>(const Request&)>;

    // ---- configuration, any thread ----
    mutable std::mutex configMutex;
    std::function<void()> unplugAction;  // under configMutex
    Identity identity;
    FaultSpec fault;
    int faultLeft = 0;
    int faultSkipLeft = 0;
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
    // The distance sensor's state (device.sensor), under deviceMutex.
    struct Sensor {
        Clock::time_point waveStart = Clock::now();
        std::optional<uint16_t> pinned;
        uint16_t switchPoint1 = kSensorSwitchPoint1;
        uint16_t switchPoint2 = kSensorSwitchPoint2;
        bool rangeWarning = false;
        bool resetAsked = false;                    // a device reset, to begin after its answer
        std::optional<Clock::time_point> replugAt;  // a device reset under way
    };
    Sensor sensor;
    const Clock::time_point madeAt = Clock::now();  // the sensor's operating hours
    // Held while the range warning is judged and its event sent, so that
    // events go out in the order of the changes. Taken before deviceMutex.
    std::mutex sensorEventMutex;
    Clock::time_point nextSensorLook;  // serving thread only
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

    // ---- the line model (sim_line.cpp), under lineMutex ----
    // A byte on the wire with the moment its last bit is through.
    struct Timed {
        uint8_t byte;
        Clock::time_point through;
    };
    std::atomic<bool> lineOn{false};  // lineModel.enabled, read without the lock
    mutable std::mutex lineMutex;
    std::condition_variable lineChanged;
    LineModel lineModel;
    bool lowLatencyAsked = false;
    std::deque<Timed> toChip;       // towards the host, not yet in the chip
    Clock::time_point wireFreeOut;  // the wire towards the host is busy until then
    Bytes chipBuffer;
    Clock::time_point chipTimerStart;
    // The free-running timer: when it last restarted (a packet went out).
    Clock::time_point chipTimerPhase;
    LineStats lineCount;
    std::thread chip;      // passes the chip's packets on to the host
    bool lineIdle = true;  // nothing on the wire towards the host or in the chip
    // Towards the master: serving thread only.
    std::deque<Timed> fromHost;
    Clock::time_point wireFreeIn;
    bool restartPending = false;
    bool inboxDropped = false;

    // ---- what came in, any thread ----
    mutable std::mutex stateMutex;
    mutable std::condition_variable stateChanged;
    std::vector<Bytes> accepted;
    std::vector<RequestArrival> arrivals;
    size_t ignored = 0;
    size_t droppedBytes = 0;  // bytes that began no frame
    Bytes flash = Bytes(SimMaster::kFlashSize, kErased);
    // The firmware the master came with: not in the flash model, gone once
    // the boot loader erases or stores anything.
    bool factoryFirmware = true;
    std::vector<FlashWrite> writes;

    // Set at start(), then changed by the serving thread only.
    std::atomic<Mode> mode{Mode::Firmware};

    // ---- serving thread only ----
    Bytes inbox;
    std::vector<Clock::time_point> inboxTimes;  // when each byte of the inbox arrived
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

    // ---- the line (sim_line.cpp) ----
    // Opens the pseudo-terminal pair; false on failure.
    bool openTerminal();
    bool lineEnabled() const;
    // One byte's time on the wire at the speed the host set.
    Clock::duration byteTime() const;
    // Under lineMutex: bytes onto a wire after those on it already, each
    // with the moment its last bit is through.
    static void putOnWire(std::span<const uint8_t> bytes, Clock::duration each,
                          std::deque<Timed>* wire, Clock::time_point* wireFree);
    // Bytes to the host: at once on the instant line, else onto the wire.
    bool send(std::span<const uint8_t> bytes);
    // Bytes from the host as read now: on the instant line straight into the
    // inbox, else each when its last bit is through.
    void receive(std::span<const uint8_t> bytes);
    // Moves the bytes from the host whose time has come into the inbox; the
    // time until the next one is due, if any waits.
    std::optional<Clock::duration> takeArrived();
    // The chip thread: hands the chip's packets to the host when they are due.
    void runChip();
    // Under lineMutex: what the chip passes on by `now`, in order.
    Bytes chipOutput(Clock::time_point now);
    std::optional<Clock::time_point> nextChipEvent() const;
    Clock::duration chipLatency() const;
    // Waits until everything sent has reached the host side; false on timeout.
    bool waitLineIdle(std::chrono::milliseconds limit);
    // The master's own time before it answers a request of this type.
    Clock::duration masterTime(uint8_t type) const;
    void stopChip();
    // The masters whose chip a driver may tell about low latency, by the
    // pseudo-terminal they serve.
    static std::map<std::string, Impl*>& enlisted();  // under a lock of sim_line.cpp
    static void enlist(Impl* impl);
    static void delist(Impl* impl);
    static bool hearAt(const std::string& slavePath, bool on);
    // Under configMutex.
    int draw(int low, int high);
    // An event frame of noise: inside an exchange possibly a sensor event.
    void sendNoiseEvent(bool insideExchange);
    // An answer as noise has it go out.
    void sendAnswer(std::span<const uint8_t> answer);
    // Between exchanges: an event once the line has been quiet long enough.
    void idleNoise();
    Bytes identificationPayload() const;
    // The handlers of the running firmware (sim_firmware.cpp) and of the
    // boot loader (sim_boot.cpp).
    void addFirmwareHandlers();
    void addPortHandlers();
    void addBootHandlers();
    // After the answer to RestartMaster on a modelled line: the master's
    // restart time, deaf, then power-up.
    void restartAfterAnswer();
    Clock::duration restartTime() const;
    // Throws away what the host sent so far.
    void dropInput();
    std::array<uint8_t, 4> portState() const;
    // Index (LE), subindex.
    Bytes readParameter(std::span<const uint8_t> payload) const;
    // Index (LE), subindex, count n, n bytes.
    Bytes writeParameter(std::span<const uint8_t> payload);
    // Under deviceMutex. The device echoes its outputs on its inputs (the
    // sensor does not).
    void writeOutputs(std::span<const uint8_t> data);
    void setPlugged(bool value);

    // ---- the distance sensor (sim_sensor.cpp) ----
    // Under deviceMutex: the sensor's answer to a parameter request, or
    // nothing for a parameter it shares with the plain device.
    std::optional<Bytes> sensorRead(uint16_t index, uint8_t subindex) const;
    std::optional<Bytes> sensorWrite(uint16_t index, uint8_t subindex,
                                     std::span<const uint8_t> data);
    // Under deviceMutex.
    uint16_t sensorDistanceNow() const;
    Bytes sensorStatusList() const;
    // Measures: puts the distance and switch bits into the in image and
    // sends the range warning's event when it changed. Not under deviceMutex.
    void sensorLook();
    // The serving thread, before it takes the next request: a device
    // reset's pull and plug when due, and a look every kSensorLookMs.
    void sensorTick();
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
    // Keeps when the frame at inbox[pos] of `length` bytes arrived.
    void stampArrival(uint8_t type, size_t pos, size_t length);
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
