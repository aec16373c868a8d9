// SPDX-License-Identifier: MIT
// Faults that tests put into the simulated master: which requests they hit,
// and how an answer goes out under them.
#include "sim_master_impl.h"

#include <chrono>

namespace sim {

// Decides by kind whether the wanted fault concerns this request. It changes nothing: the counting
// is left to takeFault, which calls it with configMutex held. With matchAddress set, a block write
// whose address cannot be read does not match.
bool SimMaster::Impl::faultHits(const FaultSpec& wanted, const Request& request) const {
    switch (wanted.kind) {
        case Fault::None:
        case Fault::UnplugAfterBlocks:  // hits block writes as they succeed, see store()
            return false;
        case Fault::Status: {
            if (request.type != wanted.type || !answers(request.type)) {
                return false;
            }
            if (request.type != kTypeWriteBlock || !wanted.matchAddress) {
                return true;
            }
            const std::optional<uint16_t> address = blockAddress(request.payload);
            return address && *address == wanted.address;
        }
        default: {
            // A negative onlyType lets the fault strike any request type, and matchAddress is then
            // not looked at.
            if (wanted.onlyType < 0) {
                return true;
            }
            if (request.type != wanted.onlyType) {
                return false;
            }
            if (request.type != kTypeWriteBlock || !wanted.matchAddress) {
                return true;
            }
            const std::optional<uint16_t> address = blockAddress(request.payload);
            return address && *address == wanted.address;
        }
    }
}

// The fault that applies to this accepted request, used up by it.
FaultSpec SimMaster::Impl::takeFault(const Request& request) {
    std::lock_guard lock(configMutex);
    if (!faultHits(fault, request)) {
        return FaultSpec{};
    }
    // Only matching requests use up the skips: with faultSkipLeft at 2, two of them pass unharmed
    // and the third gets the fault.
    if (faultSkipLeft > 0) {
        --faultSkipLeft;
        return FaultSpec{};
    }
    // Copied first, because the last use clears fault. With count 2 and faultLeft 2, the first hit
    // leaves 1, the second reaches 0 and clears it; a count of 0 is not used up here.
    FaultSpec current = fault;
    if (fault.count > 0 && --faultLeft <= 0) {
        fault = FaultSpec{};
    }
    return current;
}

// Takes the answer by value because some kinds change its bytes. A frame starts with its length,
// low byte first, then the sync byte and, at index 3, the type.
void SimMaster::Impl::deliver(Bytes answer, const FaultSpec& applied) {
    switch (applied.kind) {
        case Fault::None:
        case Fault::UnplugOnRequest:
        case Fault::Status:
        case Fault::UnplugAfterBlocks:
            sendAnswer(answer);
            break;
        case Fault::NoAnswer:
            break;
        case Fault::WrongType:
            answer[3] = applied.type;
            send(answer);
            break;
        case Fault::Delay:
            if (pause(std::chrono::milliseconds(applied.delayMs))) {
                send(answer);
            }
            break;
        case Fault::Gaps:
            sendSlowly(answer, applied.gapUs);
            break;
        case Fault::StrayBefore:
            send(applied.stray);
            send(answer);
            break;
        case Fault::WrongSync: {
            // The extra byte goes in between length and sync, and the length is not adjusted, so
            // the frame is one byte longer than before.
            Bytes out(answer.begin(), answer.begin() + 2);
            out.push_back(kWrongSync);
            out.insert(out.end(), answer.begin() + 2, answer.end());
            send(out);
            break;
        }
        case Fault::ShortLength: {
            // Five bytes go out, whatever length they announce.
            const Bytes out = {lowByte(applied.length), highByte(applied.length), kSync, answer[3],
                               0x00};
            send(out);
            break;
        }
        case Fault::LongLength:
            // Padded with zeros to the same number that is then written as its length.
            answer.resize(applied.length, 0x00);
            putLength(answer, applied.length);
            send(answer);
            break;
        case Fault::TwoAnswers:
            send(answer);
            send(answer);
            break;
        case Fault::EventBefore:
            send(encodeEvent(applied.eventCode, {}, kEventFrameSize));
            send(answer);
            break;
    }
}

}  // namespace sim
