// SPDX-License-Identifier: MIT
// Following a child's update from its dialogue, and showing it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "rack.h"
#include "test_support.h"

namespace {

// A record of the child, as it writes it on its standard error.
std::string R(const std::string& record) {
    // The leading 0x1e byte sets a record apart from the plain messages that share standard error,
    // such as the Ctrl+C warning in one of the cases below. The newline ends the record.
    return "\x1e" + record + "\n";
}

// A complete, successful update in 104 bytes. The block records give blocks written and blocks in
// total, here the first, the middle and the last of 784.
const std::string kRecords = R("seen 2.0.1 SE") + R("start") + R("erase") + R("block 1 784") +
                             R("block 392 784") + R("block 784 784") + R("restart") +
                             R("version 2.0.2") + R("end ok");

// The same update as standard output tells it. It names the erase, the download and the new
// version, so a follower that took states from this text would leave RACK_WAITING too early.
const std::string kDialogue =
    "ttyUSB0 found, try to get information\nOnly one USB IO-Link Master on ttyUSB0 was found. "
    "Using that one.\n\rCurrent Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\rErasing "
    "flash...\nDownloading" +
    std::string(29, '.') + "Done\n\rNew Master Version:  2.0.2 SE\n\r";

// Whatever pieces the pipe delivers the records in, the states come in order
// and the end is the same; the dialogue tells no state.
TEST(RackProgress, StatesFollowTheRecordsInAnyPieces) {
    // One byte at a time splits every record; 7 cuts at shifting places; 64 ends inside "block 784
    // 784", just after "block "; the full size delivers everything in one call.
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{64}, kRecords.size()}) {
        RackEntry entry{};
        entry.state = RACK_WAITING;
        // Entry and follower start afresh for each piece size and then stay the same over all
        // calls, because a record cut in two can only be completed from what an earlier call left
        // behind.
        RackFollower follower{};
        FollowOutput(&entry, &follower, kDialogue.data(), static_cast<int>(kDialogue.size()));
        EXPECT_EQ(entry.state, RACK_WAITING) << piece;
        std::vector<RackState> seen;
        int mostBlocks = 0;
        for (size_t at = 0; at < kRecords.size(); at += piece) {
            // substr shortens the last piece by itself: with pieces of 7, the fifteenth holds only
            // the 6 bytes left of 104.
            const std::string part = kRecords.substr(at, piece);
            FollowErrors(&entry, &follower, part.data(), static_cast<int>(part.size()));
            // Only changes are noted, so the three block records give a single RACK_WRITING.
            if (seen.empty() || seen.back() != entry.state) {
                seen.push_back(entry.state);
            }
            // With everything in one piece this is sampled once, after the restart record, so the
            // count must still stand at 784 by then.
            mostBlocks = std::max(mostBlocks, entry.blocksWritten);
        }
        // Pieces that hold several lines pass over the states between.
        if (piece == 1) {
            // Here each record is completed in a call of its own, so no state can be missed.
            // RACK_WAITING comes first because the first byte completes nothing, and the seen
            // record does not change it either.
            EXPECT_EQ(seen, (std::vector<RackState>{RACK_WAITING, RACK_STARTING, RACK_ERASING,
                                                    RACK_WRITING, RACK_RESTARTING}));
        }
        // The records "version" and "end ok" leave the state alone; RACK_DONE comes only from
        // FinishEntry, once the exit code is known.
        EXPECT_EQ(seen.back(), RACK_RESTARTING) << piece;
        EXPECT_EQ(mostBlocks, 784) << piece;
        EXPECT_TRUE(entry.startSent);
        EXPECT_STREQ(entry.versionBefore, "2.0.1");
        FinishEntry(&entry, &follower, 0, false, false);
        EXPECT_EQ(entry.state, RACK_DONE) << piece;
        EXPECT_STREQ(entry.versionAfter, "2.0.2");
        EXPECT_FALSE(entry.needsRecovery);
    }
}

