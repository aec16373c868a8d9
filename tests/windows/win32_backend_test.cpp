// SPDX-License-Identifier: MIT
// The Win32 backend of the operating-system layer, run under wine (or on
// Windows) against a peer at the far end of COM5, COM10 and COM11 that
// answers the commands of tests/windows/host/wine_host.cpp:
//   'B' -> u32 LE speed, parity, data bits, stop bits as the peer sees the line
//   'P' -> the bytes 0..255;  'W' + 255..0 -> 'K' (else 'X');  'D' -> hang-up
//   'L' -> "STALE" 100 ms later;  'S' -> the peer reads nothing for 3 s
// and the port listing against the device entries registered for these tests;
// and the Ctrl+C handler of the stops, in child processes with consoles of
// their own.
// COM11's line is left with XON/XOFF and RTS/CTS flow control on before the
// tests open it, as a terminal program leaves a port.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "link.h"
#include "masterlink.h"
#include "platform.h"
#include "win32_internal.h"

namespace {

constexpr int kMaxListed = 100;

// Wine answers with its version from ntdll; Windows has no such export.
bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An open port of the backend, closed at the end of the test.
class Port {
  public:
    explicit Port(const char* name) { port_ = g_platformOps.portOpen(name, &error_); }
    ~Port() {
        if (port_ != PLATFORM_INVALID_PORT) {
            g_platformOps.portClose(port_);
        }
    }
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;
    PlatformPort get() const { return port_; }
    uint32_t error() const { return error_; }

    // Configured as the link configures it: queues, line mode, reads that
    // return at once.
    bool configure(uint8_t downloadMode) {
        PlatformLineSettings settings;
        if (!g_platformOps.portSetQueues(port_, 4096, 4096) ||
            !g_platformOps.portGetLineSettings(port_, &settings)) {
            return false;
        }
        PlatformApplyLineMode(&settings, downloadMode);
        return g_platformOps.portSetLineSettings(port_, &settings) &&
               g_platformOps.portSetReturnAtOnce(port_);
    }

    bool send(const std::vector<uint8_t>& bytes) {
        uint32_t written = 0;
        return g_platformOps.portWrite(port_, bytes.data(), static_cast<uint32_t>(bytes.size()),
                                       &written) &&
               written == bytes.size();
    }

    // Reads until `count` bytes came or `timeoutMs` passed.
    std::vector<uint8_t> receive(size_t count, int timeoutMs = 2000) {
        std::vector<uint8_t> bytes;
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (bytes.size() < count && std::chrono::steady_clock::now() < deadline) {
            uint8_t byte = 0;
            uint32_t error = 0;
            const int read = g_platformOps.portReadByte(port_, &byte, &error);
            if (read == PLATFORM_READ_GOT_BYTE) {
                bytes.push_back(byte);
            } else if (read == PLATFORM_READ_NO_DATA) {
                Sleep(1);
            } else {
                break;
            }
        }
        return bytes;
    }

  private:
    PlatformPort port_ = PLATFORM_INVALID_PORT;
    uint32_t error_ = 0;
};

struct PeerLine {
    uint32_t baud = 0;
    int parity = -1;
    int dataBits = 0;
    int stopBits = 0;
};

// Asks the peer how it sees the line; false when it did not answer.
bool AskPeer(Port& port, PeerLine* line) {
    if (!port.send({'B'})) {
        return false;
    }
    const std::vector<uint8_t> answer = port.receive(7);
    if (answer.size() != 7) {
        return false;
    }
    line->baud =
        answer[0] | (answer[1] << 8) | (answer[2] << 16) | (static_cast<uint32_t>(answer[3]) << 24);
    line->parity = answer[4];
    line->dataBits = answer[5];
    line->stopBits = answer[6];
    return true;
}

// The line settings the driver reports for an open port.
DCB DriverState(const Port& port) {
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    EXPECT_NE(GetCommState(reinterpret_cast<HANDLE>(port.get()), &dcb), 0);
    return dcb;
}

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

BOOL WINAPI RefuseTimeouts(HANDLE, LPCOMMTIMEOUTS) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
}

class Win32Backend : public ::testing::Test {
  protected:
    void TearDown() override {
        PlatformRestoreDefaultOps();
        g_win32SetCommTimeouts = SetCommTimeouts;
        g_win32ClearCommError = ClearCommError;
    }
};

// The backend's table fills every entry of PlatformOps.
TEST(Win32Table, FillsEveryEntryOfTheTable) {
    const PlatformOps* ops = PlatformDefaultOps();
#define EXPECT_ENTRY(member, Name) \
    EXPECT_NE(reinterpret_cast<const void*>(ops->member), nullptr) << #member;
    PLATFORM_OPERATIONS(EXPECT_ENTRY)
#undef EXPECT_ENTRY
}

// ---- ports --------------------------------------------------------------------

TEST_F(Win32Backend, OpensPortsByNameAndSaysWhyNot) {
    const struct {
        const char* name;
        bool opens;
        uint32_t error;
    } kCases[] = {
        {"COM5", true, 0},
        {"COM10", true, 0},                          // two digits: only the \\.\ form opens it
        {"COM77", false, PLATFORM_OPEN_NOT_FOUND},   // no such port
        {"COM1000", false, PLATFORM_OPEN_BAD_NAME},  // longer than a port name may be
        {"", false, PLATFORM_OPEN_BAD_NAME},
        {"..\\COM5", false, PLATFORM_OPEN_BAD_NAME},  // no paths
        {"C:/x", false, PLATFORM_OPEN_BAD_NAME},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        Port port(c.name);
        EXPECT_EQ(port.get() != PLATFORM_INVALID_PORT, c.opens);
        EXPECT_EQ(port.error(), c.error);
    }
    uint32_t error = 0;
    EXPECT_EQ(g_platformOps.portOpen(nullptr, &error), PLATFORM_INVALID_PORT);
    EXPECT_EQ(error, static_cast<uint32_t>(PLATFORM_OPEN_BAD_NAME));
}

