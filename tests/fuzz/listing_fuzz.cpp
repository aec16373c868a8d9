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
//
// The listing reads the files itself, not through g_platformOps, so the tree
// is a real one, on tmpfs where there is one. What costs time is the file
// system: the folders every tree has stay, each input takes away exactly
// what it made (no walk of the tree), knows the folders it made (no look-ups
// before a mkdir), and links within the tree are relative, as sysfs makes
// them (fewer components for the listing's realpath() to look at).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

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
std::string g_tempDirectory;  // somewhere outside the tree

// What the current input added to the tree, in the order it was made, and
// the folders known to stand (the skeleton's and those made).
struct Made {
    std::string path;
    bool folder;
};
std::vector<Made> g_made;
std::vector<std::string> g_folders;  // a few dozen at most: looked through

// The folders every tree has; the listing finds sys/class/tty.
std::string Skeleton(int which) {
    return which == 0   ? g_root + "/sys"
           : which == 1 ? g_root + "/sys/class"
                        : g_root + "/sys/class/tty";
}
constexpr int kSkeletonFolders = 3;

const char* const kTtyNames[] = {
    "ttyUSB0",          "ttyUSB1", "ttyUSB10",
    "ttyACM0",          "ttyS0",   "ttyUSB123456789",  // 15 characters
    "ttyUSB1234567890",                                // 16: too long for a port name
    ".ttyUSB2",         "tty USB", "ttyUSB\x7f",
};

// Paths are plain texts, not fs::path: each of those takes allocations,
// which cost more under the sanitizers than the file system calls.
std::string Under(const std::string& folder, const char* name) {
    std::string path = folder;
    path += '/';
    path += name;
    return path;
}

std::string UsbDevice(uint8_t index) {
    const char name[] = {'1', '-', static_cast<char>('0' + index % 4), '\0'};
    return Under(g_root + "/sys/devices/pci0000:00/0000:00:14.0/usb1", name);
}

// A folder and the missing ones above it, like fs::create_directories, but
// without a look at the folders already known. A name in the way that is no
// folder (a file, a link that loops) makes it fail, as it would there.
bool MakeFolders(const std::string& text) {
    for (const std::string& folder : g_folders) {
        if (folder == text) {
            return true;
        }
    }
    const size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash == 0 || !MakeFolders(text.substr(0, slash))) {
        return false;
    }
    if (mkdir(text.c_str(), 0755) == 0) {
        g_made.push_back({text, true});
    } else {
        struct stat info;
        if (errno != EEXIST || stat(text.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            return false;
        }
    }
    g_folders.push_back(text);
    return true;
}

void MakeLink(const std::string& target, const std::string& link) {
    if (symlink(target.c_str(), link.c_str()) == 0) {
        g_made.push_back({link, false});
    }
}

// `target` as sysfs writes it when it lies in the tree: relative to the
// folder that holds `link` (both are paths in the tree, without "." or "..").
std::string LinkTarget(const std::string& target, const std::string& link) {
    const std::string folder = link.substr(0, link.rfind('/')) + '/';
    const std::string whole = target + '/';
    size_t common = 0;  // the length of the folders both start with, up to a '/'
    for (size_t i = 0; i < folder.size() && i < whole.size() && folder[i] == whole[i]; ++i) {
        if (folder[i] == '/') {
            common = i + 1;
        }
    }
    std::string relative;
    for (size_t i = common; i < folder.size(); ++i) {
        if (folder[i] == '/') {
            relative += "../";
        }
    }
    relative += target.substr(common < target.size() ? common : target.size());
    return relative.empty() ? "." : relative;
}

void WriteFile(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        g_made.push_back({path, false});
    } else if (errno == EEXIST) {
        // Written before by this input, or a folder or a link that loops.
        fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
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
    const std::string device = UsbDevice(in.byte());
    MakeFolders(device);
    const uint8_t files = in.byte();
    if (files & 0x01) {
        WriteFile(Under(device, "idVendor"), (files & 0x10) ? "0403\n" : in.bytes(in.byte() % 8));
    }
    if (files & 0x02) {
        WriteFile(Under(device, "idProduct"), (files & 0x20) ? "aaa0\n" : in.bytes(in.byte() % 8));
    }
    if (files & 0x04) {
        // Up to 127 bytes as given, 0 to 4064 in steps of 32, or exactly 4096.
        const uint8_t length = in.byte();
        const size_t size = (files & 0x40) ? 4096 : length < 0x80 ? length : (length - 0x80) * 32u;
        WriteFile(Under(device, "product"), in.bytes(size));
    }
    if (files & 0x08) {
        WriteFile(Under(device, "serial"), in.bytes(in.byte() % 64));
    }
    if (files & 0x80) {
        MakeFolders(Under(device, "idVendor"));  // a folder, not a file
    }
}

