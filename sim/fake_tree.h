// SPDX-License-Identifier: MIT
// A fake sysfs and /dev tree in a temporary folder, shaped like the real one
// for USB serial devices, for the port listing of the operating-system layer;
// with run/lock and tmp, where the tool's port locks are kept.
#pragma once

#include <string>

namespace sim {

struct FakeUsbSerial {
    std::string ttyName = "ttyUSB0";  // ttyUSBn (usb-serial layout) or ttyACMn (cdc-acm layout)
    std::string idVendor = "0403";
    std::string idProduct = "aaa0";
    std::string product = "USB IO-Link Master";  // empty: no product file
    std::string manufacturer = "FTDI";
    std::string serial = "SIM00001";
    // What dev/<ttyName> leads to (a pseudo-terminal's slave path); empty: no node.
    std::string devTarget;
};

class FakeTree {
  public:
    FakeTree();   // creates the folder
    ~FakeTree();  // removes it, and points the layer back at "/" if it was active
    FakeTree(const FakeTree&) = delete;
    FakeTree& operator=(const FakeTree&) = delete;

    const std::string& root() const;
    // A USB serial device with its tty (one bus port each, in the order added).
    void addUsbSerial(const FakeUsbSerial& device);
    // A tty on a platform bus (no USB device above it), like ttyS0.
    void addPlatformSerial(const std::string& ttyName);
    // A USB device directory with no tty under it (driver not bound).
    void addUsbDeviceWithoutTty(const std::string& idVendor, const std::string& idProduct);
    // Points the operating-system layer's root at this tree.
    void activate();

  private:
    std::string root_;
    int nextPort_ = 1;
    bool active_ = false;
};

}  // namespace sim