// A path in the device namespace names its port; OpenMasterPort itself
// still takes names alone (above).
TEST_F(Win32Backend, DevicePathsNameTheirPort) {
    const struct {
        const char* path;
        const char* name;  // nullptr: no path to a port
    } kCases[] = {
        {"\\\\.\\COM10", "COM10"},   {"\\\\?\\COM5", "COM5"},  {"\\\\.\\com7", "com7"},
        {"COM10", nullptr},          {"\\\\.\\", nullptr},     {"\\\\.\\a\\COM5", nullptr},
        {"\\\\.\\a/COM5", nullptr},  {"\\\\x\\COM5", nullptr}, {"\\COM5", nullptr},
        {"\\\\.\\COM1000", nullptr},  // longer than the name's room below
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.path);
        char name[PLATFORM_RECORD_PORT_NAME_MAX + 1] = "unset";
        EXPECT_EQ(PlatformPortNameOfPath(c.path, name, 7), c.name != nullptr);
        if (c.name != nullptr) {
            EXPECT_STREQ(name, c.name);
        }
    }
}

TEST_F(Win32Backend, LineSettingsReachThePeer) {
    const struct {
        uint8_t downloadMode;
        uint32_t baud;
        int parity;
    } kModes[] = {{0, 921600, 0}, {1, 230400, 2}, {0, 921600, 0}};
    Port port("COM5");
    ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.downloadMode);
        ASSERT_TRUE(port.configure(mode.downloadMode));

        PlatformLineSettings settings;
        ASSERT_TRUE(g_platformOps.portGetLineSettings(port.get(), &settings));
        uint32_t baud = 0;
        int parity = -1;
        int dataBits = 0;
        int stopBits = 0;
        PlatformDescribeLineSettings(&settings, &baud, &parity, &dataBits, &stopBits);
        EXPECT_EQ(baud, mode.baud);
        EXPECT_EQ(dataBits, 8);
        EXPECT_EQ(stopBits, 1);
        // A pseudo-terminal under wine reads parity back as none.
        if (!UnderWine()) {
            EXPECT_EQ(parity, mode.parity);
        }

        PeerLine line;
        ASSERT_TRUE(AskPeer(port, &line));
        EXPECT_EQ(line.baud, mode.baud);
        EXPECT_EQ(line.dataBits, 8);
        EXPECT_EQ(line.stopBits, 1);
    }
}

TEST_F(Win32Backend, LineModeTurnsOffWhateverAFormerProgramLeftOn) {
    const struct {
        uint8_t downloadMode;
        DWORD baud;
        BYTE parity;
        DWORD parityChecked;
    } kModes[] = {{0, 921600, NOPARITY, FALSE}, {1, 230400, EVENPARITY, TRUE}};
    for (const auto& mode : kModes) {
        SCOPED_TRACE(mode.downloadMode);
        // As a terminal program may leave the driver: flow control both ways
        // and on every modem line, 0x00 stripped, error bytes replaced, all
        // traffic stopped by a line error; parity checked whatever the mode.
        PlatformLineSettings settings;
        memset(&settings, 0, sizeof settings);
        DCB* dcb = reinterpret_cast<DCB*>(settings.storage);
        dcb->DCBlength = sizeof(DCB);
        dcb->BaudRate = 9600;
        dcb->fBinary = FALSE;
        dcb->fParity = mode.parityChecked ? FALSE : TRUE;
        dcb->fOutxCtsFlow = TRUE;
        dcb->fOutxDsrFlow = TRUE;
        dcb->fDtrControl = DTR_CONTROL_HANDSHAKE;
        dcb->fDsrSensitivity = TRUE;
        dcb->fOutX = TRUE;
        dcb->fInX = TRUE;
        dcb->fErrorChar = TRUE;
        dcb->fNull = TRUE;
        dcb->fRtsControl = RTS_CONTROL_HANDSHAKE;
        dcb->fAbortOnError = TRUE;
        dcb->ByteSize = 7;
        dcb->Parity = ODDPARITY;
        dcb->StopBits = TWOSTOPBITS;

        PlatformApplyLineMode(&settings, mode.downloadMode);
        EXPECT_EQ(dcb->BaudRate, mode.baud);
        EXPECT_EQ(dcb->Parity, mode.parity);
        EXPECT_EQ(dcb->fParity, mode.parityChecked);
        EXPECT_EQ(dcb->ByteSize, 8);
        EXPECT_EQ(dcb->StopBits, ONESTOPBIT);
        EXPECT_EQ(dcb->fBinary, 1u);
        EXPECT_EQ(dcb->fOutxCtsFlow, 0u);
        EXPECT_EQ(dcb->fOutxDsrFlow, 0u);
        EXPECT_EQ(dcb->fDtrControl, static_cast<DWORD>(DTR_CONTROL_DISABLE));
        EXPECT_EQ(dcb->fDsrSensitivity, 0u);
        EXPECT_EQ(dcb->fOutX, 0u);
        EXPECT_EQ(dcb->fInX, 0u);
        EXPECT_EQ(dcb->fErrorChar, 0u);
        EXPECT_EQ(dcb->fNull, 0u);
        EXPECT_EQ(dcb->fRtsControl, static_cast<DWORD>(RTS_CONTROL_DISABLE));
        EXPECT_EQ(dcb->fAbortOnError, 0u);
    }
}

