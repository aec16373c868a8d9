// SPDX-License-Identifier: MIT
#include "inventory.h"

#include <cstring>

#include "catalogue.h"
#include "console.h"
#include "registry.h"

namespace {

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
    }
    return "";
}

// The action in words, as the list line and the JSON's actionText give it.
void DescribeAction(MasterAction action, char* text, size_t size) {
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
    }
    text[0] = '\0';
}

const char* OrUnknown(const char* text) {
    return text[0] != '\0' ? text : "unknown";
}

template <size_t N>
void WriteField(FILE* out, const char* name, const char (&value)[N], bool last = false) {
    std::fprintf(out, "    \"%s\": ", name);
    WriteJsonString(out, value, N);
    std::fprintf(out, "%s\n", last ? "" : ",");
}

}  // namespace

MasterAction ActionOf(uint8_t position) {
    const MasterRecord& record = g_masters[position];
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
    if (VersionNumber(record.versionText) < OLDEST_UPDATABLE_VERSION) {
        return ACTION_TOO_OLD;
    }
    return ACTION_NEWER;
}

void WriteJsonString(FILE* out, const char* text, size_t size) {
    std::fputc('"', out);
    for (size_t i = 0; i < size && text[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            std::fprintf(out, "\\%c", c);
        } else if (c < 0x20 || c >= 0x7F) {
            std::fprintf(out, "\\u%04x", c);
        } else {
            std::fputc(c, out);
        }
    }
    std::fputc('"', out);
}

void ListMasters(bool json, FILE* out) {
    if (json) {
        std::fprintf(out, "[");
    }
    for (uint8_t position = 0; position < g_masterCount; ++position) {
        const MasterRecord& record = g_masters[position];
        const MasterAction action = ActionOf(position);
        char actionText[64];
        DescribeAction(action, actionText, sizeof actionText);
        if (!json) {
            Print("%s: USB 0403:%s, serial %s, version %s, edition %s (%s): %s\n", record.portName,
                  OrUnknown(record.productId), OrUnknown(record.serialNumber), record.versionText,
                  record.editionCode, OrUnknown(record.editionName), actionText);
            continue;
        }
        char code[16];
        std::snprintf(code, sizeof code, "%s", ActionCode(action));
        std::fprintf(out, "%s\n  {\n", position == 0 ? "" : ",");
        WriteField(out, "port", record.portName);
        WriteField(out, "usbProductId", record.productId);
        WriteField(out, "usbSerialNumber", record.serialNumber);
        WriteField(out, "version", record.versionText);
        WriteField(out, "editionCode", record.editionCode);
        WriteField(out, "editionName", record.editionName);
        WriteField(out, "action", code);
        WriteField(out, "actionText", actionText, true);
        std::fprintf(out, "  }");
    }
    if (json) {
        std::fprintf(out, "%s]\n", g_masterCount == 0 ? "" : "\n");
        std::fflush(out);
    }
}
