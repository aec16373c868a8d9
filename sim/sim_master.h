// SPDX-License-Identifier: MIT
// A simulated USB IO-Link master: a real peer on the master side of a
// pseudo-terminal pair. The library opens the slave side through its ordinary
// serial code and cannot tell it from a device.
//
// It runs either its firmware or its boot loader:
//   firmware (listens at 921600 baud): answers identification (0x67),
//     StartDownload (0xC9) and the port commands below; any other type is
//     answered with status 0. StartDownload switches to the boot loader's
//     download state after its answer.
//   boot loader, download state (listens at 230400 baud): answers EraseFlash
//     (0xCA), WriteFlashBlock (0xCB) and RestartMaster (0xCD), each with a
//     frame of its own type carrying one status byte (0 = success); anything
//     else goes unanswered. RestartMaster powers the master up afresh (below).
// Frames arriving while the host's line speed is not the one listened at are
// ignored, as garbage would be on a real line.
//
// Power-up. A master as constructed holds the firmware it came with, the
// factory firmware, which reports the master's Identity. It is not modelled
// as bytes (the flash reads blank), and it is gone for good once the boot
// loader erases the flash or stores a block. At start() and on RestartMaster
// the master runs, the first that applies:
//   - the factory firmware, while it holds it;
//   - the image in flash, when it recognises a complete one (see
//     registerImage, makeStandInImage): firmware reporting that image's
//     version and edition;
//   - its boot loader, waiting in the way set with setBootWait:
//       DownloadState: at once in its download state, as above;
//       StartRequest: listens at 921600 baud and answers only StartDownload
//         (0xC9, status 0, the answer at that speed), which takes it into its
//         download state; identification and all else goes unanswered.
// So StartDownload then RestartMaster with nothing erased or written runs
// the factory firmware again. loadFlash and powerUpOver give a master over
// an existing flash: an interrupted download, or a master plugged in again.
//
// The firmware's IO-Link port carries one simulated device (see DeviceSpec),
// plugged in from the start. Payload byte k is frame byte 5+k.
//   0x01 control      selector, value -> 0x01 {status} (setControlStatus,
//                     default 0); the pair is kept (lastControl), a request
//                     short of it is answered all the same
//   0x0E port state   two bytes, not looked at -> 0x0E {state, speed, cycle, 0}:
//                     no device {0, 0, 0, 0}; device {0x03 operate, the
//                     device's comSpeed (1..3 = COM1..COM3), its minCycleTime
//                     (the cycle the master runs, coded as page 1 byte 2), 0}
//   0x02 read         index (LE), subindex -> 0x09 {count, data...}
//                     or 0x06 {0x80, code}
//   0x03 write        index (LE), subindex, count, data -> 0x08 {0}
//                     or 0x07 {0x80, code}
//   0x0A, 0x0D        process data in: -> same type {in image}
//   0x0B              process data out: data -> 0x0B {0}
//   0x0C              exchange: out data -> 0x0C {in image, after the write}
//   0xDD status       -> 0xDD {status} (setMasterStatus, default 0)
//   0xDE extended     code, count n, n bytes -> 0xDE {status, count c, c bytes}:
//                     0x01 echoes the bytes (status 0), 0x02 gives the one
//                     byte 0x2A (status 0), 0x03 fails (status 0x05, no
//                     bytes), any other code or a request shorter than it
//                     announces: status 0x01, no bytes
// Parameters (subindex 0 is the whole value):
//   0x0000 Direct Parameter Page 1, 16 bytes, read-only; subindex 1..16 is
//          its single byte 0..15:
//            0 master command 0        7..8   vendorId (high byte first)
//            1 master cycle time 0     9..11  deviceId (high byte first)
//            2 minCycleTime            12..13 functionId (high byte first)
//            3 mSequenceCapability     14..15 0
//            4 revisionId
//            5 processDataInLength, 6 processDataOutLength (as stored)
//   0x0010 vendorName, 0x0012 productName, 0x0015 serialNumber,
//   0x0017 firmwareRevision: read-only text
//   0x0018 applicationTag: text, read and write, at most 32 bytes
// Parameter errors {0x80, code}, the first that applies:
//   0x11 no device plugged
//   0x34 the request is cut short (no subindex on a read; no count, or fewer
//        data bytes than the count, on a write); bytes beyond are ignored
//   0x11 an index not in the list above
//   0x12 a subindex the parameter does not have
//   0x23 a write to a read-only parameter
//   0x33 a write longer than the parameter takes
// Process data: the images hold processDataInBytes and processDataOutBytes
// bytes (zero at first and after setDevice). A write (0x0B, 0x0C) puts as many
// of its bytes as fit at the front of the out image and, as the device echoes
// its outputs on its inputs, the same bytes (as many as fit) at the front of
// the in image; the rest of both images keeps its value, and bytes beyond the
// out image are dropped without complaint. The page's length bytes are stored
// as given and play no part in this.
// Without a device, 0x0A to 0x0D are answered without payload (a 5-byte
// frame) and store nothing. The device keeps its tag and images while pulled.
//
// The distance sensor (DeviceSpec::sensor, SensorDevice()) differs from the
// device above as follows; all else is as there.
//   Page: processDataInLength 0x18 (24 bits), processDataOutLength 0x08,
//     whatever the device given to setDevice holds; 3 bytes in, 1 byte out.
//   Process data in: bytes 0..1 the distance in mm (high byte first), byte 2
//     bit 0 switch 1 (distance < SP1), bit 1 switch 2 (distance < SP2), the
//     other bits 0. The distance runs a triangle wave from 100 mm up to
//     1900 mm and back in 20 s (SensorDistanceAt), timed from when the device
//     was plugged (or set), unless setSensorDistance pins it. Outputs are
//     kept as written and not echoed; setProcessDataIn has no lasting effect.
//   Parameters, in addition (numbers high byte first):
//     0x0002 system command, write-only, 1 byte: 0x80 device reset (after
//            the answer the device is pulled, and plugged again 100 ms
//            later, with the events of pullDevice and plugDevice), 0x81
//            application reset and 0x83 back-to-box (accepted, no visible
//            effect), 0x82 restore factory settings (tag "***", SP1 1000,
//            SP2 1500); another value: 0x35; a read: 0x23
//     0x0011 vendorText, 0x0013 productId, 0x0014 productText,
//     0x0016 hardwareRevision: read-only text
//     0x0024 device status, 1 byte, read-only: 0 OK, 2 out of range while
//            the range warning is active
//     0x0025 detailed device status, read-only: {qualifier, code high, code
//            low} per active event ({0xE4, 0x8C, 0x10} for the range
//            warning); no bytes when none is
//     0x0040 SP1, 0x0041 SP2: switch points, u16, read and write, 0..2000
//            (defaults 1000 and 1500); a write of 2 bytes beyond 2000: 0x30,
//            of more than 2 bytes: 0x33, of fewer: 0x34; kept when refused
//     0x0050 operating hours, u32, read-only: hours since the master was
//            made, plus 1234
//   The errors of the list above apply, the first that does: no device
//   0x11; cut short 0x34; unknown index 0x11; subindex other than 0 0x12;
//   a write to a read-only parameter (or a read of 0x0002) 0x23; then the
//   parameter's own.
//   Range warning: when the distance goes above 1800 mm the master sends
//   event 0x8C10 with data {0x00, 0xE4, 0x00, 0x40, 0x00} (appears, warning,
//   from the device's application), and when it comes back to 1800 or below
//   the same with 0xA4 (disappears). The distance is looked at on every
//   process data request, every 50 ms while the firmware runs, and at once
//   when setSensorDistance pins it. Pulling the device ends the warning
//   without an event.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct Identity {
    std::string version = "2.0.2";  // three characters as sent, e.g. "2.0.2" -> '2','0','2'
    std::string edition = "SE";     // two characters
    std::array<uint8_t, 2> extra = {0x12, 0x34};
};