TEST_F(Win32Backend, EvenParityReachesThePeer) {
    if (UnderWine()) {
        GTEST_SKIP() << "a Linux pseudo-terminal keeps no parity, so no peer under wine sees it";
    }
    Port port("COM5");
    ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
    ASSERT_TRUE(port.configure(1));
    PeerLine line;
    ASSERT_TRUE(AskPeer(port, &line));
    EXPECT_EQ(line.parity, 2);
}

TEST_F(Win32Backend, QueueSizesAreTakenAndAnInvalidPortIsRefused) {
    Port port("COM5");
    ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
    EXPECT_TRUE(g_platformOps.portSetQueues(port.get(), 4096, 4096));
    EXPECT_TRUE(g_platformOps.portSetQueues(port.get(), 64, 64));

    PlatformLineSettings settings;
    EXPECT_FALSE(g_platformOps.portSetQueues(PLATFORM_INVALID_PORT, 4096, 4096));
    EXPECT_FALSE(g_platformOps.portGetLineSettings(PLATFORM_INVALID_PORT, &settings));
    EXPECT_FALSE(g_platformOps.portSetLineSettings(PLATFORM_INVALID_PORT, &settings));
    EXPECT_FALSE(g_platformOps.portSetReturnAtOnce(PLATFORM_INVALID_PORT));
    EXPECT_FALSE(g_platformOps.portClose(PLATFORM_INVALID_PORT));
    EXPECT_FALSE(g_platformOps.portGetLineSettings(port.get(), nullptr));
}

TEST_F(Win32Backend, ReadsReturnAtOnceWhenNothingCame) {
    Port port("COM5");
    ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
    ASSERT_TRUE(port.configure(0));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) {
        uint8_t byte = 0;
        uint32_t error = 0;
        ASSERT_EQ(g_platformOps.portReadByte(port.get(), &byte, &error), PLATFORM_READ_NO_DATA);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // A read that waited for a byte, or for any time at all, would take a
    // timer tick (15.6 ms on Windows) or more each: 200 of them over 3 s.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 2000);
}

TEST_F(Win32Backend, EveryByteValueCrossesBothWays) {
    const struct {
        const char* name;
        bool flowControlLeftOn;
    } kPorts[] = {{"COM5", false}, {"COM10", false}, {"COM11", true}};
    for (const auto& line : kPorts) {
        SCOPED_TRACE(line.name);
        Port port(line.name);
        ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
        // The driver reports the flow control the line was left with ...
        const DCB left = DriverState(port);
        ASSERT_EQ(left.fOutX != 0 && left.fInX != 0 && left.fOutxCtsFlow != 0,
                  line.flowControlLeftOn);
        ASSERT_TRUE(port.configure(0));
        // ... and none once the port is configured.
        const DCB configured = DriverState(port);
        EXPECT_EQ(configured.fOutX, 0u);
        EXPECT_EQ(configured.fInX, 0u);
        EXPECT_EQ(configured.fOutxCtsFlow, 0u);
        EXPECT_EQ(configured.fOutxDsrFlow, 0u);

        // From the peer: 0..255 in one burst, read one byte at a time. With
        // XON/XOFF still on, 0x11 and 0x13 would be taken out, and the 0x13
        // would stop everything sent below.
        ASSERT_TRUE(port.send({'P'}));
        const std::vector<uint8_t> received = port.receive(256);
        std::vector<uint8_t> ascending(256);
        for (size_t i = 0; i < ascending.size(); ++i) {
            ascending[i] = static_cast<uint8_t>(i);
        }
        EXPECT_EQ(received, ascending);

        // To the peer: 255..0, one byte per write as the link sends a frame.
        ASSERT_TRUE(port.send({'W'}));
        for (int value = 255; value >= 0; --value) {
            ASSERT_TRUE(port.send({static_cast<uint8_t>(value)})) << value;
        }
        EXPECT_EQ(port.receive(1), std::vector<uint8_t>{'K'});

        // And the same in one write, as the boot loader's frames go out.
        std::vector<uint8_t> frame = {'W'};
        for (int value = 255; value >= 0; --value) {
            frame.push_back(static_cast<uint8_t>(value));
        }
        ASSERT_TRUE(port.send(frame));
        EXPECT_EQ(port.receive(1), std::vector<uint8_t>{'K'});
        // Nothing more arrived than was asked for.
        EXPECT_TRUE(port.receive(1, 50).empty());
    }
}

TEST_F(Win32Backend, SecondOpenIsRefusedAsBusy) {
    if (UnderWine()) {
        GTEST_SKIP() << "wine does not enforce share modes on serial ports";
    }
    Port first("COM5");
    ASSERT_NE(first.get(), PLATFORM_INVALID_PORT);
    Port second("COM5");
    EXPECT_EQ(second.get(), PLATFORM_INVALID_PORT);
    EXPECT_EQ(second.error(), static_cast<uint32_t>(PLATFORM_OPEN_BUSY));
}

TEST_F(Win32Backend, BytesThatCameWhileThePortWasClosedAreDropped) {
    {
        Port port("COM5");
        ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
        ASSERT_TRUE(port.configure(0));
        ASSERT_TRUE(port.send({'L'}));
    }
    // "STALE" arrives 100 ms after the close.
    Sleep(300);
    Port port("COM5");
    ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
    ASSERT_TRUE(port.configure(0));
    EXPECT_TRUE(port.receive(1, 100).empty());
    // The first bytes read are the answer to the first request.
    PeerLine line;
    ASSERT_TRUE(AskPeer(port, &line));
    EXPECT_EQ(line.baud, 921600u);
    EXPECT_EQ(line.dataBits, 8);
}

