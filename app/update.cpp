// SPDX-License-Identifier: MIT
#include "update.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "catalogue.h"
#include "child_report.h"
#include "console.h"
#include "link.h"
#include "port_lock.h"
#include "registry.h"

namespace {

// Flashes a registered master through its boot loader and judges the result by the version it
// reports afterwards. UpdateMaster takes the port lock, UpdateLocked checks that the device is
// still the one found, and FlashFromStartRequest holds off stops while FlashHeld goes from the
// start request to the identification. The port is closed and reopened twice on the way, because
// the erase and the blocks need the download speed. FlashRun carries back how far the flash came.
constexpr int kProgressSteps = 30;

// Writes one block; on failure prints its line. True when it was written.
bool WriteBlock(int32_t handle, int address, const uint8_t* data) {
    if (WriteFlashBlock(handle, static_cast<uint16_t>(address & 0xFFFF), UPDATE_BLOCK_SIZE, data) ==
        0) {
        return true;
    }
    Print("\n\rError while writing to Address 0x%04X.\n\r", static_cast<unsigned>(address));
    return false;
}

}  // namespace

// With 64-byte blocks, 6000 bytes make 93 full blocks up to address 5952 and a tail of 48 bytes,
// 94 blocks in all. A failed block does not end the loop, so one run names each address that
// failed, and the false result keeps the caller from reporting success.
bool DownloadImage(int32_t handle, const FirmwareImage& image, int downloadSize) {
    const int progressStep = downloadSize / kProgressSteps;
    int previousRemainder = 0;
    bool allWritten = true;

    PrintProgress("Downloading");
    const int blocks = (downloadSize + UPDATE_BLOCK_SIZE - 1) / UPDATE_BLOCK_SIZE;
    // No percentage is -1, so the first block is reported even when it rounds down to 0, as 1 of
    // 200 blocks does.
    int reportedPercent = -1;
    // The parent of a child run hears of the blocks as the percentage grows.
    auto report = [&](int address) {
        const int written = address / UPDATE_BLOCK_SIZE + 1;
        const int percent = written * 100 / blocks;
        if (percent != reportedPercent) {
            reportedPercent = percent;
            ReportToParent("block %d %d", written, blocks);
        }
    };
    int address = 0;
    // The loop leaves address just after the last full block, which is where the tail begins.
    for (; address < downloadSize - downloadSize % UPDATE_BLOCK_SIZE;
         address += UPDATE_BLOCK_SIZE) {
        if (!WriteBlock(handle, address, image.imageData + address)) {
            allWritten = false;
            continue;
        }
        report(address);
        // A dot whenever the address passes a multiple of the progress step.
        // An image too small for thirty steps shows no dots.
        if (progressStep > 0) {
            // With 6000 bytes the step is 200: address 192 leaves 192 and address 256 leaves 56,
            // so the remainder fell and a dot follows.
            const int remainder = address % progressStep;
            if (remainder < previousRemainder) {
                PrintProgress(".");
            }
            previousRemainder = remainder;
        }
    }
    const int tail = downloadSize % UPDATE_BLOCK_SIZE;
    if (tail != 0) {
        uint8_t block[UPDATE_BLOCK_SIZE];
        std::memset(block, 0xFF, sizeof block);
        std::memcpy(block, image.imageData + address, static_cast<size_t>(tail));
        // The write stands left of && so that the tail is sent even after an earlier block failed.
        allWritten = WriteBlock(handle, address, block) && allWritten;
        report(address);
    }
    PrintProgress("Done\n\r");
    return allWritten;
}

namespace {

// Each return leaves no connection open and download mode off. True means only that the procedure
// got as far as the identification; failed blocks or a missing answer show in run alone.
bool FlashHeld(int32_t handle, const char* portName, const FirmwareImage& image, int downloadSize,
               bool fromBootLoader, FlashRun* run) {
    ReportToParent("start");
    const int32_t started = StartDownload(handle);
    // Every later command may take the long wait (an erase takes seconds).
    g_shortTimeout.store(0);
    if (started != 0 && !fromBootLoader) {
        PrintLine("Error while initializing Download...");
        CloseMasterPort(handle);
        return false;
    }
    CloseMasterPort(handle);
    g_platformOps.sleepMilliseconds(UPDATE_REOPEN_PAUSE_MS);

    g_downloadMode.store(1);
    uint32_t openError = 0;
    handle = OpenMasterPortWithReason(portName, 1, &openError);
    if (handle <= 0) {
        PrintLine("Error while reopening (baudrate-change) the Port...");
        ReportOpenFailure(portName, openError);
        g_downloadMode.store(0);
        return false;
    }
    ReportToParent("erase");
    PrintProgressLine("Erasing flash...");
    // Set before the command goes out, since an erase that fails or gets no answer may still have
    // changed the flash, and the recovery hint depends on this flag.
    run->eraseBegun = true;
    const int32_t erased = EraseFlash(handle);
    if (erased != 0) {
        run->eraseUnanswered = erased == MLINK_ERR_TIMEOUT;
        // An update prints every erase error, a timeout included; a recovery leaves out the
        // timeout alone, which eraseUnanswered passes to the caller.
        if (!fromBootLoader || !run->eraseUnanswered) {
            Print("Error while erasing flash... (Error %d)\n\r", erased);
        }
        CloseMasterPort(handle);
        g_downloadMode.store(0);
        return false;
    }
    run->allWritten = DownloadImage(handle, image, downloadSize);

    DelayMicroseconds(UPDATE_RESTART_DELAY_US);
    ReportToParent("restart");
    // The result is not looked at: the identification after reopening shows whether the master
    // came back.
    RestartMaster(handle);
    CloseMasterPort(handle);
    g_downloadMode.store(0);
    g_platformOps.sleepMilliseconds(UPDATE_RESTART_PAUSE_MS);

    handle = OpenMasterPortWithReason(portName, 0, &openError);
    if (handle <= 0) {
        PrintLine("Error while reopening (baudrate-change) the Port after downloading...");
        ReportOpenFailure(portName, openError);
        return false;
    }
    const int32_t identified = IdentifyMaster(handle, &run->info);
    if (identified == 0) {
        run->identified = true;
        ReportToParent("version %s", run->info.versionText);
        // An update's result line; a recovery ends with a line of its own.
        void (*const result)(const char*, ...) = fromBootLoader ? PrintProgress : Print;
        result("New Master Version:  %s %s\n\r", run->info.versionText, run->info.editionCode);
    } else {
        Print("Error in Restart of Master: %i\n", identified);
    }
    CloseMasterPort(handle);
    return true;
}

}  // namespace

