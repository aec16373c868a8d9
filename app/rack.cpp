// SPDX-License-Identifier: MIT
#include "rack.h"

#include <atomic>
#include <cstring>

#include "catalogue.h"
#include "child_report.h"
#include "children.h"
#include "console.h"
#include "frontend.h"
#include "inventory.h"
#include "link.h"
#include "options.h"
#include "recover.h"
#include "text.h"
#include "update.h"

namespace {

// Updates several masters at once, with one child process of this tool for each master it flashes.
// RunRack settles which ports were named, searches for masters, and gives each one found an entry
// in g_entries with a state. Its loop then turns waiting entries into running children, up to the
// job limit, while two reader threads per child feed what the child prints into that entry. Ended
// children are collected on the main thread, and the table or JSON and the exit code are made from
// the final states. The lock must exist before the first reader starts and outlive the last one.
constexpr uint32_t kLoopMs = 50;
// A second Ctrl+C counts as one only inside this window; a later one is a first again. Presses at
// 0 s and 7 s stop nothing, but one more at 11 s does, 4 s after the last.
constexpr int64_t kSecondInterruptWindowSeconds = 5;

// One pipe of one child. The thread is given this object's address, so it must stay in place until
// the join. The thread itself sets `ended`; `started` belongs to the main thread and tells whether
// there is a thread to join.
struct Reader {
    int index;
    int stream;  // 1 output, 2 errors
    std::atomic<int> ended;
    PlatformThread thread;
    bool started;
};

// The arrays below share one index: entry i has follower i, child i, readers i and running flag i.
// Entries must therefore not be moved or sorted once children run.
RackEntry g_entries[MAX_MASTERS];
RackFollower g_followers[MAX_MASTERS];
PlatformChild g_children[MAX_MASTERS];
Reader g_readers[MAX_MASTERS][2];
bool g_running[MAX_MASTERS];
int g_entryCount;
PlatformLock g_rackLock;

// Thread body: reads one pipe until it ends or fails. The read can block, so it is made outside
// the lock; otherwise one silent child would hold up the display and the other readers. A chunk
// may end in mid-line, so the follower is kept from one call to the next.
void ReadChild(void* argument) {
    Reader* reader = static_cast<Reader*>(argument);
    const int index = reader->index;
    char buffer[512];
    for (;;) {
        const int got = PlatformChildRead(&g_children[index], reader->stream, buffer,
                                          static_cast<uint32_t>(sizeof buffer));
        if (got <= 0) {
            break;
        }
        g_platformOps.lockEnter(&g_rackLock);
        if (reader->stream == 2) {
            FollowErrors(&g_entries[index], &g_followers[index], buffer, got);
        } else {
            FollowOutput(&g_entries[index], &g_followers[index], buffer, got);
        }
        g_platformOps.lockLeave(&g_rackLock);
    }
    // Stored last, after the final chunk is in the entry; the release pairs with the acquire in
    // Ended.
    reader->ended.store(1, std::memory_order_release);
}

}  // namespace

// Fills g_onlyPorts, so it must run before the search. Names are compared after the lookup, so a
// master given once by port and again by serial number is kept once. The first name not found ends
// the run with a hint and EXIT_BAD_USAGE.
int NameMasters(const RackRequest& request) {
    g_onlyPortCount = 0;
    auto add = [](const char* portName) {
        for (uint8_t i = 0; i < g_onlyPortCount; ++i) {
            if (SameName(g_onlyPorts[i], portName)) {
                return;
            }
        }
        if (g_onlyPortCount < MAX_MASTERS) {
            CopyText(g_onlyPorts[g_onlyPortCount++], portName);
        }
    };
    for (int i = 0; i < request.portCount; ++i) {
        MasterPortLookup lookup;
        if (!FindMasterPort(request.ports[i], &lookup)) {
            HintNotAMasterPort(request.ports[i], lookup.known);
            return EXIT_BAD_USAGE;
        }
        add(lookup.portName);
    }
    for (int i = 0; i < request.serialCount; ++i) {
        MasterPortLookup lookup;
        if (!FindMasterBySerial(request.serials[i], &lookup)) {
            HintNotAMasterSerial(request.serials[i], lookup.known);
            return EXIT_BAD_USAGE;
        }
        add(lookup.portName);
    }
    return 0;
}

