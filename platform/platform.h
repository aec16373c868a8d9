// SPDX-License-Identifier: MIT
// Operating-system layer: the only part of the system that includes OS headers.
//
// Everything the library and the tool need from the system goes through the
// table `g_platformOps`. The table starts out filled with the backend chosen at
// build time (Win32 or POSIX); tests may replace single entries to inject
// faults and must restore them with PlatformRestoreDefaultOps().
#pragma once

#include <cstddef>
#include <cstdint>

// An open serial port: a Win32 HANDLE or a POSIX descriptor, stored as an
// integer. PLATFORM_INVALID_PORT (INVALID_HANDLE_VALUE, or -1) marks "none".
typedef intptr_t PlatformPort;
#define PLATFORM_INVALID_PORT ((PlatformPort)-1)

// Error code that a read reports when the device has gone away
// (ERROR_ACCESS_DENIED on Windows; hang-up, EIO, ENXIO, ENODEV on POSIX).
#define PLATFORM_ERROR_DEVICE_GONE 5

#if defined(_WIN32)
// Longest port name a connection takes ("COM255") and a record keeps.
#define PLATFORM_PORT_NAME_MAX 6
#define PLATFORM_RECORD_PORT_NAME_MAX 7
// The text in a friendly name that opens the port name: "... (COM7)".
#define PLATFORM_PORT_NAME_MARKER "(COM"
#else
#define PLATFORM_PORT_NAME_MAX 15
#define PLATFORM_RECORD_PORT_NAME_MAX 15
#define PLATFORM_PORT_NAME_MARKER "(tty"
#endif

// Sizes of the texts of one COM-port interface entry: a device path of up to
// 256 characters (the 261-byte detail buffer less its 4-byte size field and
// the terminator), and 256-byte property buffers.
#define COM_PORT_PATH_SIZE 257
#define COM_PORT_PROPERTY_SIZE 256

struct ComPortInterface {
    char devicePath[COM_PORT_PATH_SIZE];
    char friendlyName[COM_PORT_PROPERTY_SIZE];
    char deviceDescription[COM_PORT_PROPERTY_SIZE];
};

// Line settings as the system reports them (a DCB, or a termios record),
// kept as opaque bytes so that no OS header leaks out of this layer.
struct PlatformLineSettings {
    alignas(8) unsigned char storage[128];
};

// The library's one lock (a critical section, or a mutex).
struct PlatformLock {
    alignas(16) unsigned char storage[64];
};

// Result of a one-byte read.
enum PlatformReadResult {
    PLATFORM_READ_FAILED = -1,  // *error holds the system's error code
    PLATFORM_READ_NO_DATA = 0,
    PLATFORM_READ_GOT_BYTE = 1,
    // A byte arrived damaged (a parity or framing error, or a break on the
    // line): nothing is passed on, neither that byte nor what the driver held
    // with it, and the frame in progress cannot be trusted. Win32 reports it;
    // on POSIX the line discipline drops such bytes itself (see
    // PlatformApplyLineMode), and the frame comes up short instead.
    PLATFORM_READ_LINE_ERROR = 2,
};

// Why an open failed (the *error of portOpen).
enum PlatformOpenError {
    PLATFORM_OPEN_FAILED = 1,         // any other reason, or a name not taken
    PLATFORM_OPEN_NOT_FOUND = 2,      // no such port
    PLATFORM_OPEN_ACCESS_DENIED = 3,  // this user may not open it (POSIX permissions)
    PLATFORM_OPEN_BUSY = 4,           // another program has it open
    PLATFORM_OPEN_BAD_NAME = 5,       // no port: empty, too long, or a path to no terminal
};

typedef void (*PlatformThreadRoutine)(void* argument);

// A port's lock held by this run: descriptors (one per lock folder), or a
// mutex HANDLE in the first place; -1 marks an unused place.
#define PLATFORM_PORT_LOCK_PARTS 2
struct PlatformPortLock {
    intptr_t handles[PLATFORM_PORT_LOCK_PARTS];
};

enum PlatformPortLockResult {
    PLATFORM_PORT_LOCK_TAKEN = 0,
    PLATFORM_PORT_LOCK_HELD = 1,
    PLATFORM_PORT_LOCK_UNAVAILABLE = 2,
};