TEST_F(Win32Backend, AWriteToAStalledLineEndsAfterItsTimeLimit) {
    Port port("COM5");
    ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
    ASSERT_TRUE(port.configure(0));
    const auto stalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(port.send({'S'}));
    Sleep(50);
    // Far more than the line and its buffers hold while nobody reads; zero
    // bytes mean nothing to the peer.
    static const std::vector<uint8_t> flood(1 << 20, 0);
    uint32_t written = 0;
    const auto start = std::chrono::steady_clock::now();
    g_platformOps.portWrite(port.get(), flood.data(), static_cast<uint32_t>(flood.size()),
                            &written);
    const int64_t elapsed = MillisecondsSince(start);
    EXPECT_LT(written, flood.size());
    // About the limit: well before the peer reads again 3 s after 'S'.
    EXPECT_GE(elapsed, static_cast<int64_t>(kWin32WriteLimitMilliseconds) / 2);
    EXPECT_LT(elapsed, 2500);

    // Once the peer reads again, the port works as before.
    const int64_t sinceStall = MillisecondsSince(stalled);
    if (sinceStall < 3300) {
        Sleep(static_cast<DWORD>(3300 - sinceStall));
    }
    PeerLine line;
    ASSERT_TRUE(AskPeer(port, &line));
    EXPECT_EQ(line.baud, 921600u);
}

TEST_F(Win32Backend, APortWhoseReadsCouldBlockIsNotConfigured) {
    g_win32SetCommTimeouts = RefuseTimeouts;
    {
        Port port("COM5");
        ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
        EXPECT_FALSE(port.configure(0));
        EXPECT_FALSE(g_platformOps.portSetReturnAtOnce(port.get()));
    }
    // The link opens a port without asking whether reads return at once:
    // the line settings step must fail it.
    InitConnectionLock();
    EXPECT_EQ(OpenMasterPort("COM5", 0), MLINK_ERR_CONFIGURE);
    g_win32SetCommTimeouts = SetCommTimeouts;
    const int32_t handle = OpenMasterPort("COM5", 0);
    EXPECT_GT(handle, 0);
    if (handle > 0) {
        EXPECT_EQ(CloseMasterPort(handle), MLINK_OK);
    }
    DeleteConnectionLock();
}

// ---- a master that goes away ---------------------------------------------------

TEST_F(Win32Backend, ReadErrorsOfAVanishedDeviceAllReadAsGone) {
    const struct {
        DWORD code;
        uint32_t reported;
    } kCodes[] = {
        {ERROR_ACCESS_DENIED, PLATFORM_ERROR_DEVICE_GONE},  // an unplugged USB adapter
        {ERROR_BAD_COMMAND, PLATFORM_ERROR_DEVICE_GONE},
        {ERROR_DEVICE_NOT_CONNECTED, PLATFORM_ERROR_DEVICE_GONE},
        {ERROR_DEVICE_REMOVED, PLATFORM_ERROR_DEVICE_GONE},
        // The device is still there: the code is passed on.
        {ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {ERROR_OPERATION_ABORTED, ERROR_OPERATION_ABORTED},
        {ERROR_GEN_FAILURE, ERROR_GEN_FAILURE},
        {ERROR_IO_DEVICE, ERROR_IO_DEVICE},
    };
    for (const auto& c : kCodes) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Win32ReadErrorOf(c.code), c.reported);
    }
}

TEST_F(Win32Backend, AFailedReadKeepsItsCode) {
    // Not a port: every read fails, with a code that says nothing of a
    // vanished device.
    const HANDLE notAPort = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(notAPort, nullptr);
    uint8_t byte = 0;
    DWORD count = 0;
    ASSERT_EQ(ReadFile(notAPort, &byte, 1, &count, nullptr), 0);
    const DWORD code = GetLastError();
    ASSERT_NE(Win32ReadErrorOf(code), static_cast<uint32_t>(PLATFORM_ERROR_DEVICE_GONE));

    const PlatformPort port = reinterpret_cast<PlatformPort>(notAPort);
    for (int i = 0; i < 20; ++i) {
        uint32_t error = 0;
        ASSERT_EQ(g_platformOps.portReadByte(port, &byte, &error), PLATFORM_READ_FAILED);
        ASSERT_EQ(error, code);
    }
    CloseHandle(notAPort);
}

// The receiver tries a failed read again after a pause of its own: a port
// that keeps failing is not read in a spin.
TEST_F(Win32Backend, TheReceiverPausesAfterAFailedRead) {
    static std::atomic<int> reads{0};
    reads = 0;
    g_platformOps.portReadByte = [](PlatformPort, uint8_t*, uint32_t* error) {
        ++reads;
        *error = ERROR_GEN_FAILURE;
        return static_cast<int>(PLATFORM_READ_FAILED);
    };
    InitConnectionLock();
    const int32_t handle = OpenMasterPort("COM5", 0);
    ASSERT_GT(handle, 0);
    const int before = reads.load();
    Sleep(200);
    const int during = reads.load() - before;
    EXPECT_GT(during, 3) << "the receiver gave up on the port";
    EXPECT_LT(during, 400) << "the receiver reads a failing port in a spin";
    EXPECT_EQ(CloseMasterPort(handle), MLINK_OK);
    DeleteConnectionLock();
}

// The driver's error flags, as a real line sets them: the stand-in reports
// `flags` once, at its `at`-th call from now (the real flags are cleared too).
struct LineErrors {
    static inline int calls = 0;
    static inline int at = 0;
    static inline DWORD flags = 0;
    static BOOL WINAPI Clear(HANDLE handle, LPDWORD errors, LPCOMSTAT status) {
        const BOOL cleared = ClearCommError(handle, errors, status);
        if (++calls == at && errors != nullptr) {
            *errors |= flags;
        }
        return cleared;
    }
};

