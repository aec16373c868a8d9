/* SPDX-License-Identifier: MIT */
/* masterlink-example: talks to one USB IO-Link master through the shared
 * library, using nothing but the public header.
 *
 * It opens the master's port, shows the master's identification, the state of
 * its IO-Link port and the identification of the device there, and then, as
 * asked: reads or writes one device parameter, exchanges process data once,
 * and follows the events the master reports.
 *
 * A program linking the shared library needs no set-up: the library prepares
 * itself when it is loaded. (A program linking the static library calls
 * LinkModuleEntry(NULL, 1, NULL) before anything else.)
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "masterlink.h"

/* How long the event loop waits when no event is pending. */
#define EVENT_POLL_MS 50

/* Runs one linear session with a master: parse the command line into an Options record, open the
   port, show the master and its port, perform the requested steps, close. Each step takes the open
   handle, prints its own result or failure and returns 1 or 0, and main folds these into the exit
   code. The steps run in a fixed order, whatever order the options were given in. The flag below
   is the one piece of state shared with the signal handler; it ends the event loop so that the
   port is still closed in the normal way. */
static volatile sig_atomic_t g_interrupted = 0;

static void OnInterrupt(int signalNumber) {
    (void)signalNumber;
    /* Setting a sig_atomic_t flag is all the handler does, because stdio and library calls are not
       allowed inside a signal handler. FollowEvents tests it at the top of each pass. */
    g_interrupted = 1;
}

static void SleepMilliseconds(unsigned milliseconds) {
#if defined(_WIN32)
    Sleep(milliseconds);
#else
    struct timespec pause;
    pause.tv_sec = (time_t)(milliseconds / 1000u);
    /* The nanosecond part must stay below one second, hence the split: 1500 ms gives 1 s and
       500000000 ns, 50 ms gives 0 s and 50000000 ns. */
    pause.tv_nsec = (long)(milliseconds % 1000u) * 1000000L;
    /* A signal cuts this sleep short and the remainder is not slept, so Ctrl+C is noticed without
       waiting out the pause. */
    nanosleep(&pause, NULL);
#endif
}

static void PrintUsage(FILE* out) {
    fputs(
        "usage: masterlink-example PORT [--param INDEX[:SUB]] [--write INDEX[:SUB]=HEXBYTES]\n"
        "                          [--pd HEXBYTES] [--events SECONDS] [--help]\n"
        "\n"
        "Opens the USB IO-Link master at PORT (COM7 on Windows, ttyUSB0 on Linux) and\n"
        "prints its identification (firmware version and edition), the state of its\n"
        "IO-Link port and the identification of the device connected there. Then:\n"
        "\n"
        "  --param INDEX[:SUB]   read one device parameter by index and subindex\n"
        "                        (subindex 0 when left out) and print its bytes in\n"
        "                        hex, or the device's error code\n"
        "  --write INDEX[:SUB]=HEXBYTES\n"
        "                        write the bytes to that parameter (1 to 255 bytes,\n"
        "                        two hex digits each, e.g. 2:0=0a1b)\n"
        "  --pd HEXBYTES         send these bytes as output process data (\"\" sends\n"
        "                        none) and print the input process data that came\n"
        "                        back and the link status word\n"
        "  --events SECONDS      follow the master's events for SECONDS seconds (0 until\n"
        "                        Ctrl+C) and print each one's sequence number, code\n"
        "                        and data; the library itself reports a device that\n"
        "                        is lost or found\n"
        "  --help                show this text\n"
        "\n"
        "INDEX (0 to 65535) and SUB (0 to 255) are decimal, or hex with 0x. Without\n"
        "hardware, start a simulated master (iolink-sim) and name its port.\n"
        "Exit code: 0 when every step succeeded, 1 when one failed, 2 for bad usage.\n",
        out);
}

/* Why OpenMasterPortEx could not open a port. */
static const char* OpenReasonText(int32_t reason) {
    switch (reason) {
        case MLINK_OPEN_NOT_FOUND:
            return "there is no such port";
        case MLINK_OPEN_NO_PERMISSION:
            return "permission denied (Linux: join the group dialout)";
        case MLINK_OPEN_BUSY:
            return "another program has it open";
        case MLINK_OPEN_BAD_NAME:
            return "not a port name (give it without a path: ttyUSB0, COM7)";
        /* MLINK_OPEN_OTHER ends up here too, along with any code that has no case above. */
        default:
            return "the system refused it";
    }
}

