// SPDX-License-Identifier: MIT
// The update of one master: download the carried image through its boot
// loader, restart it and read the new version back.
#pragma once

#include <cstdint>

#include "catalogue.h"
#include "masterlink.h"

// 0 when every block was written and the master answered after the restart
// with the carried image's version, else 1. Nothing is sent when the build
// carries the stand-in image without IOLINK_UPDATE_STANDIN_OK=1, or when the
// master's port no longer belongs to the USB device it was found on.
int UpdateMaster(uint8_t index);

// A build that carries the stand-in image flashes only where the environment
// says IOLINK_UPDATE_STANDIN_OK=1; otherwise true, with one line on standard
// error naming the port.
bool StandInRefused(const char* portName);

// The download phase on a connection at download speed: "Downloading", the
// full 64-byte blocks with progress dots, the tail block filled with 0xFF,
// "Done". False when a block failed (its line is printed and the download
// goes on).
bool DownloadImage(int32_t handle, const FirmwareImage& image, int downloadSize);

// How a flash through the boot loader went, for the caller's result and hints.
struct FlashRun {
    bool eraseBegun;       // the erase went out: from here on the flash may be incomplete
    bool eraseUnanswered;  // the erase got no answer at all (-6)
    bool allWritten;       // every block was written
    bool identified;       // the restarted master answered the identification
    IdentInfo info;        // its answer
};

// The procedure from the start-download request on, over `handle`, a
// connection at normal speed to `portName` (closed here): the request, the
// pause, the connection at download speed, the erase, the blocks of
// `downloadSize` bytes, the restart, the pause, and the identification of
// the restarted master ("New Master Version: ..."). A start request that
// fails ends the procedure with its error line, unless fromBootLoader: the
// master may already wait in its boot loader and not answer it, so the request
// is awaited with the short limit and its answer ignored, and an erase that
// gets no answer ends the procedure without a line (the caller says what it
// means). False when it
// ended early (run says where).
bool FlashFromStartRequest(int32_t handle, const char* portName, const FirmwareImage& image,
                           int downloadSize, bool fromBootLoader, FlashRun* run);

// One line on standard error when the port's USB-serial chip, as its driver
// keeps it (Windows), holds the master's answers longer than
// LATENCY_HINT_ABOVE_MS: what that costs and where to set it. Nothing where
// the system does not tell (Linux: the tool asks the chip for 1 ms itself).
#define LATENCY_HINT_ABOVE_MS 4
void HintLatencyTimer(const char* portName);

// One line on standard error after a flash that failed once its erase had
// begun: the master may now wait in its boot loader, and how to flash it
// again (duringRecovery: the flash was --recover's own).
void HintRecovery(const char* portName, bool duringRecovery);
