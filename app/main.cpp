// SPDX-License-Identifier: MIT
#include "frontend.h"
#include "platform.h"

// Prepares the standard streams and pipe handling, then exits with RunUpdater's result.
int main(int argc, char** argv) {
    PlatformGuardStandardStreams();
    PlatformUseBinaryConsole();
    PlatformIgnoreBrokenPipe();
    return RunUpdater(argc, argv);
}