/* Prints a failed call's result: a negative link code, the unexpected-response
 * code, or a positive code from the master or device. */
static void PrintFailure(const char* what, int32_t result) {
    /* MLINK_UNEXPECTED_RESPONSE is positive but comes from the library, so it is printed like the
       negative link codes. Other positive results also get their hex form: 32785 is shown as
       0x8011. */
    if (result < 0 || result == MLINK_UNEXPECTED_RESPONSE) {
        printf("%s: failed, %ld (%s)\n", what, (long)result, GetResultText(result));
    } else {
        printf("%s: failed, code %ld (0x%04lX: %s)\n", what, (long)result, (unsigned long)result,
               GetResultText(result));
    }
}

/* Ends without a newline so that callers can continue the line. A count of zero prints "(none)"
   instead of leaving a gap. */
static void PrintHex(const uint8_t* bytes, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        printf("%s%02X", i == 0 ? "" : " ", bytes[i]);
    }
    if (count == 0) {
        printf("(none)");
    }
}

static int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    /* Since digits give 0 to 15, -1 cannot be mistaken for one. The terminating zero of a string
       also ends here. */
    return -1;
}

/* Parses pairs of hex digits into out (at most capacity bytes). Returns the
 * number of bytes, or -1 for bad text. */
static long ParseHexBytes(const char* text, uint8_t* out, size_t capacity) {
    const size_t length = strlen(text);
    /* Both checks come before the first write, so out is never overrun. An empty text passes and
       gives 0 bytes, which --pd accepts and --write refuses. */
    if (length % 2 != 0 || length / 2 > capacity) {
        return -1;
    }
    for (size_t i = 0; i < length / 2; ++i) {
        const int high = HexDigit(text[2 * i]);
        const int low = HexDigit(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            /* The pairs before the bad one are already in out at this point, so after -1 its
               contents must not be used. */
            return -1;
        }
        /* For "0a1b" the first pair gives 0 * 16 + 10 = 0x0A and the second 1 * 16 + 11 = 0x1B,
           and the function returns 2. */
        out[i] = (uint8_t)(high * 16 + low);
    }
    return (long)(length / 2);
}

/* Parses a whole number from text up to (not including) end, or to the end of
 * the text when end is NULL. */
static int ParseNumber(const char* text, const char* end, unsigned long maximum,
                       unsigned long* value) {
    char buffer[32];
    const size_t length = end != NULL ? (size_t)(end - text) : strlen(text);
    /* The length must leave room for the terminator, so at most 31 characters pass. Signs are
       refused because strtoul accepts "-1" and wraps it to a huge unsigned value rather than
       failing. */
    if (length == 0 || length >= sizeof buffer || text[0] == '-' || text[0] == '+') {
        return 0;
    }
    /* strtoul needs a terminated string, while the number may be followed by ':' or '=' in the
       argument; the copy ends it without changing argv. */
    memcpy(buffer, text, length);
    buffer[length] = '\0';
    char* stop = NULL;
    const unsigned long parsed = strtoul(buffer, &stop, 0);
    /* Text left over after the digits, as in "12x", is refused. A number too large for unsigned
       long comes back as ULONG_MAX, which the maximum check catches for the limits used here. */
    if (*stop != '\0' || parsed > maximum) {
        return 0;
    }
    *value = parsed;
    return 1;
}

/* Parses INDEX[:SUB] from text up to end (NULL: the whole text). */
static int ParseParameterAddress(const char* text, const char* end, ParameterRecord* record) {
    if (end == NULL) {
        end = text + strlen(text);
    }
    /* The search stops at end, so a colon after the '=' of a --write argument is not taken for the
       subindex separator. */
    const char* colon = memchr(text, ':', (size_t)(end - text));
    unsigned long index = 0;
    unsigned long subindex = 0;
    if (!ParseNumber(text, colon != NULL ? colon : end, 65535ul, &index)) {
        return 0;
    }
    /* "0x10:1" gives index 16 and subindex 1, and "16" alone leaves the subindex at 0. "16:" is
       refused, because ParseNumber does not take an empty text. */
    if (colon != NULL && !ParseNumber(colon + 1, end, 255ul, &subindex)) {
        return 0;
    }
    /* The record is written only after both numbers have passed, and the limits of 65535 and 255
       make these casts lossless. */
    record->index = (uint16_t)index;
    record->subindex = (uint8_t)subindex;
    return 1;
}

