// SPDX-License-Identifier: MIT
#include "inventory.h"

#include <cstdio>
#include <cstring>

#include "catalogue.h"
#include "port_lock.h"
#include "registry.h"

// Lists masters as plain text lines or as one JSON array. ListMasters walks three groups in turn:
// the registry's masters, whose action ActionOf works out, then those that stayed silent, then
// those held by another run. Each goes through ListMaster, which gets its wording from
// DescribeAction and ActionCode. Text reported by a device passes through Shown on its way to a
// line and through WriteJsonString on its way to JSON. The registry must be rated beforehand,
// because ActionOf relies on the catalogue entry stored in each record.
const char* ActionCode(MasterAction action) {
    switch (action) {
        case ACTION_UPDATE:
            return "update";
        case ACTION_OTHER_EDITION:
            return "other-edition";
        case ACTION_NEWER:
            return "newer";
        case ACTION_TOO_OLD:
            return "too-old";
        case ACTION_NO_ANSWER:
            return "no-answer";
        case ACTION_OTHER_RUN:
            return "other-run";
    }
    return "";
}

// Always leaves a terminated string, cut short if `size` is too small. portName matters only for
// ACTION_NO_ANSWER and holderPid only for ACTION_OTHER_RUN.
void DescribeAction(MasterAction action, const char* portName, uint32_t holderPid, char* text,
                    size_t size) {
    switch (action) {
        case ACTION_UPDATE:
            std::snprintf(text, size, "update it to %s", g_firmwareCatalogue[0].imageVersion);
            return;
        case ACTION_OTHER_EDITION:
            std::snprintf(text, size, "leave it: another edition");
            return;
        case ACTION_NEWER:
            std::snprintf(text, size, "leave it: newer than the carried image");
            return;
        case ACTION_TOO_OLD:
            std::snprintf(text, size, "service message: too old");
            return;
        case ACTION_NO_ANSWER:
            std::snprintf(text, size,
                          "no answer: it may wait in its boot loader; iolink-update --recover %s "
                          "flashes it again",
                          portName);
            return;
        case ACTION_OTHER_RUN: {
            char held[96];
            DescribeHeldPort(holderPid, held, sizeof held);
            std::snprintf(text, size, "leave it: %s", held);
            return;
        }
    }
    // Reached only by a value outside the enumeration; the empty text keeps the caller's buffer
    // printable.
    text[0] = '\0';
}

namespace {

const char* OrUnknown(const char* text) {
    return text[0] != '\0' ? text : "unknown";
}

// A text from a device or a master for a terminal: control characters (a
// serial number may hold any byte) are shown as \xNN, never sent as they are.
template <size_t N>
void Shown(const char* text, char (&out)[N]) {
    // Callers size `out` at four times the source array, so even a text made up wholly of control
    // characters fits: each byte becomes at most four characters.
    size_t length = 0;
    // The margin of 5 is one escape (four characters) plus the terminator. With N = 16 the last
    // pass starts at length 10, an escape takes it to 14, and the terminator goes to index 14.
    for (; *text != '\0' && length + 5 < N; ++text) {
        // Where char is signed, a byte from 0x80 up would be negative and pass the < 0x20 test, so
        // UTF-8 text would come out as escapes.
        const unsigned char c = static_cast<unsigned char>(*text);
        if (c < 0x20 || c == 0x7F) {
            std::snprintf(out + length, N - length, "\\x%02X", c);
            length += 4;
        } else {
            out[length++] = static_cast<char>(c);
        }
    }
    out[length] = '\0';
}

// Takes the value as an array so that N bounds the read. The name is written unescaped, so it must
// be a plain literal.
template <size_t N>
void WriteField(FILE* out, const char* name, const char (&value)[N], bool last = false) {
    std::fprintf(out, "    \"%s\": ", name);
    WriteJsonString(out, value, N);
    std::fprintf(out, "%s\n", last ? "" : ",");
}

// One master: a line, or an object of the JSON array (the first without a
// comma before it).
void ListMaster(bool json, FILE* out, const MasterRecord& record, MasterAction action, bool first,
                uint32_t holderPid = 0) {
    char actionText[128];
    DescribeAction(action, record.portName, holderPid, actionText, sizeof actionText);
    if (!json) {
        // The 8 extra bytes cover "serial " (seven characters), so a fully escaped serial number
        // still fits.
        char serial[sizeof record.serialNumber * 4 + 8] = "no serial number";
        if (record.serialNumber[0] != '\0') {
            char shown[sizeof record.serialNumber * 4];
            Shown(record.serialNumber, shown);
            std::snprintf(serial, sizeof serial, "serial %s", shown);
        }
        char product[sizeof record.productId * 4];
        Shown(OrUnknown(record.productId), product);
        // For these two actions the line says unknown without reading the record's version and
        // edition fields.
        if (action == ACTION_NO_ANSWER || action == ACTION_OTHER_RUN) {
            std::fprintf(out, "%s: USB 0403:%s, %s, version unknown, edition unknown: %s\n",
                         record.portName, product, serial, actionText);
        } else {
            char version[sizeof record.versionText * 4];
            char edition[sizeof record.editionCode * 4];
            Shown(record.versionText, version);
            Shown(record.editionCode, edition);
            std::fprintf(out, "%s: USB 0403:%s, %s, version %s, edition %s (%s): %s\n",
                         record.portName, product, serial, version, edition,
                         OrUnknown(record.editionName), actionText);
        }
        return;
    }
    // WriteField needs an array, not a pointer. The longest code, "other-edition", takes 14 bytes
    // with its terminator.
    char code[16];
    std::snprintf(code, sizeof code, "%s", ActionCode(action));
    // The previous object ended without a newline, so this writes its comma, if one is due, and
    // then the line break.
    std::fprintf(out, "%s\n  {\n", first ? "" : ",");
    WriteField(out, "port", record.portName);
    WriteField(out, "usbProductId", record.productId);
    WriteField(out, "usbSerialNumber", record.serialNumber);
    WriteField(out, "version", record.versionText);
    WriteField(out, "editionCode", record.editionCode);
    WriteField(out, "editionName", record.editionName);
    WriteField(out, "action", code);
    if (action == ACTION_OTHER_RUN) {
        // The other run's process id, null where the system does not tell.
        if (holderPid != 0) {
            std::fprintf(out, "    \"otherRunPid\": %u,\n", static_cast<unsigned>(holderPid));
        } else {
            std::fprintf(out, "    \"otherRunPid\": null,\n");
        }
    }
    // Kept last because it is the field without a comma; the optional otherRunPid before it can
    // then always carry one.
    WriteField(out, "actionText", actionText, true);
    std::fprintf(out, "  }");
}

// Whether the bytes at `text` (at most `size`) begin with a valid UTF-8
// sequence of two to four bytes; *length gets its length, or for an invalid
// one the length of its longest valid beginning (at least 1), which stands
// for one replacement character. Overlong forms, surrogates (U+D800 to
// U+DFFF) and values beyond U+10FFFF are not valid.
bool Utf8Sequence(const unsigned char* text, size_t size, size_t* length) {
    const unsigned char lead = text[0];
    size_t wanted = 0;
    unsigned char low = 0x80;  // the second byte's range
    unsigned char high = 0xBF;
    // C0 and C1 could only begin overlong forms, so they fall through to the invalid case together
    // with stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF) {
        wanted = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        wanted = 3;
        // After E0 a second byte below A0 would encode a value under U+0800, which is overlong;
        // after ED one above 9F would be a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        wanted = 4;
        // F0 90 begins at U+10000, the first value that needs four bytes, and F4 8F ends at
        // U+10FFFF.
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        *length = 1;
        return false;
    }
    // Counts the bytes that fit so far. For E2 82 41 it stops at 2 of 3, so the caller replaces
    // two bytes with one character and looks at 41 afresh.
    size_t got = 1;
    if (got < size && text[1] >= low && text[1] <= high) {
        ++got;
        while (got < wanted && got < size && text[got] >= 0x80 && text[got] <= 0xBF) {
            ++got;
        }
    }
    *length = got;
    return got == wanted;
}

}  // namespace

