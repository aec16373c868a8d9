// SPDX-License-Identifier: MIT
// Runs the whole tool against up to four masters that the input describes,
// with the rest of the input as what the user types. Whatever the bytes, the
// tool must end with 0 or 1, read the answer only when it offers a menu, and
// update exactly the masters the answer chose: all updatable ones for "a"
// alone on its line, the one numbered for digits alone, none for anything
// else; a single
// updatable master is updated without asking. With bit 6 of byte 0 the tool
// runs as `iolink-update --recover ttyF0` instead: a port that is not there
// is refused with 2; a master that answers is left alone; a silent one (a
// master in its boot loader) is flashed only when the first line typed is "y"
// or "yes", blanks around it allowed.
//
// Input: byte 0 the number of masters (bits 0-5, modulo 5), whether the first
// argument is "s" (bit 7) and recovery (bit 6), then two bytes per master (a version from a table,
// and bit 0-1 the edition, bit 2 the product ID aaa1, bit 3 silence), then
// the user's input.
#include <stdio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend.h"
#include "instant_link.h"
#include "link.h"
#include "registry.h"

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "answer fuzz: %s\n", what);
    std::abort();
}

constexpr int kMostMasters = 4;
const char* const kVersions[] = {"202", "201", "104", "103", "108", "300", "20A", "1\xff\x30"};
const char* const kEditions[] = {"SE", "DE", "TS", "XX"};

struct FakeMaster {
    char version[3];
    char edition[2];
    bool productAaa1 = false;
    bool silent = false;
    int erases = 0;
};

FakeMaster g_fake[kMostMasters];
int g_fakeCount = 0;

int ListFakePorts(ComPortInterface* entries, int maxEntries) {
    int count = 0;
    for (int i = 0; i < g_fakeCount && count < maxEntries; ++i) {
        ComPortInterface& entry = entries[count++];
        std::snprintf(entry.devicePath, sizeof entry.devicePath,
                      "\\\\?\\usb#vid_0403&pid_%s#SIM%d#{86e0d1e0-8089-11d0-9ce4-08003e301f73}",
                      g_fake[i].productAaa1 ? "aaa1" : "aaa0", i);
        std::snprintf(entry.friendlyName, sizeof entry.friendlyName, "USB IO-Link Master (ttyF%d)",
                      i);
        std::snprintf(entry.deviceDescription, sizeof entry.deviceDescription,
                      "USB IO-Link Master");
    }
    return count;
}

// Port indexes follow the order of first opening, which is the listing's.
void Answer(int port, const uint8_t* request, uint16_t, fuzz::Answer* answer) {
    if (port < 0 || port >= g_fakeCount) {
        return;
    }
    FakeMaster& master = g_fake[port];
    const uint8_t type = request[3];
    if (type == 0x67) {
        if (master.silent) {
            return;
        }
        const uint8_t payload[] = {static_cast<uint8_t>(master.version[0]),
                                   static_cast<uint8_t>(master.version[1]),
                                   static_cast<uint8_t>(master.version[2]),
                                   static_cast<uint8_t>(master.edition[0]),
                                   static_cast<uint8_t>(master.edition[1]),
                                   0,
                                   0x12,
                                   0x34};
        answer->kind = fuzz::AnswerKind::Deliver;
        std::memcpy(&answer->frame[FRAME_HEADER_SIZE], payload, sizeof payload);
        fuzz::PutHeader(answer, FRAME_HEADER_SIZE + sizeof payload, type);
        return;
    }
    if (type == 0xC9 || type == 0xCA || type == 0xCB || type == 0xCD) {
        if (type == 0xCA) {
            ++master.erases;
        }
        answer->kind = fuzz::AnswerKind::Deliver;
        answer->frame[FRAME_HEADER_SIZE] = 0;
        fuzz::PutHeader(answer, FRAME_HEADER_SIZE + 1, type);
    }
}

struct TypedInput {
    const uint8_t* bytes;
    size_t size;
    size_t position;
    int reads;
};

ssize_t ReadTyped(void* cookie, char* buffer, size_t size) {
    TypedInput* typed = static_cast<TypedInput*>(cookie);
    ++typed->reads;
    const size_t left = typed->size - typed->position;
    const size_t count = size < left ? size : left;
    std::memcpy(buffer, typed->bytes + typed->position, count);
    typed->position += count;
    return static_cast<ssize_t>(count);
}

