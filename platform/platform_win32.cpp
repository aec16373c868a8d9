// SPDX-License-Identifier: MIT
// Win32 backend of the operating-system layer.
//
// Ports are COM devices opened through "\\.\COMn"; the port listing walks the
// present COM-port device interfaces with the SetupAPI. Every text copy is
// bounded and every buffer has a fixed size.

#include <windows.h>
// windows.h first: setupapi.h relies on its types.
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <setupapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform.h"
#include "win32_internal.h"

static_assert(sizeof(DCB) <= sizeof(PlatformLineSettings::storage),
              "line settings storage too small for a DCB");
static_assert(alignof(DCB) <= alignof(PlatformLineSettings),
              "line settings storage not aligned for a DCB");
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(PlatformLock::storage),
              "lock storage too small for a CRITICAL_SECTION");
static_assert(alignof(CRITICAL_SECTION) <= alignof(PlatformLock),
              "lock storage not aligned for a CRITICAL_SECTION");
static_assert(sizeof(HANDLE) <= sizeof(PlatformThread::storage),
              "thread storage too small for a HANDLE");
static_assert(alignof(HANDLE) <= alignof(PlatformThread),
              "thread storage not aligned for a HANDLE");

namespace {

// The COM-port device interface class {86E0D1E0-8089-11D0-9CE4-08003E301F73},
// defined here so that no other unit has to instantiate the GUID.
const GUID kComPortInterfaceClass = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// Size of the interface detail buffer: the 4-byte size field, a device path
// of up to 256 characters and its terminator.
constexpr DWORD kDetailBufferSize = 261;
constexpr DWORD kPropertySize = COM_PORT_PROPERTY_SIZE;

// "\\.\" and a port name of at most PLATFORM_PORT_NAME_MAX characters.
constexpr size_t kDevicePathSize = 20;
static_assert(4 + PLATFORM_PORT_NAME_MAX + 1 <= kDevicePathSize, "device path buffer too small");

HANDLE HandleOf(PlatformPort port) {
    return reinterpret_cast<HANDLE>(port);
}

bool IsUsable(PlatformPort port) {
    return port != PLATFORM_INVALID_PORT && port != 0;
}

DCB* DcbOf(PlatformLineSettings* settings) {
    return reinterpret_cast<DCB*>(settings->storage);
}

const DCB* DcbOf(const PlatformLineSettings* settings) {
    return reinterpret_cast<const DCB*>(settings->storage);
}

CRITICAL_SECTION* SectionOf(PlatformLock* lock) {
    return reinterpret_cast<CRITICAL_SECTION*>(lock->storage);
}

HANDLE* ThreadHandleOf(PlatformThread* thread) {
    return reinterpret_cast<HANDLE*>(thread->storage);
}

// ---- ports --------------------------------------------------------------------

PlatformPort Win32PortOpen(const char* portName, uint32_t* error) {
    uint32_t ignored = 0;
    if (error == nullptr) {
        error = &ignored;
    }
    *error = PLATFORM_OPEN_BAD_NAME;
    if (portName == nullptr) {
        return PLATFORM_INVALID_PORT;
    }
    const size_t length = strnlen(portName, PLATFORM_PORT_NAME_MAX + 1);
    if (length == 0 || length > PLATFORM_PORT_NAME_MAX) {
        return PLATFORM_INVALID_PORT;
    }
    if (strchr(portName, '\\') != nullptr || strchr(portName, '/') != nullptr) {
        return PLATFORM_INVALID_PORT;
    }
    *error = PLATFORM_OPEN_FAILED;
    char path[kDevicePathSize];
    snprintf(path, sizeof path, "\\\\.\\%s", portName);
    // No sharing: a second opener gets ERROR_ACCESS_DENIED.
    // Overlapped: the receiver waits for the next byte while the caller's
    // thread writes (win32_port_io.cpp).
    const HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // A COM port that another program holds answers "access denied":
        // on Windows that means busy, never a missing permission.
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
            *error = PLATFORM_OPEN_NOT_FOUND;
        } else if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION) {
            *error = PLATFORM_OPEN_BUSY;
        }
        return PLATFORM_INVALID_PORT;
    }
    // Whatever arrived while the port was closed, and whatever a former
    // program left unsent, would otherwise open the next frame. A port whose
    // driver cannot purge is still handed out, as before.
    (void)PurgeComm(handle, PURGE_RXCLEAR | PURGE_TXCLEAR | PURGE_RXABORT | PURGE_TXABORT);
    if (!Win32PortRegister(handle)) {
        CloseHandle(handle);
        return PLATFORM_INVALID_PORT;
    }
    *error = 0;
    return reinterpret_cast<PlatformPort>(handle);
}

