// SPDX-License-Identifier: MIT
#include "child_report.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "text.h"

namespace {

bool g_reporting = false;
char g_failure[200];

constexpr char kHex[] = "0123456789abcdef";

bool Encode(const char* text, char** at, const char* end) {
    for (; *text != '\0'; ++text) {
        if (end - *at < 3) {
            return false;
        }
        const unsigned char c = static_cast<unsigned char>(*text);
        *(*at)++ = kHex[c >> 4];
        *(*at)++ = kHex[c & 0x0F];
    }
    return true;
}

int HexDigit(char c) {
    const char* at = std::strchr(kHex, c);
    return c != '\0' && at != nullptr ? static_cast<int>(at - kHex) : -1;
}

// Decodes hex digits up to `stop` (or the end) into out; false when they are
// no pairs of digits, or do not fit.
bool Decode(const char** text, char stop, char* out, size_t size) {
    size_t length = 0;
    const char* at = *text;
    while (*at != '\0' && *at != stop) {
        const int high = HexDigit(at[0]);
        const int low = high < 0 ? -1 : HexDigit(at[1]);
        if (low < 0 || high * 16 + low == 0 || length + 1 >= size) {
            return false;
        }
        out[length++] = static_cast<char>(high * 16 + low);
        at += 2;
    }
    out[length] = '\0';
    *text = at;
    return true;
}

}  // namespace

bool EncodeRackChildOrder(const RackChildOrder& order, char* text, size_t size) {
    if (size < 4) {
        return false;
    }
    char* at = text;
    const char* end = text + size;
    *at++ = order.force ? '1' : '0';
    *at++ = ':';
    if (!Encode(order.devicePath, &at, end) || end - at < 2) {
        return false;
    }
    *at++ = ':';
    if (!Encode(order.deviceDescription, &at, end)) {
        return false;
    }
    *at = '\0';
    return true;
}

bool DecodeRackChildOrder(const char* text, RackChildOrder* order) {
    *order = RackChildOrder{};
    if ((text[0] != '0' && text[0] != '1') || text[1] != ':') {
        return false;
    }
    order->force = text[0] == '1';
    const char* at = text + 2;
    if (!Decode(&at, ':', order->devicePath, sizeof order->devicePath) || *at != ':') {
        return false;
    }
    ++at;
    return Decode(&at, '\0', order->deviceDescription, sizeof order->deviceDescription);
}

void StartReportingToParent() {
    g_reporting = true;
    g_failure[0] = '\0';
}

bool ReportingToParent() {
    return g_reporting;
}

void ReportToParent(const char* format, ...) {
    if (!g_reporting) {
        return;
    }
    // One write for the whole record, so that nothing else on standard
    // error comes between its bytes.
    char line[320];
    line[0] = CHILD_RECORD_MARK;
    va_list arguments;
    va_start(arguments, format);
    const int n = std::vsnprintf(line + 1, sizeof line - 2, format, arguments);
    va_end(arguments);
    size_t length = n < 0 ? 1 : std::strlen(line);
    // A record is one line: line ends inside a reason become blanks.
    for (size_t i = 1; i < length; ++i) {
        if (line[i] == '\n' || line[i] == '\r') {
            line[i] = ' ';
        }
    }
    line[length++] = '\n';
    std::fwrite(line, 1, length, stderr);
    std::fflush(stderr);
}

void NoteDialogueText(const char* text) {
    if (!g_reporting || g_failure[0] != '\0') {
        return;
    }
    while (*text == '\n' || *text == '\r') {
        ++text;
    }
    // The dialogue's failures: its error lines, a master that changed or
    // reports another version, no master at all.
    if (std::strncmp(text, "Error", 5) != 0 && std::strncmp(text, "The master on ", 14) != 0 &&
        std::strncmp(text, "No USB IO-Link Master", 21) != 0 &&
        std::strncmp(text, "No Updateable", 13) != 0) {
        return;
    }
    size_t length = std::strcspn(text, "\n\r");
    if (length >= sizeof g_failure) {
        length = sizeof g_failure - 1;
    }
    std::memcpy(g_failure, text, length);
    g_failure[length] = '\0';
}

void ReportEnd(bool ok, const char* fallback) {
    if (ok) {
        ReportToParent("end ok");
    } else {
        ReportToParent("end failed %s", g_failure[0] != '\0' ? g_failure : fallback);
    }
}
