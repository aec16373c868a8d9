// SPDX-License-Identifier: MIT
// Following a child's update: its dialogue (fixed texts, see update.cpp) tells
// the state, its standard error the reasons and hints.
#include <cstdio>
#include <cstring>

#include "catalogue.h"
#include "child_report.h"
#include "inventory.h"
#include "rack.h"
#include "text.h"

namespace {

// Turns the two byte streams of a child into the fields of its RackEntry. FollowOutput and
// FollowErrors gather bytes into lines inside the RackFollower, so a line may come split over
// several calls, and hand each finished one to OutputLine or ErrorLine; a marked line goes on to
// RecordLine. Reasons collect in the follower, which must start zeroed because the first text
// found is the one kept. FinishEntry has to follow the last bytes: it picks the end state and
// copies one reason into the entry. DescribeState and WritingPercent only read the entry.
bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The last byte is kept for the terminator, so a 256-byte buffer holds 255 characters. The text is
// terminated after each character stored, and the handlers can read it as a string at any time.
void Append(char* line, uint32_t* length, uint32_t size, char c) {
    // A longer line keeps its beginning, which is what is looked at.
    if (*length + 1 < size) {
        line[(*length)++] = c;
        line[*length] = '\0';
    }
}

// The dialogue tells no state (the records do); only its first error line,
// the reason when the child ends without one, and the new version.
void OutputLine(RackEntry* entry, RackFollower* follower, const char* line) {
    // The dialogue fills the new version only while it is empty, whereas a version record in
    // RecordLine overwrites it: the record wins whichever comes first.
    if (StartsWith(line, "New Master Version:") && entry->versionAfter[0] == '\0') {
        const char* version = line + std::strlen("New Master Version:");
        while (*version == ' ') {
            ++version;
        }
        size_t length = 0;
        // The version ends at a blank or after six characters, the seventh byte being for the
        // terminator.
        while (version[length] != '\0' && version[length] != ' ' &&
               length + 1 < sizeof entry->versionAfter) {
            ++length;
        }
        std::memcpy(entry->versionAfter, version, length);
        entry->versionAfter[length] = '\0';
    } else if (StartsWith(line, "Error") || StartsWith(line, "The master on ") ||
               StartsWith(line, "No Updateable") || StartsWith(line, "No USB IO-Link Master")) {
        if (follower->outReason[0] == '\0') {
            CopyText(follower->outReason, line);
        }
    }
}

// The first word of `text` into `word`; returns what follows its blank.
const char* TakeWord(const char* text, char* word, size_t size) {
    // A word too long for its buffer is cut in the copy but skipped whole in the text, so the next
    // field still starts in the right place. From "block 5 20" the word is "block" and the rest "5
    // 20". Without a blank the result points at the terminator, and a further call yields an empty
    // word. The size must be at least 1.
    size_t length = std::strcspn(text, " ");
    const size_t copied = length < size ? length : size - 1;
    std::memcpy(word, text, copied);
    word[copied] = '\0';
    return text[length] == ' ' ? text + length + 1 : text + length;
}

// One record of the child (child_report.h).
void RecordLine(RackEntry* entry, RackFollower* follower, const char* record) {
    // The record's first word selects the branch; a kind not listed here changes nothing.
    char kind[16];
    const char* rest = TakeWord(record, kind, sizeof kind);
    if (std::strcmp(kind, "seen") == 0) {
        TakeWord(rest, entry->versionBefore, sizeof entry->versionBefore);
    } else if (std::strcmp(kind, "left") == 0) {
        // Held in the follower, not the entry: FinishEntry uses the code and reason only if no
        // start request went out.
        rest = TakeWord(rest, follower->leftCode, sizeof follower->leftCode);
        CopyText(follower->leftReason, rest);
    } else if (std::strcmp(kind, "start") == 0) {
        entry->startSent = true;
        entry->state = RACK_STARTING;
    } else if (std::strcmp(kind, "erase") == 0) {
        entry->eraseBegun = true;
        entry->state = RACK_ERASING;
    } else if (std::strcmp(kind, "block") == 0) {
        int written = 0;
        int total = 0;
        // Counts are taken only when they make sense: "5 20" is stored, while "21 20" or "0 0"
        // leaves the former counts and state. This keeps the percentage from dividing by zero or
        // passing 100.
        if (std::sscanf(rest, "%d %d", &written, &total) == 2 && total > 0 && written >= 0 &&
            written <= total) {
            entry->blocksWritten = written;
            entry->blocksTotal = total;
            entry->state = RACK_WRITING;
        }
    } else if (std::strcmp(kind, "restart") == 0) {
        entry->state = RACK_RESTARTING;
    } else if (std::strcmp(kind, "version") == 0) {
        TakeWord(rest, entry->versionAfter, sizeof entry->versionAfter);
    } else if (std::strcmp(kind, "end") == 0) {
        char how[16];
        rest = TakeWord(rest, how, sizeof how);
        follower->ended = true;
        // Any word but "ok" is a failure, and the text after it becomes the reason that
        // FinishEntry prefers over those from the dialogue and standard error.
        follower->endedWell = std::strcmp(how, "ok") == 0;
        if (!follower->endedWell) {
            CopyText(follower->endReason, rest);
        }
    }
}

void ErrorLine(RackEntry* entry, RackFollower* follower, const char* line) {
    // Records are taken out first, so they are neither relayed nor mistaken for a reason.
    if (line[0] == CHILD_RECORD_MARK) {
        RecordLine(entry, follower, line + 1);
        return;
    }
    // Relayed before the prefix is cut and before the filter below, so the reader also gets the
    // lines that are no reason. The flush after each line shows it as it comes.
    if (follower->relay != nullptr) {
        std::fprintf(follower->relay, "%s: %s\n", entry->portName, line);
        std::fflush(follower->relay);
        ++follower->relayed;
    }
    if (StartsWith(line, "iolink-update: ")) {
        line += std::strlen("iolink-update: ");
    }
    // The warning a Ctrl+C gives, and the notice of safe mode, are no reason
    // for the outcome.
    if (std::strstr(line, "Ctrl+C") != nullptr || std::strstr(line, "Ctrl+Break") != nullptr ||
        StartsWith(line, "safe mode")) {
        return;
    }
    if (follower->errReason[0] == '\0') {
        CopyText(follower->errReason, line);
    }
}

}  // namespace