// A byte with a parity or framing error, or a break, is not passed on: the
// read reports a line error, and whatever the driver still held is dropped
// with it. An overrun damages no byte that arrives.
TEST_F(Win32Backend, ADamagedByteIsReportedAndNeverPassedOn) {
    const struct {
        const char* name;
        DWORD flags;
        bool damaged;
    } kCases[] = {
        {"parity", CE_RXPARITY, true},
        {"framing", CE_FRAME, true},
        {"break", CE_BREAK, true},
        {"overrun", CE_OVERRUN, false},
    };
    Port port("COM5");
    ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
    ASSERT_TRUE(port.configure(1));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        LineErrors::calls = 0;
        LineErrors::at = 3;  // at the third look: a later read than the first two
        LineErrors::flags = c.flags;
        g_win32ClearCommError = LineErrors::Clear;
        ASSERT_TRUE(port.send({'P'}));  // the peer sends the bytes 0 to 255
        Sleep(200);

        std::vector<uint8_t> bytes;
        int lineErrors = 0;
        size_t errorAt = 0;
        const auto start = std::chrono::steady_clock::now();
        while (bytes.size() < 256 && MillisecondsSince(start) < 1000) {
            uint8_t byte = 0;
            uint32_t error = 0;
            const int read = g_platformOps.portReadByte(port.get(), &byte, &error);
            if (read == PLATFORM_READ_GOT_BYTE) {
                bytes.push_back(byte);
            } else if (read == PLATFORM_READ_LINE_ERROR) {
                ++lineErrors;
                errorAt = bytes.size();
            } else if (read == PLATFORM_READ_NO_DATA) {
                Sleep(1);
            } else {
                break;
            }
        }
        g_win32ClearCommError = ClearCommError;
        if (!c.damaged) {
            EXPECT_EQ(lineErrors, 0);
            ASSERT_EQ(bytes.size(), 256u);
            for (size_t i = 0; i < bytes.size(); ++i) {
                ASSERT_EQ(bytes[i], i);
            }
            continue;
        }
        EXPECT_EQ(lineErrors, 1);
        // The reads before the damaged one pass whole and in order; the
        // damaged byte never came through, nor anything read or queued with
        // it (all 256 were there when it was read).
        EXPECT_GE(errorAt, 2u);
        EXPECT_LT(errorAt, 256u);
        EXPECT_EQ(bytes.size(), errorAt);
        for (size_t i = 0; i < bytes.size(); ++i) {
            ASSERT_EQ(bytes[i], i);
        }
    }
}

// The error flags are looked at once for all the bytes that one read takes
// from the driver, not after every byte.
TEST_F(Win32Backend, TheErrorFlagsAreNotReadForEveryByte) {
    Port port("COM5");
    ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
    ASSERT_TRUE(port.configure(0));
    LineErrors::calls = 0;
    LineErrors::at = 0;
    g_win32ClearCommError = LineErrors::Clear;
    ASSERT_TRUE(port.send({'P'}));
    Sleep(200);
    const std::vector<uint8_t> bytes = port.receive(256);
    g_win32ClearCommError = ClearCommError;
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_LE(LineErrors::calls, 32) << "the flags were read for nearly every byte";
}

TEST_F(Win32Backend, AHungUpLineFailsTheNextWrite) {
    InitConnectionLock();
    const int32_t handle = OpenMasterPort("COM5", 0);
    ASSERT_GT(handle, 0);
    MasterConnection* connection = g_connectionTable[handle];
    uint32_t written = 0;
    const uint8_t hangUp = 'D';
    ASSERT_TRUE(g_platformOps.portWrite(connection->portHandle, &hangUp, 1, &written));
    Sleep(100);
    // The next request cannot go out: the command ends with a write error
    // instead of waiting for an answer.
    IdentInfo info;
    EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_WRITE);
    EXPECT_FALSE(g_platformOps.portWrite(connection->portHandle, &hangUp, 1, &written));
    EXPECT_EQ(CloseMasterPort(handle), MLINK_OK);
    DeleteConnectionLock();
}

TEST_F(Win32Backend, AnUnpluggedMasterIsReportedLost) {
    if (UnderWine()) {
        GTEST_SKIP() << "wine reads a vanished pseudo-terminal as empty, never as error 5";
    }
    InitConnectionLock();
    const int32_t handle = OpenMasterPort("COM5", 0);
    ASSERT_GT(handle, 0);
    MasterConnection* connection = g_connectionTable[handle];
    uint32_t written = 0;
    const uint8_t hangUp = 'D';
    ASSERT_TRUE(g_platformOps.portWrite(connection->portHandle, &hangUp, 1, &written));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (connection->masterPresent.load(std::memory_order_acquire) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        Sleep(2);
    }
    IdentInfo info;
    EXPECT_EQ(IdentifyMaster(handle, &info), MLINK_ERR_MASTER_LOST);
    DeleteConnectionLock();
}

// ---- the port listing -----------------------------------------------------------