bool Win32PortSetQueues(PlatformPort port, uint32_t inputSize, uint32_t outputSize) {
    if (!IsUsable(port)) {
        return false;
    }
    return SetupComm(HandleOf(port), inputSize, outputSize) != 0;
}

bool Win32PortGetLineSettings(PlatformPort port, PlatformLineSettings* settings) {
    if (settings == nullptr || !IsUsable(port)) {
        return false;
    }
    memset(settings->storage, 0, sizeof settings->storage);
    DCB* dcb = DcbOf(settings);
    dcb->DCBlength = sizeof(DCB);
    return GetCommState(HandleOf(port), dcb) != 0;
}

// Reads that return at once with what is there (MAXDWORD with zero totals),
// and writes that give up after kWin32WriteLimitMilliseconds, so that a
// stalled driver cannot hold a command.
bool SetPortTimeouts(HANDLE handle) {
    COMMTIMEOUTS timeouts;
    memset(&timeouts, 0, sizeof timeouts);
    timeouts.ReadIntervalTimeout = MAXDWORD;
    timeouts.ReadTotalTimeoutMultiplier = 0;
    timeouts.ReadTotalTimeoutConstant = 0;
    timeouts.WriteTotalTimeoutMultiplier = 0;
    timeouts.WriteTotalTimeoutConstant = kWin32WriteLimitMilliseconds;
    return g_win32SetCommTimeouts(handle, &timeouts) != 0;
}

bool Win32PortSetLineSettings(PlatformPort port, const PlatformLineSettings* settings) {
    if (settings == nullptr || !IsUsable(port)) {
        return false;
    }
    // SetCommState takes a non-const pointer but does not change the record.
    DCB dcb;
    memcpy(&dcb, DcbOf(settings), sizeof dcb);
    const HANDLE handle = HandleOf(port);
    if (SetCommState(handle, &dcb) == 0) {
        return false;
    }
    // A line error from before holds up reads and writes of a driver that
    // aborts on errors until it is cleared.
    DWORD errors = 0;
    (void)ClearCommError(handle, &errors, nullptr);
    // The link opens a port without looking at what portSetReturnAtOnce
    // reports, but it does look at this step: reads that may block fail the
    // configuration here, before the port is handed out.
    return SetPortTimeouts(handle);
}

bool Win32PortSetReturnAtOnce(PlatformPort port) {
    if (!IsUsable(port)) {
        return false;
    }
    return SetPortTimeouts(HandleOf(port));
}

// ---- port listing -------------------------------------------------------------

void CopyText(char* out, size_t outSize, const char* text) {
    snprintf(out, outSize, "%s", text);
}

int Win32ListComPortInterfaces(ComPortInterface* entries, int maxEntries) {
    if (entries == nullptr) {
        return 0;
    }
    const HDEVINFO set = SetupDiGetClassDevsA(&kComPortInterfaceClass, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        return 0;
    }
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(malloc(kDetailBufferSize));
    if (detail == nullptr) {
        SetupDiDestroyDeviceInfoList(set);
        return 0;
    }

    int stored = 0;
    DWORD index = 0;
    while (stored < maxEntries) {
        SP_DEVICE_INTERFACE_DATA interfaceData;
        memset(&interfaceData, 0, sizeof interfaceData);
        interfaceData.cbSize = sizeof(SP_DEVICE_INTERFACE_DATA);
        if (SetupDiEnumDeviceInterfaces(set, nullptr, &kComPortInterfaceClass, index,
                                        &interfaceData) == 0) {
            // ERROR_NO_MORE_ITEMS is the normal end; anything else ends the
            // listing with what was stored so far.
            break;
        }

        memset(detail, 0, kDetailBufferSize);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        SP_DEVINFO_DATA deviceInfo;
        memset(&deviceInfo, 0, sizeof deviceInfo);
        deviceInfo.cbSize = sizeof(SP_DEVINFO_DATA);
        if (SetupDiGetDeviceInterfaceDetailA(set, &interfaceData, detail, kDetailBufferSize,
                                             nullptr, &deviceInfo) == 0) {
            break;
        }

        char friendlyName[kPropertySize] = {};
        char description[kPropertySize] = {};
        bool haveBoth = SetupDiGetDeviceRegistryPropertyA(
                            set, &deviceInfo, SPDRP_FRIENDLYNAME, nullptr,
                            reinterpret_cast<PBYTE>(friendlyName), kPropertySize, nullptr) != 0;
        if (haveBoth) {
            haveBoth = SetupDiGetDeviceRegistryPropertyA(
                           set, &deviceInfo, SPDRP_DEVICEDESC, nullptr,
                           reinterpret_cast<PBYTE>(description), kPropertySize, nullptr) != 0;
        }
        if (haveBoth) {
            // Registry strings need not be terminated when they fill the buffer.
            friendlyName[kPropertySize - 1] = '\0';
            description[kPropertySize - 1] = '\0';
            char* end = reinterpret_cast<char*>(detail) + kDetailBufferSize - 1;
            *end = '\0';
            ComPortInterface* entry = &entries[stored];
            CopyText(entry->devicePath, sizeof entry->devicePath, detail->DevicePath);
            CopyText(entry->friendlyName, sizeof entry->friendlyName, friendlyName);
            CopyText(entry->deviceDescription, sizeof entry->deviceDescription, description);
            ++stored;
        }
        ++index;
    }

    free(detail);
    SetupDiDestroyDeviceInfoList(set);
    return stored;
}