// What the master does with its answers, on demand.
enum class Fault {
    None,
    NoAnswer,     // requests are read and not answered
    WrongType,    // the answer carries frame type `type`
    Delay,        // the answer comes after `delayMs`
    Gaps,         // the answer's bytes go out one at a time, `gapUs` apart
    StrayBefore,  // `stray` bytes go out before the answer
    WrongSync,    // the answer's sync byte is 0x03 (followed by the rest)
    ShortLength,  // the answer announces length `length` (below 6)
    LongLength,   // the answer announces length `length` and carries that many bytes (the
                  // answer's own bytes first, then zeros); above 384 it is too long for the host
    TwoAnswers,   // every answer goes out twice
    EventBefore,  // an event frame (code `eventCode`) goes out before the answer
    UnplugOnRequest,  // the master vanishes instead of answering
    // Requests of type `type` are answered with status `status` and not carried
    // out. For WriteFlashBlock (0xCB) with `matchAddress`, only blocks for
    // `address`. Only requests the master would answer in its current mode
    // are hit, and only those count towards `count`.
    Status,
    // The master vanishes right after answering the `blocks`-th successful
    // block write (counted from setFault; 0 counts as 1). `count` plays no part.
    UnplugAfterBlocks,
};

// Faults other than Status change only the answer: the command is still
// carried out (an erase still blanks the flash when its answer is lost).
struct FaultSpec {
    Fault kind = Fault::None;
    int count = 0;  // how many accepted requests it applies to; 0 = until changed
    uint8_t type = 0x68;
    int delayMs = 0;
    int gapUs = 0;
    std::vector<uint8_t> stray;
    uint16_t length = 0;
    uint16_t eventCode = 0x0010;
    uint8_t status = 0x01;
    uint16_t address = 0;
    bool matchAddress = false;
    int blocks = 1;
    // Any fault but Status and UnplugAfterBlocks: with onlyType 0 to 255 it
    // hits only requests of that frame type (block writes with matchAddress:
    // only the block for `address`); and the first `skip` requests it would
    // hit are passed over (the identification after a restart is the second).
    int onlyType = -1;
    int skip = 0;
};