TEST_F(Win32Backend, ListsTheRegisteredComPortsWithBothTexts) {
    using Entry = std::tuple<std::string, std::string, std::string>;
    // As registered by the driver, each path ending in the class GUID; the
    // two entries without a friendly name or without a description are
    // passed over. Paths are compared in lower case, as discovery reads
    // them: wine hands them out in lower case, Windows as registered.
    const std::string guid = "#{86e0d1e0-8089-11d0-9ce4-08003e301f73}";
    std::vector<Entry> expected = {
        {"\\\\?\\USB#VID_0403&PID_AAA0#LIST1" + guid, "USB Serial Port (COM5)", "USB Serial Port"},
        {"\\\\?\\USB#vid_0403&pid_aaa1#LIST2" + guid, "IO-Link Master (COM6)", "IO-Link Master"},
        {"\\\\?\\USB#VID_1234&PID_AAA0#LIST3" + guid, "Other Vendor Port (COM7)",
         "Other Vendor Port"},
        {"\\\\?\\USB#VID_0403&PID_AAA0#LIST4" + guid, "USB Serial Port", "No port name"},
        {"\\\\?\\USB#VID_0403&PID_AAA0#LIST5" + guid, "USB Serial Port (COM10)", "Long port name"},
        {"\\\\?\\USB#VID_0403&PID_AAA1#LIST6" + guid, "USB Serial Port (COM1000)",
         "Port name too long"},
    };
    static ComPortInterface entries[kMaxListed];
    const int count = g_platformOps.listComPortInterfaces(entries, kMaxListed);
    std::vector<Entry> listed;
    for (int i = 0; i < count; ++i) {
        listed.emplace_back(Lower(entries[i].devicePath), entries[i].friendlyName,
                            entries[i].deviceDescription);
    }
    for (Entry& entry : expected) {
        std::get<0>(entry) = Lower(std::get<0>(entry));
    }
    // The order is the registry's; the texts must come through unchanged.
    std::sort(listed.begin(), listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed, expected);

    // A smaller array gets only as many as fit.
    EXPECT_EQ(g_platformOps.listComPortInterfaces(entries, 2), 2);
    EXPECT_EQ(g_platformOps.listComPortInterfaces(entries, 0), 0);
    EXPECT_EQ(g_platformOps.listComPortInterfaces(nullptr, 5), 0);
}

// The chip's latency timer as the driver keeps it, read by the port's name
// from the device's key (the test registry holds 16 for COM5, 1 for COM10,
// and no setting for COM6).
TEST_F(Win32Backend, TheDriversLatencyTimerIsReadByPortName) {
    const struct {
        const char* port;
        int latency;
    } kCases[] = {{"COM5", 16}, {"com10", 1}, {"COM6", -1}, {"COM77", -1}, {"", -1}};
    for (const auto& c : kCases) {
        EXPECT_EQ(g_platformOps.portLatencyTimer(c.port), c.latency) << c.port;
    }
    EXPECT_EQ(g_platformOps.portLatencyTimer(nullptr), -1);
}

// ---- time, lock and threads -----------------------------------------------------

TEST_F(Win32Backend, CounterAndSleepMeasureTime) {
    int64_t frequency = 0;
    ASSERT_TRUE(g_platformOps.counterFrequency(&frequency));
    EXPECT_GE(frequency, 1000000);
    EXPECT_FALSE(g_platformOps.counterFrequency(nullptr));

    const int64_t before = g_platformOps.counterValue();
    g_platformOps.sleepMilliseconds(30);
    const int64_t after = g_platformOps.counterValue();
    const double elapsedMs =
        static_cast<double>(after - before) * 1000.0 / static_cast<double>(frequency);
    EXPECT_GE(elapsedMs, 29.0);
    EXPECT_LT(elapsedMs, 1000.0);

    // The link's busy wait of 5 us is short, not a sleep of a timer tick.
    const int64_t start = g_platformOps.counterValue();
    for (int i = 0; i < 100; ++i) {
        DelayMicroseconds(5);
    }
    const double delayMs = static_cast<double>(g_platformOps.counterValue() - start) * 1000.0 /
                           static_cast<double>(frequency);
    EXPECT_GE(delayMs, 0.5);
    EXPECT_LT(delayMs, 100.0);
}

// A sleep lasts at least its time, never a tick more than it must: checked
// against the counter, with the high-resolution timer and without it (then
// an open port holds the timer at 1 ms, and gives it back at its close).
TEST_F(Win32Backend, SleepsKeepTheirLengthWithAndWithoutHighResolutionTimers) {
    int64_t frequency = 0;
    ASSERT_TRUE(g_platformOps.counterFrequency(&frequency));
    for (const bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "high resolution refused" : "as the system gives it");
        g_win32RefuseHighResolution = refuse;
        Win32ForgetTimerSupport();
        {
            Port port("COM5");
            ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
            EXPECT_EQ(Win32TimerResolutionHolders(), Win32HighResolutionTimers() ? 0 : 1);
            double shortestMs = 1e9;
            double totalMs = 0.0;
            for (int i = 0; i < 50; ++i) {
                const int64_t before = g_platformOps.counterValue();
                g_platformOps.sleepMilliseconds(1);
                const double ms = static_cast<double>(g_platformOps.counterValue() - before) *
                                  1000.0 / static_cast<double>(frequency);
                shortestMs = std::min(shortestMs, ms);
                totalMs += ms;
            }
            EXPECT_GE(shortestMs, 1.0) << "a sleep ended early";
            // 50 sleeps of a 15.6 ms tick would take 780 ms.
            EXPECT_LT(totalMs, 500.0);
        }
        EXPECT_EQ(Win32TimerResolutionHolders(), 0);
    }
    g_win32RefuseHighResolution = false;
    Win32ForgetTimerSupport();
}