void HintLatencyTimer(const char* portName) {
    const int latency = g_platformOps.portLatencyTimer(portName);
    if (latency <= LATENCY_HINT_ABOVE_MS) {
        return;
    }
    PrintHint(
        "iolink-update: the USB-serial chip of %s holds each answer of the master up to %d ms "
        "(its latency timer; at 16 ms an update takes about 14 s instead of 10 s at 1 ms). To "
        "set it to 1: Device Manager, Ports (COM & LPT), the port %s, Properties, Port "
        "Settings, Advanced..., Latency Timer (msec)\n",
        portName, latency, portName);
}

// FlashHeld has several returns, and wrapping it here makes each of them pass the release of the
// stops. *run is cleared first, so the fields of steps not reached read false after an early end.
bool FlashFromStartRequest(int32_t handle, const char* portName, const FirmwareImage& image,
                           int downloadSize, bool fromBootLoader, FlashRun* run) {
    *run = FlashRun{};
    HintLatencyTimer(portName);
    // From the start request until the restarted master has answered, its
    // flash may be incomplete: nothing stops the tool by accident.
    PlatformNameFlashedPort(portName);
    PlatformHoldStops();
    const bool completed = FlashHeld(handle, portName, image, downloadSize, fromBootLoader, run);
    PlatformReleaseStops();
    return completed;
}

void HintRecovery(const char* portName, bool duringRecovery) {
    PrintHint(
        "iolink-update: the %s of the master on %s failed after its flash was erased; it "
        "may %s wait in its boot loader: iolink-update --recover %s flashes it again\n",
        duringRecovery ? "recovery" : "update", portName, duringRecovery ? "still" : "now",
        portName);
}

bool StandInRefused(const char* portName) {
    if (!g_firmwareIsStandIn) {
        return false;
    }
    const char* allowed = std::getenv("IOLINK_UPDATE_STANDIN_OK");
    if (allowed != nullptr && std::strcmp(allowed, "1") == 0) {
        return false;
    }
    PrintHint(
        "iolink-update: this build carries the stand-in firmware image, which is for simulated "
        "masters only; nothing was sent to the master on %s. Build the tool with the real image "
        "(-DMLINK_FIRMWARE_IMAGE=...), or set IOLINK_UPDATE_STANDIN_OK=1 for a simulated "
        "master\n",
        portName);
    return true;
}

namespace {

// Runs with the port lock held by UpdateMaster. Success needs every block written, an answer after
// the restart and the carried version in that answer. A different version gets its own line but no
// recovery hint, since a master that answers is not waiting in its boot loader.
int UpdateLocked(const MasterRecord& record, const FirmwareImage& image) {
    // The port must still belong to the USB device the master was found on:
    // another master plugged in there meanwhile was never rated.
    if (record.devicePath[0] != '\0') {
        if (!StillTheMasterFound(record)) {
            Print("The master on %s has changed since it was found: nothing was flashed.\n",
                  record.portName);
            return 1;
        }
    }

    const int32_t handle = OpenMasterPort(record.portName, 0);
    PrintProgress("Current Master Version:  %s %s\n\r", record.versionText, record.editionCode);
    PrintProgress("Flashing: %s\n\r", image.imageVersion);
    // Gives the start request the long wait too; FlashHeld lifts the short limit only after that
    // request.
    g_shortTimeout.store(0);
    const int downloadSize = DownloadSize(&image, VersionNumber(record.versionText));
    FlashRun run;
    FlashFromStartRequest(handle, record.portName, image, downloadSize, false, &run);
    if (run.identified && run.allWritten) {
        if (std::strcmp(run.info.versionText, image.imageVersion) == 0) {
            return 0;
        }
        // The edition is not compared: a master whose product ID fixes its
        // edition may report another.
        Print("The master on %s reports version %s after the download, not %s.\n", record.portName,
              run.info.versionText, image.imageVersion);
        return 1;
    }
    // An end before the erase left no incomplete flash behind, so it gets no recovery hint.
    if (run.eraseBegun) {
        HintRecovery(record.portName, false);
    }
    return 1;
}

}  // namespace

int UpdateMaster(uint8_t index) {
    const MasterRecord& record = g_masters[index];
    const FirmwareImage& image = g_firmwareCatalogue[record.catalogueEntry - 1];
    if (StandInRefused(record.portName)) {
        return 1;
    }
    // No other run opens the port from the first connection to the last.
    uint32_t holder = 0;
    if (!TakePortLockAfterAnyLook(record.portName, &holder)) {
        HintPortLockHeld(record.portName, holder, "nothing was flashed");
        return 1;
    }
    const int result = UpdateLocked(record, image);
    GivePortLock(record.portName);
    return result;
}