/* The int flags say whether a step was asked for, which the values cannot: zero output bytes and
   zero event seconds are both valid requests. port points into argv and is not owned. */
struct Options {
    const char* port;
    int readParameter;
    ParameterRecord readRecord;
    int writeParameter;
    ParameterRecord writeRecord;
    int exchangeProcessData;
    uint8_t processDataOut[MLINK_MAX_PAYLOAD];
    int32_t processDataOutCount;
    int followEvents;
    unsigned long eventSeconds;
};

/* Fills options from the command line: 1 to go on, 0 for --help, -1 for an
 * error (already reported). */
static int ParseArguments(int argc, char** argv, struct Options* options) {
    /* Clearing everything turns all steps off and leaves port NULL, which the checks on the port
       below rely on. */
    memset(options, 0, sizeof *options);
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        /* NULL for the last argument. Every branch that needs a value tests for it, so a trailing
           "--pd" falls through to the "unknown or incomplete" message. */
        const char* value = i + 1 < argc ? argv[i + 1] : NULL;
        if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0) {
            /* Help wins as soon as it is reached, even without a port, but a bad argument before
               it is reported first. */
            return 0;
        }
        if (strcmp(arg, "--param") == 0 && value != NULL) {
            if (!ParseParameterAddress(value, NULL, &options->readRecord)) {
                fprintf(stderr, "masterlink-example: --param wants INDEX[:SUB], not '%s'\n", value);
                return -1;
            }
            options->readParameter = 1;
            ++i;
        } else if (strcmp(arg, "--write") == 0 && value != NULL) {
            const char* equals = strchr(value, '=');
            /* Stays -1 when the '=' is missing or the address is bad, so the one check below
               covers these cases as well as bad hex and an empty byte list. */
            long count = -1;
            if (equals != NULL && ParseParameterAddress(value, equals, &options->writeRecord)) {
                /* The limit is 255 although data holds 256 bytes, because the count has to fit the
                   record's uint8_t. */
                count = ParseHexBytes(equals + 1, options->writeRecord.data, 255);
            }
            if (count < 1) {
                fprintf(stderr,
                        "masterlink-example: --write wants INDEX[:SUB]=HEXBYTES (1 to 255 "
                        "bytes), not '%s'\n",
                        value);
                return -1;
            }
            options->writeRecord.count = (uint8_t)count;
            options->writeParameter = 1;
            /* Steps over the value just used, so that the next pass does not read it as an option
               or a port name. */
            ++i;
        } else if (strcmp(arg, "--pd") == 0 && value != NULL) {
            const long count =
                ParseHexBytes(value, options->processDataOut, sizeof options->processDataOut);
            if (count < 0) {
                fprintf(stderr, "masterlink-example: --pd wants hex bytes, not '%s'\n", value);
                return -1;
            }
            options->processDataOutCount = (int32_t)count;
            options->exchangeProcessData = 1;
            ++i;
        } else if (strcmp(arg, "--events") == 0 && value != NULL) {
            if (!ParseNumber(value, NULL, 86400ul, &options->eventSeconds)) {
                fprintf(stderr,
                        "masterlink-example: --events wants seconds (0 to 86400), not '%s'\n",
                        value);
                return -1;
            }
            options->followEvents = 1;
            /* The first argument without a leading '-' becomes the port. A second one fails the
               NULL test and is reported as unknown. */
            ++i;
        } else if (arg[0] != '-' && options->port == NULL) {
            /* The library takes port names as the tool prints them. */
            const char* slash = strrchr(arg, '/');
            if (slash != NULL) {
                fprintf(stderr,
                        "masterlink-example: give the port name without /dev/: %s, not %s\n",
                        slash[1] != '\0' ? slash + 1 : "ttyUSB0", arg);
                return -1;
            }
            options->port = arg;
        } else {
            fprintf(stderr, "masterlink-example: unknown or incomplete option '%s'\n", arg);
            return -1;
        }
    }
    if (options->port == NULL) {
        fprintf(stderr, "masterlink-example: which port? (see --help)\n");
        return -1;
    }
    return 1;
}