// The menu's answer as the tool takes it: the first line that is not blank,
// blanks around it allowed. 'a' alone is all (returns 'a'), digits alone a
// number (returns '0' with *number, 0 past any master), anything else
// nothing (EOF).
int MenuAnswer(const uint8_t* typed, size_t size, unsigned* number) {
    auto blank = [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t start = 0;
    while (start < size && blank(typed[start])) {
        ++start;
    }
    size_t end = start;
    while (end < size && typed[end] != '\n') {
        ++end;
    }
    while (end > start && blank(typed[end - 1])) {
        --end;
    }
    if (end == start) {
        return EOF;
    }
    if (end - start == 1 && typed[start] == 'a') {
        return 'a';
    }
    *number = 0;
    for (size_t i = start; i < end; ++i) {
        if (typed[i] < '0' || typed[i] > '9') {
            return EOF;
        }
        if (*number <= MAX_MASTERS) {
            *number = *number * 10 + static_cast<unsigned>(typed[i] - '0');
        }
    }
    if (*number > MAX_MASTERS) {
        *number = 0;
    }
    return '0';
}

// Whether the first line typed is "y" or "yes" in any case, blanks around it
// allowed.
bool TypedYes(const uint8_t* typed, size_t size) {
    size_t end = 0;
    while (end < size && typed[end] != '\n') {
        ++end;
    }
    auto blank = [](int c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t start = 0;
    while (start < end && blank(typed[start])) {
        ++start;
    }
    while (end > start && blank(typed[end - 1])) {
        --end;
    }
    const size_t length = end - start;
    auto is = [&](size_t at, char lower) { return (typed[start + at] | 0x20) == lower; };
    return (length == 1 && is(0, 'y')) || (length == 3 && is(0, 'y') && is(1, 'e') && is(2, 's'));
}

// The recovery's oracle, from what the fake masters saw.
void CheckRecovery(int exitCode, bool inputRead, const uint8_t* typed, size_t typedSize) {
    int erases = 0;
    for (int i = 0; i < g_fakeCount; ++i) {
        erases += g_fake[i].erases;
    }
    if (g_fakeCount == 0) {
        if (exitCode != 2 || inputRead || erases != 0) {
            Fail("a port that is not there was not refused untouched");
        }
        return;
    }
    if (!g_fake[0].silent) {
        if (exitCode != 1 || inputRead || erases != 0) {
            Fail("a running master was not left alone");
        }
        return;
    }
    // A silent master does not answer after the restart either: never 0.
    if (!inputRead || exitCode != 1) {
        Fail("the question went unasked, or a recovery without an answer succeeded");
    }
    const int expected = TypedYes(typed, typedSize) ? 1 : 0;
    if (g_fake[0].erases != expected || erases != expected) {
        Fail("the master was flashed against the answer");
    }
}

// The tool's output goes nowhere, without a system call: the tool flushes
// every line, every progress dot and every hint, which cost a write each on
// /dev/null, and the hints would fill the fuzzer's log (more than one line
// in two inputs).
ssize_t Discard(void*, const char*, size_t size) {
    return static_cast<ssize_t>(size);
}

FILE* g_sink = nullptr;  // the tool's standard output and error while it runs

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The simulated masters may take the stand-in image.
    setenv("IOLINK_UPDATE_STANDIN_OK", "1", 1);
    // ANSWER_FUZZ_SHOW=1 keeps the tool's output, to follow one input.
    if (std::getenv("ANSWER_FUZZ_SHOW") != nullptr) {
        return 0;
    }
    cookie_io_functions_t functions = {};
    functions.write = Discard;
    g_sink = fopencookie(nullptr, "w", functions);
    if (g_sink == nullptr) {
        Fail("fopencookie");
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    g_fakeCount = (data[0] & 0x3F) % (kMostMasters + 1);
    const bool safeArgument = (data[0] & 0x80) != 0;
    const bool recovery = (data[0] & 0x40) != 0;
    size_t offset = 1;
    for (int i = 0; i < g_fakeCount; ++i) {
        const uint8_t version = offset < size ? data[offset] : 0;
        const uint8_t flags = offset + 1 < size ? data[offset + 1] : 0;
        offset += 2;
        FakeMaster& master = g_fake[i];
        master = FakeMaster{};
        std::memcpy(master.version, kVersions[version % (sizeof kVersions / sizeof kVersions[0])],
                    3);
        std::memcpy(master.edition, kEditions[flags & 0x03], 2);
        master.productAaa1 = (flags & 0x04) != 0;
        master.silent = (flags & 0x08) != 0;
    }
    const uint8_t* typed = offset < size ? data + offset : data;
    const size_t typedSize = offset < size ? size - offset : 0;

    fuzz::InstallInstantLink(Answer);
    g_platformOps.listComPortInterfaces = ListFakePorts;
    ResetRegistry();
    g_safeMode.store(0);
    g_shortTimeout.store(1);
    g_downloadMode.store(0);

    // Standard input as a stream that counts how often the tool asked it.
    TypedInput typedInput{typed, typedSize, 0, 0};
    cookie_io_functions_t functions = {};
    functions.read = ReadTyped;
    FILE* input = fopencookie(&typedInput, "r", functions);
    if (input == nullptr) {
        Fail("fopencookie");
    }

    char program[] = "iolink-update";
    char safe[] = "s";
    char recover[] = "--recover";
    char firstPort[] = "ttyF0";
    char* argv[] = {program, safe, nullptr};
    char* recoverArgv[] = {program, recover, firstPort, nullptr};
    // The C library lets a program set its standard streams; the fuzzer and
    // the sanitizers write to the descriptor of standard error all the same.
    FILE* const shownOutput = stdout;
    FILE* const shownErrors = stderr;
    if (g_sink != nullptr) {
        stdout = g_sink;
        stderr = g_sink;
    }
    const int exitCode = recovery ? RunUpdaterWithInput(3, recoverArgv, input)
                                  : RunUpdaterWithInput(safeArgument ? 2 : 1, argv, input);
    stdout = shownOutput;
    stderr = shownErrors;
    std::fclose(input);
    const bool inputRead = typedInput.reads != 0;
    if (fuzz::PortLocksHeld() != 0) {
        Fail("a port's lock outlived the run");
    }
    if (recovery) {
        CheckRecovery(exitCode, inputRead, typed, typedSize);
        fuzz::CloseAllConnections();
        PlatformRestoreDefaultOps();
        return 0;
    }

    if (exitCode != 0 && exitCode != 1) {
        Fail("exit code other than 0 or 1");
    }
    // What the answer should have chosen, from the registry the run built.
    bool chosen[MAX_MASTERS] = {};
    if (g_updatableCount == 1) {
        for (unsigned i = 0; i < g_masterCount; ++i) {
            chosen[i] = g_masters[i].catalogueEntry != 0;
        }
    } else if (g_updatableCount > 1) {
        // The answer is the whole line: digits typed together are one
        // number (12 is master 12, not 1), and 1x or abort choose nothing.
        unsigned number = 0;
        const int answer = MenuAnswer(typed, typedSize, &number);
        for (unsigned i = 0; i < g_masterCount; ++i) {
            const bool updatable = g_masters[i].catalogueEntry != 0;
            chosen[i] = updatable && (answer == 'a' || (answer == '0' && number == i + 1));
        }
    }
    if (inputRead != (g_updatableCount > 1)) {
        Fail("the answer was read without a menu, or a menu went unanswered");
    }
    // Registry positions follow the listing, skipping silent masters.
    unsigned position = 0;
    int updates = 0;
    for (int i = 0; i < g_fakeCount; ++i) {
        if (g_fake[i].silent) {
            if (g_fake[i].erases != 0) {
                Fail("a silent master was updated");
            }
            continue;
        }
        const bool expected = position < g_masterCount && chosen[position];
        if ((g_fake[i].erases != 0) != expected || g_fake[i].erases > 1) {
            Fail("the masters updated are not the ones the answer chose");
        }
        updates += g_fake[i].erases;
        ++position;
    }
    if (updates == 0 && exitCode != 1) {
        Fail("exit code 0 without an update");
    }
    fuzz::CloseAllConnections();
    PlatformRestoreDefaultOps();
    return 0;
}