// Line noise for stress runs, on top of any fault. Answers that would go out
// whole go out one byte at a time instead, with a random gap of minGapUs to
// maxGapUs before every byte after the first. Before an answer, with a chance
// of one in `eventBeforeAnswerOneIn`, an event frame goes out inside the
// exchange (sensor found, sensor lost or another code); and whenever the line
// has been quiet for `idleEventMs`, an event frame of another code (never a
// sensor event) goes out between exchanges, from the host's first request on
// (before it, the host's terminal may still echo). 0 turns each part off.
struct Noise {
    int minGapUs = 0;
    int maxGapUs = 0;
    int eventBeforeAnswerOneIn = 0;
    int idleEventMs = 0;
    uint32_t seed = 1;
};

// Event frames that noise has sent, and the sensor events among them.
struct NoiseSent {
    size_t events = 0;
    size_t sensorFound = 0;
    size_t sensorLost = 0;
};

// How a boot loader with nothing to run waits for the host (see the top).
enum class BootWait {
    DownloadState,  // at once in its download state, at 230400 baud
    StartRequest,   // at 921600 baud for StartDownload, then its download state
};

// The line between host and master as a real one is, instead of the
// pseudo-terminal's instant one (see SimMaster::setLine). Three things take
// time on it:
//   the wire: each byte takes its bits' time in both directions, at the
//     speed the host set: 11 bits a byte at 230400 baud (8E1, the download
//     speed), else 10 (8N1);
//   the USB-serial chip: bytes towards the host are held in its buffer and
//     passed on when kChipPacket have gathered, or when its latency timer,
//     started by the first byte into the empty buffer, runs out. The timer
//     is `latencyMs` as the chip's driver leaves it; when the host asks for
//     low latency (a driver hears it, see InstallChipDriver) it becomes
//     `lowLatencyMs`, unless `honourLowLatency` is false. With
//     `freeRunningTimer` the timer runs all the time, as a real chip's does:
//     it restarts whenever the chip sends a packet, also the status-only
//     packet it sends when the timer runs out on an empty buffer, so bytes
//     go out at the next run-out after they came, not a whole timer after;
//     without it (the worst case) it starts with the first byte;
//   the master: it answers an identification after `identifyUs`, stores a
//     block in `blockWriteUs`, answers any other request after `otherUs`;
//     after answering RestartMaster it hears nothing for `restartMs` and
//     then powers up. Erasing takes the erase time (setEraseTime).
// The defaults are those of a common USB-serial chip and a small
// microcontroller's flash.
struct LineModel {
    bool enabled = false;
    int latencyMs = 16;
    int lowLatencyMs = 1;
    bool honourLowLatency = true;
    bool freeRunningTimer = false;
    int identifyUs = 500;
    int blockWriteUs = 1000;
    int otherUs = 200;
    int restartMs = 300;
};