MasterAction ActionOf(uint8_t position) {
    const MasterRecord& record = g_masters[position];
    // A nonzero entry settles the matter; the checks below only find the reason why there is none.
    if (record.catalogueEntry != 0) {
        return ACTION_UPDATE;
    }
    bool sameEdition = false;
    for (int i = 0; i < FIRMWARE_CATALOGUE_COUNT; ++i) {
        sameEdition = sameEdition ||
                      std::strcmp(record.editionCode, g_firmwareCatalogue[i].imageEdition) == 0;
    }
    if (!sameEdition) {
        return ACTION_OTHER_EDITION;
    }
    // The oldest updatable version itself does not count as too old.
    if (VersionNumber(record.versionText) < OLDEST_UPDATABLE_VERSION) {
        return ACTION_TOO_OLD;
    }
    // Reached by elimination: the edition is carried and the version is not too old, yet no
    // catalogue entry was assigned.
    return ACTION_NEWER;
}

void WriteJsonString(FILE* out, const char* text, size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    // The bound holds even when the array has no terminator.
    const size_t length = strnlen(text, size);
    std::fputc('"', out);
    for (size_t i = 0; i < length;) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            std::fprintf(out, "\\%c", c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            std::fprintf(out, "\\u%04x", c);
            ++i;
        } else if (c < 0x80) {
            std::fputc(c, out);
            ++i;
        } else if (size_t sequence = 0; !Utf8Sequence(bytes + i, length - i, &sequence)) {
            // Utf8Sequence sets the length to at least 1 even on failure, so the loop always moves
            // on.
            std::fputs("\\ufffd", out);
            i += sequence;
        } else if (c == 0xC2 && bytes[i + 1] <= 0x9F) {
            std::fprintf(out, "\\u%04x", bytes[i + 1]);  // a C1 control character
            i += 2;
        } else {
            std::fwrite(bytes + i, 1, sequence, out);
            i += sequence;
        }
    }
    std::fputc('"', out);
}

void ListMasters(bool json, FILE* out) {
    if (json) {
        std::fprintf(out, "[");
    }
    // Counts across all three groups, so only the very first object goes without a comma,
    // whichever group it comes from.
    uint8_t listed = 0;
    for (uint8_t position = 0; position < g_masterCount; ++position) {
        ListMaster(json, out, g_masters[position], ActionOf(position), listed++ == 0);
    }
    MasterRecord silent[MAX_MASTERS];
    const uint8_t silentCount = SilentMasters(silent, MAX_MASTERS);
    for (uint8_t i = 0; i < silentCount; ++i) {
        ListMaster(json, out, silent[i], ACTION_NO_ANSWER, listed++ == 0);
    }
    MasterRecord locked[MAX_MASTERS];
    uint32_t holders[MAX_MASTERS];
    const uint8_t lockedCount = LockedMasters(locked, holders, MAX_MASTERS);
    for (uint8_t i = 0; i < lockedCount; ++i) {
        ListMaster(json, out, locked[i], ACTION_OTHER_RUN, listed++ == 0, holders[i]);
    }
    if (json) {
        // An empty list closes as [] on one line; otherwise the bracket gets its own line after
        // the last object.
        std::fprintf(out, "%s]\n", listed == 0 ? "" : "\n");
    }
}
