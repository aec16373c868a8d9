// POSIX (Linux) backend of the operating-system layer.
//
// Ports are tty nodes under <root>/dev, and the port listing reads
// <root>/sys/class/tty. The root is "/" unless a test or the demo points it at
// a fake tree. Every text copy is bounded and every buffer has a fixed size.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/serial.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <new>

#include "platform.h"

static_assert(sizeof(struct termios) <= sizeof(PlatformLineSettings::storage),
              "line settings storage too small for struct termios");
static_assert(alignof(struct termios) <= alignof(PlatformLineSettings),
              "line settings storage not aligned for struct termios");
static_assert(sizeof(pthread_mutex_t) <= sizeof(PlatformLock::storage),
              "lock storage too small for pthread_mutex_t");
static_assert(alignof(pthread_mutex_t) <= alignof(PlatformLock),
              "lock storage not aligned for pthread_mutex_t");

namespace {

constexpr size_t kRootSize = 512;
char g_root[kRootSize] = "/";

// Offsets of a read failure code that is not "device gone": errno plus this,
// so that no other error can ever be mistaken for PLATFORM_ERROR_DEVICE_GONE.
constexpr uint32_t kErrnoBase = 1000;

// Text used when a USB device has no product string.
constexpr const char* kDefaultProduct = "USB Serial Port";
// The COM-port device interface class, as it appears in interface paths.
constexpr const char* kComPortClass = "{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

// Most USB serial ttys the listing keeps (those that sort first) before sorting.
constexpr int kMaxTtyCandidates = 256;
constexpr size_t kTtyNameSize = PLATFORM_PORT_NAME_MAX + 1;

// Short texts read from sysfs attribute files.
constexpr size_t kAttributeSize = 256;

// Joins the root and a path relative to it ("dev/ttyUSB0"). False when the
// result does not fit.
bool RootPath(char* out, size_t outSize, const char* relative) {
    const size_t rootLength = strlen(g_root);
    const bool hasSlash = rootLength > 0 && g_root[rootLength - 1] == '/';
    const int n = snprintf(out, outSize, "%s%s%s", g_root, hasSlash ? "" : "/", relative);
    return n >= 0 && static_cast<size_t>(n) < outSize;
}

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

pthread_mutex_t* MutexOf(PlatformLock* lock) {
    return reinterpret_cast<pthread_mutex_t*>(lock->storage);
}

// ---- ports --------------------------------------------------------------------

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

bool ReadAttribute(const char* directory, const char* file, char* out, size_t outSize);

// ---- what an open changes, and gives back at close ----------------------------------

// What the open found on a port, so that the close can put it back: the next
// program that opens the port (a terminal program, say) meets the line as it
// left it.
struct PortRestore {
    bool used;
    int fd;
    bool haveLine;
    termios line;
    bool lowLatencySet;  // the open turned ASYNC_LOW_LATENCY on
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
    if (slot >= 0) {
        g_restore[slot] = found;
        g_restore[slot].used = true;
    }
    pthread_mutex_unlock(&g_restoreMutex);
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
// held back or changed even before the link sets its speed.
void TuneOpenedPort(int fd, PortRestore* found) {
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIC, &lines);

    serial_struct serial;
    memset(&serial, 0, sizeof serial);
    if (ioctl(fd, TIOCGSERIAL, &serial) == 0 && (serial.flags & ASYNC_LOW_LATENCY) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        found->lowLatencySet = ioctl(fd, TIOCSSERIAL, &serial) == 0;
    }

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
        serial_struct serial;
        memset(&serial, 0, sizeof serial);
        if (ioctl(fd, TIOCGSERIAL, &serial) == 0) {
            serial.flags &= ~ASYNC_LOW_LATENCY;
            (void)ioctl(fd, TIOCSSERIAL, &serial);
        }
    }
}

// ---- other programs on the port ---------------------------------------------------

// Pseudo-terminal slaves are character devices 136:n (n the pty index; in the
// older numbering majors 137 to 143 continue at 256 a major); every
// pseudo-terminal master is opened through the multiplexer ptmx, 5:2.
constexpr unsigned kPtySlaveMajor = 136;
constexpr unsigned kPtySlaveMajors = 8;
constexpr unsigned kPtmxMajor = 5;
constexpr unsigned kPtmxMinor = 2;