// A thread that was started joinable (a pthread_t, or a Win32 thread
// HANDLE), kept as opaque bytes. Every thread started is joined exactly once.
struct PlatformThread {
    alignas(8) unsigned char storage[16];
};

// A wake-up one thread gives another (an auto-reset event, or a flag under a
// mutex with a condition variable), kept as opaque bytes: set stays set until
// a wait takes it, so a wake-up given before the wait is not lost.
struct PlatformSignal {
    alignas(16) unsigned char storage[160];
};

// A present USB device that no serial port belongs to (no driver bound).
struct UsbDeviceEntry {
    char productId[5];    // four hex digits, as the device reports them ("aaa0")
    char deviceName[32];  // its name on the bus ("1-3.2"), for the user to look up
};

struct PlatformOps {
    // Opens a port by name (COM7, ttyUSB0) for reading and writing, exclusively;
    // POSIX also by the path of its device (/dev/pts/6, under the root when
    // absolute), which must be a terminal.
    // On failure *error (when not null) receives a PlatformOpenError.
    PlatformPort (*portOpen)(const char* portName, uint32_t* error);
    // Input and output queue sizes; true on success.
    bool (*portSetQueues)(PlatformPort port, uint32_t inputSize, uint32_t outputSize);
    bool (*portGetLineSettings)(PlatformPort port, PlatformLineSettings* settings);
    bool (*portSetLineSettings)(PlatformPort port, const PlatformLineSettings* settings);
    // Makes reads return at once with what was already received (and, on
    // Windows, gives writes a time limit). The line settings step does the
    // same on Windows, so a port whose reads could block fails to configure.
    bool (*portSetReturnAtOnce)(PlatformPort port);
    // Reads at most one byte without waiting: a PlatformReadResult. A failed
    // read returns at once; the caller pauses before it tries again.
    int (*portReadByte)(PlatformPort port, uint8_t* byte, uint32_t* error);
    // Writes up to size bytes; *written receives the count moved. False when
    // the write itself failed.
    bool (*portWrite)(PlatformPort port, const void* data, uint32_t size, uint32_t* written);
    // Closes the port. False when the close reported a failure; the port is
    // given up all the same and must never be closed again (a POSIX
    // descriptor is free after a failed close(), and its number may be
    // handed out anew at once).
    bool (*portClose)(PlatformPort port);

    // Fills entries with up to maxEntries present COM-port interfaces.
    int (*listComPortInterfaces)(ComPortInterface* entries, int maxEntries);

    // High-resolution counter; false when the system has none.
    bool (*counterFrequency)(int64_t* ticksPerSecond);
    int64_t (*counterValue)();
    void (*sleepMilliseconds)(uint32_t milliseconds);

    void (*lockInit)(PlatformLock* lock);
    void (*lockEnter)(PlatformLock* lock);
    void (*lockLeave)(PlatformLock* lock);
    void (*lockDelete)(PlatformLock* lock);

    // Starts routine(argument) on a new joinable thread and stores its record
    // in *thread; false if it could not (then there is nothing to join).
    bool (*threadStart)(PlatformThreadRoutine routine, void* argument, PlatformThread* thread);
    // Waits until the thread's routine has returned and the thread has ended,
    // and lets its record go; false when the record named no thread to join.
    bool (*threadJoin)(PlatformThread thread);

    // Fills entries with up to maxEntries present USB devices of this vendor
    // ("0403") that have no serial port, and returns how many it stored.
    int (*listUsbDevicesWithoutPort)(const char* vendorId, UsbDeviceEntry* entries, int maxEntries);

    // Asks the port's USB-serial chip to pass received bytes on at once
    // (on), or gives that request back (off). True when the port was changed
    // as asked; false when it already was so, or when the port knows no such
    // setting, which is no error: a pseudo-terminal has none, and on Windows
    // the chip's latency is a setting of its driver. The POSIX open asks for
    // it, and the close gives back what the open changed.
    bool (*portSetLowLatency)(PlatformPort port, bool on);
    // The receiver's wait between two reads that found nothing: it waits
    // until a byte can be read, at most `microseconds` (between frames
    // PLATFORM_IDLE_WAIT_MS, inside a frame the time a stalled frame has
    // left): POSIX in ppoll(), Win32 in WaitCommEvent (after a look at the
    // driver's input count; its waits end on whole milliseconds). The byte
    // is taken as soon as it arrives, and a connection wakes rarely.
    void (*portIdleWait)(PlatformPort port, uint32_t microseconds);
    // Ends the port's idle wait at once, the one under way or the next, so
    // that a receiver asked to stop does so without waiting out its time.
    void (*portEndIdleWait)(PlatformPort port);

