// SPDX-License-Identifier: MIT
// The simulated master's public calls. It serves the master side of a
// pseudo-terminal pair on its own thread, parses the host's requests like the
// device's receiver does and answers them (or misbehaves on purpose, see
// Fault). Behind the firmware sits a boot loader with a 64 KiB flash model;
// at power-up and restart the master picks what to run from what the flash
// holds. The parts are listed in sim_master_impl.h.
#include "sim_master.h"
#include "sim_master_impl.h"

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

// Nothing is served yet: start() opens the terminal and makes the threads, so flash, device and
// faults can be set up beforehand.
SimMaster::SimMaster(Identity identity) : impl_(std::make_unique<Impl>(std::move(identity))) {}

// The order matters. Delisting comes first, so that a lookup by terminal path no longer finds an
// Impl about to go; the descriptors are closed last, because the serving thread uses them until it
// is joined.
SimMaster::~SimMaster() {
    Impl::delist(impl_.get());
    impl_->stopping = true;
    // A master that was not started has no thread here, and joining an empty std::thread throws.
    if (impl_->server.joinable()) {
        impl_->server.join();
    }
    impl_->stopChip();
    impl_->closeDescriptors();
}

// Works once per master. A std::thread stays joinable after its function has returned, so a second
// call is refused even when serving has ended, and an unplugged master cannot be started again;
// powerUpOver on a new one stands for plugging it back in.
bool SimMaster::start() {
    Impl& s = *impl_;
    if (s.server.joinable() || s.masterFd >= 0 || s.isUnplugged.load()) {
        return false;
    }
    if (!s.openTerminal()) {
        return false;
    }
    // Line speed and power-up state are settled before either thread exists, so the first request
    // already meets a master that has chosen what to run.
    s.refreshBaud();
    s.powerUp();
    Impl::enlist(&s);
    // Both threads hold a reference to the Impl, not to the SimMaster. It lives on the heap and
    // the class can be neither copied nor moved, so the reference holds until the destructor has
    // ended them.
    s.chip = std::thread([&s] { s.runChip(); });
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

// Spec and counters change under one lock, so the serving thread cannot pair a new fault with old
// counts. Setting the same fault again rearms it: count, skip and the block tally all start over.
void SimMaster::setFault(const FaultSpec& fault) {
    std::lock_guard lock(impl_->configMutex);
    impl_->fault = fault;
    impl_->faultLeft = fault.count;
    impl_->faultSkipLeft = fault.skip;
    impl_->blocksSinceFault = 0;
}

void SimMaster::setNoise(const Noise& noise) {
    std::lock_guard lock(impl_->configMutex);
    impl_->noise = noise;
    // Reseeding restarts the random sequence, so the same seed draws the same numbers again. The
    // tally behind noiseSent() is not reset here.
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
    // Without a serving thread nobody would pick up the request, and on the serving thread itself
    // the wait below would be a thread waiting for itself. Both cases unplug directly.
    if (!s.server.joinable() || std::this_thread::get_id() == s.server.get_id()) {
        s.doUnplug();
        return;
    }
    // The serving thread owns the descriptors while it runs: ask it.
    s.unplugRequested = true;
    {
        std::unique_lock lock(s.stateMutex);
        // Waiting for isUnplugged alone could hang: a thread that ends without seeing the request
        // would leave it unset, so serverDone ends the wait too.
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

// Returns a copy made under the lock, so the caller can go through it while the serving thread
// records more. The other list getters do the same.
std::vector<std::vector<uint8_t>> SimMaster::requests() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->accepted;
}

std::vector<RequestArrival> SimMaster::requestArrivals() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->arrivals;
}

size_t SimMaster::requestCount() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->accepted.size();
}

size_t SimMaster::ignoredCount() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->ignored;
}

size_t SimMaster::droppedByteCount() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->droppedBytes;
}

// The result is the condition's own value when the wait ends, so a request that arrives right at
// the timeout still counts. With n = 0 it returns true at once.
bool SimMaster::waitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock lock(impl_->stateMutex);
    return impl_->stateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                        [this, n] { return impl_->accepted.size() >= n; });
}

uint32_t SimMaster::hostBaud() const {
    return impl_->baud.load();
}

void SimMaster::setEraseTime(int ms) {
    // A negative time counts as 0.
    impl_->eraseMs = std::max(0, ms);
}

// Appends without looking for duplicates: registering the same bytes twice leaves two entries.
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
    // One resize both cuts and pads: 3 bytes given become those 3 and 65533 erased ones. An empty
    // vector therefore gives a blank flash, and with the factory firmware gone too, power-up ends
    // in the boot loader.
    bytes.resize(kFlashSize, kErased);
    std::lock_guard lock(impl_->stateMutex);
    impl_->flash = std::move(bytes);
    impl_->factoryFirmware = false;
}