// Bytes a chip passes to the host in one go when they have gathered.
constexpr size_t kChipPacket = 62;

// When a frame from the host reached the master: its first and its last
// byte, and the shortest time between two of its bytes (on a modelled line,
// the times the bytes were through the wire; else when the master read
// them). Bytes read together have no time between them.
struct RequestArrival {
    uint8_t type = 0;
    std::chrono::steady_clock::time_point first;
    std::chrono::steady_clock::time_point last;
    std::chrono::steady_clock::duration smallestByteGap{};
    std::vector<std::chrono::steady_clock::time_point> byteTimes;  // each byte's
};

// What the line model has done so far.
struct LineStats {
    size_t bytesFromHost = 0;
    size_t bytesToHost = 0;
    size_t packetsFull = 0;     // passed on because kChipPacket had gathered
    size_t packetsOnTimer = 0;  // passed on when the latency timer ran out
};

// One block the boot loader stored, as the host sent it.
struct FlashWrite {
    uint16_t address = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const FlashWrite&) const = default;
};

// The device on the master's port. Texts are cut to 64 bytes, the tag to 32,
// the process data byte counts to 32.
struct DeviceSpec {
    uint8_t minCycleTime = 0x1E;  // 3.0 ms (time base 0.1 ms, multiplier 30)
    uint8_t mSequenceCapability = 0x2B;
    uint8_t revisionId = 0x11;
    uint8_t processDataInLength = 0x10;   // 16 bits
    uint8_t processDataOutLength = 0x08;  // 8 bits
    size_t processDataInBytes = 2;
    size_t processDataOutBytes = 1;
    uint16_t vendorId = 0x012C;
    uint32_t deviceId = 0x001234;  // the low three bytes are sent
    uint16_t functionId = 0x0000;
    uint8_t comSpeed = 0x02;  // COM2
    std::string vendorName = "Simulated Devices";
    std::string productName = "SIM-DEV-1";
    std::string serialNumber = "SN000001";
    std::string firmwareRevision = "V1.0";
    std::string applicationTag = "***";
    // A distance sensor instead of the echoing device (see the top); the
    // texts below are its own parameters, which the plain device lacks.
    bool sensor = false;
    std::string vendorText;
    std::string productId;
    std::string productText;
    std::string hardwareRevision;
};

// The simulated distance sensor as it comes (sensor true, 3 bytes in, 1 out).
DeviceSpec SensorDevice();

// The sensor's distance in mm when its wave has run for `elapsed`: 100 at 0,
// rising evenly to 1900 at 10 s, falling back to 100 at 20 s, and so on.
uint16_t SensorDistanceAt(std::chrono::milliseconds elapsed);

// A control request (type 0x01) as the device's port took it.
struct ControlRequest {
    uint8_t selector = 0;
    uint8_t value = 0;
    bool operator==(const ControlRequest&) const = default;
};

