// SPDX-License-Identifier: MIT
// POSIX (Linux) backend of the operating-system layer: the serial port and
// the backend's table of operations. Ports are tty nodes under <root>/dev;
// the root is "/" unless a test or the demo points it at a fake tree. The
// other operations live in posix_listing.cpp, posix_openers.cpp,
// posix_port_lock.cpp and posix_system.cpp (posix_internal.h); the stops and
// the child processes in posix_stops.cpp and posix_children.cpp. Every text
// copy is bounded and every buffer has a fixed size.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>

#include "platform.h"
#include "posix_internal.h"

static_assert(sizeof(struct termios) <= sizeof(PlatformLineSettings::storage),
              "line settings storage too small for struct termios");
static_assert(alignof(struct termios) <= alignof(PlatformLineSettings),
              "line settings storage not aligned for struct termios");

using namespace posix_backend;

namespace posix_backend {

bool IsAcceptablePortName(const char* name) {
    if (name == nullptr) {
        return false;
    }
    const size_t length = strnlen(name, PLATFORM_PORT_NAME_MAX + 1);
    if (length == 0 || length > PLATFORM_PORT_NAME_MAX) {
        return false;
    }
    return strchr(name, '/') == nullptr && strstr(name, "..") == nullptr;
}

}  // namespace posix_backend

namespace {

// Offsets of a read failure code that is not "device gone": errno plus this,
// so that no other error can ever be mistaken for PLATFORM_ERROR_DEVICE_GONE.
constexpr uint32_t kErrnoBase = 1000;

bool IsValidFd(PlatformPort port) {
    if (port < 0 || port > INT_MAX) {
        return false;
    }
    return fcntl(static_cast<int>(port), F_GETFD) != -1;
}

termios* TermiosOf(PlatformLineSettings* settings) {
    return reinterpret_cast<termios*>(settings->storage);
}

const termios* TermiosOf(const PlatformLineSettings* settings) {
    return reinterpret_cast<const termios*>(settings->storage);
}

// ---- ports --------------------------------------------------------------------

// ---- what an open changes, and gives back at close ----------------------------------

// What the open found on a port, so that the close can put it back: the next
// program that opens the port (a terminal program, say) meets the line as it
// left it.
struct PortRestore {
    bool used;
    int fd;
    bool haveLine;
    termios line;
    bool lowLatencySet;  // the open turned the low-latency setting on
    // A pipe that ends the receiver's idle wait (-1 when there is none).
    int wakeRead;
    int wakeWrite;
};

// More than the link has connections; a port beyond these is not restored.
constexpr int kMaxRestoredPorts = 64;
PortRestore g_restore[kMaxRestoredPorts];
pthread_mutex_t g_restoreMutex = PTHREAD_MUTEX_INITIALIZER;

void RememberPort(const PortRestore& found) {
    pthread_mutex_lock(&g_restoreMutex);
    int slot = -1;
    for (int i = 0; i < kMaxRestoredPorts; ++i) {
        // A descriptor number closed behind the layer's back may come again.
        if (g_restore[i].used && g_restore[i].fd == found.fd) {
            slot = i;
            break;
        }
        if (!g_restore[i].used && slot < 0) {
            slot = i;
        }
    }
    // The wake pipe of a record replaced, or of one that finds no room, is
    // closed here: nothing else would ever close it.
    int stale[2] = {found.wakeRead, found.wakeWrite};
    if (slot >= 0) {
        stale[0] = g_restore[slot].used ? g_restore[slot].wakeRead : -1;
        stale[1] = g_restore[slot].used ? g_restore[slot].wakeWrite : -1;
        g_restore[slot] = found;
        g_restore[slot].used = true;
    }
    pthread_mutex_unlock(&g_restoreMutex);
    for (const int fd : stale) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// The read end of fd's wake pipe (-1 when there is none); write: its write end.
int WakeOf(int fd, bool write) {
    int wake = -1;
    pthread_mutex_lock(&g_restoreMutex);
    for (const PortRestore& entry : g_restore) {
        if (entry.used && entry.fd == fd) {
            wake = write ? entry.wakeWrite : entry.wakeRead;
            break;
        }
    }
    pthread_mutex_unlock(&g_restoreMutex);
    return wake;
}

// Takes the record of fd out of the table; false when there is none.
bool TakeRememberedPort(int fd, PortRestore* out) {
    bool found = false;
    pthread_mutex_lock(&g_restoreMutex);
    for (PortRestore& entry : g_restore) {
        if (entry.used && entry.fd == fd) {
            *out = entry;
            entry.used = false;
            found = true;
            break;
        }
    }
    pthread_mutex_unlock(&g_restoreMutex);
    return found;
}

// Raw bytes both ways: no flow control in software or hardware, no input
// mapping (CR to LF, stripping the eighth bit, case), no output processing,
// no line editing or signal characters. 0x11, 0x13, 0x00, 0x0D and 0xFF are
// ordinary data in the master's frames.
void MakeTransparent(termios* t) {
    cfmakeraw(t);
    t->c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IUCLC | INPCK | IGNPAR);
    t->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    t->c_cflag |= CLOCAL | CREAD;
    t->c_cc[VMIN] = 1;
    t->c_cc[VTIME] = 0;
}

// Modem-control and latency tweaks that not every tty has (a pseudo-terminal
// has neither); they are attempted and never make the open fail. Whatever a
// terminal program left on the line is cleared at once, so that nothing is
// held back or changed even before the link sets its speed. The latency goes
// through the table, where a test's simulated chip hears it as the driver of
// a real one does.
void TuneOpenedPort(int fd, PortRestore* found) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIC, &lines);

    found->lowLatencySet = g_platformOps.portSetLowLatency(fd, true);

    found->haveLine = tcgetattr(fd, &found->line) == 0;
    if (found->haveLine) {
        termios clear = found->line;
        MakeTransparent(&clear);
        (void)tcsetattr(fd, TCSANOW, &clear);
    }
}

