/* SPDX-License-Identifier: MIT */
/* A library user's program, built against the installed package.
 *
 * consumer PORT: opens the master at PORT, prints its identification as
 * "VERSION EDITION" on the first line and the library's own information on
 * the second, closes the port.
 * consumer --reasons MISSING: opens the port MISSING, which does not exist,
 * by its name and by its path, and a folder; expects the reasons "not
 * found" twice and "bad name", and prints the text of the result on the
 * first line.
 * Exit code 0 only when every call succeeded or failed as expected. */
#include <stdio.h>
#include <string.h>

#include "masterlink.h"

/* Opens name with OpenMasterPortEx and expects MLINK_ERR_OPEN for the given
 * reason; 1 when so. */
static int ExpectOpenRefused(const char* name, int32_t expectedReason) {
    int32_t reason = -1;
    const int32_t result = OpenMasterPortEx(name, 0, &reason);
    if (result != MLINK_ERR_OPEN || reason != expectedReason) {
        fprintf(stderr, "consumer: OpenMasterPortEx(%s) gave %d, reason %d; expected %d, %d\n",
                name, (int)result, (int)reason, MLINK_ERR_OPEN, (int)expectedReason);
        return 0;
    }
    return 1;
}

static int CheckReasons(const char* missing) {
    char path[64];
    snprintf(path, sizeof path, "/dev/%s", missing);
    int ok = ExpectOpenRefused(missing, MLINK_OPEN_NOT_FOUND);
    /* A path into /dev counts as the name it leads to; a folder is no port. */
    ok = ExpectOpenRefused(path, MLINK_OPEN_NOT_FOUND) && ok;
    ok = ExpectOpenRefused("/dev/", MLINK_OPEN_BAD_NAME) && ok;
    /* The plain call keeps its result. */
    if (OpenMasterPort(missing, 0) != MLINK_ERR_OPEN) {
        fprintf(stderr, "consumer: OpenMasterPort(%s) did not give %d\n", missing, MLINK_ERR_OPEN);
        ok = 0;
    }
    const char* text = GetResultText(MLINK_ERR_OPEN);
    const char* unknown = GetResultText(-1000);
    if (text == NULL || unknown == NULL || strcmp(text, unknown) == 0) {
        fprintf(stderr, "consumer: GetResultText has no text of its own for %d\n", MLINK_ERR_OPEN);
        return 0;
    }
    printf("%s\n", text);
    return ok;
}

int main(int argc, char** argv) {
    const int reasons = argc == 3 && strcmp(argv[1], "--reasons") == 0;
    if (argc != 2 && !reasons) {
        fprintf(stderr, "usage: consumer PORT | consumer --reasons MISSING\n");
        return 2;
    }
#if defined(CONSUMER_STATIC)
    LinkModuleEntry(NULL, 1, NULL);
#endif
    if (reasons) {
        const int ok = CheckReasons(argv[2]);
#if defined(CONSUMER_STATIC)
        LinkModuleEntry(NULL, 0, NULL);
#endif
        return ok ? 0 : 1;
    }
    int status = 0;
    int32_t reason = -1;
    const int32_t handle = OpenMasterPortEx(argv[1], 0, &reason);
    if (handle < 0 || reason != MLINK_OPEN_NO_ERROR) {
        fprintf(stderr, "consumer: OpenMasterPortEx(%s) gave %d (%s), reason %d\n", argv[1],
                (int)handle, GetResultText(handle), (int)reason);
        return 1;
    }
    IdentInfo ident;
    const int32_t identified = IdentifyMaster(handle, &ident);
    if (identified == MLINK_OK) {
        printf("%.*s %.*s\n", (int)sizeof ident.versionText, ident.versionText,
               (int)sizeof ident.editionCode, ident.editionCode);
    } else {
        fprintf(stderr, "consumer: IdentifyMaster gave %d\n", (int)identified);
        status = 1;
    }
    LibraryInfo library;
    const int32_t described = GetLibraryInfo(&library);
    if (described == MLINK_OK) {
        printf("library %.*s %.*s %.*s\n", (int)sizeof library.libraryNumber, library.libraryNumber,
               (int)sizeof library.libraryDate, library.libraryDate,
               (int)sizeof library.libraryVersion, library.libraryVersion);
    } else {
        fprintf(stderr, "consumer: GetLibraryInfo gave %d\n", (int)described);
        status = 1;
    }
    const int32_t closed = CloseMasterPort(handle);
    if (closed != MLINK_OK) {
        fprintf(stderr, "consumer: CloseMasterPort gave %d\n", (int)closed);
        status = 1;
    }
#if defined(CONSUMER_STATIC)
    LinkModuleEntry(NULL, 0, NULL);
#endif
    return status;
}
