// SPDX-License-Identifier: MIT
#include "recover.h"

#include <cctype>
#include <cstring>
#include <new>

#include "catalogue.h"
#include "console.h"
#include "link.h"
#include "port_lock.h"
#include "registry.h"
#include "second_look.h"
#include "text.h"
#include "update.h"

namespace {

// One line of input: true only for "y" or "yes" in any case, blanks around
// it allowed.
// The whole line is read, however long. A line that the end of the input cut
// short still counts; its missing line end is printed, so that what follows
// starts on a line of its own.
bool ReadYes(FILE* input) {
    constexpr size_t kLongestAnswer = 8;
    char answer[kLongestAnswer];
    size_t length = 0;
    bool tooLong = false;
    int c = std::fgetc(input);
    while (c != EOF && c != '\n' && std::isspace(c)) {
        c = std::fgetc(input);
    }
    for (; c != EOF && c != '\n'; c = std::fgetc(input)) {
        if (length < kLongestAnswer) {
            answer[length++] = static_cast<char>(c);
        } else if (!std::isspace(c)) {
            tooLong = true;
        }
    }
    if (c == EOF) {
        Print("\n");
    }
    while (length > 0 && std::isspace(static_cast<unsigned char>(answer[length - 1]))) {
        --length;
    }
    for (size_t i = 0; i < length; ++i) {
        answer[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(answer[i])));
    }
    // Compared with its length: a typed NUL byte must not end the answer.
    return !tooLong && ((length == 1 && answer[0] == 'y') ||
                        (length == 3 && std::memcmp(answer, "yes", 3) == 0));
}

}  // namespace

bool RecoveryWouldCutImageShort(const FirmwareImage& image, const char* portName) {
    const int downloadSize = DownloadSize(&image, 0);
    if (static_cast<int64_t>(image.imageSize) <= downloadSize) {
        return false;
    }
    PrintHint(
        "iolink-update: --recover cannot flash firmware %s into the master on %s: the image has "
        "%u bytes, but a master of unknown version is sent no more than %d, and the rest would "
        "be missing from its flash; nothing was sent to it\n",
        image.imageVersion, portName, static_cast<unsigned>(image.imageSize), downloadSize);
    return true;
}

void HintNotAMasterPort(const char* port, const char* known) {
    PrintHint(
        "iolink-update: %s is not the port of a USB IO-Link master (USB device 0403:aaa0 or "
        "0403:aaa1); nothing was sent to it. Ports of masters here: %s\n",
        port, known[0] != '\0' ? known : "none");
}

void HintNotAMasterSerial(const char* serial, const char* known) {
    PrintHint(
        "iolink-update: no USB IO-Link master here has the serial number %s; nothing was sent. "
        "Serial numbers of masters here: %s\n",
        serial, known[0] != '\0' ? known : "none");
}

namespace {

int RecoverLocked(const char* portName, bool assumeYes, FILE* input);

}  // namespace

int RecoverMaster(const char* port, bool assumeYes, FILE* input) {
    MasterPortLookup lookup;
    const char* portName = lookup.portName;
    const char* known = lookup.known;
    if (!FindMasterPort(port, &lookup)) {
        HintNotAMasterPort(port, known);
        return EXIT_BAD_USAGE;
    }
    if (StandInRefused(portName)) {
        return 1;
    }
    // No other run opens the port from the first look until the flash has
    // ended.
    uint32_t holder = 0;
    if (!TakePortLockAfterAnyLook(portName, &holder)) {
        HintPortLockHeld(portName, holder, "nothing was done");
        return 1;
    }
    const int result = RecoverLocked(portName, assumeYes, input);
    GivePortLock(portName);
    return result;
}

namespace {

int RecoverLocked(const char* portName, bool assumeYes, FILE* input) {
    const FirmwareImage& image = g_firmwareCatalogue[0];
    if (RecoveryWouldCutImageShort(image, portName)) {
        return 1;
    }

    // A master that answers at normal speed runs its firmware, also one that
    // answers only the second, patient question.
    uint32_t openError = 0;
    int32_t handle = OpenMasterPortWithReason(portName, 0, &openError);
    if (handle <= 0) {
        ReportOpenFailure(portName, openError);
        return 1;
    }
    IdentInfo info;
    const int32_t identified = IdentifyMaster(handle, &info);
    CloseMasterPort(handle);
    if (identified == MLINK_OK || IdentifyPatiently(portName, &info)) {
        Print(
            "The master on %s runs its firmware, version %s, edition %s: it does not wait in its "
            "boot loader. A normal run of iolink-update updates it.\n",
            portName, info.versionText, info.editionCode);
        return 1;
    }

    // The question answered by --yes is progress; asked, it is shown always.
    void (*const ask)(const char*, ...) = assumeYes ? PrintProgress : Print;
    ask("The master on %s does not answer at normal speed. A master in its boot loader cannot "
        "tell its edition: flash firmware %s, edition %s, into it only if it is an %s master. "
        "Flash it? [y/N] ",
        portName, image.imageVersion, image.imageEdition, image.imageEdition);
    if (assumeYes) {
        PrintProgress("yes (--yes)\n");
    } else if (!ReadYes(input)) {
        PrintLine("Nothing was flashed.");
        return 1;
    }

    handle = OpenMasterPort(portName, 0);
    PrintProgress("Flashing: %s\n\r", image.imageVersion);
    // Its version is unknown: the most careful download size, as for the
    // oldest masters (the whole image, as checked above).
    const int downloadSize = DownloadSize(&image, 0);
    FlashRun run;
    FlashFromStartRequest(handle, portName, image, downloadSize, true, &run);
    if (run.eraseUnanswered) {
        // The erase may have begun all the same.
        Print("The erase got no answer from the master on %s.\n", portName);
    }
    if (run.identified && run.allWritten) {
        if (std::strcmp(run.info.versionText, image.imageVersion) == 0) {
            Print("The master on %s runs firmware %s again.\n", portName, image.imageVersion);
            return 0;
        }
        Print("The master on %s reports version %s after the download, not %s.\n", portName,
              run.info.versionText, image.imageVersion);
        return 1;
    }
    if (run.eraseBegun) {
        HintRecovery(portName, true);
    }
    return 1;
}

}  // namespace
