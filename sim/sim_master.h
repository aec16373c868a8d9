// A simulated USB IO-Link master: a real peer on the master side of a
// pseudo-terminal pair. The library opens the slave side through its ordinary
// serial code and cannot tell it from a device.
//
// It runs either its firmware or its boot loader:
//   firmware (listens at 921600 baud): answers identification (0x67) and
//     StartDownload (0xC9); any other type is answered with status 0.
//     StartDownload switches to the boot loader after its answer.
//   boot loader (listens at 230400 baud): answers EraseFlash (0xCA),
//     WriteFlashBlock (0xCB) and RestartMaster (0xCD), each with a frame of
//     its own type carrying one status byte (0 = success); anything else goes
//     unanswered. RestartMaster runs the flashed firmware when the flash holds
//     an image the master recognises (see registerImage, makeStandInImage),
//     else the master stays in its boot loader.
// Frames arriving while the host's line speed is not the one listened at are
// ignored, as garbage would be on a real line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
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
    LongLength,   // the answer announces length `length` (above 384) and carries that many bytes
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
};

// One block the boot loader stored, as the host sent it.
struct FlashWrite {
    uint16_t address = 0;
    std::vector<uint8_t> bytes;
    bool operator==(const FlashWrite&) const = default;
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

    void setIdentity(const Identity& identity);
    void setFault(const FaultSpec& fault);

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

    // Every complete request accepted so far (whole frames as received; a
    // request is recorded before the master acts on it), and how many were
    // ignored because the host's line speed was wrong.
    std::vector<std::vector<uint8_t>> requests() const;
    size_t requestCount() const;
    size_t ignoredCount() const;
    // Waits until at least n requests were accepted; false on timeout.
    bool waitForRequests(size_t n, int timeoutMs) const;
    // Line speed the host last applied to the terminal.
    uint32_t hostBaud() const;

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
    bool inBootLoader() const;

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
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
