// SPDX-License-Identifier: MIT
// What a person sees of a run over several masters, and what a script keeps.
#include <cstdio>
#include <cstring>

#include "inventory.h"
#include "rack.h"

namespace {

// Shows the entries of a run as a live display, a closing table or JSON, and changes none of them.
// StartDisplay has to come first, since it resets the RackDisplay in which UpdateDisplay remembers
// the states and percentages last shown; later updates write only when one of these differs.
// RedrawBelow makes the display forget its place on the terminal. People get the wording of
// DescribeState, scripts the short codes of ResultCode.
const char* SerialOf(const RackEntry& entry) {
    return entry.serialNumber[0] != '\0' ? entry.serialNumber : "-";
}

// Writes no line end; the caller adds it. The widths are minimums, so a longer name shifts its
// line instead of being cut.
void DrawLine(FILE* out, const RackEntry& entry) {
    char state[300];
    DescribeState(entry, state, sizeof state);
    std::fprintf(out, "%-10s %-20s %s", entry.portName, SerialOf(entry), state);
}

double Seconds(const RackEntry& entry, int64_t ticksPerSecond) {
    // An entry never begun, or with no end time after its beginning, counts as 0.0, and a tick
    // rate of zero never reaches the division. From 1000 to 4500 at 1000 ticks a second gives 3.5.
    if (entry.begunAt == 0 || entry.endedAt < entry.begunAt || ticksPerSecond <= 0) {
        return 0.0;
    }
    return static_cast<double>(entry.endedAt - entry.begunAt) / static_cast<double>(ticksPerSecond);
}

const char* ResultCode(RackState state) {
    switch (state) {
        case RACK_DONE:
            return "updated";
        case RACK_FAILED:
            return "failed";
        case RACK_CURRENT:
            return "current";
        case RACK_NOT_BEGUN:
            return "not-begun";
        default:
            return "left-alone";
    }
}

// Takes the array itself so that N is its full size; a plain pointer does not compile. It ends
// with a comma and therefore cannot write the last member of an object.
template <size_t N>
void WriteField(FILE* out, const char* name, const char (&value)[N]) {
    std::fprintf(out, "    \"%s\": ", name);
    WriteJsonString(out, value, N);
    std::fprintf(out, ",\n");
}

}  // namespace

void StartDisplay(RackDisplay* display, FILE* stream, bool inPlace, const RackEntry* entries,
                  int count) {
    *display = RackDisplay{};
    display->stream = stream;
    display->inPlace = inPlace;
    for (int i = 0; i < count; ++i) {
        // -1 is what WritingPercent returns outside RACK_WRITING; the zero left by the reset would
        // look like a percentage already shown.
        display->shownPercent[i] = -1;
    }
    UpdateDisplay(display, entries, count);
}

void UpdateDisplay(RackDisplay* display, const RackEntry* entries, int count) {
    bool changed = !display->drawn;
    for (int i = 0; i < count; ++i) {
        // In a log, a new percentage passes this test too, but the loop below prints nothing for
        // it and only the remembered value moves on.
        changed = changed || display->shown[i] != entries[i].state ||
                  display->shownPercent[i] != WritingPercent(entries[i]);
    }
    if (!changed || display->stream == nullptr) {
        return;
    }
    FILE* out = display->stream;
    if (display->inPlace) {
        // Back to the first line of the block, then every line again.
        if (display->drawnLines > 0) {
            // The cursor rests on the line below the block, so going up by the number of lines
            // drawn reaches its first line.
            std::fprintf(out, "\x1b[%dA", display->drawnLines);
        }
        for (int i = 0; i < count; ++i) {
            // Each line is erased before it is written, or a shorter state would leave the tail of
            // a longer one behind it.
            std::fputs("\r\x1b[K", out);
            DrawLine(out, entries[i]);
            std::fputc('\n', out);
        }
        display->drawnLines = count;
    } else {
        // A log: one line for each change of state (progress is no change).
        for (int i = 0; i < count; ++i) {
            if (!display->drawn || display->shown[i] != entries[i].state) {
                DrawLine(out, entries[i]);
                std::fputc('\n', out);
            }
        }
    }
    display->drawn = true;
    for (int i = 0; i < count; ++i) {
        // Remembered only after drawing, because the log loop above still compares with the former
        // states.
        display->shown[i] = entries[i].state;
        display->shownPercent[i] = WritingPercent(entries[i]);
    }
    std::fflush(out);
}

void RedrawBelow(RackDisplay* display) {
    // With no lines to go back over, the next block starts where the cursor is, and clearing
    // `drawn` forces that drawing even if no state changed. A log only ever appends, so it needs
    // neither.
    if (display->inPlace) {
        display->drawnLines = 0;
        display->drawn = false;
    }
}

void PrintRackTable(FILE* out, const RackEntry* entries, int count, int64_t ticksPerSecond) {
    std::fprintf(out, "\n%-10s %-20s %-7s %-7s %7s  %s\n", "PORT", "SERIAL", "BEFORE", "AFTER",
                 "SECONDS", "RESULT");
    for (int i = 0; i < count; ++i) {
        const RackEntry& entry = entries[i];
        char result[300];
        switch (entry.state) {
            case RACK_DONE:
                // The version is left out here, as the AFTER column already has it.
                std::snprintf(result, sizeof result, "updated");
                break;
            default:
                DescribeState(entry, result, sizeof result);
                break;
        }
        std::fprintf(out, "%-10s %-20s %-7s %-7s %7.1f  %s\n", entry.portName, SerialOf(entry),
                     entry.versionBefore[0] != '\0' ? entry.versionBefore : "-",
                     entry.versionAfter[0] != '\0' ? entry.versionAfter : "-",
                     Seconds(entry, ticksPerSecond), result);
    }
    std::fflush(out);
}

void PrintRackJson(FILE* out, const RackEntry* entries, int count, int64_t ticksPerSecond) {
    std::fprintf(out, "[");
    for (int i = 0; i < count; ++i) {
        const RackEntry& entry = entries[i];
        // The comma goes before every object but the first, so none trails after the last. With no
        // entries the output is "[]".
        std::fprintf(out, "%s\n  {\n", i == 0 ? "" : ",");
        WriteField(out, "port", entry.portName);
        WriteField(out, "usbSerialNumber", entry.serialNumber);
        WriteField(out, "usbProductId", entry.productId);
        WriteField(out, "editionCode", entry.editionCode);
        WriteField(out, "versionBefore", entry.versionBefore);
        WriteField(out, "versionAfter", entry.versionAfter);
        std::fprintf(out, "    \"result\": \"%s\",\n", ResultCode(entry.state));
        if (entry.state == RACK_LEFT_ALONE) {
            WriteField(out, "action", entry.listAction);
        }
        WriteField(out, "message", entry.reason);
        std::fprintf(out, "    \"needsRecovery\": %s,\n", entry.needsRecovery ? "true" : "false");
        // Stays the last member, being the one written without a comma after it.
        std::fprintf(out, "    \"seconds\": %.1f\n  }", Seconds(entry, ticksPerSecond));
    }
    std::fprintf(out, "%s]\n", count > 0 ? "\n" : "");
    std::fflush(out);
}
