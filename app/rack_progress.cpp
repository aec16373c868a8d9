// SPDX-License-Identifier: MIT
// Following a child's update: its dialogue (fixed texts, see update.cpp) tells
// the state, its standard error the reasons and hints.
#include <cstdio>
#include <cstring>

#include "catalogue.h"
#include "inventory.h"
#include "rack.h"
#include "text.h"

namespace {

bool StartsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

void Append(char* line, uint32_t* length, uint32_t size, char c) {
    // A longer line keeps its beginning, which is what is looked at.
    if (*length + 1 < size) {
        line[(*length)++] = c;
        line[*length] = '\0';
    }
}

void OutputLine(RackEntry* entry, RackFollower* follower, const char* line) {
    if (StartsWith(line, "Current Master Version:") || StartsWith(line, "Flashing:")) {
        entry->state = RACK_STARTING;
    } else if (StartsWith(line, "Erasing flash...")) {
        entry->state = RACK_ERASING;
        entry->eraseBegun = true;
    } else if (StartsWith(line, "Downloading")) {
        entry->state = RACK_RESTARTING;
    } else if (StartsWith(line, "New Master Version:")) {
        const char* version = line + std::strlen("New Master Version:");
        while (*version == ' ') {
            ++version;
        }
        size_t length = 0;
        while (version[length] != '\0' && version[length] != ' ' &&
               length + 1 < sizeof entry->versionAfter) {
            ++length;
        }
        std::memcpy(entry->versionAfter, version, length);
        entry->versionAfter[length] = '\0';
    } else if (StartsWith(line, "Error") || StartsWith(line, "The master on ") ||
               StartsWith(line, "No Updateable") || StartsWith(line, "No USB IO-Link Master") ||
               StartsWith(line, "No USB-Masters")) {
        if (follower->outReason[0] == '\0' && !StartsWith(line, "No USB-Masters")) {
            CopyText(follower->outReason, line);
        }
    }
}

void ErrorLine(RackEntry* entry, RackFollower* follower, const char* line) {
    if (StartsWith(line, "iolink-update: ")) {
        line += std::strlen("iolink-update: ");
    }
    if (std::strstr(line, "--recover") != nullptr) {
        entry->needsRecovery = true;
    }
    // "ttyUSB0 is being updated by another run of iolink-update (pid 12);
    // nothing was done": another run had the port first.
    const char* otherRun = std::strstr(line, " is being updated by another run");
    if (otherRun != nullptr && follower->otherRun[0] == '\0') {
        otherRun += std::strlen(" is ");
        size_t length = std::strcspn(otherRun, ";");
        if (length >= sizeof follower->otherRun) {
            length = sizeof follower->otherRun - 1;
        }
        std::memcpy(follower->otherRun, otherRun, length);
        follower->otherRun[length] = '\0';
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
        if (c == '\n' || c == '\r') {
            if (follower->outLength > 0) {
                OutputLine(entry, follower, follower->outLine);
            }
            follower->outLength = 0;
            follower->outLine[0] = '\0';
            continue;
        }
        Append(follower->outLine, &follower->outLength, sizeof follower->outLine, c);
        if (StartsWith(follower->outLine, "Downloading")) {
            // The line grows a dot at a time until its "Done".
            if (follower->outLength == std::strlen("Downloading")) {
                entry->state = RACK_WRITING;
            } else if (c == '.') {
                ++entry->dots;
            }
        }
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
    FollowErrors(entry, follower, "\n", 1);
    const bool carried = std::strcmp(entry->versionAfter, g_firmwareCatalogue[0].imageVersion) == 0;
    if (exitCode == 0 && carried && !killed) {
        entry->state = RACK_DONE;
        entry->needsRecovery = false;
        entry->reason[0] = '\0';
        return;
    }
    // Stopped by Ctrl+C before anything was erased: the master is as it was.
    if ((killed || interrupted) && !entry->eraseBegun) {
        entry->state = RACK_NOT_BEGUN;
        CopyText(entry->reason, "stopped by Ctrl+C before its flash began; left as it was");
        return;
    }
    // Another run had the port first and updates it: left alone, as when the
    // search here had found it taken.
    if (exitCode == 1 && follower->otherRun[0] != '\0' && !entry->eraseBegun) {
        entry->state = RACK_LEFT_ALONE;
        CopyText(entry->listAction, ActionCode(ACTION_OTHER_RUN));
        CopyText(entry->reason, follower->otherRun);
        return;
    }
    entry->state = RACK_FAILED;
    // Erased, and never heard of again: it may wait in its boot loader.
    if (entry->eraseBegun && entry->versionAfter[0] == '\0') {
        entry->needsRecovery = true;
    }
    if (killed) {
        CopyText(entry->reason, "stopped by the second Ctrl+C during its flash");
    } else if (follower->outReason[0] != '\0') {
        CopyText(entry->reason, follower->outReason);
    } else if (follower->errReason[0] != '\0') {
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

void DescribeState(const RackEntry& entry, char* text, size_t size) {
    switch (entry.state) {
        case RACK_LEFT_ALONE:
            std::snprintf(text, size, "left alone: %s", entry.reason);
            return;
        case RACK_CURRENT:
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
        case RACK_WRITING: {
            // 29 dots from the first block to the last.
            int percent = entry.dots * 100 / 29;
            percent = percent > 99 ? 99 : percent;
            std::snprintf(text, size, "writing %d%%", percent);
            return;
        }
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
    text[0] = '\0';
}
