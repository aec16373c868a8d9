// SPDX-License-Identifier: MIT
// Builds a sysfs tree from each input and lists the USB serial ports in it,
// and the USB devices that have none:
// missing and empty attribute files, product names from empty to 4 KiB,
// bytes that are not text, links that loop, dangle or lead out of the tree.
// The listing must stay inside the entries it was given, terminate every
// text, name the port at the end of each friendly name, and leak nothing.
//
// Input: the first byte gives the number of entries (1 to 8), then a sequence
// of steps, each an opcode byte and its argument bytes (see Build below).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t kGuardByte = 0xA5;
constexpr int kGuardEntries = 1;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "listing fuzz: %s\n", what);
    std::abort();
}

class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return offset_ >= size_; }
    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    // `count` bytes of the input; what the input lacks repeats the bytes
    // taken (or 'x'), so long texts cost few input bytes.
    std::string bytes(size_t count) {
        const size_t left = offset_ < size_ ? size_ - offset_ : 0;
        const size_t taken = count < left ? count : left;
        std::string text(reinterpret_cast<const char*>(data_ + offset_), taken);
        offset_ += taken;
        while (text.size() < count) {
            text.push_back(taken == 0 ? 'x' : text[text.size() - taken]);
        }
        return text;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

std::string g_root;

const char* const kTtyNames[] = {
    "ttyUSB0",          "ttyUSB1", "ttyUSB10",
    "ttyACM0",          "ttyS0",   "ttyUSB123456789",  // 15 characters
    "ttyUSB1234567890",                                // 16: too long for a port name
    ".ttyUSB2",         "tty USB", "ttyUSB\x7f",
};

fs::path UsbDevice(uint8_t index) {
    return fs::path(g_root) / "sys/devices/pci0000:00/0000:00:14.0/usb1" /
           ("1-" + std::to_string(index % 4));
}

void WriteFile(const fs::path& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return;  // e.g. a directory of that name is in the way
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

// A USB device folder with the attribute files the input asks for.
void AddUsbDevice(Input& in) {
    const fs::path device = UsbDevice(in.byte());
    std::error_code ignored;
    fs::create_directories(device, ignored);
    const uint8_t files = in.byte();
    if (files & 0x01) {
        WriteFile(device / "idVendor", (files & 0x10) ? "0403\n" : in.bytes(in.byte() % 8));
    }
    if (files & 0x02) {
        WriteFile(device / "idProduct", (files & 0x20) ? "aaa0\n" : in.bytes(in.byte() % 8));
    }
    if (files & 0x04) {
        // Up to 127 bytes as given, 0 to 4064 in steps of 32, or exactly 4096.
        const uint8_t length = in.byte();
        const size_t size = (files & 0x40) ? 4096 : length < 0x80 ? length : (length - 0x80) * 32u;
        WriteFile(device / "product", in.bytes(size));
    }
    if (files & 0x08) {
        WriteFile(device / "serial", in.bytes(in.byte() % 64));
    }
    if (files & 0x80) {
        fs::create_directories(device / "idVendor", ignored);  // a folder, not a file
    }
}

// A class entry for a tty whose `device` link goes where the input says.
void AddTty(Input& in) {
    const char* name = kTtyNames[in.byte() % (sizeof kTtyNames / sizeof kTtyNames[0])];
    const fs::path entry = fs::path(g_root) / "sys/class/tty" / name;
    std::error_code ignored;
    fs::create_directories(entry, ignored);
    const uint8_t usb = in.byte();
    const fs::path device = UsbDevice(usb);
    fs::path target;
    switch (in.byte() % 8) {
        case 0: {  // the usual interface/port folder under the USB device
            target = device / ("1-" + std::to_string(usb % 4) + ":1.0") / name;
            fs::create_directories(target, ignored);
            break;
        }
        case 1:
            target = device;
            break;
        case 2:
            target = entry / "device";  // itself
            break;
        case 3:
            target = "/";
            break;
        case 4:
            target = "../../../../../../../../../..";
            break;
        case 5:
            target = entry / "nowhere";
            break;
        case 6:
            target = fs::temp_directory_path();
            break;
        default: {  // two links that lead to each other
            const fs::path a = fs::path(g_root) / "sys/loop-a";
            const fs::path b = fs::path(g_root) / "sys/loop-b";
            fs::create_symlink(b, a, ignored);
            fs::create_symlink(a, b, ignored);
            target = a;
            break;
        }
    }
    fs::create_symlink(target, entry / "device", ignored);
}

// A class entry that is no folder: a link to itself, or a plain file.
void AddOddClassEntry(Input& in) {
    const char* name = kTtyNames[in.byte() % (sizeof kTtyNames / sizeof kTtyNames[0])];
    const fs::path classDir = fs::path(g_root) / "sys/class/tty";
    std::error_code ignored;
    fs::create_directories(classDir, ignored);
    if (in.byte() & 1) {
        fs::create_symlink(classDir / name, classDir / name, ignored);
    } else {
        WriteFile(classDir / name, in.bytes(in.byte() % 16));
    }
}

// An entry of sys/bus/usb/devices: a link to a USB device folder, to an
// interface, or somewhere odd.
void AddBusEntry(Input& in) {
    static const char* const kBusNames[] = {
        "1-0", "1-1", "1-2", "1-3", "1-1:1.0", "usb1", "1-2.3.4.5.6.7.8.9.10.11.12.13.14.15",
        ".1-1"};
    const char* name = kBusNames[in.byte() % (sizeof kBusNames / sizeof kBusNames[0])];
    const fs::path bus = fs::path(g_root) / "sys/bus/usb/devices";
    std::error_code ignored;
    fs::create_directories(bus, ignored);
    const uint8_t usb = in.byte();
    fs::path target;
    switch (in.byte() % 5) {
        case 0:
        case 1:
            target = UsbDevice(usb);
            break;
        case 2:
            target = bus / name;  // itself
            break;
        case 3:
            target = "/";
            break;
        default:
            target = fs::temp_directory_path();
            break;
    }
    fs::create_symlink(target, bus / name, ignored);
}

void Build(Input& in) {
    std::error_code ignored;
    fs::remove_all(fs::path(g_root) / "sys", ignored);
    fs::create_directories(fs::path(g_root) / "sys/class/tty", ignored);
    for (int step = 0; step < 24 && !in.empty(); ++step) {
        const uint8_t op = in.byte();
        if (op >= 0xF0) {
            AddBusEntry(in);
            continue;
        }
        switch (op % 3) {
            case 0:
                AddUsbDevice(in);
                break;
            case 1:
                AddTty(in);
                break;
            default:
                AddOddClassEntry(in);
                break;
        }
    }
}

bool Terminated(const char* text, size_t size) {
    return std::memchr(text, 0, size) != nullptr;
}

void Check(const ComPortInterface* entries, int count, int maxEntries) {
    if (count < 0 || count > maxEntries) {
        Fail("count outside the entries given");
    }
    for (int i = 0; i < count; ++i) {
        const ComPortInterface& entry = entries[i];
        if (!Terminated(entry.devicePath, sizeof entry.devicePath) ||
            !Terminated(entry.friendlyName, sizeof entry.friendlyName) ||
            !Terminated(entry.deviceDescription, sizeof entry.deviceDescription)) {
            Fail("an entry's text is not terminated");
        }
        const char* marker = std::strstr(entry.friendlyName, PLATFORM_PORT_NAME_MARKER);
        const size_t length = std::strlen(entry.friendlyName);
        if (marker == nullptr || length == 0 || entry.friendlyName[length - 1] != ')') {
            Fail("a friendly name does not end with its port name");
        }
    }
    const auto* guard = reinterpret_cast<const uint8_t*>(entries + maxEntries);
    for (size_t i = 0; i < kGuardEntries * sizeof(ComPortInterface); ++i) {
        if (guard[i] != kGuardByte) {
            Fail("the listing wrote past the entries given");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/listing-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        Fail("no temporary folder");
    }
    g_root = fs::canonical(pattern).string();
    if (!PlatformSetRoot(g_root.c_str())) {
        Fail("root does not fit");
    }
    // Remove the tree when the run ends.
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(g_root, ignored);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const int maxEntries = 1 + in.byte() % 8;
    Build(in);

    const int firstFree = dup(0);
    close(firstFree);

    ComPortInterface entries[8 + kGuardEntries];
    std::memset(entries, kGuardByte, sizeof entries);
    const int count = g_platformOps.listComPortInterfaces(entries, maxEntries);
    Check(entries, count, maxEntries);
    if (std::getenv("LISTING_FUZZ_SHOW") != nullptr) {
        for (int i = 0; i < count; ++i) {
            std::fprintf(stderr, "%s | %s\n", entries[i].friendlyName, entries[i].devicePath);
        }
    }

    // The devices of the masters' vendor that have no port.
    UsbDeviceEntry devices[8 + kGuardEntries];
    std::memset(devices, kGuardByte, sizeof devices);
    const int deviceCount = g_platformOps.listUsbDevicesWithoutPort("0403", devices, maxEntries);
    if (deviceCount < 0 || deviceCount > maxEntries) {
        Fail("device count outside the entries given");
    }
    for (int i = 0; i < deviceCount; ++i) {
        if (!Terminated(devices[i].productId, sizeof devices[i].productId) ||
            !Terminated(devices[i].deviceName, sizeof devices[i].deviceName)) {
            Fail("a device entry's text is not terminated");
        }
    }
    if (std::getenv("LISTING_FUZZ_SHOW") != nullptr) {
        for (int i = 0; i < deviceCount; ++i) {
            std::fprintf(stderr, "no port: %s %s\n", devices[i].productId, devices[i].deviceName);
        }
    }
    const auto* deviceGuard = reinterpret_cast<const uint8_t*>(devices + maxEntries);
    for (size_t i = 0; i < kGuardEntries * sizeof(UsbDeviceEntry); ++i) {
        if (deviceGuard[i] != kGuardByte) {
            Fail("the device listing wrote past the entries given");
        }
    }

    const int afterFree = dup(0);
    close(afterFree);
    if (afterFree != firstFree) {
        Fail("the listing left a descriptor open");
    }
    return 0;
}