bool PtyIndexOf(dev_t device, unsigned* index) {
    const unsigned deviceMajor = major(device);
    if (deviceMajor < kPtySlaveMajor || deviceMajor >= kPtySlaveMajor + kPtySlaveMajors) {
        return false;
    }
    *index = (deviceMajor - kPtySlaveMajor) * 256 + minor(device);
    return true;
}

// The pseudo-terminal index a ptmx descriptor stands for, from the
// "tty-index:" line of /proc/<pid>/fdinfo/<fd>.
bool PtmxIndexOf(const char* fdinfoDir, const char* fdName, unsigned* index) {
    char text[kAttributeSize];
    if (!ReadAttribute(fdinfoDir, fdName, text, sizeof text)) {
        return false;
    }
    static const char kKey[] = "tty-index:";
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (strncmp(line, kKey, sizeof kKey - 1) == 0) {
            char* end = nullptr;
            const unsigned long value = strtoul(line + sizeof kKey - 1, &end, 10);
            if (end == line + sizeof kKey - 1 || value > UINT_MAX) {
                return false;
            }
            *index = static_cast<unsigned>(value);
            return true;
        }
        line = strchr(line, '\n');
        if (line != nullptr) {
            ++line;
        }
    }
    return false;
}

// Whether process `pid` (its /proc entry name) has the character device
// `device` open. A process that also holds the pseudo-terminal master of the
// same index is that terminal's own peer (a simulated master serving the
// port), not a second user of it; a real serial port has no such peer.
// Descriptors this user may not look at are passed over.
bool ProcessHoldsDevice(const char* pid, dev_t device) {
    unsigned ptyIndex = 0;
    const bool isPty = PtyIndexOf(device, &ptyIndex);
    char fdDir[64];
    char fdinfoDir[64];
    const int n = snprintf(fdDir, sizeof fdDir, "/proc/%s/fd", pid);
    const int m = snprintf(fdinfoDir, sizeof fdinfoDir, "/proc/%s/fdinfo", pid);
    if (n < 0 || static_cast<size_t>(n) >= sizeof fdDir || m < 0 ||
        static_cast<size_t>(m) >= sizeof fdinfoDir) {
        return false;
    }
    DIR* directory = opendir(fdDir);
    if (directory == nullptr) {
        return false;
    }
    bool holds = false;
    bool peer = false;
    while (!peer && !(holds && !isPty)) {
        const dirent* item = readdir(directory);
        if (item == nullptr) {
            break;
        }
        if (item->d_name[0] == '.') {
            continue;
        }
        // Cached attributes only: a descriptor on a network or user-space
        // file system must not make the open wait for its server.
        struct statx info;
        if (statx(dirfd(directory), item->d_name, AT_STATX_DONT_SYNC, STATX_TYPE, &info) != 0 ||
            !S_ISCHR(info.stx_mode)) {
            continue;
        }
        const dev_t opened = makedev(info.stx_rdev_major, info.stx_rdev_minor);
        unsigned masterIndex = 0;
        if (opened == device) {
            holds = true;
        } else if (isPty && info.stx_rdev_major == kPtmxMajor &&
                   info.stx_rdev_minor == kPtmxMinor &&
                   PtmxIndexOf(fdinfoDir, item->d_name, &masterIndex) && masterIndex == ptyIndex) {
            peer = true;
        }
    }
    closedir(directory);
    return holds && !peer;
}

// Whether another process has the device open. TIOCEXCL only refuses those
// who come later and flock only those who lock too: a terminal program that
// already has the port open would read the master's answers along with us.
// This process is left out: its own second open of a port meets the lock.
bool OtherProcessHoldsDevice(dev_t device) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return false;
    }
    char self[24];
    snprintf(self, sizeof self, "%ld", static_cast<long>(getpid()));
    bool found = false;
    while (!found) {
        const dirent* item = readdir(proc);
        if (item == nullptr) {
            break;
        }
        const char* name = item->d_name;
        const size_t length = strnlen(name, 16);
        if (length == 0 || length >= 16 || strspn(name, "0123456789") != length ||
            strcmp(name, self) == 0) {
            continue;
        }
        found = ProcessHoldsDevice(name, device);
    }
    closedir(proc);
    return found;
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
    if (!IsAcceptablePortName(portName)) {
        return PLATFORM_INVALID_PORT;
    }
    char relative[8 + kTtyNameSize];
    snprintf(relative, sizeof relative, "dev/%s", portName);
    char path[PATH_MAX];
    if (!RootPath(path, sizeof path, relative)) {
        return PLATFORM_INVALID_PORT;
    }

    const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = OpenErrorOf(errno);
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

