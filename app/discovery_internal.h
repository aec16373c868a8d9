// SPDX-License-Identifier: MIT
// What the search (discovery.cpp) and its hints (discovery_hints.cpp) share,
// beside registry.h.
#pragma once

#include <cstdint>

#include "registry.h"

// Whether a master of the registry is on that port.
bool IsRegistered(const char* portName);
// The record of a master known only by its port and USB device (no version,
// no edition).
void UnopenedRecord(const char* portName, const char* devicePath, MasterRecord* record);

// The ports the search passed over, each kept once: this user may not open
// it; another program has it open (with that program where the system
// tells); it was opened, but no master answered.
void NoteDeniedPort(const char* portName);
void NoteBusyPort(const char* portName);
void NoteSilentPort(const char* portName, const char* devicePath);
// Whether another run held the port's lock when the search came to it.
bool IsLocked(const char* portName);
