// SPDX-License-Identifier: MIT
// Feeds every command an answer of any type, any length from 0 to 384 and
// any payload (or no answer, or one that broke off), and checks that no
// command writes past the records and buffers its caller passed, keeps an
// answer held, or gives a result outside its documented set.
//
// Input: byte 0 picks the command, byte 1 the answer's fate (bits 0-1: 0-1
// delivered, 2 none, 3 broken off), the line mode (bit 2: download speed)
// and which of the command's requests gets this answer (bits 3-4; commands
// that ask twice get a well-formed answer to the other request), bytes 2-3
// the answer's length (modulo 385), byte 4 its type, bytes 5-10 the
// command's arguments; the rest is the answer from its byte 4 on. Answer
// bytes past the input keep a filler, like the stale tail of an earlier frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "instant_link.h"
#include "link.h"
#include "masterlink.h"

namespace {

constexpr size_t kGuardSize = 32;
constexpr uint8_t kGuardByte = 0xA5;

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "command fuzz: %s\n", what);
    std::abort();
}

// A caller buffer of exactly `size` bytes followed by guard bytes.
class Guarded {
  public:
    explicit Guarded(size_t size) : size_(size), bytes_(new uint8_t[size + kGuardSize]) {
        std::memset(bytes_, 0x5A, size);
        std::memset(bytes_ + size, kGuardByte, kGuardSize);
    }
    ~Guarded() {
        for (size_t i = 0; i < kGuardSize; ++i) {
            if (bytes_[size_ + i] != kGuardByte) {
                Fail("a command wrote past its caller's buffer");
            }
        }
        delete[] bytes_;
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    uint8_t* bytes() { return bytes_; }
    template <typename T>
    T* as() {
        return reinterpret_cast<T*>(bytes_);
    }

  private:
    size_t size_;
    uint8_t* bytes_;
};

fuzz::Answer g_prepared;
int g_fuzzedRequest = 0;
int g_requests = 0;

// What a master in good order answers (payload after the 5-byte header).
void AnswerWell(uint8_t type, fuzz::Answer* answer) {
    static const uint8_t kIdentification[] = {'2', '0', '2', 'S', 'E', 0, 0x12, 0x34};
    static const uint8_t kPortState[] = {0x03, 0x02, 0x1E, 0x00};
    uint8_t payload[20] = {};
    size_t count = 1;  // a status byte 0, for most types
    uint8_t answerType = type;
    switch (type) {
        case 0x67:
            std::memcpy(payload, kIdentification, sizeof kIdentification);
            count = sizeof kIdentification;
            break;
        case 0x0E:
            std::memcpy(payload, kPortState, sizeof kPortState);
            count = sizeof kPortState;
            break;
        case 0x02:  // a parameter read: count 16 and the first page
            answerType = 0x09;
            payload[0] = 16;
            for (size_t i = 1; i <= 16; ++i) {
                payload[i] = static_cast<uint8_t>(i * 7);
            }
            count = 17;
            break;
        case 0x03:
            answerType = 0x08;
            break;
        case 0x0A:
        case 0x0C:
        case 0x0D:
            payload[0] = 0x11;
            payload[1] = 0x22;
            count = 2;
            break;
        case 0xDE:
            count = 2;  // status 0, no bytes
            break;
        default:
            break;
    }
    answer->kind = fuzz::AnswerKind::Deliver;
    std::memcpy(&answer->frame[FRAME_HEADER_SIZE], payload, count);
    fuzz::PutHeader(answer, static_cast<uint16_t>(FRAME_HEADER_SIZE + count), answerType);
}

void AnswerPrepared(int, const uint8_t* request, uint16_t, fuzz::Answer* answer) {
    if (g_requests++ == g_fuzzedRequest) {
        *answer = g_prepared;
    } else {
        AnswerWell(request[3], answer);
    }
}

bool IsLinkCode(int32_t result) {
    return result >= -7 && result <= -1;
}

// Boot-loader commands: 0, the master's status 1 to 255, 4096, or a link code.
void CheckStatusResult(int32_t result) {
    if (!(result >= 0 && result <= 255) && result != MLINK_UNEXPECTED_RESPONSE &&
        !IsLinkCode(result)) {
        Fail("boot-loader command result outside its set");
    }
}

void CheckCount(int32_t count, int32_t most) {
    if (count < 0 || count > most) {
        Fail("a count outside the buffer it describes");
    }
}

void RunCommand(int32_t handle, uint8_t which, const uint8_t* args) {
    switch (which % 17) {
        case 0: {
            Guarded info(sizeof(IdentInfo));
            (void)IdentifyMaster(handle, info.as<IdentInfo>());
            if (memchr(info.as<IdentInfo>()->versionText, 0, sizeof(IdentInfo::versionText)) ==
                nullptr) {
                Fail("version text without its terminator");
            }
            break;
        }
        case 1:
            CheckStatusResult(StartDownload(handle));
            break;
        case 2:
            CheckStatusResult(EraseFlash(handle));
            break;
        case 3: {
            Guarded data(args[0]);
            CheckStatusResult(WriteFlashBlock(
                handle, static_cast<uint16_t>(args[1] | (args[2] << 8)), args[0], data.bytes()));
            break;
        }
        case 4:
            CheckStatusResult(RestartMaster(handle));
            break;
        case 5: {
            const int32_t result = SendControl(handle, args[0], args[1]);
            if (result != 0 && result != 32800 && !IsLinkCode(result)) {
                Fail("SendControl result outside its set");
            }
            break;
        }
        case 6: {
            const int32_t result = SendControlValue(handle, args[0]);
            if (result != 0 && result != 32800 && !IsLinkCode(result)) {
                Fail("SendControlValue result outside its set");
            }
            break;
        }
        case 7: {
            Guarded info(sizeof(PortInfo));
            (void)ReadPortInfo(handle, info.as<PortInfo>());
            break;
        }
        case 8: {
            Guarded info(sizeof(PortInfoExtended));
            (void)ReadPortInfoExtended(handle, info.as<PortInfoExtended>());
            break;
        }
        case 9:
        case 10: {
            Guarded record(sizeof(ParameterRecord));
            ParameterRecord* parameter = record.as<ParameterRecord>();
            parameter->index = static_cast<uint16_t>(args[0] | (args[1] << 8));
            parameter->subindex = args[2];
            parameter->count = args[3];
            const int32_t result = (which % 17) == 9 ? ReadParameter(handle, parameter)
                                                     : WriteParameter(handle, parameter);
            if (result < -7 || result > 65535) {
                Fail("parameter command result outside its set");
            }
            break;
        }
        case 11:
        case 12: {
            Guarded buffer(MLINK_MAX_PAYLOAD);
            int32_t count = -99;
            uint32_t status = 0;
            const int32_t result = (which % 17) == 11
                                       ? ReadProcessData10(handle, buffer.bytes(), &count, &status)
                                       : ReadProcessData13(handle, buffer.bytes(), &count, &status);
            if (result == 0) {
                CheckCount(count, MLINK_MAX_PAYLOAD);
            }
            break;
        }
        case 13: {
            Guarded data(MLINK_MAX_PAYLOAD);
            const int32_t count = static_cast<int8_t>(args[0]) * 4;  // -512 to 508
            (void)WriteProcessData(handle, data.bytes(), &count);
            break;
        }
        case 14: {
            Guarded send(MLINK_MAX_PAYLOAD);
            Guarded receive(MLINK_MAX_PAYLOAD);
            const int32_t sendCount = static_cast<int8_t>(args[0]) * 4;
            int32_t receiveCount = -99;
            uint32_t status = 0;
            const int32_t result = ExchangeProcessData(handle, send.bytes(), &sendCount,
                                                       receive.bytes(), &receiveCount, &status);
            if (result == 0) {
                CheckCount(receiveCount, MLINK_MAX_PAYLOAD);
            }
            break;
        }
        case 15: {
            const int32_t result = ReadMasterStatus(handle);
            if (result > 255 || (result < 0 && !IsLinkCode(result))) {
                Fail("ReadMasterStatus result outside its set");
            }
            break;
        }
        default: {
            Guarded send(args[1]);
            Guarded receive(255);
            uint8_t receiveCount = 0;
            (void)RunExtendedCommand(handle, args[0], args[1], send.bytes(), &receiveCount,
                                     receive.bytes());
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    InitConnectionLock();
    // Lost masters and sensors are reported on standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        return 0;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kHead = 11;
    if (size < kHead) {
        return 0;
    }
    fuzz::InstallInstantLink(AnswerPrepared);

    g_prepared = fuzz::Answer{};
    std::memset(g_prepared.frame, 0xEE, sizeof g_prepared.frame);
    const uint8_t fate = data[1] & 0x03;
    g_prepared.kind = fate == 2   ? fuzz::AnswerKind::None
                      : fate == 3 ? fuzz::AnswerKind::Abandon
                                  : fuzz::AnswerKind::Deliver;
    const uint16_t length = static_cast<uint16_t>((data[2] | (data[3] << 8)) % 385);
    // The receiver hands events to the ring, never to a command.
    const uint8_t type = data[4] == FRAME_TYPE_EVENT ? 0x84 : data[4];
    const size_t body = size - kHead < FRAME_BUFFER_SIZE - 4 ? size - kHead : FRAME_BUFFER_SIZE - 4;
    std::memcpy(&g_prepared.frame[4], data + kHead, body);
    fuzz::PutHeader(&g_prepared, length, type);

    g_fuzzedRequest = (data[1] >> 3) & 0x03;
    g_requests = 0;
    const uint8_t downloadMode = (data[1] >> 2) & 1;
    g_downloadMode.store(downloadMode);
    g_shortTimeout.store(1);
    const int32_t handle = OpenMasterPort("fuzz0", downloadMode);
    if (handle < 1) {
        Fail("the instant link did not open");
    }
    RunCommand(handle, data[0], data + 5);

    // Whatever the answer, the command has let go of it.
    if (CheckConnectionHandle(handle) == MLINK_OK &&
        g_connectionTable[handle]->responseStatus.load() == 1) {
        Fail("a command kept its answer held");
    }
    fuzz::CloseAllConnections();
    return 0;
}
