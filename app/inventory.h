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
    ACTION_NO_ANSWER,      // opened, but it never answered: it may wait in its boot loader
    ACTION_OTHER_RUN,      // not opened: another run of the tool is updating it
};

// The action for the registry's master at `position` (rated already).
MasterAction ActionOf(uint8_t position);

// The action's code in the JSON ("update", "other-edition", ...), and the
// action in words as the list line gives it ("leave it: another edition").
const char* ActionCode(MasterAction action);
void DescribeAction(MasterAction action, const char* portName, uint32_t holderPid, char* text,
                    size_t size);

// On `out`, and nothing else there: one line per master of the registry
// (port, USB product ID and serial number, version, edition code and name,
// and the action), then one for each master that was opened but never
// answered (port, USB product ID and serial number, and the way to --recover
// it); or, with json, the same as one JSON array of objects.
void ListMasters(bool json, FILE* out);

// Writes at most `size` bytes of `text` (up to its terminator) as a JSON
// string: quoted, valid UTF-8 passed through, quotes and backslashes escaped,
// control characters (C0, DEL, C1) as \u00XX, and whatever is not valid
// UTF-8 (a stray continuation byte, a sequence cut short, an overlong form, a
// surrogate, a value beyond U+10FFFF) as \ufffd, one for each byte that
// cannot begin a sequence and one for each longest valid beginning of a
// sequence cut short, so that whatever bytes a device reports the document
// stays valid UTF-8 and valid JSON.
void WriteJsonString(FILE* out, const char* text, size_t size);