// Puts back what TuneOpenedPort changed. The line settings wait for the
// output already queued, which was meant for the line as the link set it.
// A vanished device refuses both, which is no failure of the close.
void RestorePort(int fd, const PortRestore& found) {
    if (found.haveLine) {
        (void)tcsetattr(fd, TCSADRAIN, &found.line);
    }
    if (found.lowLatencySet) {
        (void)g_platformOps.portSetLowLatency(fd, false);
    }
}

PlatformOpenError OpenErrorOf(int code) {
    switch (code) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case ENOTDIR:
            return PLATFORM_OPEN_NOT_FOUND;
        case EACCES:
        case EPERM:
            return PLATFORM_OPEN_ACCESS_DENIED;
        case EBUSY:
        case EWOULDBLOCK:
            return PLATFORM_OPEN_BUSY;
        default:
            return PLATFORM_OPEN_FAILED;
    }
}

PlatformPort PosixPortOpen(const char* portName, uint32_t* error) {
    uint32_t ignored = 0;
    if (error == nullptr) {
        error = &ignored;
    }
    *error = PLATFORM_OPEN_FAILED;
    ForgetPortHolder();
    // A path to the device (/dev/pts/6) is opened as it is, an absolute one
    // under the root; a port name (ttyUSB0) in the root's dev/.
    const bool byPath = portName != nullptr && strchr(portName, '/') != nullptr;
    if (!byPath && !IsAcceptablePortName(portName)) {
        *error = PLATFORM_OPEN_BAD_NAME;
        return PLATFORM_INVALID_PORT;
    }
    char path[PATH_MAX];
    if (byPath) {
        const bool fits = portName[0] == '/' ? RootPath(path, sizeof path, portName + 1)
                                             : snprintf(path, sizeof path, "%s", portName) <
                                                   static_cast<int>(sizeof path);
        if (!fits) {
            *error = PLATFORM_OPEN_BAD_NAME;
            return PLATFORM_INVALID_PORT;
        }
    } else {
        char relative[8 + kTtyNameSize];
        snprintf(relative, sizeof relative, "dev/%s", portName);
        if (!RootPath(path, sizeof path, relative)) {
            return PLATFORM_INVALID_PORT;
        }
    }

    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = OpenErrorOf(errno);
        return PLATFORM_INVALID_PORT;
    }
    // A path may name any file: only a terminal device is a port. Nothing
    // has been done to the file yet.
    struct stat node;
    if (byPath && (fstat(fd, &node) != 0 || !S_ISCHR(node.st_mode) || isatty(fd) == 0)) {
        close(fd);
        *error = PLATFORM_OPEN_BAD_NAME;
        return PLATFORM_INVALID_PORT;
    }
    // The lock on the open file keeps out every other opener that asks for
    // it, this process included. Nothing of the port is changed before it is
    // ours: a refused open leaves the other program's tty as it was.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int code = errno;
        close(fd);
        *error = (code == EWOULDBLOCK) ? PLATFORM_OPEN_BUSY : OpenErrorOf(code);
        return PLATFORM_INVALID_PORT;
    }
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISCHR(info.st_mode) && OtherProcessHoldsDevice(info.st_rdev)) {
        close(fd);
        *error = PLATFORM_OPEN_BUSY;
        return PLATFORM_INVALID_PORT;
    }
    // TIOCEXCL keeps later openers out, but not root.
    if (ioctl(fd, TIOCEXCL) != 0) {
        const int code = errno;
        close(fd);
        *error = OpenErrorOf(code);
        return PLATFORM_INVALID_PORT;
    }
    *error = 0;
    PortRestore found;
    memset(&found, 0, sizeof found);
    found.fd = fd;
    int wake[2] = {-1, -1};
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        wake[0] = wake[1] = -1;  // the idle wait then ends on its time
    }
    found.wakeRead = wake[0];
    found.wakeWrite = wake[1];
    TuneOpenedPort(fd, &found);
    RememberPort(found);
    // A port starts with an empty input queue, as on Windows: whatever
    // arrived while nobody had it open is stale.
    (void)tcflush(fd, TCIFLUSH);
    return fd;
}