class SimMaster {
  public:
    explicit SimMaster(Identity identity = {});
    ~SimMaster();
    SimMaster(const SimMaster&) = delete;
    SimMaster& operator=(const SimMaster&) = delete;

    // Opens the pseudo-terminal pair and starts serving; false on failure.
    bool start();
    // The slave side's path, e.g. /dev/pts/5.
    const std::string& slavePath() const;

    // What the running firmware reports; while the master holds its factory
    // firmware, that firmware's identity (kept across restarts).
    void setIdentity(const Identity& identity);
    void setFault(const FaultSpec& fault);
    void setNoise(const Noise& noise);
    NoiseSent noiseSent() const;

    // Sends an event frame (type 4) of the usual 12 bytes, or `totalLength`
    // bytes when given (short or padded event frames).
    void sendEvent(uint16_t code, const std::array<uint8_t, 5>& data, uint16_t totalLength = 12);
    // Sends raw bytes to the host as they are.
    void sendRaw(const std::vector<uint8_t>& bytes);
    // Sends raw bytes one at a time with a pause between them.
    void sendRawSlowly(const std::vector<uint8_t>& bytes, int gapUs);

    // Closes the master side: the host's reads fail as on a real unplug.
    void unplug();
    bool unplugged() const;
    // Runs `action` whenever the master is unplugged (by unplug() or a fault),
    // before its pseudo-terminal goes: a harness removes the device node that
    // leads to it there, as the system removes a vanished device's node, so
    // that no later open reaches another pseudo-terminal given the same number.
    void setUnplugAction(std::function<void()> action);

    // Every complete request accepted so far (whole frames as received; a
    // request is recorded before the master acts on it), and how many were
    // ignored because the host's line speed was wrong.
    std::vector<std::vector<uint8_t>> requests() const;
    size_t requestCount() const;
    // The arrival of every whole frame taken off the line, in order (also
    // of frames then ignored).
    std::vector<RequestArrival> requestArrivals() const;
    size_t ignoredCount() const;
    // Bytes from the host that began no frame (garbage on the line), dropped.
    size_t droppedByteCount() const;
    // Waits until at least n requests were accepted; false on timeout.
    bool waitForRequests(size_t n, int timeoutMs) const;
    // Line speed the host last applied to the terminal.
    uint32_t hostBaud() const;

    // ---- the line ----

    // Puts the line model in place of the instant line, or takes it away
    // (enabled false); before or after start(). Bytes already on their way
    // keep the times they were given.
    void setLine(const LineModel& line);
    LineModel line() const;
    // The host asked the chip for low latency (on) or gave the request back:
    // what the chip's driver passes on to the chip.
    void hearLowLatency(bool on);
    // The latency timer the chip runs now.
    int chipLatencyMs() const;
    LineStats lineStats() const;

    // ---- boot loader and flash ----
    static constexpr size_t kFlashSize = 65536;

    // How long EraseFlash takes before it is answered (default 50 ms). The
    // flash is blank from the moment the erase begins; stopping or unplugging
    // cuts the wait short without an answer.
    void setEraseTime(int ms);
    // An image the master recognises when the flash starts with exactly these
    // bytes; after a restart it reports `version` and `edition`. Empty images
    // are never recognised.
    void registerImage(std::vector<uint8_t> bytes, std::string version, std::string edition);
    // The flash (kFlashSize bytes, 0xFF when blank; blank at the start).
    std::vector<uint8_t> flash() const;
    // Every block stored so far, oldest first; an erase does not clear the list.
    std::vector<FlashWrite> flashWrites() const;
    // True in both ways of waiting and in the download state.
    bool inBootLoader() const;
    // Whether the firmware the master came with is still there.
    bool holdsFactoryFirmware() const;
    // How the boot loader waits when there is nothing to run (default
    // DownloadState); applies to the next power-up or restart.
    void setBootWait(BootWait way);
    // Before start(): the master's flash holds these bytes (cut, or padded
    // with 0xFF, to kFlashSize); the factory firmware is gone.
    void loadFlash(std::vector<uint8_t> bytes);
    // Before start(): this master is `previous` plugged in again. It takes
    // over previous's flash, whether it still holds its factory firmware,
    // previous's identity, registered images and boot-wait way; its own
    // records (requests, flashWrites) start empty. `previous` may be
    // unplugged or stopped.
    void powerUpOver(const SimMaster& previous);

