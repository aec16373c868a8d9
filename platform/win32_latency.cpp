// SPDX-License-Identifier: MIT
// Win32 backend: the USB-serial chip's latency timer as its driver keeps it.
//
// The tool cannot change it on Windows (it is a setting of the driver), but
// any user may read it: the "LatencyTimer" value of the port's device key
// (DIREG_DEV, opened with KEY_READ), found through the COM-port device
// interfaces by the port's name.

#include <windows.h>
// windows.h first: setupapi.h relies on its types.
#include <setupapi.h>

#include <cctype>
#include <cstring>

#include "platform.h"
#include "win32_internal.h"

namespace {

// The COM-port device interface class {86E0D1E0-8089-11D0-9CE4-08003E301F73}.
const GUID kComPorts = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

bool SameText(const char* a, const char* b) {
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (std::tolower(static_cast<unsigned char>(*a)) !=
            std::tolower(static_cast<unsigned char>(*b))) {
            return false;
        }
    }
    return *a == *b;
}

// Whether the device's key names the port: its "PortName" value, or else the
// "(COMn)" that ends its friendly name.
bool NamesPort(HDEVINFO set, SP_DEVINFO_DATA* device, HKEY key, const char* portName) {
    char text[COM_PORT_PROPERTY_SIZE] = {};
    DWORD type = 0;
    DWORD size = sizeof text - 1;
    if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
        return SameText(text, portName);
    }
    std::memset(text, 0, sizeof text);
    if (SetupDiGetDeviceRegistryPropertyA(set, device, SPDRP_FRIENDLYNAME, nullptr,
                                          reinterpret_cast<PBYTE>(text), sizeof text - 1,
                                          nullptr) == 0) {
        return false;
    }
    const char* open = std::strrchr(text, '(');
    const char* close = open != nullptr ? std::strchr(open, ')') : nullptr;
    if (close == nullptr || close[1] != '\0') {
        return false;
    }
    const size_t length = static_cast<size_t>(close - open - 1);
    char name[PLATFORM_PORT_NAME_MAX + 2] = {};
    if (length == 0 || length >= sizeof name) {
        return false;
    }
    std::memcpy(name, open + 1, length);
    return SameText(name, portName);
}

}  // namespace

int Win32PortLatencyTimer(const char* portName) {
    if (portName == nullptr || portName[0] == '\0') {
        return -1;
    }
    const HDEVINFO set =
        SetupDiGetClassDevsA(&kComPorts, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return -1;
    }
    int latency = -1;
    bool found = false;
    for (DWORD index = 0; !found; ++index) {
        SP_DEVINFO_DATA device;
        std::memset(&device, 0, sizeof device);
        device.cbSize = sizeof device;
        if (SetupDiEnumDeviceInfo(set, index, &device) == 0) {
            break;
        }
        const HKEY key =
            SetupDiOpenDevRegKey(set, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) {
            continue;
        }
        if (NamesPort(set, &device, key, portName)) {
            found = true;
            DWORD value = 0;
            DWORD type = 0;
            DWORD size = sizeof value;
            if (RegQueryValueExA(key, "LatencyTimer", nullptr, &type,
                                 reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                type == REG_DWORD && size == sizeof value && value <= 255) {
                latency = static_cast<int>(value);
            }
        }
        RegCloseKey(key);
    }
    SetupDiDestroyDeviceInfoList(set);
    return latency;
}