// A class entry for a tty whose `device` link goes where the input says.
void AddTty(Input& in) {
    const char* name = kTtyNames[in.byte() % (sizeof kTtyNames / sizeof kTtyNames[0])];
    const std::string entry = Under(g_root + "/sys/class/tty", name);
    MakeFolders(entry);
    const std::string link = Under(entry, "device");
    const uint8_t usb = in.byte();
    const std::string device = UsbDevice(usb);
    std::string target;
    switch (in.byte() % 8) {
        case 0: {  // the usual interface/port folder under the USB device
            const std::string port = Under(device + "/1-" + std::to_string(usb % 4) + ":1.0", name);
            MakeFolders(port);
            target = LinkTarget(port, link);
            break;
        }
        case 1:
            target = LinkTarget(device, link);
            break;
        case 2:
            target = "device";  // itself
            break;
        case 3:
            target = "/";
            break;
        case 4:
            target = "../../../../../../../../../..";
            break;
        case 5:
            target = "nowhere";
            break;
        case 6:
            target = g_tempDirectory;
            break;
        default: {  // two links that lead to each other
            const std::string a = g_root + "/sys/loop-a";
            const std::string b = g_root + "/sys/loop-b";
            MakeLink("loop-b", a);
            MakeLink("loop-a", b);
            target = LinkTarget(a, link);
            break;
        }
    }
    MakeLink(target, link);
}

// A class entry that is no folder: a link to itself, or a plain file.
void AddOddClassEntry(Input& in) {
    const char* name = kTtyNames[in.byte() % (sizeof kTtyNames / sizeof kTtyNames[0])];
    const std::string classDir = g_root + "/sys/class/tty";
    if (in.byte() & 1) {
        MakeLink(name, Under(classDir, name));  // itself
    } else {
        WriteFile(Under(classDir, name), in.bytes(in.byte() % 16));
    }
}

// An entry of sys/bus/usb/devices: a link to a USB device folder, to an
// interface, or somewhere odd.
void AddBusEntry(Input& in) {
    static const char* const kBusNames[] = {
        "1-0", "1-1", "1-2", "1-3", "1-1:1.0", "usb1", "1-2.3.4.5.6.7.8.9.10.11.12.13.14.15",
        ".1-1"};
    const char* name = kBusNames[in.byte() % (sizeof kBusNames / sizeof kBusNames[0])];
    const std::string bus = g_root + "/sys/bus/usb/devices";
    MakeFolders(bus);
    const std::string link = Under(bus, name);
    const uint8_t usb = in.byte();
    std::string target;
    switch (in.byte() % 5) {
        case 0:
        case 1:
            target = LinkTarget(UsbDevice(usb), link);
            break;
        case 2:
            target = name;  // itself
            break;
        case 3:
            target = "/";
            break;
        default:
            target = g_tempDirectory;
            break;
    }
    MakeLink(target, link);
}

// Takes away what this input made, newest first, which leaves the skeleton,
// and lets go of the records' memory (libFuzzer runs an input again to look
// for a leak when it ends with more allocations than it began with). Should
// anything be left in a folder made (which nothing here makes), the whole
// tree is made afresh.
void TakeAwayTree() {
    bool whole = true;
    for (auto made = g_made.rbegin(); made != g_made.rend(); ++made) {
        const int result = made->folder ? rmdir(made->path.c_str()) : unlink(made->path.c_str());
        whole = whole && result == 0;
    }
    std::vector<Made>().swap(g_made);
    std::vector<std::string>().swap(g_folders);
    if (!whole) {
        std::error_code ignored;
        fs::remove_all(Skeleton(0), ignored);
        fs::create_directories(Skeleton(kSkeletonFolders - 1), ignored);
    }
}

void Build(Input& in) {
    g_made.reserve(64);
    g_folders.reserve(64);
    g_folders.push_back(g_root);
    for (int i = 0; i < kSkeletonFolders; ++i) {
        g_folders.push_back(Skeleton(i));
    }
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
    g_tempDirectory = fs::temp_directory_path().string();
    std::error_code made;
    if (!fs::create_directories(Skeleton(kSkeletonFolders - 1), made)) {
        Fail("no tree");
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
    TakeAwayTree();
    return 0;
}
