// SPDX-License-Identifier: MIT
#include "link_trace.h"

#include <chrono>
#include <cstdio>

#include "link.h"

namespace {

using Clock = std::chrono::steady_clock;

// Written before the trace is set, read by the trace function after it.
Clock::time_point g_traceStart;
// Holds the pointer itself, not a copy of the text.
const char* g_programName = "iolink-update";

// Of a long frame (a block of the download) the first bytes tell enough.
constexpr uint32_t kBytesShown = 16;

// An empty result means there is no detail to add; TraceLine then leaves out the separating colon
// as well.
const char* OpenErrorText(uint32_t openError) {
    switch (openError) {
        case PLATFORM_OPEN_NOT_FOUND:
            return "no such port";
        case PLATFORM_OPEN_ACCESS_DENIED:
            return "permission denied";
        case PLATFORM_OPEN_BUSY:
            return "another program has it open";
        case PLATFORM_OPEN_BAD_NAME:
            return "not a port name";
        default:
            return "";
    }
}

// One line, written with a single call so that lines of several threads do
// not mix.
void TraceLine(const LinkTraceRecord* record) {
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - g_traceStart).count();
    const char* const speed = record->downloadMode != 0 ? "download speed" : "normal speed";
    // Room for 16 bytes at three characters each (48), " ..." (4) and the terminator, 53 in all.
    char bytes[kBytesShown * 3 + 8] = "";
    if (record->bytes != nullptr) {
        size_t used = 0;
        for (uint32_t i = 0; i < record->length && i < kBytesShown; ++i) {
            // Each byte adds three characters, a space and two hex digits, which is what snprintf
            // returns here.
            used += static_cast<size_t>(
                std::snprintf(bytes + used, sizeof bytes - used, " %02x", record->bytes[i]));
        }
        // A frame of 20 bytes shows its first 16 and then the dots, while the line still gives the
        // full length of 20.
        if (record->length > kBytesShown) {
            std::snprintf(bytes + used, sizeof bytes - used, " ...");
        }
    }
    const char* const name = record->portName;
    const int32_t result = record->result;
    switch (record->kind) {
        case LINK_TRACE_OPEN:
            // A positive result is the connection number; zero and negative values are printed as
            // failures.
            if (result > 0) {
                std::fprintf(stderr, "%s: %6lld ms %s: open at %s: connection %d\n", g_programName,
                             ms, name, speed, static_cast<int>(result));
            } else {
                // The result text says what failed, and the system's reason follows it only when
                // OpenErrorText knows one.
                const char* why = OpenErrorText(record->openError);
                std::fprintf(stderr, "%s: %6lld ms %s: open at %s failed: %d, %s%s%s\n",
                             g_programName, ms, name, speed, static_cast<int>(result),
                             GetResultText(result), why[0] != '\0' ? ": " : "", why);
            }
            break;
        case LINK_TRACE_CLOSE:
            std::fprintf(stderr, "%s: %6lld ms %s: close%s\n", g_programName, ms, name,
                         result == MLINK_OK ? "" : " failed");
            break;
        case LINK_TRACE_REQUEST:
            if (result == MLINK_OK) {
                std::fprintf(stderr, "%s: %6lld ms %s: > %u bytes:%s\n", g_programName, ms, name,
                             static_cast<unsigned>(record->length), bytes);
            } else {
                // A request that could not be sent still shows its bytes, so the trace tells which
                // one was lost.
                std::fprintf(stderr, "%s: %6lld ms %s: > %u bytes:%s: not sent: %d, %s\n",
                             g_programName, ms, name, static_cast<unsigned>(record->length), bytes,
                             static_cast<int>(result), GetResultText(result));
            }
            break;
        case LINK_TRACE_ANSWER:
            if (result == MLINK_OK) {
                std::fprintf(stderr, "%s: %6lld ms %s: < %u bytes:%s\n", g_programName, ms, name,
                             static_cast<unsigned>(record->length), bytes);
            } else {
                std::fprintf(stderr, "%s: %6lld ms %s: < no answer: %d, %s\n", g_programName, ms,
                             name, static_cast<int>(result), GetResultText(result));
            }
            break;
        // Record kinds not listed above print nothing.
        default:
            break;
    }
}

}  // namespace

// Keeps the caller's pointer, so the string must outlive every later trace line; a literal or
// argv[0] does.
void SetTraceProgramName(const char* name) {
    g_programName = name;
}

void ShowLinkTrace(bool on) {
    if (on) {
        // Each switching on restarts the milliseconds from zero. The clock is set before the trace
        // function, which may run as soon as it is installed and subtracts this value.
        g_traceStart = Clock::now();
        SetLinkTrace(TraceLine);
    } else {
        SetLinkTrace(nullptr);
    }
}