bool PosixPortClose(PlatformPort port) {
    if (port < 0 || port > INT_MAX) {
        return false;
    }
    const int fd = static_cast<int>(port);
    PortRestore found;
    if (TakeRememberedPort(fd, &found)) {
        RestorePort(fd, found);
    }
    // Give up the exclusive use explicitly: on a tty that stays alive after
    // this close (a pseudo-terminal whose master is open) the flag would
    // otherwise keep other users out. Fails harmlessly on a vanished device.
    (void)ioctl(fd, TIOCNXCL);
    return close(fd) == 0;
}

// ---- port listing -------------------------------------------------------------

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

// Reads a short attribute file and strips trailing white space. False when
// the file cannot be read or is empty after trimming.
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
    char serial[kAttributeSize];
    if (!ReadAttribute(usbDir, "serial", serial, sizeof serial)) {
        snprintf(serial, sizeof serial, "%.*s", static_cast<int>(sizeof serial - 1), name);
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

int PosixListComPortInterfaces(ComPortInterface* entries, int maxEntries) {
    if (entries == nullptr || maxEntries <= 0) {
        return 0;
    }
    char classDir[PATH_MAX];
    char rootReal[PATH_MAX];
    if (!RootPath(classDir, sizeof classDir, "sys/class/tty") ||
        realpath(g_root, rootReal) == nullptr) {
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

// ---- USB devices without a port --------------------------------------------------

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
        realpath(g_root, rootReal) == nullptr) {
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

// ---- time ---------------------------------------------------------------------

bool PosixCounterFrequency(int64_t* ticksPerSecond) {
    if (ticksPerSecond == nullptr) {
        return false;
    }
    *ticksPerSecond = 1000000000;
    return true;
}

int64_t PosixCounterValue() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void PosixSleepMilliseconds(uint32_t milliseconds) {
    timespec remaining;
    remaining.tv_sec = static_cast<time_t>(milliseconds / 1000);
    remaining.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// ---- lock and threads -----------------------------------------------------------

// Re-entrant like a Win32 critical section, so both backends behave alike.
void PosixLockInit(PlatformLock* lock) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(MutexOf(lock), &attributes);
    pthread_mutexattr_destroy(&attributes);
}

void PosixLockEnter(PlatformLock* lock) {
    pthread_mutex_lock(MutexOf(lock));
}

void PosixLockLeave(PlatformLock* lock) {
    pthread_mutex_unlock(MutexOf(lock));
}

void PosixLockDelete(PlatformLock* lock) {
    pthread_mutex_destroy(MutexOf(lock));
}

struct ThreadStart {
    PlatformThreadRoutine routine;
    void* argument;
};

void* ThreadTrampoline(void* raw) {
    const ThreadStart start = *static_cast<ThreadStart*>(raw);
    delete static_cast<ThreadStart*>(raw);
    start.routine(start.argument);
    return nullptr;
}

bool PosixThreadStartDetached(PlatformThreadRoutine routine, void* argument) {
    if (routine == nullptr) {
        return false;
    }
    ThreadStart* start = new (std::nothrow) ThreadStart{routine, argument};
    if (start == nullptr) {
        return false;
    }
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete start;
        return false;
    }
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, ThreadTrampoline, start);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete start;
        return false;
    }
    return true;
}

constexpr PlatformOps kPosixOps = {
    PosixPortOpen,
    PosixPortSetQueues,
    PosixPortGetLineSettings,
    PosixPortSetLineSettings,
    PosixPortSetReturnAtOnce,
    PosixPortReadByte,
    PosixPortWrite,
    PosixPortClose,
    PosixListComPortInterfaces,
    PosixCounterFrequency,
    PosixCounterValue,
    PosixSleepMilliseconds,
    PosixLockInit,
    PosixLockEnter,
    PosixLockLeave,
    PosixLockDelete,
    PosixThreadStartDetached,
    PosixListUsbDevicesWithoutPort,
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

bool PlatformSetRoot(const char* root) {
    if (root == nullptr || root[0] == '\0') {
        return false;
    }
    const size_t length = strnlen(root, kRootSize);
    if (length >= kRootSize) {
        return false;
    }
    memcpy(g_root, root, length + 1);
    return true;
}

const char* PlatformGetRoot() {
    return g_root;
}

void PlatformUseBinaryConsole() {
    // POSIX streams pass line ends through as they are.
}