void FollowOutput(RackEntry* entry, RackFollower* follower, const char* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        const char c = bytes[i];
        // Either character ends a line. In a pair such as "\r\n" the second one finds an empty
        // buffer and is skipped by the length test.
        if (c == '\n' || c == '\r') {
            if (follower->outLength > 0) {
                OutputLine(entry, follower, follower->outLine);
            }
            // Cleared only after the handler has returned, since the handler reads this same
            // buffer.
            follower->outLength = 0;
            follower->outLine[0] = '\0';
            continue;
        }
        Append(follower->outLine, &follower->outLength, sizeof follower->outLine, c);
    }
}

void FollowErrors(RackEntry* entry, RackFollower* follower, const char* bytes, int count) {
    for (int i = 0; i < count; ++i) {
        const char c = bytes[i];
        if (c == '\n' || c == '\r') {
            if (follower->errLength > 0) {
                ErrorLine(entry, follower, follower->errLine);
            }
            follower->errLength = 0;
            follower->errLine[0] = '\0';
            continue;
        }
        Append(follower->errLine, &follower->errLength, sizeof follower->errLine, c);
    }
}

void FinishEntry(RackEntry* entry, RackFollower* follower, int exitCode, bool killed,
                 bool interrupted) {
    // A line cut short by the end still counts.
    FollowOutput(entry, follower, "\n", 1);
    // Both streams are flushed before the tests below, because the unfinished line may be the end
    // record or carry the version. With an empty buffer the added line end does nothing.
    FollowErrors(entry, follower, "\n", 1);
    // Left alone by the child: the master on the port was not the one this
    // run rated, or not to be flashed by its rules, or another run had it.
    if (follower->leftCode[0] != '\0' && !entry->startSent) {
        // A current master gets no action code, as the JSON writes one only for RACK_LEFT_ALONE.
        if (std::strcmp(follower->leftCode, "current") == 0) {
            entry->state = RACK_CURRENT;
            CopyText(entry->reason, follower->leftReason);
        } else {
            entry->state = RACK_LEFT_ALONE;
            CopyText(entry->listAction, follower->leftCode);
            CopyText(entry->reason, follower->leftReason);
        }
        return;
    }
    const bool carried = std::strcmp(entry->versionAfter, g_firmwareCatalogue[0].imageVersion) == 0;
    // Exit code 0 is not enough: the end record must say "ok", the reported version must equal the
    // carried one exactly, and the child must not have been killed. Failing one of these, the
    // entry goes on to the tests below.
    if (exitCode == 0 && follower->ended && follower->endedWell && carried && !killed) {
        entry->state = RACK_DONE;
        entry->needsRecovery = false;
        entry->reason[0] = '\0';
        return;
    }
    // Stopped by Ctrl+C before the start request went out: the master is as
    // it was.
    if ((killed || interrupted) && !entry->startSent) {
        entry->state = RACK_NOT_BEGUN;
        CopyText(entry->reason, "stopped by Ctrl+C before its flash began; left as it was");
        return;
    }
    entry->state = RACK_FAILED;
    // From the start request on, and never heard of again with a version:
    // it may wait in its boot loader.
    if (entry->startSent && entry->versionAfter[0] == '\0') {
        entry->needsRecovery = true;
    }
    // The reasons run from the most to the least specific: the kill, the end record, the first
    // error of the dialogue, the first line on standard error, and last the bare exit code.
    if (killed) {
        CopyText(entry->reason, "stopped by the second Ctrl+C during its flash");
    } else if (follower->endReason[0] != '\0') {
        CopyText(entry->reason, follower->endReason);
    } else if (follower->outReason[0] != '\0') {
        CopyText(entry->reason, follower->outReason);
    } else if (follower->errReason[0] != '\0') {
        // Exit codes above 128 stand for a signal: 139 is reported as signal 11.
        CopyText(entry->reason, follower->errReason);
    } else if (exitCode > 128) {
        std::snprintf(entry->reason, sizeof entry->reason, "its update ended by signal %d",
                      exitCode - 128);
    } else if (exitCode == 0) {
        std::snprintf(entry->reason, sizeof entry->reason, "it reports version %s, not %s",
                      entry->versionAfter[0] != '\0' ? entry->versionAfter : "unknown",
                      g_firmwareCatalogue[0].imageVersion);
    } else {
        std::snprintf(entry->reason, sizeof entry->reason, "its update ended with exit code %d",
                      exitCode);
    }
}

