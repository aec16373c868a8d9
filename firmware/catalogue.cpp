// SPDX-License-Identifier: MIT
#include "catalogue.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console.h"
#include "registry.h"

namespace {

// Decides whether a master may take a carried firmware image and how many of its bytes to send.
// CheckUpdatable compares versions as the integers VersionNumber makes of their texts, and records
// a match in the shared master table and update counter. DownloadSize works from a version number
// its caller passes in.
void PrintServiceMessage() {
    PrintLine("Error your Master is to old (<1.0.4) for updates.");
    PrintLine("Please send it in to Velmorad:");
    PrintLine("");
    PrintLine("Velmorad");
    PrintLine("Am Sensorpark 7");
    PrintLine("12345 Musterstadt");
}

}  // namespace

int VersionNumber(const char* text) {
    // Positions 0, 2 and 4 hold x, y and z; a shorter text reads as ending
    // there, so nothing past its terminator is looked at.
    const size_t length = strnlen(text, 5);
    const char x = length > 0 ? text[0] : '\0';
    const char y = length > 2 ? text[2] : '\0';
    const signed char z = static_cast<signed char>(length > 4 ? text[4] : '\0');
    // "1.0.4" gives the digits 1004. "1.0" ends the string after three characters and reads as
    // 100.
    char digits[5] = {x, y, '0', static_cast<char>(z), '\0'};
    if (z >= 0x41) {
        digits[2] = '1';
        // For "1.0.B", 0x42 less 17 is the character '1', so the result is 1011.
        digits[3] = static_cast<char>(z - 17);
    }
    return std::atoi(digits);
}

void CheckUpdatable(uint8_t index) {
    MasterRecord& record = g_masters[index];
    for (int i = 0; i < FIRMWARE_CATALOGUE_COUNT; ++i) {
        const FirmwareImage& image = g_firmwareCatalogue[i];
        if (std::strcmp(record.editionCode, image.imageEdition) != 0) {
            continue;
        }
        const int masterVersion = VersionNumber(record.versionText);
        if (masterVersion < OLDEST_UPDATABLE_VERSION) {
            PrintServiceMessage();
            continue;
        }
        // An equal version passes, so a master may take the version it already has.
        if (masterVersion > VersionNumber(image.imageVersion)) {
            continue;
        }
        // Stored one-based: image 0 is recorded as 1.
        record.catalogueEntry = static_cast<uint8_t>(i + 1);
        ++g_updatableCount;
    }
}

int DownloadSize(const FirmwareImage* image, int masterVersion) {
    int size = static_cast<int>(image->imageSize);
    // A 60000-byte image is cut to 57343 for version 1007 but sent whole to 1008.
    if (masterVersion < FULL_FLASH_VERSION && size > OLD_MASTER_DOWNLOAD_LIMIT) {
        size = OLD_MASTER_DOWNLOAD_LIMIT;
    }
    return size;
}