static int ShowMaster(int32_t handle) {
    IdentInfo ident;
    memset(&ident, 0, sizeof ident);
    const int32_t result = IdentifyMaster(handle, &ident);
    if (result != MLINK_OK) {
        PrintFailure("master", result);
        return 0;
    }
    /* The field sizes serve as print limits, so printf stays inside the arrays even if a text
       fills its field without a terminator. */
    printf("master: version %.*s, edition %.*s\n", (int)sizeof ident.versionText, ident.versionText,
           (int)sizeof ident.editionCode, ident.editionCode);
    return 1;
}

/* Makes both queries whatever the first one gives, so the extended record can still be shown after
   the plain one failed. Returns 1 only when both succeeded. */
static int ShowPort(int32_t handle) {
    int ok = 1;
    PortInfo info;
    memset(&info, 0, sizeof info);
    int32_t result = ReadPortInfo(handle, &info);
    if (result == MLINK_OK) {
        /* The state bytes are printed in number order; in PortInfo, portState3 is stored before
           portState1. */
        printf("port %.*s: state %02X %02X %02X %02X\n", (int)sizeof info.portName, info.portName,
               info.portState0, info.portState1, info.portState2, info.portState3);
        printf("device: vendor id ");
        PrintHex(info.vendorId, sizeof info.vendorId);
        printf(", device id ");
        PrintHex(info.deviceId, sizeof info.deviceId);
        printf(", function id ");
        PrintHex(info.functionId, sizeof info.functionId);
        printf("\n");
    } else {
        PrintFailure("port", result);
        ok = 0;
    }

    PortInfoExtended extended;
    memset(&extended, 0, sizeof extended);
    result = ReadPortInfoExtended(handle, &extended);
    if (result == MLINK_OK) {
        printf(
            "device: revision %02X, min cycle time %02X, m-sequence capability %02X, "
            "process data in %02X, out %02X\n",
            extended.revisionId, extended.minCycleTime, extended.mSequenceCapability,
            extended.processDataIn, extended.processDataOut);
        printf("link status: %02X\n", extended.linkStatus);
    } else {
        PrintFailure("port (extended)", result);
        ok = 0;
    }
    return ok;
}

static int ReadOneParameter(int32_t handle, ParameterRecord* record) {
    const unsigned index = record->index;
    const unsigned subindex = record->subindex;
    const int32_t result = ReadParameter(handle, record);
    printf("parameter %u:%u: ", index, subindex);
    if (result == MLINK_OK) {
        printf("read %u bytes: ", record->count);
        PrintHex(record->data, record->count);
        printf("\n");
        return 1;
    }
    /* Positive codes other than MLINK_UNEXPECTED_RESPONSE are the device's own answer, shown as
       four hex digits on the same line: 0x8011 prints as "device error 8011". */
    if (result > 0 && result != MLINK_UNEXPECTED_RESPONSE) {
        printf("device error %04lX\n", (unsigned long)result);
        return 0;
    }
    /* Ends the line begun with the parameter's address, because PrintFailure writes a whole line
       of its own. */
    printf("\n");
    PrintFailure("read parameter", result);
    return 0;
}

static int WriteOneParameter(int32_t handle, ParameterRecord* record) {
    /* The call may reuse the record for the answer. */
    const unsigned index = record->index;
    const unsigned subindex = record->subindex;
    /* WriteParameter clears the record's count once the request is sent, so the success message
       needs the number saved beforehand. */
    const unsigned count = record->count;
    const int32_t result = WriteParameter(handle, record);
    printf("parameter %u:%u: ", index, subindex);
    if (result == MLINK_OK) {
        printf("wrote %u bytes\n", count);
        return 1;
    }
    if (result > 0 && result != MLINK_UNEXPECTED_RESPONSE) {
        printf("device error %04lX\n", (unsigned long)result);
        return 0;
    }
    printf("\n");
    PrintFailure("write parameter", result);
    return 0;
}

static int ExchangeOnce(int32_t handle, const uint8_t* out, int32_t outCount) {
    uint8_t in[MLINK_MAX_PAYLOAD];
    int32_t inCount = (int32_t)sizeof in;
    uint32_t linkStatus = 0;
    /* Both counts are passed by address: outCount is the number of bytes to send, while inCount
       receives the number that came back. */
    const int32_t result = ExchangeProcessData(handle, out, &outCount, in, &inCount, &linkStatus);
    if (result != MLINK_OK) {
        PrintFailure("process data", result);
        return 0;
    }
    /* The count is brought into the range 0 to the buffer's size before it is used. A negative
       value cast to size_t would otherwise make PrintHex run far past the buffer. */
    if (inCount < 0) {
        inCount = 0;
    } else if (inCount > (int32_t)sizeof in) {
        inCount = (int32_t)sizeof in;
    }
    printf("process data: sent %ld bytes, received %ld bytes: ", (long)outCount, (long)inCount);
    PrintHex(in, (size_t)inCount);
    printf("\nlink status: %08lX\n", (unsigned long)linkStatus);
    return 1;
}