// A signal wakes its waiter at once, also when it was set before the wait;
// a wait without it lasts at least its time.
TEST_F(Win32Backend, ASignalWakesItsWaiterAndAWaitKeepsItsTime) {
    int64_t frequency = 0;
    ASSERT_TRUE(g_platformOps.counterFrequency(&frequency));
    PlatformSignal signal;
    ASSERT_TRUE(g_platformOps.signalInit(&signal));
    const auto millisecondsOf = [&](uint32_t microseconds, bool* taken) {
        const int64_t before = g_platformOps.counterValue();
        *taken = g_platformOps.signalWait(&signal, microseconds);
        return static_cast<double>(g_platformOps.counterValue() - before) * 1000.0 /
               static_cast<double>(frequency);
    };
    bool taken = true;
    EXPECT_GE(millisecondsOf(2500, &taken), 2.5);
    EXPECT_FALSE(taken);
    g_platformOps.signalSet(&signal);
    EXPECT_LT(millisecondsOf(5000000, &taken), 1000.0);
    EXPECT_TRUE(taken);
    std::thread setter([&] {
        Sleep(50);
        g_platformOps.signalSet(&signal);
    });
    EXPECT_LT(millisecondsOf(5000000, &taken), 2000.0);
    EXPECT_TRUE(taken);
    setter.join();
    g_platformOps.signalDelete(&signal);
}

// The receiver's wait for the next byte: it waits (up to its idle wait) while
// nothing comes, returns at once when the driver holds bytes, and once the
// stop is given returns at once for good.
TEST_F(Win32Backend, TheIdleWaitWaitsForTheByteAndEndsAtTheStop) {
    Port port("COM5");
    ASSERT_NE(port.get(), PLATFORM_INVALID_PORT);
    ASSERT_TRUE(port.configure(0));
    const auto twentyWaits = [&] {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20; ++i) {
            g_platformOps.portIdleWait(port.get(), PLATFORM_IDLE_WAIT_MS * 1000);
        }
        return MillisecondsSince(start);
    };
    // Waits of a millisecond would take about 20 ms, whole idle waits 2 s.
    EXPECT_GE(twentyWaits(), 60) << "the idle wait does not wait";
    ASSERT_TRUE(port.send({'P'}));
    Sleep(200);
    EXPECT_LT(twentyWaits(), 100) << "the idle wait waited with bytes in the driver";
    EXPECT_EQ(port.receive(256).size(), 256u);
    g_platformOps.portEndIdleWait(port.get());
    EXPECT_LT(twentyWaits(), 100) << "the stop did not end the waits";
}

// A connection's close ends its receiver's pending wait and lets go of
// everything: many more connections than the backend keeps records for
// open and close one after the other, each closed promptly.
TEST_F(Win32Backend, ClosesEndThePendingWaitAndLeakNothing) {
    InitConnectionLock();
    int64_t longestCloseMs = 0;
    for (int i = 0; i < 80; ++i) {
        const int32_t handle = OpenMasterPort("COM5", 0);
        ASSERT_GT(handle, 0) << "open " << i;
        Sleep(i % 8 == 0 ? 30 : 1);  // the receiver waits for a byte meanwhile
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(CloseMasterPort(handle), MLINK_OK) << "close " << i;
        longestCloseMs = std::max(longestCloseMs, MillisecondsSince(start));
    }
    EXPECT_LT(longestCloseMs, 1000);
    EXPECT_EQ(Win32TimerResolutionHolders(), 0);
    DeleteConnectionLock();
}

struct Shared {
    PlatformLock lock;
    int64_t counter = 0;
    std::atomic<int> finished{0};
};

void AddUnderLock(void* argument) {
    auto* shared = static_cast<Shared*>(argument);
    for (int i = 0; i < 100000; ++i) {
        g_platformOps.lockEnter(&shared->lock);
        ++shared->counter;
        g_platformOps.lockLeave(&shared->lock);
    }
    shared->finished.fetch_add(1, std::memory_order_release);
}

TEST_F(Win32Backend, ThreadsRunAndTheLockExcludes) {
    static Shared shared;
    g_platformOps.lockInit(&shared.lock);
    PlatformThread threads[2];
    ASSERT_TRUE(g_platformOps.threadStart(AddUnderLock, &shared, &threads[0]));
    ASSERT_TRUE(g_platformOps.threadStart(AddUnderLock, &shared, &threads[1]));
    AddUnderLock(&shared);
    // Joined only once seen to end, so that a broken lock fails the test
    // instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (shared.finished.load(std::memory_order_acquire) < 3 &&
           std::chrono::steady_clock::now() < deadline) {
        Sleep(1);
    }
    ASSERT_EQ(shared.finished.load(std::memory_order_acquire), 3);
    EXPECT_TRUE(g_platformOps.threadJoin(threads[0]));
    EXPECT_TRUE(g_platformOps.threadJoin(threads[1]));
    g_platformOps.lockEnter(&shared.lock);
    EXPECT_EQ(shared.counter, 300000);
    g_platformOps.lockLeave(&shared.lock);
    g_platformOps.lockDelete(&shared.lock);
}

// A routine that takes its time before it marks its end.
struct SlowRoutine {
    DWORD milliseconds = 0;
    std::atomic<int> ended{0};
};

void RunSlowly(void* argument) {
    auto* routine = static_cast<SlowRoutine*>(argument);
    Sleep(routine->milliseconds);
    routine->ended = 1;
}

// The thread's handle kept in its record (the backend's own layout).
HANDLE HandleIn(const PlatformThread& thread) {
    HANDLE handle = nullptr;
    std::memcpy(&handle, thread.storage, sizeof handle);
    return handle;
}