int WritingPercent(const RackEntry& entry) {
    if (entry.state != RACK_WRITING) {
        return -1;
    }
    // Multiplied before the integer division, or the share would be 0 until the last block: 5 of
    // 20 gives 25. All 20 of 20 would give 100, which is held at 99 because the restart is still
    // to come.
    const int percent = entry.blocksTotal > 0 ? entry.blocksWritten * 100 / entry.blocksTotal : 0;
    return percent > 99 ? 99 : percent;
}

void DescribeState(const RackEntry& entry, char* text, size_t size) {
    switch (entry.state) {
        case RACK_LEFT_ALONE:
            std::snprintf(text, size, "left alone: %s", entry.reason);
            return;
        case RACK_CURRENT:
            // Built from versionBefore; the reason stored with this state appears in the JSON
            // instead.
            std::snprintf(text, size, "left alone: runs %s already (--force updates it)",
                          entry.versionBefore);
            return;
        case RACK_WAITING:
            std::snprintf(text, size, "waiting");
            return;
        case RACK_STARTING:
            std::snprintf(text, size, "starting");
            return;
        case RACK_ERASING:
            std::snprintf(text, size, "erasing");
            return;
        case RACK_WRITING:
            std::snprintf(text, size, "writing %d%%", WritingPercent(entry));
            return;
        case RACK_RESTARTING:
            std::snprintf(text, size, "restarting");
            return;
        case RACK_DONE:
            std::snprintf(text, size, "done: %s", entry.versionAfter);
            return;
        case RACK_FAILED:
            std::snprintf(text, size, "failed: %s", entry.reason);
            return;
        case RACK_NOT_BEGUN:
            std::snprintf(text, size, "not begun: %s", entry.reason);
            return;
    }
    // Reached only by a value outside the enumeration; the caller still gets a terminated, empty
    // string.
    text[0] = '\0';
}
