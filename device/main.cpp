// SPDX-License-Identifier: MIT
#include "device_tool.h"
#include "platform.h"

// Prepares the standard streams and broken-pipe handling, then runs the device tool.
int main(int argc, char** argv) {
    PlatformGuardStandardStreams();
    PlatformUseBinaryConsole();
    PlatformIgnoreBrokenPipe();
    return device::RunDeviceTool(argc, argv);
}
