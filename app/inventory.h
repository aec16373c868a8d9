// SPDX-License-Identifier: MIT
// iolink-update --list: the masters found and what a normal run would do
// with each, as lines or as one JSON document.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// What a normal run does with a rated master.
enum MasterAction {
    ACTION_UPDATE,         // updates it to the carried version
    ACTION_OTHER_EDITION,  // leaves it: no carried image is of its edition
    ACTION_NEWER,          // leaves it: it runs a newer version than the carried image
    ACTION_TOO_OLD,        // the service message: too old to be updated
};

// The action for the registry's master at `position` (rated already).
MasterAction ActionOf(uint8_t position);

// One line per master of the registry (port, USB product ID and serial
// number, version, edition code and name, and the action) through Print; or,
// with json, one JSON array of objects on `out`, and nothing else there.
void ListMasters(bool json, FILE* out);

// Writes `text` as a JSON string (quoted, escaped): quotes, backslashes and
// control characters escaped, and bytes outside ASCII as \u00XX, so that
// whatever bytes a device reports the document stays valid UTF-8.
void WriteJsonString(FILE* out, const char* text, size_t size);