// ---- time ---------------------------------------------------------------------

bool Win32CounterFrequency(int64_t* ticksPerSecond) {
    LARGE_INTEGER frequency;
    if (ticksPerSecond == nullptr || QueryPerformanceFrequency(&frequency) == 0) {
        return false;
    }
    *ticksPerSecond = frequency.QuadPart;
    return true;
}

int64_t Win32CounterValue() {
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return value.QuadPart;
}

// ---- lock and threads -----------------------------------------------------------

void Win32LockInit(PlatformLock* lock) {
    InitializeCriticalSection(SectionOf(lock));
}

void Win32LockEnter(PlatformLock* lock) {
    EnterCriticalSection(SectionOf(lock));
}

void Win32LockLeave(PlatformLock* lock) {
    LeaveCriticalSection(SectionOf(lock));
}

void Win32LockDelete(PlatformLock* lock) {
    DeleteCriticalSection(SectionOf(lock));
}

struct ThreadStart {
    PlatformThreadRoutine routine;
    void* argument;
};

unsigned __stdcall ThreadTrampoline(void* raw) {
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.routine(start.argument);
    return 0;
}

bool Win32ThreadStart(PlatformThreadRoutine routine, void* argument, PlatformThread* thread) {
    if (routine == nullptr || thread == nullptr) {
        return false;
    }
    ThreadStart* start = new (std::nothrow) ThreadStart{routine, argument};
    if (start == nullptr) {
        return false;
    }
    // _beginthreadex rather than CreateThread: the routine uses the C runtime.
    const uintptr_t handle = _beginthreadex(nullptr, 0, ThreadTrampoline, start, 0, nullptr);
    if (handle == 0) {
        delete start;
        return false;
    }
    *ThreadHandleOf(thread) = reinterpret_cast<HANDLE>(handle);
    return true;
}

// The handle is closed whatever the wait gave: a thread is joined once.
bool Win32ThreadJoin(PlatformThread thread) {
    const HANDLE handle = *ThreadHandleOf(&thread);
    const bool ended = WaitForSingleObject(handle, INFINITE) == WAIT_OBJECT_0;
    CloseHandle(handle);
    return ended;
}

// Windows shows a device without a driver in the Device Manager; none is listed here.
int Win32ListUsbDevicesWithoutPort(const char*, UsbDeviceEntry*, int) {
    return 0;
}

// The chip's latency timer is a setting of its driver (the port's advanced
// settings in the Device Manager); the serial API has no call for it.
bool Win32PortSetLowLatency(PlatformPort, bool) {
    return false;
}

constexpr PlatformOps kWin32Ops = {
    .portOpen = Win32PortOpen,
    .portSetQueues = Win32PortSetQueues,
    .portGetLineSettings = Win32PortGetLineSettings,
    .portSetLineSettings = Win32PortSetLineSettings,
    .portSetReturnAtOnce = Win32PortSetReturnAtOnce,
    .portReadByte = Win32PortReadByte,
    .portWrite = Win32PortWrite,
    .portClose = Win32PortClose,
    .listComPortInterfaces = Win32ListComPortInterfaces,
    .counterFrequency = Win32CounterFrequency,
    .counterValue = Win32CounterValue,
    .sleepMilliseconds = Win32SleepMilliseconds,
    .lockInit = Win32LockInit,
    .lockEnter = Win32LockEnter,
    .lockLeave = Win32LockLeave,
    .lockDelete = Win32LockDelete,
    .threadStart = Win32ThreadStart,
    .threadJoin = Win32ThreadJoin,
    .listUsbDevicesWithoutPort = Win32ListUsbDevicesWithoutPort,
    .portSetLowLatency = Win32PortSetLowLatency,
    .portIdleWait = Win32PortIdleWait,
    .portEndIdleWait = Win32PortEndIdleWait,
    .portLockTake = Win32PortLockTake,
    .portLockGive = Win32PortLockGive,
    .signalInit = Win32SignalInit,
    .signalSet = Win32SignalSet,
    .signalWait = Win32SignalWait,
    .signalDelete = Win32SignalDelete,
    .portLatencyTimer = Win32PortLatencyTimer,
    .processName = Win32ProcessName,
};

}  // namespace