namespace {

// Takes the next place in g_entries without checking for room, so the caller must know that
// g_entryCount is below MAX_MASTERS. The caller also sets the state.
RackEntry& NewEntry(const MasterRecord& record) {
    RackEntry& entry = g_entries[g_entryCount++];
    entry = RackEntry{};
    CopyText(entry.portName, record.portName);
    CopyText(entry.devicePath, record.devicePath);
    CopyText(entry.deviceDescription, record.deviceDescription);
    CopyText(entry.serialNumber, record.serialNumber);
    CopyText(entry.productId, record.productId);
    CopyText(entry.editionCode, record.editionCode);
    CopyText(entry.versionBefore, record.versionText);
    return entry;
}

// Gives the entry a state the loop never begins, so it appears in the result with its reason but
// gets no child.
void LeaveAlone(RackEntry& entry, MasterAction action, const char* portName, uint32_t holder) {
    entry.state = RACK_LEFT_ALONE;
    CopyText(entry.listAction, ActionCode(action));
    char text[sizeof entry.reason];
    DescribeAction(action, portName, holder, text, sizeof text);
    // "leave it: another edition" reads "left alone: another edition".
    const char* reason = std::strncmp(text, "leave it: ", 10) == 0 ? text + 10 : text;
    CopyText(entry.reason, reason);
}

// Finds the masters (the search's lines on standard error) and decides for
// each what the run does with it. False when no master was found at all.
bool FindAndRate(const RackRequest& request) {
    g_entryCount = 0;
    // The search talks on standard error so that standard output carries the result alone. The
    // earlier stream is put back before the function returns.
    FILE* const libraryStream = GetOutputStream();
    SetDialogueStream(stderr);
    SetOutputStream(stderr);
    FindAndRateMasters(request.safeMode);
    const char* carried = g_firmwareCatalogue[0].imageVersion;
    for (uint8_t position = 0; position < g_masterCount; ++position) {
        RackEntry& entry = NewEntry(g_masters[position]);
        const MasterAction action = ActionOf(position);
        if (action != ACTION_UPDATE) {
            // The versions are compared as text for equality only: a master with a newer version
            // than the carried one waits for an update just as an older one does.
            LeaveAlone(entry, action, entry.portName, 0);
        } else if (!request.force && std::strcmp(entry.versionBefore, carried) == 0) {
            entry.state = RACK_CURRENT;
            std::snprintf(entry.reason, sizeof entry.reason, "runs %s already (--force updates it)",
                          carried);
        } else {
            entry.state = RACK_WAITING;
        }
    }
    MasterRecord others[MAX_MASTERS];
    uint32_t holders[MAX_MASTERS];
    const uint8_t silent = SilentMasters(others, MAX_MASTERS);
    for (uint8_t i = 0; i < silent && g_entryCount < MAX_MASTERS; ++i) {
        LeaveAlone(NewEntry(others[i]), ACTION_NO_ANSWER, others[i].portName, 0);
    }
    const uint8_t locked = LockedMasters(others, holders, MAX_MASTERS);
    for (uint8_t i = 0; i < locked && g_entryCount < MAX_MASTERS; ++i) {
        LeaveAlone(NewEntry(others[i]), ACTION_OTHER_RUN, others[i].portName, holders[i]);
    }
    const bool found = g_entryCount > 0;
    // This can print although the function returns true: with no master answering and two silent
    // ones, the run goes on, lists those two and ends with exit code 1.
    if (g_masterCount == 0) {
        PrintLine("No USB IO-Link Master found. Exiting...");
    }
    DeleteConnectionLock();
    SetDialogueStream(nullptr);
    SetOutputStream(libraryStream);
    return found;
}

// Starts the child for one waiting entry; the caller holds g_rackLock. True means that a child
// exists and must be collected, even if a reader failed to start.
bool Begin(int index, const RackRequest& request, bool safeMode) {
    RackEntry& entry = g_entries[index];
    g_followers[index] = RackFollower{};
    g_followers[index].relay = request.verbose ? stderr : nullptr;
    // The child flashes only the master this run rated there, by its rules.
    RackChildOrder order{};
    order.force = request.force;
    CopyText(order.devicePath, entry.devicePath);
    CopyText(order.deviceDescription, entry.deviceDescription);
    // Room for the option with its terminator, two characters for each byte of both texts, and two
    // more. The order is written over the terminator, at offset 13.
    char childOption[sizeof "--rack-child=" + 2 +
                     2 * (sizeof order.devicePath + sizeof order.deviceDescription)] =
        "--rack-child=";
    const size_t prefix = std::strlen(childOption);
    EncodeRackChildOrder(order, childOption + prefix, sizeof childOption - prefix);
    // Five places are the most needed: these three, "-v" and "s". The "s" must not come first,
    // since a first argument beginning with s ends the reading of options.
    const char* arguments[5] = {"--port", entry.portName, childOption};
    int count = 3;
    if (request.verbose) {
        arguments[count++] = "-v";
    }
    if (safeMode) {
        arguments[count++] = "s";
    }
    entry.begunAt = g_platformOps.counterValue();
    if (!PlatformChildStart(arguments, count, &g_children[index])) {
        // Failed rather than waiting, so the loop does not try this master again; the equal times
        // give it no duration.
        entry.state = RACK_FAILED;
        CopyText(entry.reason, "its update could not be started");
        entry.endedAt = entry.begunAt;
        return false;
    }
    // The caller's lock keeps a fast reader from changing the entry before this state is set.
    entry.state = RACK_STARTING;
    for (int stream = 0; stream < 2; ++stream) {
        Reader& reader = g_readers[index][stream];
        reader.index = index;
        reader.stream = stream + 1;
        // Cleared before the thread starts: clearing it afterwards could wipe out the thread's own
        // 1, and the loop would wait for this child forever.
        reader.ended.store(0, std::memory_order_release);
        reader.started = g_platformOps.threadStart(ReadChild, &reader, &reader.thread);
        if (!reader.started) {
            // Without its reader the child could block on a full pipe.
            PlatformChildKill(&g_children[index]);
            // No thread will set this, and Ended needs both flags. The child still counts as
            // running, so Collect waits for it and closes its pipes.
            reader.ended.store(1, std::memory_order_release);
        }
    }
    g_running[index] = true;
    return true;
}

bool Ended(int index) {
    return g_readers[index][0].ended.load(std::memory_order_acquire) != 0 &&
           g_readers[index][1].ended.load(std::memory_order_acquire) != 0;
}

// Called once Ended is true, so the joins are short. The order matters: readers are joined before
// the pipes they read are closed, and the entry is finished only when all output is in it and the
// exit code is known.
void Collect(int index, bool killed, bool interrupted) {
    for (Reader& reader : g_readers[index]) {
        if (reader.started) {
            g_platformOps.threadJoin(reader.thread);
            reader.started = false;
        }
    }
    const int exitCode = PlatformChildWait(&g_children[index]);
    PlatformChildClosePipes(&g_children[index]);
    g_running[index] = false;
    g_platformOps.lockEnter(&g_rackLock);
    FinishEntry(&g_entries[index], &g_followers[index], exitCode, killed, interrupted);
    g_entries[index].endedAt = g_platformOps.counterValue();
    g_platformOps.lockLeave(&g_rackLock);
}

// 0 needs at least one master done or current and none failed or not begun. Masters left alone
// count neither way: one done and one left alone give 0, two left alone give 1.
int ExitCodeOfRun() {
    bool anyRunsCarried = false;
    for (int i = 0; i < g_entryCount; ++i) {
        const RackState state = g_entries[i].state;
        if (state == RACK_FAILED || state == RACK_NOT_BEGUN) {
            return 1;
        }
        anyRunsCarried = anyRunsCarried || state == RACK_DONE || state == RACK_CURRENT;
    }
    return anyRunsCarried ? 0 : 1;
}

}  // namespace