    // A run of the tool holds a port's lock for the whole of its work there
    // (an update's three connections and the pauses between them), so that
    // another run never opens the port meanwhile. Taken without waiting:
    // PLATFORM_PORT_LOCK_TAKEN, or PLATFORM_PORT_LOCK_HELD when another run
    // (another process) holds it, with its process id in *holderPid where the
    // system tells (else 0), or PLATFORM_PORT_LOCK_UNAVAILABLE when no lock
    // can be made here (the run goes on without one). POSIX: flock() on a
    // file named after the port in <root>/run/lock (else <root>/var/lock,
    // else <root>/tmp), which holds the holder's process id; Win32: a named
    // mutex derived from the port name. A lock ends with its process, also
    // one that was killed.
    int (*portLockTake)(const char* portName, PlatformPortLock* lock, uint32_t* holderPid);
    void (*portLockGive)(PlatformPortLock* lock);

    // A signal, not set; false when the system has none to give.
    bool (*signalInit)(PlatformSignal* signal);
    // Sets the signal; the waiting thread (or the next wait) wakes.
    void (*signalSet)(PlatformSignal* signal);
    // Waits until the signal is set, then takes it (true), or until at least
    // `microseconds` have passed (false), never less: a wait that the system
    // ends early is continued. No system-wide timer setting is changed.
    bool (*signalWait)(PlatformSignal* signal, uint32_t microseconds);
    void (*signalDelete)(PlatformSignal* signal);

    // The latency timer (in ms) of the USB-serial chip behind a port as its
    // driver keeps it, read without opening the port; -1 when the system
    // does not tell. Win32: the driver's "LatencyTimer" setting. POSIX: -1
    // (the open asks for low latency itself, portSetLowLatency).
    int (*portLatencyTimer)(const char* portName);

    // The name of the program process `pid` runs ("iolink-device"), without
    // its folder or ".exe", for the messages that name a port's holder; a
    // byte that is no printable character comes as '?'. False when the
    // system does not tell (no such process, or no right to look).
    bool (*processName)(uint32_t pid, char* name, size_t size);
};

// Every entry of PlatformOps, in its order, with the name its implementations
// carry (PosixPortOpen, Win32PortOpen, the fault injector's PortOpen). The
// fault injector's table and its list of operations are made from it, so an
// entry cannot be left out of the fault tests; the check below fails for an
// entry of PlatformOps this list lacks, and the backends' tests find an entry
// their table leaves empty.
#define PLATFORM_OPERATIONS(X)                              \
    X(portOpen, PortOpen)                                   \
    X(portSetQueues, PortSetQueues)                         \
    X(portGetLineSettings, PortGetLineSettings)             \
    X(portSetLineSettings, PortSetLineSettings)             \
    X(portSetReturnAtOnce, PortSetReturnAtOnce)             \
    X(portReadByte, PortReadByte)                           \
    X(portWrite, PortWrite)                                 \
    X(portClose, PortClose)                                 \
    X(listComPortInterfaces, ListComPortInterfaces)         \
    X(counterFrequency, CounterFrequency)                   \
    X(counterValue, CounterValue)                           \
    X(sleepMilliseconds, SleepMilliseconds)                 \
    X(lockInit, LockInit)                                   \
    X(lockEnter, LockEnter)                                 \
    X(lockLeave, LockLeave)                                 \
    X(lockDelete, LockDelete)                               \
    X(threadStart, ThreadStart)                             \
    X(threadJoin, ThreadJoin)                               \
    X(listUsbDevicesWithoutPort, ListUsbDevicesWithoutPort) \
    X(portSetLowLatency, PortSetLowLatency)                 \
    X(portIdleWait, PortIdleWait)                           \
    X(portEndIdleWait, PortEndIdleWait)                     \
    X(portLockTake, PortLockTake)                           \
    X(portLockGive, PortLockGive)                           \
    X(signalInit, SignalInit)                               \
    X(signalSet, SignalSet)                                 \
    X(signalWait, SignalWait)                               \
    X(signalDelete, SignalDelete)                           \
    X(portLatencyTimer, PortLatencyTimer)                   \
    X(processName, ProcessName)

