// SPDX-License-Identifier: MIT
// The simulated master's boot loader: erasing the flash, storing blocks,
// the restart, and what the master runs when it powers up.
#include "sim_master_impl.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace sim {

void SimMaster::Impl::addBootHandlers() {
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
        // On a modelled line the master answers first and takes its time to
        // run again (see restartAfterAnswer); on the instant line at once.
        if (restartTime() > Clock::duration::zero()) {
            restartPending = true;
        } else {
            powerUp();
        }
        return statusFrame(request.type, kStatusOk);
    };
}

void SimMaster::Impl::restartAfterAnswer() {
    restartPending = false;
    (void)waitLineIdle(kReadingTime);
    if (!pause(std::chrono::duration_cast<std::chrono::microseconds>(restartTime()))) {
        return;
    }
    dropInput();  // a master starting up hears nothing
    powerUp();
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

}  // namespace sim
