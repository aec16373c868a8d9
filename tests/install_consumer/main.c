/* SPDX-License-Identifier: MIT */
/* A library user's program, built against the installed package: opens the
 * master at the port named by its argument, prints its identification as
 * "VERSION EDITION" on the first line and the library's own information on
 * the second, closes the port. Exit code 0 only when every call succeeded. */
#include <stdio.h>

#include "masterlink.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer PORT\n");
        return 2;
    }
#if defined(CONSUMER_STATIC)
    LinkModuleEntry(NULL, 1, NULL);
#endif
    int status = 0;
    const int32_t handle = OpenMasterPort(argv[1], 0);
    if (handle < 0) {
        fprintf(stderr, "consumer: OpenMasterPort(%s) gave %d\n", argv[1], (int)handle);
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
