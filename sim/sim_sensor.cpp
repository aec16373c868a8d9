// SPDX-License-Identifier: MIT
// The distance sensor on the simulated master's port (DeviceSpec::sensor): a
// target moving to and fro in front of it, two switch points, the system
// commands, and a warning event while the target is beyond the range. What
// it shares with the plain device (page 1, the common texts, the tag) is
// answered in sim_firmware.cpp.
#include "sim_master_impl.h"

#include <algorithm>

namespace sim {

namespace {

// Answers reads and writes of the sensor's parameters, and keeps its process data, range warning
// and reset going. sensorRead and sensorWrite work on state the caller guards with deviceMutex,
// and return nothing for an index that is not the sensor's own, so that it can be answered
// elsewhere. sensorTick carries out a reset that sensorWrite has only noted, and calls sensorLook
// at intervals. sensorLook turns the current distance into process data and sends an event when
// the target crosses the range limit. Both do nothing outside firmware mode.
constexpr uint16_t kIndexSystemCommand = 0x0002;
constexpr uint16_t kIndexDeviceStatus = 0x0024;
constexpr uint16_t kIndexDetailedStatus = 0x0025;
constexpr uint16_t kIndexSwitchPoint1 = 0x0040;
constexpr uint16_t kIndexSwitchPoint2 = 0x0041;
constexpr uint16_t kIndexOperatingHours = 0x0050;

constexpr uint8_t kValueOutOfRange = 0x30;
constexpr uint8_t kFunctionNotAvailable = 0x35;

constexpr uint8_t kDeviceReset = 0x80;
constexpr uint8_t kApplicationReset = 0x81;
constexpr uint8_t kRestoreFactory = 0x82;
constexpr uint8_t kBackToBox = 0x83;

// Device status.
constexpr uint8_t kDeviceOk = 0;
constexpr uint8_t kDeviceOutOfRange = 2;
constexpr uint16_t kEventRangeOverrun = 0x8C10;
// Qualifiers: appears or disappears, a warning, from the device's application.
constexpr uint8_t kWarningAppears = 0xE4;
constexpr uint8_t kWarningDisappears = 0xA4;

constexpr const char* kFactoryTag = "***";
// Added to the whole hours since madeAt, so the reading starts at 1234 and not at zero.
constexpr uint32_t kHoursBeforeMaking = 1234;

// The sensor's own texts, read-only.
struct SensorText {
    uint16_t index;
    std::string DeviceSpec::*text;
};

// An index added here is at once readable through sensorRead and refused as read-only by
// sensorWrite. The indexes fill gaps in kTextParameters and must not overlap it.
constexpr SensorText kSensorTexts[] = {
    {0x0011, &DeviceSpec::vendorText},
    {0x0013, &DeviceSpec::productId},
    {0x0014, &DeviceSpec::productText},
    {0x0016, &DeviceSpec::hardwareRevision},
};

const SensorText* findSensorText(uint16_t index) {
    const auto* found =
        std::find_if(std::begin(kSensorTexts), std::end(kSensorTexts),
                     [index](const SensorText& text) { return text.index == index; });
    return found == std::end(kSensorTexts) ? nullptr : found;
}

// Gate for sensorRead and sensorWrite. An index added to this switch also needs a case in
// sensorRead, whose fallback takes whatever is left for a text and dereferences the lookup.
bool isSensorParameter(uint16_t index) {
    switch (index) {
        case kIndexSystemCommand:
        case kIndexDeviceStatus:
        case kIndexDetailedStatus:
        case kIndexSwitchPoint1:
        case kIndexSwitchPoint2:
        case kIndexOperatingHours:
            return true;
        default:
            return findSensorText(index) != nullptr;
    }
}

// Fills from the last byte back: 1500 (0x05DC) in 2 bytes gives 05 DC. Higher bytes that do not
// fit are dropped; size must not exceed 4, as a 32-bit value cannot be shifted by 32 or more.
Bytes bigEndian(uint32_t value, size_t size) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[size - 1 - i] = static_cast<uint8_t>((value >> (8 * i)) & 0xFF);
    }
    return bytes;
}

Bytes readData(std::span<const uint8_t> data) {
    return countedFrame(kTypeReadData, std::nullopt, data);
}

Bytes writeDone() {
    return statusFrame(kTypeWriteDone, kStatusOk);
}

}  // namespace