// How a child that did not end well, or left its port alone, is recorded.
TEST(RackProgress, EndsThatAreNoSuccess) {
    const std::string head = "Current Master Version:  2.0.1 SE\n\rFlashing: 2.0.2\n\r";
    const std::string erased = head + "Erasing flash...\nDownloading";
    // The start record marks the point from which a stopped child counts as failed instead of not
    // begun.
    const std::string started = R("seen 2.0.1 SE") + R("start");
    const std::string erasing = started + R("erase") + R("block 10 784");
    const struct {
        const char* name;
        std::string output;
        std::string errors;
        // Values above 128 follow the shell's convention of 128 plus the signal: 137 is signal 9,
        // and 128 + 11 is reported as signal 11, while a plain 3 is reported as exit code 3.
        int exitCode;
        bool killed;
        bool interrupted;
        // A left record outweighs a following "end ok" and exit code 0: "left current" gives
        // RACK_CURRENT, the other two kinds RACK_LEFT_ALONE.
        RackState state;
        // Taken word for word from what follows "end failed" or the kind in a left record. Without
        // such a record it is made up from the kill or the exit code.
        std::string reason;
        // True in just those rows whose records hold a start but no version: a master that
        // reported a version after the restart, even the wrong one, is running its firmware.
        bool needsRecovery;
    } cases[] = {
        {"erase refused", head + "Erasing flash...\nError while erasing flash... (Error 1)\n\r",
         started + R("erase") +
             "iolink-update: the update of the master on ttyUSB0 failed after its flash was "
             "erased; it may now wait in its boot loader: iolink-update --recover ttyUSB0 "
             "flashes it again\n" +
             R("end failed Error while erasing flash... (Error 1)"),
         1, false, false, RACK_FAILED, "Error while erasing flash... (Error 1)", true},
        {"another version",
         erased + "Done\n\rNew Master Version:  2.0.9 SE\n\rThe master on ttyUSB0 reports "
                  "version 2.0.9 after the download, not 2.0.2.\n",
         erasing + R("restart") + R("version 2.0.9") +
             R("end failed The master on ttyUSB0 reports version 2.0.9 after the download, not "
               "2.0.2."),
         1, false, false, RACK_FAILED,
         "The master on ttyUSB0 reports version 2.0.9 after the download, not 2.0.2.", false},
        {"killed during the flash", erased + "....", erasing, 137, true, true, RACK_FAILED,
         "stopped by the second Ctrl+C during its flash", true},
        {"killed before the start request", head, R("seen 2.0.1 SE"), 137, true, true,
         RACK_NOT_BEGUN, "stopped by Ctrl+C before its flash began; left as it was", false},
        // The start request goes out 400 ms before "Erasing flash..." is
        // printed: the master may already wait in its boot loader.
        {"killed after the start request", head, started, 137, true, true, RACK_FAILED,
         "stopped by the second Ctrl+C during its flash", true},
        {"crashed", erased + "...", erasing, 128 + 11, false, false, RACK_FAILED,
         "its update ended by signal 11", true},
        {"another run had the port first", "",
         "iolink-update: ttyUSB0 is being updated by another run of iolink-update (pid 42); "
         "nothing was done\n" +
             R("left other-run being updated by another run of iolink-update (pid 42)"),
         1, false, false, RACK_LEFT_ALONE, "being updated by another run of iolink-update (pid 42)",
         false},
        {"another master on the port since the search", "ttyUSB0 found, try to get information\n",
         R("seen 2.0.1 SE") +
             R("left changed another master is on ttyUSB0 now (SIM-X), not the one this run "
               "found: nothing was flashed") +
             R("end ok"),
         0, false, false, RACK_LEFT_ALONE,
         "another master is on ttyUSB0 now (SIM-X), not the one this run found: nothing was "
         "flashed",
         false},
        {"updated by another run since the search", "",
         R("seen 2.0.2 SE") + R("left current runs 2.0.2 already (--force updates it)") +
             R("end ok"),
         0, false, false, RACK_CURRENT, "runs 2.0.2 already (--force updates it)", false},
        {"a Ctrl+C warning is no reason", erased + "...",
         erasing + "iolink-update: Ctrl+C: the flash of ttyUSB0 goes on\n", 3, false, false,
         RACK_FAILED, "its update ended with exit code 3", true},
        {"no answer after the restart",
         erased + "Done\n\rError while reopening (baudrate-change) the Port after downloading...\n",
         erasing + R("restart") +
             R("end failed Error while reopening (baudrate-change) the Port after "
               "downloading..."),
         1, false, false, RACK_FAILED,
         "Error while reopening (baudrate-change) the Port after downloading...", true},
    };
    for (const auto& c : cases) {
        RackEntry entry{};
        entry.state = RACK_STARTING;
        RackFollower follower{};
        // The output must not decide the result: the rows killed before and after the start
        // request have the same output and differ only in the start record.
        FollowOutput(&entry, &follower, c.output.data(), static_cast<int>(c.output.size()));
        FollowErrors(&entry, &follower, c.errors.data(), static_cast<int>(c.errors.size()));
        FinishEntry(&entry, &follower, c.exitCode, c.killed, c.interrupted);
        EXPECT_EQ(entry.state, c.state) << c.name;
        EXPECT_EQ(entry.reason, c.reason) << c.name;
        EXPECT_EQ(entry.needsRecovery, c.needsRecovery) << c.name;
    }
}