#define PLATFORM_COUNT_ONE(member, Name) +1
// How many entries PlatformOps has; every one is a function pointer.
constexpr int kPlatformOperationCount = 0 PLATFORM_OPERATIONS(PLATFORM_COUNT_ONE);
#undef PLATFORM_COUNT_ONE
static_assert(sizeof(PlatformOps) == kPlatformOperationCount * sizeof(void (*)()),
              "PLATFORM_OPERATIONS names every entry of PlatformOps");

#define PLATFORM_IDLE_WAIT_MS 100

extern PlatformOps g_platformOps;

// The backend's own table, and a way back to it after a test replaced entries.
const PlatformOps* PlatformDefaultOps();
void PlatformRestoreDefaultOps();

// Changes the line settings reported by portGetLineSettings the way the link
// needs them: downloadMode 1 gives 230400 baud with even parity, any other
// value 921600 baud without parity; both 8 data bits, one stop bit, no
// DTR/RTS control, and a raw line: no flow control, no character that is
// changed or dropped on the way in, whatever a former program left set. With
// parity, a byte that arrives with a parity error is dropped (frames carry no
// checksum, so a damaged byte must not pass as data).
void PlatformApplyLineMode(PlatformLineSettings* settings, uint8_t downloadMode);

#if !defined(_WIN32)
// POSIX only: the folder under which sys/ and dev/ are looked up (default "/").
// Tests and the demo point it at a fake tree; the tool never changes it.
// Returns false when the path does not fit.
bool PlatformSetRoot(const char* root);
const char* PlatformGetRoot();
#endif

// When `path` names a port's device by a path rather than a port name (a
// POSIX path such as /dev/ttyUSB1 or a /dev/serial/by-id link to it, looked
// up under the root, links followed until one stands in dev/; on Windows
// \\.\COM10 or \\?\COM10): the port's name goes to `name` and the result
// is true. False for a plain port name (no "/" or "\\"), and for a path that
// leads to no port name that fits `size`.
bool PlatformPortNameOfPath(const char* path, char* name, size_t size);

// Speed (in baud) and parity (0 none, 2 even) that line settings describe;
// lets tests check what PlatformApplyLineMode built.
void PlatformDescribeLineSettings(const PlatformLineSettings* settings, uint32_t* baud, int* parity,
                                  int* dataBits, int* stopBits);

// The console texts carry their own line ends ("\n\r"). On Windows the C
// runtime's text mode would turn every line feed into "\r\n", so the tool
// switches standard output and input to binary mode before it prints;
// elsewhere this does nothing.
void PlatformUseBinaryConsole();

// After an open refused as busy because another process holds the device:
// which one ("pid 1234, picocom"), where the system tells, once; false
// otherwise.
bool PlatformDescribePortHolder(char* text, size_t size);

// Writes to a closed pipe or terminal fail instead of ending the program.
void PlatformIgnoreBrokenPipe();
// A standard stream the program was started without (descriptor 0, 1 or 2
// closed, as by >&-) is opened on the null device the wrong way round (the
// output streams for reading only, the input for writing only): a port
// opened later never takes its number, so nothing meant for the console
// reaches a master, and the stream still fails as a closed one does. Nothing
// to do on Windows, whose ports are no C runtime descriptors.
void PlatformGuardStandardStreams();
// From PlatformHoldStops until PlatformReleaseStops (the time a master's flash
// may be incomplete) the program is not stopped by accident: a hang-up or a
// termination request is held and takes effect at the release, with a line on
// standard error that the flash finishes first; a first Ctrl+C (or
// Ctrl+Break) prints a warning on standard error and is remembered for
// PlatformTakePassedOverInterrupt, a second within five seconds prints a line
// and stops the program as usual. The lines name the port given to
// PlatformNameFlashedPort before the hold, and the way back for its master.
void PlatformNameFlashedPort(const char* portName);
void PlatformHoldStops();
void PlatformReleaseStops();
// Whether a first Ctrl+C was passed over during a hold since the last call;
// the caller begins no further flash then. Clears it.
bool PlatformTakePassedOverInterrupt();