DeviceSpec SensorDevice() {
    DeviceSpec device;
    device.sensor = true;
    device.processDataInLength = 0x18;
    device.processDataOutLength = 0x08;
    // Must match the three bytes sensorLook publishes: distance high, distance low, switches.
    device.processDataInBytes = 3;
    device.processDataOutBytes = 1;
    device.deviceId = 0x000A01;
    device.vendorName = "Simulated Devices";
    device.vendorText = "Distance sensors for trials";
    device.productName = "SIM-DIST-1";
    device.productId = "SD-1";
    device.productText = "Simulated distance sensor";
    device.serialNumber = "SD000001";
    device.hardwareRevision = "HW1";
    device.firmwareRevision = "V1.0";
    device.applicationTag = kFactoryTag;
    return device;
}

// A triangle wave with a period of two half waves: near at 0, far at one half wave, halfway back
// at one and a half, near again at two.
uint16_t SensorDistanceAt(std::chrono::milliseconds elapsed) {
    const long long half = kSensorHalfWave.count();
    long long at = elapsed.count() % (2 * half);
    // The remainder keeps the sign of a negative time; adding a period maps -1 ms to the last
    // millisecond of the wave.
    if (at < 0) {
        at += 2 * half;
    }
    const long long rise = at <= half ? at : 2 * half - at;
    // Multiplied before dividing, since rise / half alone would be 0 in whole numbers nearly
    // everywhere.
    return static_cast<uint16_t>(kSensorNear + (kSensorFar - kSensorNear) * rise / half);
}

// Under deviceMutex.
uint16_t SimMaster::Impl::sensorDistanceNow() const {
    // A pinned distance hides the wave but does not stop it: once unpinned, the target is where
    // the elapsed time puts it.
    if (sensor.pinned) {
        return *sensor.pinned;
    }
    return SensorDistanceAt(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sensor.waveStart));
}

// Under deviceMutex.
Bytes SimMaster::Impl::sensorStatusList() const {
    if (!sensor.rangeWarning) {
        return {};
    }
    return {kWarningAppears, highByte(kEventRangeOverrun), lowByte(kEventRangeOverrun)};
}

// Under deviceMutex.
std::optional<Bytes> SimMaster::Impl::sensorRead(uint16_t index, uint8_t subindex) const {
    // Checked before the subindex, so that a foreign index with a subindex is passed on and not
    // refused here.
    if (!isSensorParameter(index)) {
        return std::nullopt;
    }
    if (subindex != 0) {
        return parameterError(kTypeReadError, kSubindexNotAvailable);
    }
    switch (index) {
        case kIndexSystemCommand:
            return parameterError(kTypeReadError, kAccessDenied);
        case kIndexDeviceStatus: {
            const uint8_t status[] = {sensor.rangeWarning ? kDeviceOutOfRange : kDeviceOk};
            return readData(status);
        }
        case kIndexDetailedStatus:
            return readData(sensorStatusList());
        case kIndexSwitchPoint1:
            return readData(bigEndian(sensor.switchPoint1, 2));
        case kIndexSwitchPoint2:
            return readData(bigEndian(sensor.switchPoint2, 2));
        case kIndexOperatingHours: {
            // The cast drops the started hour: 59 minutes after madeAt the answer is still 1234,
            // sent as 00 00 04 D2.
            const auto hours =
                std::chrono::duration_cast<std::chrono::hours>(Clock::now() - madeAt);
            return readData(
                bigEndian(static_cast<uint32_t>(hours.count()) + kHoursBeforeMaking, 4));
        }
        default:
            break;
    }
    // The lookup cannot give null here: isSensorParameter let the index through and the cases
    // above took all its others.
    const std::string& text = device.*findSensorText(index)->text;
    return readData(Bytes(text.begin(), text.end()));
}

