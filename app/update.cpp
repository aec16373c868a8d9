#include "update.h"

#include <cstdio>
#include <cstring>

#include "catalogue.h"
#include "console.h"
#include "link.h"
#include "registry.h"

namespace {

constexpr int kBlockSize = 64;
constexpr int kProgressSteps = 30;
constexpr uint32_t kReopenPauseMs = 400;
constexpr uint32_t kRestartPauseMs = 1000;
constexpr int32_t kRestartDelayMicroseconds = 50;

// Writes one block; on failure prints its line. True when it was written.
bool WriteBlock(int32_t handle, int address, const uint8_t* data) {
    if (WriteFlashBlock(handle, static_cast<uint16_t>(address & 0xFFFF), kBlockSize, data) == 0) {
        return true;
    }
    Print("\n\rError while writing to Address 0x%04X.\n\r", static_cast<unsigned>(address));
    return false;
}

}  // namespace

bool DownloadImage(int32_t handle, const FirmwareImage& image, int downloadSize) {
    const int progressStep = downloadSize / kProgressSteps;
    int previousRemainder = 0;
    bool allWritten = true;

    Print("Downloading");
    int address = 0;
    for (; address < downloadSize - downloadSize % kBlockSize; address += kBlockSize) {
        if (!WriteBlock(handle, address, image.imageData + address)) {
            allWritten = false;
            continue;
        }
        // A dot whenever the address passes a multiple of the progress step.
        // An image too small for thirty steps shows no dots.
        if (progressStep > 0) {
            const int remainder = address % progressStep;
            if (remainder < previousRemainder) {
                Print(".");
            }
            previousRemainder = remainder;
        }
    }
    const int tail = downloadSize % kBlockSize;
    if (tail != 0) {
        uint8_t block[kBlockSize];
        std::memset(block, 0xFF, sizeof block);
        std::memcpy(block, image.imageData + address, static_cast<size_t>(tail));
        allWritten = WriteBlock(handle, address, block) && allWritten;
    }
    Print("Done\n\r");
    return allWritten;
}

int UpdateMaster(uint8_t index) {
    int result = 1;
    const MasterRecord& record = g_masters[index];
    const FirmwareImage& image = g_firmwareCatalogue[record.catalogueEntry - 1];

    int32_t handle = OpenMasterPort(record.portName, 0);
    Print("Current Master Version:  %s %s\n\r", record.versionText, record.editionCode);
    Print("Flashing: %s\n\r", image.imageVersion);
    g_shortTimeout.store(0);
    if (StartDownload(handle) != 0) {
        PrintLine("Error while initializing Download...");
        CloseMasterPort(handle);
        return 1;
    }
    CloseMasterPort(handle);
    g_platformOps.sleepMilliseconds(kReopenPauseMs);

    g_downloadMode.store(1);
    handle = OpenMasterPort(record.portName, 1);
    if (handle <= 0) {
        PrintLine("Error while reopening (baudrate-change) the Port...");
        g_downloadMode.store(0);
        return 1;
    }
    PrintLine("Erasing flash...");
    const int32_t erased = EraseFlash(handle);
    if (erased != 0) {
        Print("Error while erasing flash... (Error %d)\n\r", erased);
        CloseMasterPort(handle);
        g_downloadMode.store(0);
        return 1;
    }
    const int downloadSize = DownloadSize(&image, VersionNumber(record.versionText));
    const bool allWritten = DownloadImage(handle, image, downloadSize);

    DelayMicroseconds(kRestartDelayMicroseconds);
    RestartMaster(handle);
    CloseMasterPort(handle);
    g_downloadMode.store(0);
    g_platformOps.sleepMilliseconds(kRestartPauseMs);

    handle = OpenMasterPort(record.portName, 0);
    if (handle <= 0) {
        PrintLine("Error while reopening (baudrate-change) the Port after downloading...");
        return 1;
    }
    IdentInfo info;
    const int32_t identified = IdentifyMaster(handle, &info);
    if (identified == 0) {
        Print("New Master Version:  %s %s\n\r", info.versionText, info.editionCode);
        if (allWritten) {
            result = 0;
        }
    } else {
        Print("Error in Restart of Master: %i\n", identified);
    }
    CloseMasterPort(handle);
    return result;
}
