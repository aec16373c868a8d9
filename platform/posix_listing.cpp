// SPDX-License-Identifier: MIT
// POSIX backend: the port listing, read from the sysfs tree under <root>/sys.
// A USB serial port is a tty of sys/class/tty whose device lies below a USB
// device (the directory that holds idVendor); the listing describes it in the
// form of a Windows COM-port interface. The same walk finds the USB devices
// that have no tty at all.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "posix_internal.h"

using namespace posix_backend;

namespace {

// Text used when a USB device has no product string.
constexpr const char* kDefaultProduct = "USB Serial Port";
// The COM-port device interface class, as it appears in interface paths.
constexpr const char* kComPortClass = "{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

// Most USB serial ttys the listing keeps (those that sort first) before sorting.
constexpr int kMaxTtyCandidates = 256;

// Orders names with their digit runs compared as numbers: ttyUSB2 < ttyUSB10.
int CompareNumericAware(const char* a, const char* b) {
    while (*a != '\0' && *b != '\0') {
        const bool digitA = *a >= '0' && *a <= '9';
        const bool digitB = *b >= '0' && *b <= '9';
        if (digitA && digitB) {
            while (*a == '0') {
                ++a;
            }
            while (*b == '0') {
                ++b;
            }
            size_t lengthA = 0;
            size_t lengthB = 0;
            while (a[lengthA] >= '0' && a[lengthA] <= '9') {
                ++lengthA;
            }
            while (b[lengthB] >= '0' && b[lengthB] <= '9') {
                ++lengthB;
            }
            if (lengthA != lengthB) {
                return lengthA < lengthB ? -1 : 1;
            }
            const int digits = strncmp(a, b, lengthA);
            if (digits != 0) {
                return digits;
            }
            a += lengthA;
            b += lengthB;
            continue;
        }
        if (*a != *b) {
            return static_cast<unsigned char>(*a) < static_cast<unsigned char>(*b) ? -1 : 1;
        }
        ++a;
        ++b;
    }
    if (*a == *b) {
        return 0;
    }
    return *a == '\0' ? -1 : 1;
}

int CompareTtyNames(const void* left, const void* right) {
    const int order =
        CompareNumericAware(static_cast<const char*>(left), static_cast<const char*>(right));
    // Names that only differ in leading zeros still get a fixed order.
    return order != 0 ? order
                      : strcmp(static_cast<const char*>(left), static_cast<const char*>(right));
}

bool IsRegularFile(const char* path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

bool IsUsbId(const char* text) {
    for (int i = 0; i < 4; ++i) {
        const char c = text[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) {
            return false;
        }
    }
    return text[4] == '\0';
}

// From the resolved device directory of a tty, walks up to the USB device
// that holds idVendor, never leaving the root. False when there is none.
bool FindUsbDevice(const char* rootReal, const char* deviceReal, char* out, size_t outSize) {
    const size_t rootLength = strlen(rootReal);
    const bool rootIsSlash = rootLength == 1 && rootReal[0] == '/';
    char current[PATH_MAX];
    const int n = snprintf(current, sizeof current, "%s", deviceReal);
    if (n < 0 || static_cast<size_t>(n) >= sizeof current) {
        return false;
    }
    for (;;) {
        const size_t length = strlen(current);
        const bool insideRoot =
            rootIsSlash || (strncmp(current, rootReal, rootLength) == 0 &&
                            (current[rootLength] == '\0' || current[rootLength] == '/'));
        if (!insideRoot) {
            return false;
        }
        char candidate[PATH_MAX];
        const int c = snprintf(candidate, sizeof candidate, "%s/idVendor", current);
        if (c >= 0 && static_cast<size_t>(c) < sizeof candidate && IsRegularFile(candidate)) {
            const int o = snprintf(out, outSize, "%s", current);
            return o >= 0 && static_cast<size_t>(o) < outSize;
        }
        if (length == rootLength || length <= 1) {
            return false;  // the root itself held no idVendor
        }
        char* slash = strrchr(current, '/');
        if (slash == nullptr) {
            return false;
        }
        if (slash == current) {
            current[1] = '\0';
        } else {
            *slash = '\0';
        }
    }
}

// Fills one entry for the tty `name`; false when it is no USB serial port.
bool DescribeTty(const char* rootReal, const char* classDir, const char* name,
                 ComPortInterface* entry) {
    char link[PATH_MAX];
    int n = snprintf(link, sizeof link, "%s/%s/device", classDir, name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof link) {
        return false;
    }
    char deviceReal[PATH_MAX];
    if (realpath(link, deviceReal) == nullptr) {
        return false;
    }
    char usbDir[PATH_MAX];
    if (!FindUsbDevice(rootReal, deviceReal, usbDir, sizeof usbDir)) {
        return false;
    }
    char vendor[kAttributeSize];
    char product[kAttributeSize];
    if (!ReadAttribute(usbDir, "idVendor", vendor, sizeof vendor) ||
        !ReadAttribute(usbDir, "idProduct", product, sizeof product) || !IsUsbId(vendor) ||
        !IsUsbId(product)) {
        return false;
    }
    char productName[kAttributeSize];
    if (!ReadAttribute(usbDir, "product", productName, sizeof productName)) {
        snprintf(productName, sizeof productName, "%s", kDefaultProduct);
    }
    // The device's serial number; a device without one is named by its place
    // on the bus ("&1-3.2"), as Windows makes up an instance name with "&"
    // for such a device: never a serial number, and not the tty's name, which
    // would follow any device that gets the port.
    char serial[kAttributeSize];
    if (!ReadAttribute(usbDir, "serial", serial, sizeof serial)) {
        const char* slash = strrchr(usbDir, '/');
        snprintf(serial, sizeof serial, "&%.*s", static_cast<int>(sizeof serial - 2),
                 slash != nullptr ? slash + 1 : usbDir);
    }

    n = snprintf(entry->devicePath, sizeof entry->devicePath, "\\\\?\\usb#vid_%s&pid_%s#%s#%s",
                 vendor, product, serial, kComPortClass);
    if (n < 0) {
        return false;
    }
    // The port name at the end of the friendly name must survive a long
    // product string, since callers find the port by it.
    const int room = static_cast<int>(sizeof entry->friendlyName) - 1 -
                     static_cast<int>(strlen(" ()")) - static_cast<int>(strlen(name));
    n = snprintf(entry->friendlyName, sizeof entry->friendlyName, "%.*s (%s)", room > 0 ? room : 0,
                 productName, name);
    if (n < 0) {
        return false;
    }
    n = snprintf(entry->deviceDescription, sizeof entry->deviceDescription, "%s", productName);
    return n >= 0;
}

}  // namespace

namespace posix_backend {

bool ReadAttribute(const char* directory, const char* file, char* out, size_t outSize) {
    char path[PATH_MAX];
    const int n = snprintf(path, sizeof path, "%s/%s", directory, file);
    if (n < 0 || static_cast<size_t>(n) >= sizeof path || outSize == 0) {
        return false;
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    size_t length = 0;
    while (length + 1 < outSize) {
        const ssize_t got = read(fd, out + length, outSize - 1 - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    close(fd);
    while (length > 0 && (out[length - 1] == '\n' || out[length - 1] == '\r' ||
                          out[length - 1] == ' ' || out[length - 1] == '\t')) {
        --length;
    }
    out[length] = '\0';
    return length > 0;
}

int PosixListComPortInterfaces(ComPortInterface* entries, int maxEntries) {
    if (entries == nullptr || maxEntries <= 0) {
        return 0;
    }
    char classDir[PATH_MAX];
    char rootReal[PATH_MAX];
    if (!RootPath(classDir, sizeof classDir, "sys/class/tty") ||
        realpath(PlatformGetRoot(), rootReal) == nullptr) {
        return 0;
    }
    DIR* directory = opendir(classDir);
    if (directory == nullptr) {
        return 0;
    }

    // Only USB serial ttys with a name a port can be opened by, and of those
    // the ones that sort first: the machine's other ttys (ttyS0 and on, often
    // hundreds) take no room.
    char names[kMaxTtyCandidates][kTtyNameSize];
    int count = 0;
    for (;;) {
        const dirent* item = readdir(directory);
        if (item == nullptr) {
            break;
        }
        const size_t length = strnlen(item->d_name, kTtyNameSize);
        ComPortInterface scratch;
        if (item->d_name[0] == '.' || length >= kTtyNameSize ||
            !DescribeTty(rootReal, classDir, item->d_name, &scratch)) {
            continue;
        }
        int slot = count;
        if (count == kMaxTtyCandidates) {
            slot = 0;
            for (int i = 1; i < count; ++i) {
                if (CompareTtyNames(names[i], names[slot]) > 0) {
                    slot = i;
                }
            }
            if (CompareTtyNames(item->d_name, names[slot]) >= 0) {
                continue;
            }
        } else {
            ++count;
        }
        memcpy(names[slot], item->d_name, length);
        names[slot][length] = '\0';
    }
    closedir(directory);
    qsort(names, static_cast<size_t>(count), kTtyNameSize, CompareTtyNames);

    int stored = 0;
    for (int i = 0; i < count && stored < maxEntries; ++i) {
        ComPortInterface entry;
        if (DescribeTty(rootReal, classDir, names[i], &entry)) {
            entries[stored] = entry;
            ++stored;
        }
    }
    return stored;
}

}  // namespace posix_backend

// ---- USB devices without a port --------------------------------------------------

namespace {

bool IsInsideRoot(const char* rootReal, const char* path) {
    const size_t rootLength = strlen(rootReal);
    if (rootLength == 1 && rootReal[0] == '/') {
        return true;
    }
    return strncmp(path, rootReal, rootLength) == 0 &&
           (path[rootLength] == '\0' || path[rootLength] == '/');
}

// Whether some tty of the serial class lies below the USB device `usbReal`.
bool UsbDeviceHasTty(const char* rootReal, const char* classDir, const char* usbReal) {
    DIR* directory = opendir(classDir);
    if (directory == nullptr) {
        return false;
    }
    bool found = false;
    while (!found) {
        const dirent* item = readdir(directory);
        if (item == nullptr) {
            break;
        }
        if (item->d_name[0] == '.') {
            continue;
        }
        char link[PATH_MAX];
        const int n = snprintf(link, sizeof link, "%s/%s/device", classDir, item->d_name);
        char deviceReal[PATH_MAX];
        if (n < 0 || static_cast<size_t>(n) >= sizeof link ||
            realpath(link, deviceReal) == nullptr) {
            continue;
        }
        char owner[PATH_MAX];
        found =
            FindUsbDevice(rootReal, deviceReal, owner, sizeof owner) && strcmp(owner, usbReal) == 0;
    }
    closedir(directory);
    return found;
}

int CompareUsbDevices(const void* left, const void* right) {
    return CompareTtyNames(static_cast<const UsbDeviceEntry*>(left)->deviceName,
                           static_cast<const UsbDeviceEntry*>(right)->deviceName);
}

}  // namespace

namespace posix_backend {

// The devices under <root>/sys/bus/usb/devices whose idVendor is vendorId and
// that no tty of <root>/sys/class/tty belongs to, in order of their names.
int PosixListUsbDevicesWithoutPort(const char* vendorId, UsbDeviceEntry* entries, int maxEntries) {
    if (vendorId == nullptr || entries == nullptr || maxEntries <= 0) {
        return 0;
    }
    char busDir[PATH_MAX];
    char classDir[PATH_MAX];
    char rootReal[PATH_MAX];
    if (!RootPath(busDir, sizeof busDir, "sys/bus/usb/devices") ||
        !RootPath(classDir, sizeof classDir, "sys/class/tty") ||
        realpath(PlatformGetRoot(), rootReal) == nullptr) {
        return 0;
    }
    DIR* directory = opendir(busDir);
    if (directory == nullptr) {
        return 0;
    }
    int stored = 0;
    while (stored < maxEntries) {
        const dirent* item = readdir(directory);
        if (item == nullptr) {
            break;
        }
        // Interfaces ("1-3:1.0") have no idVendor; names that do not fit are passed over.
        const char* name = item->d_name;
        if (name[0] == '.' || strchr(name, ':') != nullptr ||
            strnlen(name, sizeof entries[0].deviceName) >= sizeof entries[0].deviceName) {
            continue;
        }
        char link[PATH_MAX];
        const int n = snprintf(link, sizeof link, "%s/%s", busDir, name);
        char deviceReal[PATH_MAX];
        if (n < 0 || static_cast<size_t>(n) >= sizeof link ||
            realpath(link, deviceReal) == nullptr || !IsInsideRoot(rootReal, deviceReal)) {
            continue;
        }
        char vendor[kAttributeSize];
        char product[kAttributeSize];
        if (!ReadAttribute(deviceReal, "idVendor", vendor, sizeof vendor) ||
            !ReadAttribute(deviceReal, "idProduct", product, sizeof product) || !IsUsbId(vendor) ||
            !IsUsbId(product) || strcasecmp(vendor, vendorId) != 0) {
            continue;
        }
        if (UsbDeviceHasTty(rootReal, classDir, deviceReal)) {
            continue;
        }
        UsbDeviceEntry& entry = entries[stored];
        memcpy(entry.productId, product, sizeof entry.productId);  // 4 digits and the terminator
        const size_t nameLength = strlen(name);                    // checked above: it fits
        memcpy(entry.deviceName, name, nameLength + 1);
        ++stored;
    }
    closedir(directory);
    qsort(entries, static_cast<size_t>(stored), sizeof entries[0], CompareUsbDevices);
    return stored;
}

}  // namespace posix_backend