// Under deviceMutex.
std::optional<Bytes> SimMaster::Impl::sensorWrite(uint16_t index, uint8_t subindex,
                                                  std::span<const uint8_t> data) {
    if (!isSensorParameter(index)) {
        return std::nullopt;
    }
    if (subindex != 0) {
        return parameterError(kTypeWriteError, kSubindexNotAvailable);
    }
    switch (index) {
        case kIndexSystemCommand:
            if (data.size() != 1) {
                return parameterError(kTypeWriteError,
                                      data.empty() ? kLengthUnderrun : kLengthOverrun);
            }
            switch (data[0]) {
                case kDeviceReset:
                    // Only a flag, because this runs under deviceMutex, while sensorTick calls
                    // setPlugged after releasing it.
                    sensor.resetAsked = true;  // the serving thread pulls it after the answer
                    return writeDone();
                case kRestoreFactory:
                    device.applicationTag = kFactoryTag;
                    sensor.switchPoint1 = kSensorSwitchPoint1;
                    sensor.switchPoint2 = kSensorSwitchPoint2;
                    return writeDone();
                // Acknowledged without changing anything.
                case kApplicationReset:
                case kBackToBox:
                    return writeDone();
                default:
                    return parameterError(kTypeWriteError, kFunctionNotAvailable);
            }
        case kIndexSwitchPoint1:
        case kIndexSwitchPoint2: {
            if (data.size() != 2) {
                return parameterError(kTypeWriteError,
                                      data.size() > 2 ? kLengthOverrun : kLengthUnderrun);
            }
            // High byte first: 04 E2 is 1250.
            const uint16_t value = static_cast<uint16_t>((data[0] << 8) | data[1]);
            // The maximum itself is allowed. 2500 (09 C4) is refused with 80 30 and the old value
            // stays. The two switch points are not compared with each other.
            if (value > kSensorSwitchPointMax) {
                return parameterError(kTypeWriteError, kValueOutOfRange);
            }
            (index == kIndexSwitchPoint1 ? sensor.switchPoint1 : sensor.switchPoint2) = value;
            return writeDone();
        }
        // What remains is read-only: the two status indexes, the operating hours and the sensor's
        // texts.
        default:
            return parameterError(kTypeWriteError, kAccessDenied);
    }
}

void SimMaster::Impl::sensorLook() {
    if (mode.load() != Mode::Firmware) {
        return;  // the port is not run from the boot loader
    }
    // Taken before deviceMutex and held until the event is sent, so that events leave in the order
    // the warning changed. Calling this with deviceMutex held would reverse the lock order and
    // could deadlock.
    std::lock_guard order(sensorEventMutex);
    std::optional<uint8_t> qualifier;
    {
        std::lock_guard lock(deviceMutex);
        if (!device.sensor || !plugged) {
            return;
        }
        const uint16_t distance = sensorDistanceNow();
        // A switch is on only below its point. At 1234 with points 1000 and 1500 the process data
        // is 04 D2 02; at exactly 1500 both are off.
        const uint8_t switches = static_cast<uint8_t>((distance < sensor.switchPoint1 ? 0x01 : 0) |
                                                      (distance < sensor.switchPoint2 ? 0x02 : 0));
        processIn = {highByte(distance), lowByte(distance), switches};
        const bool beyond = distance > kSensorRangeLimit;
        // Only a change is reported; a target that stays beyond the limit causes no further
        // events.
        if (beyond != sensor.rangeWarning) {
            sensor.rangeWarning = beyond;
            qualifier = beyond ? kWarningAppears : kWarningDisappears;
        }
    }
    // Sent after deviceMutex is released, so a host slow to read does not block access to the
    // device.
    if (qualifier) {
        send(encodeEvent(kEventRangeOverrun, {0x00, *qualifier, 0x00, kOrdinaryEvent, 0x00},
                         kEventFrameSize));
    }
}

void SimMaster::Impl::sensorTick() {
    if (mode.load() != Mode::Firmware) {
        return;
    }
    const Clock::time_point now = Clock::now();
    bool pull = false;
    bool plug = false;
    {
        // Decides under the lock and acts after it, as sensorLook locks deviceMutex itself. One
        // tick either pulls or plugs, never both.
        std::lock_guard lock(deviceMutex);
        if (sensor.resetAsked) {
            sensor.resetAsked = false;
            // A reset asked of a device already unplugged is dropped, and no replug is scheduled.
            pull = plugged;
            if (pull) {
                sensor.replugAt = now + kSensorResetMs;
            }
        } else if (sensor.replugAt && now >= *sensor.replugAt) {
            sensor.replugAt.reset();
            plug = true;
        }
    }
    if (pull) {
        setPlugged(false);
    }
    if (plug) {
        setPlugged(true);
    }
    // A replugged sensor is looked at immediately, without waiting out the interval, so its
    // process data is fresh.
    if (plug || now >= nextSensorLook) {
        nextSensorLook = now + kSensorLookMs;
        sensorLook();
    }
}

}  // namespace sim
