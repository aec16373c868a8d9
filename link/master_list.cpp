// SPDX-License-Identifier: MIT
// The masters among the system's serial ports, read from the listing without
// opening anything: the USB identity in a device path, the port name in a
// friendly name, and ListMasters.
#include "master_list.h"

#include <cctype>
#include <cstring>

#include "link.h"
#include "text.h"

namespace {

void LowerCase(char* text) {
    for (; *text != '\0'; ++text) {
        *text = static_cast<char>(std::tolower(static_cast<unsigned char>(*text)));
    }
}

bool IsHexId(const char* text, size_t length) {
    if (length != 4) {
        return false;
    }
    for (size_t i = 0; i < 4; ++i) {
        if (std::isxdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

// Takes "vid_XXXX" or "pid_XXXX" (any case): one whole part of the hardware ID.
bool TakeId(const char* part, size_t length, const char* key, char (&id)[5]) {
    if (length != 8) {
        return false;
    }
    for (size_t i = 0; i < 4; ++i) {
        if (std::tolower(static_cast<unsigned char>(part[i])) != key[i]) {
            return false;
        }
    }
    if (!IsHexId(part + 4, 4)) {
        return false;
    }
    for (size_t i = 0; i < 4; ++i) {
        id[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(part[4 + i])));
    }
    id[4] = '\0';
    return true;
}

// Whether an instance was made up by the system for a device without a
// serial number: the POSIX listing's "&<USB path>", or Windows' "5&2a3b4c5d&0&2"
// (hex parts, then decimal ones, split at "&"). A serial number of the
// device's own may hold "&" as well.
bool MadeUpInstance(const char* text, size_t length) {
    if (length == 0 || text[0] == '&') {
        return true;
    }
    size_t parts = 0;
    size_t partLength = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || text[i] == '&') {
            if (partLength == 0) {
                return false;
            }
            ++parts;
            partLength = 0;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const bool fits = parts < 2 ? std::isxdigit(c) != 0 : std::isdigit(c) != 0;
        if (!fits) {
            return false;
        }
        ++partLength;
    }
    return parts >= 3;
}

void TakeSerial(const char* text, size_t length, UsbIdentity* identity) {
    if (MadeUpInstance(text, length)) {
        return;  // made up by the system: the device has none
    }
    if (length >= sizeof identity->serial) {
        length = sizeof identity->serial - 1;
    }
    std::memcpy(identity->serial, text, length);
    identity->serial[length] = '\0';
}

}  // namespace

bool IsMasterProduct(const char* productId) {
    char lower[sizeof UsbDeviceEntry::productId];
    CopyText(lower, productId);
    LowerCase(lower);
    return std::strcmp(lower, "aaa0") == 0 || std::strcmp(lower, "aaa1") == 0;
}

bool ReadUsbIdentity(const char* devicePath, UsbIdentity* identity) {
    *identity = UsbIdentity{};
    const char* at = devicePath;
    if (at[0] == '\\' && at[1] == '\\' && (at[2] == '?' || at[2] == '.') && at[3] == '\\') {
        at += 4;
    }
    // The enumerator ("usb", "ftdibus") ends at the separator of the fields.
    const size_t enumeratorLength = std::strcspn(at, "#\\");
    if (at[enumeratorLength] == '\0') {
        return false;
    }
    const char separators[] = {at[enumeratorLength], '\0'};
    const char* field = at + enumeratorLength + 1;
    const char* fieldEnd = field + std::strcspn(field, separators);
    const size_t fieldLength = static_cast<size_t>(fieldEnd - field);
    // The hardware ID: "vid_XXXX&pid_XXXX[&...]", or on the serial driver's
    // bus "vid_XXXX+pid_XXXX+SERIAL".
    const bool onDriverBus = std::memchr(field, '+', fieldLength) != nullptr;
    const char partSeparator = onDriverBus ? '+' : '&';
    const auto* vendorEnd =
        static_cast<const char*>(std::memchr(field, partSeparator, fieldLength));
    if (vendorEnd == nullptr ||
        !TakeId(field, static_cast<size_t>(vendorEnd - field), "vid_", identity->vendor)) {
        return false;
    }
    const char* product = vendorEnd + 1;
    const auto* productEnd = static_cast<const char*>(
        std::memchr(product, partSeparator, static_cast<size_t>(fieldEnd - product)));
    if (!TakeId(product,
                static_cast<size_t>((productEnd != nullptr ? productEnd : fieldEnd) - product),
                "pid_", identity->product)) {
        return false;
    }
    if (onDriverBus) {
        if (productEnd != nullptr) {
            TakeSerial(productEnd + 1, static_cast<size_t>(fieldEnd - productEnd - 1), identity);
        }
        return true;
    }
    if (*fieldEnd == '\0') {
        return true;
    }
    // The instance. An interface path ends with "#{class}": the instance is
    // what lies before the last "#" (so a serial number may hold a "#").
    const char* instance = fieldEnd + 1;
    size_t length = std::strcspn(instance, separators);
    if (separators[0] == '#') {
        const char* last = std::strrchr(instance, '#');
        length = last != nullptr ? static_cast<size_t>(last - instance) : std::strlen(instance);
    }
    TakeSerial(instance, length, identity);
    return true;
}

bool IsMasterDevice(const char* devicePath, uint32_t* fixedEdition) {
    UsbIdentity identity;
    if (!ReadUsbIdentity(devicePath, &identity) || std::strcmp(identity.vendor, "0403") != 0) {
        return false;
    }
    if (std::strcmp(identity.product, "aaa0") == 0) {
        *fixedEdition = 0;
        return true;
    }
    *fixedEdition = 1;
    return std::strcmp(identity.product, "aaa1") == 0;
}

bool TakePortName(const char* friendlyName, char* portName, size_t size) {
    const char* start = std::strrchr(friendlyName, '(');
    if (start == nullptr || std::strncmp(start, PLATFORM_PORT_NAME_MARKER,
                                         std::strlen(PLATFORM_PORT_NAME_MARKER)) != 0) {
        return false;
    }
    ++start;  // past "("
    const char* end = std::strchr(start, ')');
    if (end == nullptr || end[1 + std::strspn(end + 1, " \t")] != '\0') {
        return false;
    }
    const size_t length = static_cast<size_t>(end - start);
    if (length > PLATFORM_PORT_NAME_MAX || length >= size) {
        return false;
    }
    std::memcpy(portName, start, length);
    portName[length] = '\0';
    return true;
}

namespace {

// The most port interfaces of the listing that ListMasters examines, as the
// tool's discovery does.
constexpr int kListedInterfacesMax = 100;
// The listing's buffer (some 77 KB, kept off the caller's stack), one for
// the library, under g_listingLock.
ComPortInterface g_listing[kListedInterfacesMax];

}  // namespace

int32_t ListMasters(MasterListEntry* entries, int32_t maxEntries) {
    if (entries == nullptr || maxEntries < 0) {
        maxEntries = 0;
    }
    int32_t found = 0;
    LockListing();
    const int count = g_platformOps.listComPortInterfaces(g_listing, kListedInterfacesMax);
    for (int i = 0; i < count && i < kListedInterfacesMax; ++i) {
        const ComPortInterface& listed = g_listing[i];
        uint32_t fixedEdition = 0;
        char portName[sizeof MasterListEntry::portName];
        if (!IsMasterDevice(listed.devicePath, &fixedEdition) ||
            !TakePortName(listed.friendlyName, portName, sizeof portName)) {
            continue;
        }
        if (found < maxEntries) {
            MasterListEntry& entry = entries[found];
            std::memset(&entry, 0, sizeof entry);
            CopyText(entry.portName, portName);
            UsbIdentity identity;
            if (ReadUsbIdentity(listed.devicePath, &identity)) {
                CopyText(entry.productId, identity.product);
                CopyText(entry.serialNumber, identity.serial);
            }
        }
        ++found;
    }
    UnlockListing();
    return found;
}