// On a terminal every line is drawn again in place; in a log a line is
// written for a change of state only, not for progress.
TEST(RackDisplay, InPlaceOnATerminalOneLinePerChangeInALog) {
    RackEntry entries[2] = {};
    std::snprintf(entries[0].portName, sizeof entries[0].portName, "ttyUSB0");
    std::snprintf(entries[1].portName, sizeof entries[1].portName, "ttyUSB1");
    std::snprintf(entries[1].serialNumber, sizeof entries[1].serialNumber, "A1");
    for (const bool inPlace : {true, false}) {
        // Both passes share the entries, so the values the first pass changed are set back here.
        entries[0].state = RACK_WRITING;
        entries[0].blocksWritten = 0;
        entries[0].blocksTotal = 784;
        entries[1].state = RACK_WAITING;
        FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        RackDisplay display;
        // Starting the display already draws one line for each entry, which is the text kept in
        // first.
        StartDisplay(&display, file, inPlace, entries, 2);
        const std::string first = TextIn(file);
        // 400 of 784 blocks is 51.02 percent, shown as 51%.
        entries[0].blocksWritten = 400;  // progress only
        UpdateDisplay(&display, entries, 2);
        // TextIn gives the whole file from its beginning, so the part already seen is cut off.
        const std::string progress = TextIn(file).substr(first.size());
        entries[1].state = RACK_ERASING;
        UpdateDisplay(&display, entries, 2);
        const std::string all = TextIn(file);
        std::fclose(file);
        // Carriage return, then the terminal sequence that erases to the end of the line, so a
        // shorter text leaves no remains of a longer one.
        const std::string clear = inPlace ? "\r\x1b[K" : "";
        EXPECT_EQ(first, clear + "ttyUSB0    -                    writing 0%\n" + clear +
                             "ttyUSB1    A1                   waiting\n");
        if (inPlace) {
            // The cursor goes up two lines, one for each entry, and both are written again, the
            // unchanged one too; otherwise the next redraw would start at the wrong line.
            EXPECT_EQ(progress,
                      "\x1b[2A\r\x1b[KttyUSB0    -                    writing 51%\n"
                      "\r\x1b[KttyUSB1    A1                   waiting\n");
        } else {
            EXPECT_EQ(progress, "");
            // The progress step wrote nothing, so all the text after the first drawing comes from
            // the change to RACK_ERASING; the line of ttyUSB0 is not repeated.
            EXPECT_EQ(all.substr(first.size()), "ttyUSB1    A1                   erasing\n");
        }
    }
}

}  // namespace