bool PosixPortSetQueues(PlatformPort port, uint32_t inputSize, uint32_t outputSize) {
    // Linux sizes its tty buffers itself; only the port has to be open.
    (void)inputSize;
    (void)outputSize;
    return IsValidFd(port);
}

bool PosixPortGetLineSettings(PlatformPort port, PlatformLineSettings* settings) {
    if (settings == nullptr || !IsValidFd(port)) {
        return false;
    }
    memset(settings->storage, 0, sizeof settings->storage);
    return tcgetattr(static_cast<int>(port), TermiosOf(settings)) == 0;
}

bool PosixPortSetLineSettings(PlatformPort port, const PlatformLineSettings* settings) {
    if (settings == nullptr || !IsValidFd(port)) {
        return false;
    }
    return tcsetattr(static_cast<int>(port), TCSANOW, TermiosOf(settings)) == 0;
}

bool PosixPortSetReturnAtOnce(PlatformPort port) {
    if (!IsValidFd(port)) {
        return false;
    }
    const int fd = static_cast<int>(port);
    const int flags = fcntl(fd, F_GETFL);
    if (flags == -1) {
        return false;
    }
    if ((flags & O_NONBLOCK) != 0) {
        return true;
    }
    return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

int PosixPortReadByte(PlatformPort port, uint8_t* byte, uint32_t* error) {
    uint32_t unused = 0;
    if (error == nullptr) {
        error = &unused;
    }
    if (byte == nullptr || port < 0 || port > INT_MAX) {
        *error = kErrnoBase + EINVAL;
        return PLATFORM_READ_FAILED;
    }
    unsigned char b = 0;
    const ssize_t n = read(static_cast<int>(port), &b, 1);
    if (n == 1) {
        *byte = b;
        return PLATFORM_READ_GOT_BYTE;
    }
    if (n == 0) {
        // End of file on a tty: the device hung up (a USB adapter unplugged).
        *error = PLATFORM_ERROR_DEVICE_GONE;
        return PLATFORM_READ_FAILED;
    }
    const int code = errno;
    switch (code) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case EINTR:
            return PLATFORM_READ_NO_DATA;
        case EIO:
        case ENXIO:
        case ENODEV:
            *error = PLATFORM_ERROR_DEVICE_GONE;
            return PLATFORM_READ_FAILED;
        default:
            *error = kErrnoBase + static_cast<uint32_t>(code);
            return PLATFORM_READ_FAILED;
    }
}

