// SPDX-License-Identifier: MIT
// The firmware images the tool carries, and the rules that decide which
// master may take one.
#pragma once

#include <cstdint>

#define FIRMWARE_CATALOGUE_COUNT 1
// Version numbers below which a master is refused, or sent a shorter image.
#define OLDEST_UPDATABLE_VERSION 1004
#define FULL_FLASH_VERSION 1008
// The most an older master is sent: 0xDFFF bytes.
#define OLD_MASTER_DOWNLOAD_LIMIT 57343

struct FirmwareImage {
    uint32_t imageSize;
    char imageEdition[3];
    char imageVersion[7];
    const uint8_t* imageData;
};

extern const FirmwareImage g_firmwareCatalogue[FIRMWARE_CATALOGUE_COUNT];
// True when the build carries the stand-in image (for simulated masters).
extern const bool g_firmwareIsStandIn;

// x.y.z as 1000x + 100y + z; a z of A to J stands for 10 to 19.
int VersionNumber(const char* text);
// Marks the master at this registry position updatable when a catalogue image
// fits it; prints the service message for masters too old to be updated.
void CheckUpdatable(uint8_t index);
// Bytes of the image that a master of this version number is sent.
int DownloadSize(const FirmwareImage* image, int masterVersion);
