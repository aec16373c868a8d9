// SPDX-License-Identifier: MIT
// Parts of the POSIX backend that its files share; nothing outside the
// backend (platform_posix.cpp and platform/posix_*.cpp) includes this header.
//
//   platform_posix.cpp   the serial port: open, line settings, read, write,
//                        close, and the backend's table of operations
//   posix_openers.cpp    other processes that have a port's device open, and
//                        the name of the program a process runs
//   posix_listing.cpp    the port listing and the USB devices without a
//                        port, from the sysfs tree
//   posix_system.cpp     the root of the device tree, time, the lock, threads
//   posix_port_lock.cpp  a run's lock on a port
//
// The backend's other files need nothing of this header and do not include
// it: posix_stops.cpp (the signals that would stop an update) and
// posix_children.cpp (the tool's child processes, children.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace posix_backend {

// A tty name a port is opened by, with its terminator.
constexpr size_t kTtyNameSize = PLATFORM_PORT_NAME_MAX + 1;

// Short texts read from sysfs attribute files (and /proc fdinfo files).
constexpr size_t kAttributeSize = 256;

// ---- posix_system.cpp ----------------------------------------------------------

// Joins the root (PlatformGetRoot) and a path relative to it ("dev/ttyUSB0").
// False when the result does not fit.
bool RootPath(char* out, size_t outSize, const char* relative);

bool PosixCounterFrequency(int64_t* ticksPerSecond);
int64_t PosixCounterValue();
void PosixSleepMilliseconds(uint32_t milliseconds);
void PosixLockInit(PlatformLock* lock);
void PosixLockEnter(PlatformLock* lock);
void PosixLockLeave(PlatformLock* lock);
void PosixLockDelete(PlatformLock* lock);
bool PosixThreadStart(PlatformThreadRoutine routine, void* argument, PlatformThread* thread);
bool PosixThreadJoin(PlatformThread thread);
bool PosixSignalInit(PlatformSignal* signal);
void PosixSignalSet(PlatformSignal* signal);
bool PosixSignalWait(PlatformSignal* signal, uint32_t microseconds);
void PosixSignalDelete(PlatformSignal* signal);

// ---- posix_openers.cpp ---------------------------------------------------------

// Whether a process other than this one has the character device open.
bool OtherProcessHoldsDevice(dev_t device);
// Forgets which process held the last port found busy (a new open begins).
void ForgetPortHolder();
bool PosixProcessName(uint32_t pid, char* name, size_t size);

// ---- platform_posix.cpp --------------------------------------------------------

// A port name a port may be opened (and locked) by: not empty, not too long,
// no path in it.
bool IsAcceptablePortName(const char* name);

// ---- posix_port_lock.cpp -------------------------------------------------------

int PosixPortLockTake(const char* portName, PlatformPortLock* lock, uint32_t* holderPid);
void PosixPortLockGive(PlatformPortLock* lock);

// ---- posix_listing.cpp ---------------------------------------------------------

// Reads a short attribute file and strips trailing white space. False when
// the file cannot be read or is empty after trimming.
bool ReadAttribute(const char* directory, const char* file, char* out, size_t outSize);

int PosixListComPortInterfaces(ComPortInterface* entries, int maxEntries);
int PosixListUsbDevicesWithoutPort(const char* vendorId, UsbDeviceEntry* entries, int maxEntries);

}  // namespace posix_backend
