// SPDX-License-Identifier: MIT
// The simulated master's running firmware: its identification, the start of
// a download, and the IO-Link port: the port state, the device's parameters
// and process data, and the device plugged or pulled. A distance sensor's
// own parts are in sim_sensor.cpp.
#include "sim_master_impl.h"

#include <algorithm>

namespace sim {

// Works on a copy of identity taken under configMutex, since powerUp() may replace version and
// edition when another image starts.
Bytes SimMaster::Impl::identificationPayload() const {
    Identity id;
    {
        std::lock_guard lock(configMutex);
        id = identity;
    }
    // Picks single characters, so the payload carries text digits, not numbers. Version "1.2.3"
    // gives '1', '2', '3' from positions 0, 2 and 4; a shorter "1.2" gives '1', '2', '0', and
    // edition "A" is filled up with a blank.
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

void SimMaster::Impl::addFirmwareHandlers() {
    firmwareHandlers[kTypeIdentify] = [this](const Request&) {
        return encodeFrame(kTypeIdentify, identificationPayload());
    };
    firmwareHandlers[kTypeStartDownload] = [this](const Request& request) {
        mode = Mode::Download;  // the answer still goes out at the old speed
        return statusFrame(request.type, kStatusOk);
    };
    // Copies the handler the firmware table holds at this moment, so this line must stay below the
    // assignment above. A master waiting for the start request then enters download mode in the
    // same way.
    startWaitHandlers[kTypeStartDownload] = firmwareHandlers[kTypeStartDownload];
    addPortHandlers();
}

// Handlers that touch the device's data directly take deviceMutex themselves; those for port
// state, read and write leave the locking to the method they call.
void SimMaster::Impl::addPortHandlers() {
    firmwareHandlers[kTypeControl] = [this](const Request& request) {
        // A payload under two bytes leaves the last control request as it was, yet the answer is
        // the same set status.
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
    // The process input types share one handler body; each answer carries the type it was asked
    // with.
    for (const uint8_t type : kProcessInTypes) {
        firmwareHandlers[type] = [this](const Request& request) {
            // Called before deviceMutex is taken, as in the exchange handler, so the inputs are
            // read after the sensor's look.
            sensorLook();
            std::lock_guard lock(deviceMutex);
            return encodeFrame(request.type, plugged ? processIn : Bytes{});
        };
    }
    firmwareHandlers[kTypeProcessOut] = [this](const Request& request) {
        std::lock_guard lock(deviceMutex);
        // With no device the answer is an empty frame instead of a status, and the outputs stay
        // untouched.
        if (!plugged) {
            return encodeFrame(request.type, {});
        }
        writeOutputs(request.payload);
        return statusFrame(request.type, kStatusOk);
    };
    firmwareHandlers[kTypeExchange] = [this](const Request& request) {
        sensorLook();
        std::lock_guard lock(deviceMutex);
        if (!plugged) {
            return encodeFrame(request.type, {});
        }
        // Outputs are written before the inputs are read, so a device that echoes shows the new
        // bytes in this same answer.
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

std::array<uint8_t, 4> SimMaster::Impl::portState() const {
    std::lock_guard lock(deviceMutex);
    if (!plugged) {
        return {0x00, 0x00, 0x00, 0x00};
    }
    return {kPortOperate, device.comSpeed, device.minCycleTime, 0x00};
}

// Index (LE), subindex.
Bytes SimMaster::Impl::readParameter(std::span<const uint8_t> payload) const {
    // The lock is held to the end, so the device cannot be pulled or changed halfway through a
    // read. The plug is checked before the length: a short request to a pulled device gets
    // kIndexNotAvailable, not kLengthUnderrun.
    std::lock_guard lock(deviceMutex);
    if (!plugged) {
        return parameterError(kTypeReadError, kIndexNotAvailable);
    }
    if (payload.size() < 3) {
        return parameterError(kTypeReadError, kLengthUnderrun);
    }
    // Low byte first: 0x12 0x01 is index 0x0112.
    const uint16_t index = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
    const uint8_t subindex = payload[2];
    // The page is answered ahead of the sensor, so sensorRead() is not asked for this index;
    // writeParameter asks the sensor first.
    if (index == kIndexPage) {
        const Bytes page = directParameterPage(device);
        if (subindex == 0) {
            return countedFrame(kTypeReadData, std::nullopt, page);
        }
        if (subindex > kPageSize) {
            return parameterError(kTypeReadError, kSubindexNotAvailable);
        }
        // Subindexes count from 1: subindex 1 is the page's byte 0, and kPageSize is its last
        // byte. Subindex 0, the whole page, has returned above, so the subtraction cannot go below
        // zero.
        return countedFrame(kTypeReadData, std::nullopt,
                            std::span<const uint8_t>(page).subspan(subindex - 1, 1));
    }
    if (device.sensor) {
        // An empty result means the sensor leaves this index to the common text parameters below.
        if (std::optional<Bytes> answer = sensorRead(index, subindex)) {
            return *answer;
        }
    }
    const TextParameter* text = findText(index);
    if (text == nullptr) {
        return parameterError(kTypeReadError, kIndexNotAvailable);
    }
    if (subindex != 0) {
        return parameterError(kTypeReadError, kSubindexNotAvailable);
    }
    // The table entry holds a pointer to a string member, applied here to the current device.
    const std::string& value = device.*text->text;
    const Bytes bytes(value.begin(), value.end());
    return countedFrame(kTypeReadData, std::nullopt, bytes);
}

// Index (LE), subindex, count n, n bytes.
Bytes SimMaster::Impl::writeParameter(std::span<const uint8_t> payload) {
    std::lock_guard lock(deviceMutex);
    if (!plugged) {
        return parameterError(kTypeWriteError, kIndexNotAvailable);
    }
    // The first test guards the reading of payload[3]. A count of 5 needs at least 9 bytes; bytes
    // beyond the count are ignored.
    if (payload.size() < 4 || payload.size() < size_t{4} + payload[3]) {
        return parameterError(kTypeWriteError, kLengthUnderrun);
    }
    const uint16_t index = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
    const uint8_t subindex = payload[2];
    const std::span<const uint8_t> data = payload.subspan(4, payload[3]);
    if (device.sensor) {
        if (std::optional<Bytes> answer = sensorWrite(index, subindex, data)) {
            return *answer;
        }
    }
    const TextParameter* text = findText(index);
    // The checks run from index to subindex to access to length, and the first that fails picks
    // the error. The page passes this one although it has no text entry.
    if (index != kIndexPage && text == nullptr) {
        return parameterError(kTypeWriteError, kIndexNotAvailable);
    }
    const bool subindexExists = subindex == 0 || (index == kIndexPage && subindex <= kPageSize);
    if (!subindexExists) {
        return parameterError(kTypeWriteError, kSubindexNotAvailable);
    }
    // A null text can only be the page here, which exists but cannot be written.
    if (text == nullptr || text->writableUpTo == 0) {
        return parameterError(kTypeWriteError, kAccessDenied);
    }
    if (data.size() > text->writableUpTo) {
        return parameterError(kTypeWriteError, kLengthOverrun);
    }
    // Replaces the whole string, so a shorter text leaves no old tail and a count of 0 empties it.
    device.*text->text = std::string(data.begin(), data.end());
    return statusFrame(kTypeWriteDone, kStatusOk);
}

// Under deviceMutex. The device echoes its outputs on its inputs (the
// sensor does not).
void SimMaster::Impl::writeOutputs(std::span<const uint8_t> data) {
    // Longer data is cut to the size of processOut; shorter data leaves the remaining outputs at
    // their old values.
    std::copy_n(data.begin(), std::min(data.size(), processOut.size()), processOut.begin());
    if (device.sensor) {
        return;
    }
    // The echo is bounded by all three sizes: 3 bytes of data, 2 of outputs and 4 of inputs echo 2
    // bytes, and the other inputs keep their values.
    const size_t echoed = std::min({data.size(), processOut.size(), processIn.size()});
    std::copy_n(data.begin(), echoed, processIn.begin());
}

// Changes the state under deviceMutex but sends the event after releasing it, still holding
// sensorEventMutex. Code that needs both must take them in this order, or two threads could block
// each other.
void SimMaster::Impl::setPlugged(bool value) {
    // The sensor's warning events keep their place after this event.
    std::lock_guard order(sensorEventMutex);
    {
        std::lock_guard lock(deviceMutex);
        // Setting the same state again sends no second event and does not restart the sensor's
        // wave.
        if (plugged == value) {
            return;
        }
        plugged = value;
        // A sensor starts measuring afresh; pulled, it warns of nothing.
        sensor.rangeWarning = false;
        if (value) {
            sensor.waveStart = Clock::now();
        }
    }
    send(encodeEvent(kEventDevice,
                     {0x00, value ? kDeviceFound : kDeviceLost, 0x00, kOrdinaryEvent, 0x00},
                     kEventFrameSize));
}

}  // namespace sim