// Each lock is released before the next is taken, so two masters' locks are never held together
// here and calls in opposite directions cannot deadlock. The device, its tag and its process data
// are not taken over.
void SimMaster::powerUpOver(const SimMaster& previous) {
    if (&previous == this) {
        return;
    }
    const Impl& old = *previous.impl_;
    Impl& s = *impl_;
    Bytes flash;
    bool factoryFirmware = false;
    {
        // Flash and factory flag are read together: an erase on a master still running changes
        // both, and a mix would power up the wrong way.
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
    for (std::string* text : {&s.device.vendorText, &s.device.productId, &s.device.productText,
                              &s.device.hardwareRevision}) {
        // The min keeps resize from lengthening a short text with zero characters; only longer
        // ones change.
        text->resize(std::min(text->size(), kMaxText));
    }
    if (s.device.sensor) {
        // The sensor's process data is its own, whatever the device given holds.
        const DeviceSpec sensor = SensorDevice();
        s.device.processDataInLength = sensor.processDataInLength;
        s.device.processDataOutLength = sensor.processDataOutLength;
        s.device.processDataInBytes = sensor.processDataInBytes;
        s.device.processDataOutBytes = sensor.processDataOutBytes;
    }
    // Sized after the sensor's own counts are in place: a default spec with only sensor set says 2
    // bytes in, while the sensor sends 3.
    s.processIn.assign(s.device.processDataInBytes, 0x00);
    s.processOut.assign(s.device.processDataOutBytes, 0x00);
    s.sensor = Impl::Sensor{};
}

DeviceSpec SimMaster::device() const {
    std::lock_guard lock(impl_->deviceMutex);
    return impl_->device;
}

void SimMaster::plugDevice() {
    {
        std::lock_guard lock(impl_->deviceMutex);
        // Cancels a sensor reset under way, which would otherwise pull the device just plugged.
        impl_->sensor.resetAsked = false;
        impl_->sensor.replugAt.reset();
    }
    impl_->setPlugged(true);
}

void SimMaster::pullDevice() {
    {
        std::lock_guard lock(impl_->deviceMutex);
        impl_->sensor.resetAsked = false;
        // A replug time left standing would bring the device back shortly after this pull.
        impl_->sensor.replugAt.reset();
    }
    impl_->setPlugged(false);
}

bool SimMaster::devicePlugged() const {
    std::lock_guard lock(impl_->deviceMutex);
    return impl_->plugged;
}

void SimMaster::setProcessDataIn(std::vector<uint8_t> bytes) {
    Impl& s = *impl_;
    std::lock_guard lock(s.deviceMutex);
    // The size is read under the same lock that setDevice holds, so the image fits the current
    // device. For 2 bytes in, {0x7F} becomes {0x7F, 0x00} and a third byte is dropped.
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

void SimMaster::setSensorDistance(std::optional<uint16_t> millimetres) {
    {
        std::lock_guard lock(impl_->deviceMutex);
        // Stored before sensorLook() runs, so that the look already judges the range warning by
        // the new distance.
        impl_->sensor.pinned = millimetres;
    }
    impl_->sensorLook();
}

void SimMaster::setSensorWave(std::chrono::milliseconds elapsed) {
    {
        std::lock_guard lock(impl_->deviceMutex);
        // Setting the start back in time moves the wave: 10 s elapsed puts it at its 1900 mm peak.
        // A pinned distance stays pinned.
        impl_->sensor.waveStart = Clock::now() - elapsed;
    }
    impl_->sensorLook();
}

uint16_t SimMaster::sensorDistance() const {
    std::lock_guard lock(impl_->deviceMutex);
    // Worked out at the time of the call, with deviceMutex already held by the caller.
    return impl_->sensorDistanceNow();
}

uint16_t SimMaster::sensorSwitchPoint1() const {
    std::lock_guard lock(impl_->deviceMutex);
    return impl_->sensor.switchPoint1;
}

uint16_t SimMaster::sensorSwitchPoint2() const {
    std::lock_guard lock(impl_->deviceMutex);
    return impl_->sensor.switchPoint2;
}

bool SimMaster::sensorRangeWarning() const {
    std::lock_guard lock(impl_->deviceMutex);
    return impl_->sensor.rangeWarning;
}

std::vector<uint8_t> SimMaster::makeStandInImage(size_t size, const std::string& version,
                                                 const std::string& edition) {
    // Size 0 gives a bare 36-byte header. The zero fill also pads the version, so "2.0.2" is
    // followed by three zeros; eight characters or more fill the field with no zero after them.
    Bytes image(std::clamp(size, kStandInHeader, kFlashSize), 0x00);
    std::copy(kStandInMagic, kStandInMagic + kMagicSize, image.begin());
    for (size_t i = 0; i < kVersionSize && i < version.size(); ++i) {
        image[kVersionAt + i] = static_cast<uint8_t>(version[i]);
    }
    for (size_t i = 0; i < 2; ++i) {
        // Unlike the version, a short edition is padded with spaces: "S" becomes "S ".
        image[kEditionAt + i] = static_cast<uint8_t>(i < edition.size() ? edition[i] : ' ');
    }
    uint32_t seed = 0x2F6E2B1u;
    for (size_t i = kStandInHeader; i < image.size(); ++i) {
        // A linear congruential generator that relies on unsigned wrap-around at 32 bits. The byte
        // comes from bits 16 to 23, as the lowest bits of such a generator repeat after a few
        // steps.
        seed = seed * 1103515245u + 12345u;
        image[i] = static_cast<uint8_t>((seed >> 16) & 0xFF);
    }
    putU32(image, kSizeAt, static_cast<uint32_t>(image.size()));
    // The checksum must follow the filler it covers. It leaves out the header, so storing size and
    // checksum does not alter it, and two images of equal size share it even when their versions
    // differ.
    putU32(image, kCrcAt, crc32(std::span<const uint8_t>(image).subspan(kStandInHeader)));
    return image;
}

}  // namespace sim
