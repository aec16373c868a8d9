// A simulated USB IO-Link master: a real peer on the master side of a
// pseudo-terminal pair. The library opens the slave side through its ordinary
// serial code and cannot tell it from a device.
#pragma once

#include <array>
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
};

struct FaultSpec {
    Fault kind = Fault::None;
    int count = 0;  // how many requests it applies to; 0 = until changed
    uint8_t type = 0x68;
    int delayMs = 0;
    int gapUs = 0;
    std::vector<uint8_t> stray;
    uint16_t length = 0;
    uint16_t eventCode = 0x0010;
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

    // Every complete request accepted so far (whole frames as received), and
    // how many were ignored because the host's line speed was wrong.
    std::vector<std::vector<uint8_t>> requests() const;
    size_t requestCount() const;
    size_t ignoredCount() const;
    // Waits until at least n requests were accepted; false on timeout.
    bool waitForRequests(size_t n, int timeoutMs) const;
    // Line speed the host last applied to the terminal.
    uint32_t hostBaud() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