Win32SetCommTimeoutsFunction g_win32SetCommTimeouts = SetCommTimeouts;
Win32ClearCommErrorFunction g_win32ClearCommError = ClearCommError;

uint32_t Win32ReadErrorOf(DWORD code) {
    // ERROR_ACCESS_DENIED is what an unplugged USB adapter answers; drivers
    // whose device has gone answer with one of the others.
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_DEVICE_NOT_CONNECTED:
        case ERROR_DEVICE_REMOVED:
            return PLATFORM_ERROR_DEVICE_GONE;
        default:
            return code;
    }
}

PlatformOps g_platformOps = kWin32Ops;

const PlatformOps* PlatformDefaultOps() {
    return &kWin32Ops;
}

void PlatformRestoreDefaultOps() {
    g_platformOps = kWin32Ops;
}

void PlatformApplyLineMode(PlatformLineSettings* settings, uint8_t downloadMode) {
    if (settings == nullptr) {
        return;
    }
    DCB* dcb = DcbOf(settings);
    if (downloadMode == 1) {
        dcb->BaudRate = 230400;
        dcb->Parity = EVENPARITY;
    } else {
        dcb->BaudRate = 921600;
        dcb->Parity = NOPARITY;
    }
    dcb->ByteSize = 8;
    dcb->StopBits = ONESTOPBIT;
    dcb->fDtrControl = DTR_CONTROL_DISABLE;
    dcb->fRtsControl = RTS_CONTROL_DISABLE;
    // The driver keeps what the port's last program set, a terminal's flow
    // control above all: with it, 0x11 and 0x13 from the master would vanish
    // and an 0x13 would stop our sending. Every byte passes as it is: no
    // flow control either way, no stripped 0x00, no replaced error bytes,
    // and a line error does not stop all reads and writes.
    dcb->fBinary = TRUE;
    dcb->fParity = dcb->Parity != NOPARITY ? TRUE : FALSE;
    dcb->fOutxCtsFlow = FALSE;
    dcb->fOutxDsrFlow = FALSE;
    dcb->fDsrSensitivity = FALSE;
    dcb->fOutX = FALSE;
    dcb->fInX = FALSE;
    dcb->fErrorChar = FALSE;
    dcb->fNull = FALSE;
    dcb->fAbortOnError = FALSE;
}

void PlatformDescribeLineSettings(const PlatformLineSettings* settings, uint32_t* baud, int* parity,
                                  int* dataBits, int* stopBits) {
    if (settings == nullptr) {
        return;
    }
    const DCB* dcb = DcbOf(settings);
    if (baud != nullptr) {
        *baud = dcb->BaudRate;
    }
    if (parity != nullptr) {
        // NOPARITY, ODDPARITY and EVENPARITY are 0, 1 and 2 already; mark and
        // space come through as 3 and 4.
        *parity = dcb->Parity;
    }
    if (dataBits != nullptr) {
        *dataBits = dcb->ByteSize;
    }
    if (stopBits != nullptr) {
        // One and a half stop bits have no whole number: reported as -1.
        switch (dcb->StopBits) {
            case ONESTOPBIT:
                *stopBits = 1;
                break;
            case TWOSTOPBITS:
                *stopBits = 2;
                break;
            default:
                *stopBits = -1;
                break;
        }
    }
}

bool PlatformPortNameOfPath(const char* path, char* name, size_t size) {
    // "\\.\COM10" or "\\?\COM10": the device namespace, then the name alone.
    if (path == nullptr || name == nullptr || size == 0 || path[0] != '\\' || path[1] != '\\' ||
        (path[2] != '.' && path[2] != '?') || path[3] != '\\') {
        return false;
    }
    const char* port = path + 4;
    const size_t length = strlen(port);
    if (length == 0 || length >= size || strpbrk(port, "\\/") != nullptr) {
        return false;
    }
    memcpy(name, port, length + 1);
    return true;
}

bool PlatformDescribePortHolder(char* text, size_t size) {
    // Windows does not say who holds a port.
    (void)text;
    (void)size;
    return false;
}

void PlatformUseBinaryConsole() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}