static int FollowEvents(int32_t handle, unsigned long seconds) {
    const time_t start = time(NULL);
    /* The handler is in place only while events are followed; during the other steps Ctrl+C keeps
       its default effect. */
    signal(SIGINT, OnInterrupt);
    if (seconds == 0) {
        printf("events: following until Ctrl+C\n");
    } else {
        printf("events: following for %lu s (Ctrl+C ends earlier)\n", seconds);
    }
    /* Output to a pipe or file is usually buffered, so each flush here makes a line visible as it
       happens. */
    fflush(stdout);
    int ok = 1;
    while (!g_interrupted) {
        /* The time limit is tested before each read, so a steady stream of events cannot keep the
           loop running past it. time() counts whole seconds, so the end may be off by up to about
           one. */
        if (seconds != 0 && difftime(time(NULL), start) >= (double)seconds) {
            break;
        }
        EventEntry entry;
        uint32_t status = 0;
        const int32_t result = ReadNextEvent(handle, &entry, &status);
        if (result == MLINK_ERR_NO_EVENT) {
            /* The pause happens only when nothing is pending. After an event the loop reads again
               at once and so empties the queue without delay. */
            SleepMilliseconds(EVENT_POLL_MS);
            continue;
        }
        if (result != MLINK_OK) {
            PrintFailure("events", result);
            /* A failed read ends the loop and counts as a failed step, whereas running out of time
               or Ctrl+C leaves the result at 1. */
            ok = 0;
            break;
        }
        printf("event %u: code %04X, data ", entry.sequence, entry.eventCode);
        PrintHex(entry.data, sizeof entry.data);
        printf(", link status %08lX\n", (unsigned long)status);
        fflush(stdout);
    }
    signal(SIGINT, SIG_DFL);
    printf("events: done\n");
    return ok;
}

int main(int argc, char** argv) {
    struct Options* options = malloc(sizeof *options);
    if (options == NULL) {
        return 1;
    }
    const int parsed = ParseArguments(argc, argv, options);
    if (parsed <= 0) {
        /* Requested help goes to standard output with exit code 0. After an error, the usage
           follows the error message on standard error and the code is 2. */
        PrintUsage(parsed == 0 ? stdout : stderr);
        free(options);
        return parsed == 0 ? 0 : 2;
    }

    int32_t reason = MLINK_OPEN_NO_ERROR;
    const int32_t handle = OpenMasterPortEx(options->port, 0, &reason);
    if (handle < 0) {
        PrintFailure(options->port, handle);
        /* The reason is set only when opening the port itself failed. A configuration failure or a
           full connection table leaves it at MLINK_OPEN_NO_ERROR, and the first line alone is
           printed. */
        if (reason != MLINK_OPEN_NO_ERROR) {
            printf("%s: %s\n", options->port, OpenReasonText(reason));
        }
        free(options);
        return 1;
    }
    printf("%s: open (handle %ld)\n", options->port, (long)handle);

    int ok = ShowMaster(handle);
    /* The call stands to the left of && so that it runs even when an earlier step failed; with the
       operands swapped, one failure would skip all later steps. */
    ok = ShowPort(handle) && ok;
    if (options->readParameter) {
        ok = ReadOneParameter(handle, &options->readRecord) && ok;
    }
    /* The write follows the read, so giving --param and --write for the same address shows the
       value from before the write. */
    if (options->writeParameter) {
        ok = WriteOneParameter(handle, &options->writeRecord) && ok;
    }
    if (options->exchangeProcessData) {
        ok = ExchangeOnce(handle, options->processDataOut, options->processDataOutCount) && ok;
    }
    if (options->followEvents) {
        ok = FollowEvents(handle, options->eventSeconds) && ok;
    }
    fflush(stdout);

    const int32_t closed = CloseMasterPort(handle);
    if (closed != MLINK_OK) {
        /* A failed close also makes the exit code 1, even when every step before it succeeded. */
        PrintFailure("close", closed);
        ok = 0;
    }
    free(options);
    return ok ? 0 : 1;
}
