// SPDX-License-Identifier: MIT
// The lines that the stops print while a master's flash may be incomplete,
// made once the port is known: the signal and console handlers may only
// write what is ready. Each names the port and the way back to a master left
// in its boot loader.
#pragma once

#include <stdio.h>

#include <cstddef>

struct StopTexts {
    char warning[512];  // a first Ctrl+C: passed over, remembered
    char stopped[384];  // a second Ctrl+C ends the tool mid-flash
    char held[320];     // a termination request waits for the flash's end
    size_t warningLength;
    size_t stoppedLength;
    size_t heldLength;
};

// A port name of no more than 128 characters is printed whole.
inline void MakeStopTexts(const char* portName, StopTexts* texts) {
    const char* port = portName != nullptr && portName[0] != '\0' ? portName : "PORT";
    auto made = [](int length, size_t size) {
        if (length < 0) {
            return static_cast<size_t>(0);
        }
        return static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
    };
    texts->warningLength = made(
        snprintf(texts->warning, sizeof texts->warning,
                 "iolink-update: interrupting now leaves the master on %.128s in its boot loader "
                 "(iolink-update --recover %.128s would flash it again); press Ctrl+C again "
                 "within five seconds to stop anyway, else the tool stops once this flash has "
                 "ended\n",
                 port, port),
        sizeof texts->warning);
    texts->stoppedLength =
        made(snprintf(texts->stopped, sizeof texts->stopped,
                      "iolink-update: stopped during the flash of the master on %.128s; it may now "
                      "wait in its boot loader: iolink-update --recover %.128s flashes it again\n",
                      port, port),
             sizeof texts->stopped);
    texts->heldLength =
        made(snprintf(texts->held, sizeof texts->held,
                      "iolink-update: the flash of the master on %.128s finishes first; the tool "
                      "stops once it has ended\n",
                      port),
             sizeof texts->held);
}
