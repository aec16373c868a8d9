// SPDX-License-Identifier: MIT
// iolink-device: the device on a master's IO-Link port from the command line
// (identification, parameters, process data, events), on the library.
#pragma once

namespace device {

// The whole program; returns its exit code (device_options.h).
int RunDeviceTool(int argc, char** argv);

}  // namespace device