bool PosixPortWrite(PlatformPort port, const void* data, uint32_t size, uint32_t* written) {
    uint32_t unused = 0;
    if (written == nullptr) {
        written = &unused;
    }
    *written = 0;
    if (port < 0 || port > INT_MAX || (data == nullptr && size > 0)) {
        return false;
    }
    if (size == 0) {
        return true;
    }
    const ssize_t n = write(static_cast<int>(port), data, size);
    if (n >= 0) {
        *written = static_cast<uint32_t>(n);
        return true;
    }
    // A full output queue moved nothing but is no failure.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// The serial driver's low-latency flag: received bytes go to the reader at
// once instead of on the driver's own schedule, and a USB-serial driver
// sets its chip's latency timer to its shortest (1 ms on the common chips,
// 16 ms by default).
bool PosixPortSetLowLatency(PlatformPort port, bool on) {
    if (!IsValidFd(port)) {
        return false;
    }
    const int fd = static_cast<int>(port);
    serial_struct serial;
    memset(&serial, 0, sizeof serial);
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        return false;  // no serial driver behind it: a pseudo-terminal
    }
    const bool isOn = (serial.flags & ASYNC_LOW_LATENCY) != 0;
    if (isOn == on) {
        return false;
    }
    if (on) {
        serial.flags |= ASYNC_LOW_LATENCY;
    } else {
        serial.flags &= ~ASYNC_LOW_LATENCY;
    }
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
}

void PosixPortIdleWait(PlatformPort port, uint32_t microseconds) {
    if (port < 0 || port > INT_MAX) {
        PosixSleepMilliseconds(1);
        return;
    }
    const int fd = static_cast<int>(port);
    const int wake = WakeOf(fd, false);
    pollfd wanted[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    const timespec most = {static_cast<time_t>(microseconds / 1000000),
                           static_cast<long>(microseconds % 1000000) * 1000L};
    const int ready = ppoll(wanted, wake >= 0 ? 2 : 1, &most, nullptr);
    if (ready <= 0) {
        return;
    }
    if (wake >= 0 && (wanted[1].revents & POLLIN) != 0) {
        char drained[16];
        while (read(wake, drained, sizeof drained) > 0) {
        }
        return;
    }
    // A port in error returns at once; the read that follows reports it,
    // and this keeps the loop from spinning meanwhile.
    if ((wanted[0].revents & POLLIN) == 0) {
        PosixSleepMilliseconds(1);
    }
}

void PosixPortEndIdleWait(PlatformPort port) {
    if (port < 0 || port > INT_MAX) {
        return;
    }
    const int wake = WakeOf(static_cast<int>(port), true);
    if (wake >= 0) {
        const char one = 1;
        (void)write(wake, &one, 1);  // a full pipe already wakes it
    }
}

bool PosixPortClose(PlatformPort port) {
    if (port < 0 || port > INT_MAX) {
        return false;
    }
    const int fd = static_cast<int>(port);
    PortRestore found;
    if (TakeRememberedPort(fd, &found)) {
        RestorePort(fd, found);
        if (found.wakeRead >= 0) {
            close(found.wakeRead);
            close(found.wakeWrite);
        }
    }
    // Give up the exclusive use explicitly: on a tty that stays alive after
    // this close (a pseudo-terminal whose master is open) the flag would
    // otherwise keep other users out. Fails harmlessly on a vanished device.
    (void)ioctl(fd, TIOCNXCL);
    // A close() that fails (EINTR, EIO) has freed the descriptor all the
    // same on Linux; its number may already name another file, so it is
    // never closed again, here or by the caller.
    return close(fd) == 0;
}

// The open asks the chip for low latency itself.
int PosixPortLatencyTimer(const char*) {
    return -1;
}

constexpr PlatformOps kPosixOps = {
    .portOpen = PosixPortOpen,
    .portSetQueues = PosixPortSetQueues,
    .portGetLineSettings = PosixPortGetLineSettings,
    .portSetLineSettings = PosixPortSetLineSettings,
    .portSetReturnAtOnce = PosixPortSetReturnAtOnce,
    .portReadByte = PosixPortReadByte,
    .portWrite = PosixPortWrite,
    .portClose = PosixPortClose,
    .listComPortInterfaces = PosixListComPortInterfaces,
    .counterFrequency = PosixCounterFrequency,
    .counterValue = PosixCounterValue,
    .sleepMilliseconds = PosixSleepMilliseconds,
    .lockInit = PosixLockInit,
    .lockEnter = PosixLockEnter,
    .lockLeave = PosixLockLeave,
    .lockDelete = PosixLockDelete,
    .threadStart = PosixThreadStart,
    .threadJoin = PosixThreadJoin,
    .listUsbDevicesWithoutPort = PosixListUsbDevicesWithoutPort,
    .portSetLowLatency = PosixPortSetLowLatency,
    .portIdleWait = PosixPortIdleWait,
    .portEndIdleWait = PosixPortEndIdleWait,
    .portLockTake = PosixPortLockTake,
    .portLockGive = PosixPortLockGive,
    .signalInit = PosixSignalInit,
    .signalSet = PosixSignalSet,
    .signalWait = PosixSignalWait,
    .signalDelete = PosixSignalDelete,
    .portLatencyTimer = PosixPortLatencyTimer,
    .processName = PosixProcessName,
};

struct BaudCode {
    speed_t code;
    uint32_t baud;
};

constexpr BaudCode kBaudCodes[] = {
    {B0, 0},
    {B50, 50},
    {B75, 75},
    {B110, 110},
    {B134, 134},
    {B150, 150},
    {B200, 200},
    {B300, 300},
    {B600, 600},
    {B1200, 1200},
    {B1800, 1800},
    {B2400, 2400},
    {B4800, 4800},
    {B9600, 9600},
    {B19200, 19200},
    {B38400, 38400},
    {B57600, 57600},
    {B115200, 115200},
    {B230400, 230400},
    {B460800, 460800},
    {B500000, 500000},
    {B576000, 576000},
    {B921600, 921600},
    {B1000000, 1000000},
    {B1152000, 1152000},
    {B1500000, 1500000},
    {B2000000, 2000000},
    {B2500000, 2500000},
    {B3000000, 3000000},
    {B3500000, 3500000},
    {B4000000, 4000000},
};

}  // namespace