bool IsOpenHandle(HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

TEST_F(Win32Backend, JoinWaitsForTheRoutineAndLetsTheThreadGo) {
    // Static, as a routine the join did not wait for may outlive the test.
    static SlowRoutine routines[3];
    const DWORD milliseconds[3] = {60, 20, 0};
    PlatformThread threads[3];
    for (int i = 0; i < 3; ++i) {
        routines[i].milliseconds = milliseconds[i];
        routines[i].ended = 0;
        ASSERT_TRUE(g_platformOps.threadStart(RunSlowly, &routines[i], &threads[i])) << i;
        EXPECT_TRUE(IsOpenHandle(HandleIn(threads[i]))) << i;
    }
    // The slowest first: each join returns with its own routine ended, and
    // the thread's handle closed.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(g_platformOps.threadJoin(threads[i])) << i;
        EXPECT_EQ(routines[i].ended.load(), 1)
            << "join " << i << " returned before the routine ended";
        EXPECT_FALSE(IsOpenHandle(HandleIn(threads[i]))) << "join " << i << " kept the handle";
    }
    // Nothing to run, or nowhere to keep the thread: nothing starts.
    EXPECT_FALSE(g_platformOps.threadStart(nullptr, &routines[0], &threads[0]));
    EXPECT_FALSE(g_platformOps.threadStart(RunSlowly, &routines[0], nullptr));
}

// ---- Ctrl+C while the stops are held ----
// Each case runs in a child process of this program with a console of its
// own (a Ctrl+C reaches every process of a console): set before main, the
// child's mode makes it hold the stops for COM7 and press Ctrl+C that many
// times. It ends with 0 when one Ctrl+C was remembered, once; a child that
// outlives two ends with kChildNotStopped.
constexpr char kStopsChildVariable[] = "MLINK_STOPS_CHILD_PRESSES";
constexpr DWORD kChildNotRemembered = 4;
constexpr DWORD kChildNotStopped = 5;

int StopsChildPresses() {
    char mode[8] = "";
    const DWORD length = GetEnvironmentVariableA(kStopsChildVariable, mode, sizeof mode);
    return length == 1 && (mode[0] == '1' || mode[0] == '2') ? mode[0] - '0' : 0;
}

[[maybe_unused]] const bool kStopsChildRan = [] {
    const int presses = StopsChildPresses();
    if (presses == 0) {
        return false;
    }
    SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl+C is not ignored here
    PlatformNameFlashedPort("COM7");
    PlatformHoldStops();
    bool remembered = false;
    for (int press = 0; press < presses; ++press) {
        if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
            ExitProcess(3);
        }
        // The handler runs on a thread of its own.
        for (int i = 0; i < 300 && !remembered; ++i) {
            Sleep(10);
            remembered = PlatformTakePassedOverInterrupt();
        }
    }
    Sleep(1000);  // a second Ctrl+C ends the process meanwhile
    PlatformReleaseStops();
    if (presses == 2) {
        ExitProcess(kChildNotStopped);
    }
    ExitProcess(remembered && !PlatformTakePassedOverInterrupt() ? 0 : kChildNotRemembered);
}();

struct StopsChild {
    bool started = false;
    DWORD exitCode = 0;
    std::string errors;
};

StopsChild RunStopsChild(const char* presses) {
    StopsChild child;
    char program[MAX_PATH];
    if (GetModuleFileNameA(nullptr, program, sizeof program) == 0) {
        return child;
    }
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherited, 1 << 16)) {
        return child;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = INVALID_HANDLE_VALUE;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process = {};
    std::string commandLine = std::string("\"") + program + "\"";
    SetEnvironmentVariableA(kStopsChildVariable, presses);
    child.started = CreateProcessA(program, commandLine.data(), nullptr, nullptr, TRUE,
                                   CREATE_NEW_CONSOLE, nullptr, nullptr, &startup, &process) != 0;
    SetEnvironmentVariableA(kStopsChildVariable, nullptr);
    CloseHandle(writeEnd);
    if (child.started) {
        char buffer[1024];
        DWORD got = 0;
        while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0) {
            child.errors.append(buffer, got);
        }
        WaitForSingleObject(process.hProcess, 20000);
        GetExitCodeProcess(process.hProcess, &child.exitCode);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
    CloseHandle(readEnd);
    return child;
}

const char kWarningOnCom7[] =
    "iolink-update: interrupting now leaves the master on COM7 in its boot loader "
    "(iolink-update --recover COM7 would flash it again); press Ctrl+C again within five "
    "seconds to stop anyway, else the tool stops once this flash has ended\n";

// One Ctrl+C: one warning that names the port and the way back, the process
// goes on, and the Ctrl+C is remembered once for the caller, who then begins
// no further flash.
TEST(Win32Stops, FirstInterruptIsWarnedAndRemembered) {
    const StopsChild child = RunStopsChild("1");
    ASSERT_TRUE(child.started) << "CreateProcess: error " << GetLastError();
    EXPECT_EQ(child.exitCode, 0u) << child.errors;
    EXPECT_EQ(child.errors, kWarningOnCom7);
}

// A second Ctrl+C within five seconds stops the process as Ctrl+C does, with
// a line that names the way back.
TEST(Win32Stops, SecondInterruptStopsAndNamesTheWayBack) {
    const StopsChild child = RunStopsChild("2");
    ASSERT_TRUE(child.started) << "CreateProcess: error " << GetLastError();
    // Ended by the system's handler: Windows gives the Ctrl+C status, wine 0.
    EXPECT_EQ(child.exitCode, UnderWine() ? 0u : static_cast<DWORD>(STATUS_CONTROL_C_EXIT))
        << child.errors;
    EXPECT_EQ(child.errors, std::string(kWarningOnCom7) +
                                "iolink-update: stopped during the flash of the master on COM7; "
                                "it may now wait in its boot loader: iolink-update --recover "
                                "COM7 flashes it again\n");
}

}  // namespace
