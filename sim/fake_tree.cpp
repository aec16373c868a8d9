// SPDX-License-Identifier: MIT
// Fake sysfs and /dev tree. The layout follows what the kernel shows for USB
// serial adapters:
//
//   sys/devices/pci0000:00/0000:00:14.0/usb1/1-N/            USB device (idVendor, ...)
//   sys/devices/.../1-N/1-N:1.0/                              interface
//   sys/devices/.../1-N/1-N:1.0/ttyUSB0/                      usb-serial port
//   sys/devices/.../1-N/1-N:1.0/ttyUSB0/tty/ttyUSB0/device -> ../../../ttyUSB0
//   sys/devices/.../1-N/1-N:1.0/tty/ttyACM0/device         -> ../../../1-N:1.0
//   sys/class/tty/<name>                                    -> the class device folder
//   sys/bus/usb/devices/1-N, 1-N:1.0                        -> the USB device, its interface
//   dev/<name>                                              -> a pseudo-terminal slave
#include "fake_tree.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "platform.h"

namespace sim {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUsbBus = "sys/devices/pci0000:00/0000:00:14.0/usb1";

void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text << '\n';
    if (!out) {
        throw std::runtime_error("fake tree: cannot write " + path.string());
    }
}

// Writes an attribute file unless its text is empty (the kernel leaves out
// string descriptors a device does not have).
void WriteOptional(const fs::path& path, const std::string& text) {
    if (!text.empty()) {
        WriteFile(path, text);
    }
}

void LinkClassDevice(const fs::path& root, const std::string& ttyName, const fs::path& classDir) {
    const fs::path classTty = root / "sys/class/tty";
    fs::create_directories(classTty);
    // Relative like the kernel's own links: ../../devices/...
    fs::create_directory_symlink(fs::relative(classDir, classTty), classTty / ttyName);
}

// sys/bus/usb/devices/<name> -> ../../../devices/.../<name>, for a USB device
// and for its interface, as the kernel lists both there.
void LinkUsbBus(const fs::path& root, const std::string& busPort) {
    const fs::path busDevices = root / "sys/bus/usb/devices";
    fs::create_directories(busDevices);
    const fs::path usbDir = root / kUsbBus / busPort;
    for (const fs::path& device : {usbDir, usbDir / (busPort + ":1.0")}) {
        fs::create_directory_symlink(fs::relative(device, busDevices),
                                     busDevices / device.filename());
    }
}

}  // namespace

FakeTree::FakeTree() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && base[0] != '\0') ? base : "/tmp";
    pattern += "/fake-tree-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "fake tree: mkdtemp");
    }
    // The layer compares resolved paths, so keep the canonical form.
    root_ = fs::canonical(pattern).string();
    fs::create_directories(fs::path(root_) / "dev");
    // The folders of the tool's port locks, open to every user as on a real
    // system, so that runs against this tree meet there and nowhere else.
    for (const char* folder : {"run/lock", "tmp"}) {
        const fs::path path = fs::path(root_) / folder;
        fs::create_directories(path);
        fs::permissions(path, fs::perms::all | fs::perms::sticky_bit);
    }
}

FakeTree::~FakeTree() {
    if (active_) {
        PlatformSetRoot("/");
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
}

const std::string& FakeTree::root() const {
    return root_;
}

void FakeTree::addUsbSerial(const FakeUsbSerial& device) {
    const fs::path root(root_);
    const std::string busPort = "1-" + std::to_string(nextPort_++);
    const fs::path usbDir = root / kUsbBus / busPort;
    const fs::path interfaceDir = usbDir / (busPort + ":1.0");
    fs::create_directories(interfaceDir);
    WriteFile(usbDir / "idVendor", device.idVendor);
    WriteFile(usbDir / "idProduct", device.idProduct);
    WriteOptional(usbDir / "product", device.product);
    WriteOptional(usbDir / "manufacturer", device.manufacturer);
    WriteOptional(usbDir / "serial", device.serial);
    LinkUsbBus(root, busPort);

    const std::string& name = device.ttyName;
    fs::path classDir;
    if (name.rfind("ttyACM", 0) == 0) {
        // cdc-acm: the tty hangs directly off the interface.
        classDir = interfaceDir / "tty" / name;
        fs::create_directories(classDir);
        fs::create_directory_symlink(fs::path("../../..") / (busPort + ":1.0"),
                                     classDir / "device");
    } else {
        // usb-serial: the interface holds a port device, which holds the tty.
        const fs::path portDir = interfaceDir / name;
        classDir = portDir / "tty" / name;
        fs::create_directories(classDir);
        WriteFile(portDir / "latency_timer", "16");
        fs::create_directory_symlink(fs::path("../../..") / name, classDir / "device");
    }
    LinkClassDevice(root, name, classDir);

    if (!device.devTarget.empty()) {
        fs::create_symlink(device.devTarget, root / "dev" / name);
    }
}

void FakeTree::addPlatformSerial(const std::string& ttyName) {
    const fs::path root(root_);
    const fs::path classDir = root / "sys/devices/platform/serial8250/tty" / ttyName;
    fs::create_directories(classDir);
    fs::create_directory_symlink("../../../serial8250", classDir / "device");
    LinkClassDevice(root, ttyName, classDir);
}

void FakeTree::addUsbDeviceWithoutTty(const std::string& idVendor, const std::string& idProduct) {
    const std::string busPort = "1-" + std::to_string(nextPort_++);
    const fs::path usbDir = fs::path(root_) / kUsbBus / busPort;
    fs::create_directories(usbDir / (busPort + ":1.0"));
    WriteFile(usbDir / "idVendor", idVendor);
    WriteFile(usbDir / "idProduct", idProduct);
    LinkUsbBus(fs::path(root_), busPort);
}

void FakeTree::activate() {
    if (!PlatformSetRoot(root_.c_str())) {
        throw std::runtime_error("fake tree: root path too long: " + root_);
    }
    active_ = true;
}

}  // namespace sim