    // ---- the port and its device ----

    // Replaces the device (plugged or not, no event); its process data images
    // start again from zeros, a sensor's state (wave, switch points, warning,
    // pinned distance, a reset under way) from the start.
    void setDevice(const DeviceSpec& device);
    // The device as it stands, its tag as last written.
    DeviceSpec device() const;
    // Plugging sends event 0x0010 with data {0x00, 0x80, 0x00, 0x40, 0x00},
    // pulling the same with 0xC0 in place of 0x80 (found and lost; 0x40 in
    // data byte 3 marks an ordinary event). Nothing happens when the device is
    // already in that state; before start() only the state changes, so
    // pullDevice() then start() gives a master with an empty port. Either
    // call ends a sensor's reset under way; plugging restarts its wave.
    void plugDevice();
    void pullDevice();
    bool devicePlugged() const;
    // Sets the in image, cut or padded with zeros to processDataInBytes.
    void setProcessDataIn(std::vector<uint8_t> bytes);
    std::vector<uint8_t> processDataIn() const;
    std::vector<uint8_t> processDataOut() const;
    // The status byte control requests are answered with (default 0).
    void setControlStatus(uint8_t status);
    // The last control request carrying a selector and a value, if any.
    std::optional<ControlRequest> lastControl() const;
    // The byte master status requests (0xDD) are answered with (default 0).
    void setMasterStatus(uint8_t status);

    // ---- the distance sensor (DeviceSpec::sensor) ----

    // Pins the sensor's distance (mm), or lets it follow its wave again
    // (nothing). A pinned distance counts at once: the range warning's
    // events go out from this call.
    void setSensorDistance(std::optional<uint16_t> millimetres);
    // Moves the sensor's wave to where it is `elapsed` after its start; it
    // runs on from there (the range warning follows within 50 ms).
    void setSensorWave(std::chrono::milliseconds elapsed);
    // The distance the sensor measures now, pinned or not.
    uint16_t sensorDistance() const;
    // The switch points as they stand.
    uint16_t sensorSwitchPoint1() const;
    uint16_t sensorSwitchPoint2() const;
    // Whether the range warning is active.
    bool sensorRangeWarning() const;

    // A stand-in firmware image with deterministic filler, which the master
    // recognises by its header once it is in flash:
    //   0..15  "IOLM STAND-IN FW"       24..25  edition, two characters
    //   16..23 version text, zero padded 26..27  zero
    //   28..31 total size, u32 LE        32..35  CRC-32 (as zlib's crc32) of
    //                                            bytes 36 .. size-1, u32 LE
    // `size` is brought into 36..kFlashSize.
    static std::vector<uint8_t> makeStandInImage(size_t size, const std::string& version,
                                                 const std::string& edition);

  private:
    friend bool HearLowLatencyAt(const std::string& slavePath, bool on);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The chip driver's part for simulated masters: puts an entry in front of the
// operating-system layer's low-latency step that, after the real step (which
// a pseudo-terminal refuses), tells the simulated master behind the port that
// the host asked for low latency, as a USB-serial driver tells its chip. The
// step then reports the port changed, so the close gives the request back.
// The master is found by the pseudo-terminal the port's descriptor leads to.
// Call before any port is opened; PlatformRestoreDefaultOps() takes it away.
void InstallChipDriver();
// What the driver does for one port: false when no started master serves
// that pseudo-terminal.
bool HearLowLatencyAt(const std::string& slavePath, bool on);

}  // namespace sim