PlatformOps g_platformOps = kPosixOps;

const PlatformOps* PlatformDefaultOps() {
    return &kPosixOps;
}

void PlatformRestoreDefaultOps() {
    g_platformOps = kPosixOps;
}

void PlatformApplyLineMode(PlatformLineSettings* settings, uint8_t downloadMode) {
    if (settings == nullptr) {
        return;
    }
    termios* t = TermiosOf(settings);
    MakeTransparent(t);
    const speed_t speed = downloadMode == 1 ? B230400 : B921600;
    cfsetispeed(t, speed);
    cfsetospeed(t, speed);
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
    t->c_cflag |= CS8;
    if (downloadMode == 1) {
        // Frames carry no checksum: a byte that arrives with a parity (or
        // framing) error is dropped, never passed on as data nor as a 0x00
        // in its place, so that the frame comes up short instead of reading
        // as an answer. The line discipline drops such bytes only off its
        // fastest raw path; on a USB serial port it takes that path when
        // breaks are neither signalled nor marked, and then passes every
        // byte on however the driver flagged it. BRKINT keeps it off that
        // path: a break raises no signal, as the port is nobody's
        // controlling terminal (O_NOCTTY), and NOFLSH keeps the break from
        // emptying the queues.
        t->c_cflag |= PARENB;
        t->c_iflag |= INPCK | IGNPAR | BRKINT;
        t->c_iflag &= ~static_cast<tcflag_t>(PARMRK | IGNBRK);
        t->c_lflag |= NOFLSH;
    }
}

void PlatformDescribeLineSettings(const PlatformLineSettings* settings, uint32_t* baud, int* parity,
                                  int* dataBits, int* stopBits) {
    if (settings == nullptr) {
        return;
    }
    const termios* t = TermiosOf(settings);
    if (baud != nullptr) {
        const speed_t code = cfgetospeed(t);
        *baud = 0;
        for (const BaudCode& entry : kBaudCodes) {
            if (entry.code == code) {
                *baud = entry.baud;
                break;
            }
        }
    }
    if (parity != nullptr) {
        *parity = (t->c_cflag & PARENB) == 0 ? 0 : ((t->c_cflag & PARODD) != 0 ? 1 : 2);
    }
    if (dataBits != nullptr) {
        switch (t->c_cflag & CSIZE) {
            case CS5:
                *dataBits = 5;
                break;
            case CS6:
                *dataBits = 6;
                break;
            case CS7:
                *dataBits = 7;
                break;
            default:
                *dataBits = 8;
                break;
        }
    }
    if (stopBits != nullptr) {
        *stopBits = (t->c_cflag & CSTOPB) != 0 ? 2 : 1;
    }
}
