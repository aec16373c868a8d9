// SPDX-License-Identifier: MIT
// The masters among the system's serial ports: what a listed port interface
// says of its USB device (vendor, product, serial number) and its port name,
// read without opening anything. The library's ListMasters and the tool's
// discovery read the listing the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "masterlink.h"

// The longest USB serial number kept, terminator included.
#define USB_SERIAL_SIZE 64

// What a USB device path says of its device, read field by field:
//   \\?\usb#vid_0403&pid_aaa0#SERIAL#{class}            a USB device's interface
//   \\?\ftdibus#vid_0403+pid_aaa0+SERIALA#0000#{class}  on the serial driver's bus
//   USB\VID_0403&PID_AAA0\SERIAL                        a device instance
// The field after the enumerator is the hardware ID: its first part must be
// "vid_XXXX" and its second "pid_XXXX", parts split at "&" (at "+" on the
// serial driver's bus, where the serial number is the third part). Vendor and
// product are never looked for elsewhere in the path: an adapter of another
// product whose serial number reads "PID_AAA0" is no master. The serial
// number is otherwise the instance field, unless the system made the instance
// up from where the device is plugged in, since the device has no serial
// number (see MadeUpInstance).
struct UsbIdentity {
    char vendor[5];   // four hex digits, lower case
    char product[5];  // likewise
    char serial[USB_SERIAL_SIZE];
};
bool ReadUsbIdentity(const char* devicePath, UsbIdentity* identity);

// A master's USB device by its path: vendor 0403 with product aaa0 (then
// *fixedEdition is 0), or with product aaa1, whose edition is fixed to SE
// (*fixedEdition 1).
bool IsMasterDevice(const char* devicePath, uint32_t* fixedEdition);
// Whether a USB product ID (four hex digits, any case) is a master's.
bool IsMasterProduct(const char* productId);

// The port name in a friendly name ("USB Serial Port (COM7)", "<product>
// (ttyUSB0)"): from the last parentheses, which must hold the system's port
// name and end the text but for blanks. False when there is none, or when it
// is too long to be opened or to fit `size`.
bool TakePortName(const char* friendlyName, char* portName, size_t size);
