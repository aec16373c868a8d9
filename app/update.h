// The update of one master: download the carried image through its boot
// loader, restart it and read the new version back.
#pragma once

#include <cstdint>

#include "catalogue.h"

// 0 when every block was written and the master answered after the restart,
// else 1.
int UpdateMaster(uint8_t index);

// The download phase on a connection at download speed: "Downloading", the
// full 64-byte blocks with progress dots, the tail block filled with 0xFF,
// "Done". False when a block failed (its line is printed and the download
// goes on).
bool DownloadImage(int32_t handle, const FirmwareImage& image, int downloadSize);