int RunRack(const RackRequest& request) {
    if (const int bad = NameMasters(request)) {
        return bad;
    }
    if (!FindAndRate(request)) {
        // The record of a run that found nothing: an empty one.
        if (request.json) {
            PrintRackJson(stdout, g_entries, 0, 1);
        }
        return 1;
    }
    // Read after the search, so that safe mode switched on by then also reaches the children.
    const bool safeMode = request.safeMode || g_safeMode.load() != 0;
    int64_t ticksPerSecond = 1;
    g_platformOps.counterFrequency(&ticksPerSecond);
    // No --jobs leaves 0, which becomes the size of the table and so no limit in practice.
    const int limit = request.jobs > 0 ? request.jobs : MAX_MASTERS;
    const bool shareInterrupts = PlatformChildrenShareConsoleInterrupts();

    g_platformOps.lockInit(&g_rackLock);
    // --quiet: no live display, the table or the JSON at the end alone.
    RackDisplay display;
    // With --json the progress goes to standard error, which leaves standard output to the JSON
    // document.
    FILE* const shown = request.quiet ? nullptr : request.json ? stderr : stdout;
    StartDisplay(&display, shown, shown != nullptr && PlatformTerminalTakesCursorMoves(shown),
                 g_entries, g_entryCount);
    PlatformWatchStops();

    int running = 0;
    int interruptsHandled = 0;
    int64_t firstInterruptAt = 0;
    bool stopBeginning = false;
    bool interrupted = false;
    bool killed = false;
    bool heldNoted = false;
    int relayedShown = 0;
    for (;;) {
        // A count rather than a flag: two presses within one pass are handled one after the other,
        // as a first and a second.
        const int seen = PlatformInterruptsSeen();
        while (interruptsHandled < seen) {
            ++interruptsHandled;
            interrupted = true;
            const int64_t now = g_platformOps.counterValue();
            if (firstInterruptAt != 0 &&
                now - firstInterruptAt <= kSecondInterruptWindowSeconds * ticksPerSecond) {
                PrintHint("iolink-update: second Ctrl+C: the updates in progress stop now\n");
                RedrawBelow(&display);
                // Children that share the console's interrupts are not killed from here, and
                // `killed` stays false for Collect.
                killed = !shareInterrupts;
                for (int i = 0; i < g_entryCount && killed; ++i) {
                    if (g_running[i]) {
                        PlatformChildKill(&g_children[i]);
                    }
                }
                firstInterruptAt = 0;
            } else {
                firstInterruptAt = now;
                stopBeginning = true;
                PrintHint(
                    "iolink-update: Ctrl+C: no further master is begun; the updates in progress "
                    "go on to their end (a second Ctrl+C within 5 seconds stops them, and leaves "
                    "their masters in the boot loader)\n");
                RedrawBelow(&display);
            }
        }
        // Unlike Ctrl+C, this leaves `interrupted` unset, which later selects the other reason for
        // masters not begun.
        if (PlatformHeldStop() != 0 && !heldNoted) {
            heldNoted = true;
            stopBeginning = true;
            PrintHint(
                "iolink-update: asked to stop: no further master is begun; the updates in "
                "progress go on to their end first\n");
            RedrawBelow(&display);
        }
        // The readers write the entries of running children under the lock.
        g_platformOps.lockEnter(&g_rackLock);
        // With --jobs 2 and five waiting, entries 0 and 1 begin now; entry 2 begins on the pass
        // after one of them is collected. A failed start takes no place, so the next entry is
        // tried at once.
        for (int i = 0; i < g_entryCount && !stopBeginning && running < limit; ++i) {
            if (g_entries[i].state == RACK_WAITING && !g_running[i]) {
                running += Begin(i, request, safeMode) ? 1 : 0;
            }
        }
        g_platformOps.lockLeave(&g_rackLock);
        for (int i = 0; i < g_entryCount; ++i) {
            if (g_running[i] && Ended(i)) {
                Collect(i, killed, interrupted);
                --running;
            }
        }
        g_platformOps.lockEnter(&g_rackLock);
        bool waiting = false;
        for (int i = 0; i < g_entryCount; ++i) {
            waiting = waiting || g_entries[i].state == RACK_WAITING;
        }
        // The children's traces relayed below the display (--verbose).
        int relayed = 0;
        for (int i = 0; i < g_entryCount; ++i) {
            relayed += g_followers[i].relayed;
        }
        if (relayed != relayedShown) {
            relayedShown = relayed;
            RedrawBelow(&display);
        }
        UpdateDisplay(&display, g_entries, g_entryCount);
        g_platformOps.lockLeave(&g_rackLock);
        // After a stop, waiting entries no longer keep the loop going, but running children still
        // do: each must be collected before the lock is deleted.
        if (running == 0 && (!waiting || stopBeginning)) {
            break;
        }
        g_platformOps.sleepMilliseconds(kLoopMs);
    }
    // Every reader has been joined by now, so the entries are used without the lock from here on.
    for (int i = 0; i < g_entryCount; ++i) {
        if (g_entries[i].state == RACK_WAITING) {
            g_entries[i].state = RACK_NOT_BEGUN;
            CopyText(g_entries[i].reason, interrupted
                                              ? "stopped by Ctrl+C before it was begun"
                                              : "the run was asked to stop before it was begun");
        }
    }
    UpdateDisplay(&display, g_entries, g_entryCount);
    if (request.json) {
        PrintRackJson(stdout, g_entries, g_entryCount, ticksPerSecond);
    } else {
        PrintRackTable(stdout, g_entries, g_entryCount, ticksPerSecond);
    }
    // Each master that may wait in its boot loader, once, at the end.
    for (int i = 0; i < g_entryCount; ++i) {
        if (g_entries[i].needsRecovery) {
            HintRecovery(g_entries[i].portName, false);
        }
    }
    g_platformOps.lockDelete(&g_rackLock);
    const int exitCode = ExitCodeOfRun();
    PlatformEndWatchingStops();
    return exitCode;
}
