// SPDX-License-Identifier: MIT
// The request/response hand-over: the caller sends a request and waits; the
// receiver hands it the answer through the connection's response slot.
//
// Only an answer that a request waits for is handed over. A request first
// throws away whatever nobody claimed, and when a request went unanswered, its
// answer may still come while a later request waits: an answer that belongs
// to the earlier request and not to the waiting one is dropped as late. The
// waiting request's own answers are told by their frame types; a frame of a
// type that answers neither is handed over as it is (the commands report it
// as an unexpected answer).
//
// The requester's flags (requestPending, pendingType, lateAnswerDue,
// lateType) and the slot's filling are kept under the library's lock; the
// requester reads a delivered response after it has seen responseStatus 1.
#include "link.h"

#include <cstring>

namespace {

constexpr int32_t kLongWaitPolls = 2000;
constexpr int32_t kPollMilliseconds = 10;

// Whether a frame of type `answer` answers a request of type `request`.
bool Answers(uint8_t request, uint8_t answer) {
    switch (request) {
        case 0x02:  // parameter read: the data, or the read error
            return answer == 0x09 || answer == 0x06;
        case 0x03:  // parameter write: done, or the write error
            return answer == 0x08 || answer == 0x07;
        default:
            return answer == request;
    }
}

// The wait is over: nothing more is handed over until the next request. The
// answer of a request that went unanswered in time may still come.
void EndWait(MasterConnection* connection, bool answerMayFollow) {
    LockConnections();
    connection->requestPending = 0;
    if (answerMayFollow) {
        connection->lateAnswerDue = 1;
        connection->lateType = connection->pendingType;
    }
    UnlockConnections();
}

}  // namespace

void SetRequestType(MasterConnection* connection, uint8_t type) {
    connection->requestFrame[3] = type;
}

int32_t SendRequest(MasterConnection* connection, uint16_t frameLength) {
    if (frameLength > FRAME_BUFFER_SIZE) {
        return MLINK_ERR_WRITE;
    }
    uint8_t* frame = connection->requestFrame;
    frame[0] = static_cast<uint8_t>(frameLength & 0xFF);
    frame[1] = static_cast<uint8_t>(frameLength >> 8);
    frame[2] = FRAME_SYNC;
    frame[4] = 0x00;
    connection->requestLength = frameLength;

    // Whatever lies in the slot now is nobody's answer; from here on the
    // receiver hands over what answers this request.
    LockConnections();
    connection->responseStatus.store(0, std::memory_order_release);
    connection->pendingType = frame[3];
    connection->requestPending = 1;
    UnlockConnections();

    uint32_t count = 0;
    if (g_downloadMode.load(std::memory_order_relaxed) != 0) {
        // The boot loader takes a frame in one piece; only the count matters.
        g_platformOps.portWrite(connection->portHandle, frame, frameLength, &count);
    } else {
        for (uint16_t i = 0; i < frameLength; ++i) {
            uint32_t written = 0;
            if (!g_platformOps.portWrite(connection->portHandle, &frame[i], 1, &written)) {
                EndWait(connection, false);
                return MLINK_ERR_WRITE;
            }
            if (written == 0) {
                EndWait(connection, false);
                return MLINK_ERR_TIMEOUT;
            }
            ++count;
            DelayMicroseconds(5);
        }
    }
    if (count != frameLength) {
        EndWait(connection, false);
        return MLINK_ERR_WRITE;
    }
    return MLINK_OK;
}

int32_t WaitForResponse(MasterConnection* connection) {
    int32_t polls = kLongWaitPolls;
    if (g_shortTimeout.load(std::memory_order_relaxed) != 0) {
        polls = g_shortWaitPolls.load(std::memory_order_relaxed);
    }
    while (connection->responseStatus.load(std::memory_order_acquire) != 1 && polls > 0) {
        g_platformOps.sleepMilliseconds(kPollMilliseconds);
        --polls;
    }
    int32_t result = MLINK_ERR_TIMEOUT;
    if (polls == 0 && connection->responseStatus.load(std::memory_order_acquire) != 1) {
        result = MLINK_ERR_TIMEOUT;
    } else {
        // The status may have changed once more since the loop looked at it.
        switch (connection->responseStatus.load(std::memory_order_acquire)) {
            case 1:
                result = MLINK_OK;
                break;
            case 2:
                result = MLINK_ERR_WRITE;
                break;
            default:
                result = MLINK_ERR_TIMEOUT;
                break;
        }
    }
    EndWait(connection, result == MLINK_ERR_TIMEOUT);
    return result;
}

uint8_t GetResponseType(const MasterConnection* connection) {
    return connection->responseFrame[3];
}

void ReleaseResponse(MasterConnection* connection) {
    connection->responseStatus.store(0, std::memory_order_release);
}

void HandOverResponse(MasterConnection* connection, const uint8_t* frame, uint32_t length) {
    LockConnections();
    const uint8_t type = frame[3];
    if (connection->requestPending == 0 ||
        connection->responseStatus.load(std::memory_order_acquire) == 1) {
        UnlockConnections();
        return;
    }
    if (connection->lateAnswerDue != 0 && Answers(connection->lateType, type) &&
        !Answers(connection->pendingType, type)) {
        connection->lateAnswerDue = 0;
        UnlockConnections();
        return;
    }
    // A bare header (announced length below 6) is five bytes long.
    const uint32_t stored = length < FRAME_HEADER_SIZE + 1 ? FRAME_HEADER_SIZE : length;
    std::memcpy(connection->responseFrame, frame, stored);
    connection->responseLength = static_cast<uint16_t>(length);
    connection->responseStatus.store(1, std::memory_order_release);
    UnlockConnections();
}

void AbandonResponse(MasterConnection* connection) {
    LockConnections();
    // A response the requester holds stays as it is.
    if (connection->requestPending != 0 &&
        connection->responseStatus.load(std::memory_order_acquire) != 1) {
        connection->responseStatus.store(2, std::memory_order_release);
    }
    UnlockConnections();
}
