// SPDX-License-Identifier: MIT
// The request/response hand-over: the caller sends a request and waits; the
// receiver hands it the answer through the connection's response slot.
//
// Only an answer that a request waits for is handed over. A request first
// throws away whatever nobody claimed, and a request that gave up after the
// short wait leaves its answer due: the master answers its requests in order,
// so the first frame that answers the oldest request still due is that
// request's late answer, and it is dropped wherever it comes (between
// requests, or while a later request of another type waits). A frame that
// answers a later one of the requests due, or the waiting request itself,
// shows that the master has answered past the older ones: they are given up.
// An answer stays due only while a master could still send it: until the
// long limit (kLateAnswerMs) from its request. A request that gave up after
// the long wait has no answer due: a master answers within that wait or
// never (a request lost on the line), and an answer due for good would cost
// every later request of its type its own answer.
//
// A lost answer and a late one cannot be told apart by their content. A
// frame that answers both the waiting request and the last request due is
// therefore held back: a second answer after it shows that it was the late
// one (it is dropped, and the second is the waiting request's); when none
// follows within the short limit, or by the end of the wait, the held frame
// was the waiting request's own (the request due was lost): it is handed
// over, and nothing is due any more. One lost answer thus costs its own wait
// and, for the next request of its type, at most one short hold; a master
// that answers every request later than the short limit is served by the
// long wait, not by this rule. A frame that answers an older request due
// while a later one is still due is taken for the late answer at once.
//
// The waiting request's own answers are told by their frame types; a frame
// of a type that answers neither it nor a request due is handed over as it
// is (the commands report it as an unexpected answer).
//
// A frame that breaks off on the way (it stalls, a byte of it arrives
// damaged, it is longer than a response can be) counts as the next answer in
// order all the same: the late one due first, when its type does not tell
// otherwise, or else the waiting request's, which is then not awaited after
// the wait has given up. Otherwise the answer after it would be taken for
// the broken one, and every request of that type after it would lose its
// answer in turn.
//
// The wait sleeps on the connection's signal, which the receiver sets when it
// hands an answer over, holds one back, when a frame breaks off and when it
// finds the master gone: the answer is taken as soon as it is there, but no
// sooner than MIN_REQUEST_SPACING_MS after the request was written, so that
// requests keep that distance whatever the line. The limits are times on the
// link's clock (the performance counter); without a counter the wait looks
// every 10 ms and counts its looks instead, and answers due do not expire. A
// wait also ends at once when the receiver finds the master gone.
//
// The requester's flags (requestPending, pendingType, the answers due, the
// held frame) and the slot's filling are kept under the library's lock; the
// requester reads a delivered response after it has seen responseStatus
// RESPONSE_READY.
#include "link.h"

#include <algorithm>
#include <cstring>

namespace {

// How long the answer of a request that gave up waiting stays due: the long
// limit of the wait.
constexpr int64_t kLateAnswerMs = LONG_WAIT_MS;
// A wait on the signal lasts at most this long before the clock is read again.
constexpr int64_t kLongestSignalWaitUs = 1000000;

// Whether a frame of type `answer` answers a request of type `request`.
bool Answers(uint8_t request, uint8_t answer) {
    switch (request) {
        case FRAME_TYPE_PARAMETER_READ:  // the data, or the read error
            return answer == FRAME_TYPE_PARAMETER_DATA || answer == FRAME_TYPE_PARAMETER_READ_ERROR;
        case FRAME_TYPE_PARAMETER_WRITE:  // done, or the write error
            return answer == FRAME_TYPE_PARAMETER_WRITE_DONE ||
                   answer == FRAME_TYPE_PARAMETER_WRITE_ERROR;
        default:
            return answer == request;
    }
}

// Milliseconds of the link's clock (the performance counter); false when
// there is no counter, and then answers due do not expire.
bool ClockMilliseconds(int64_t* now) {
    int64_t frequency = 0;
    if (!g_platformOps.counterFrequency(&frequency) || frequency < 1000) {
        return false;
    }
    *now = g_platformOps.counterValue() / (frequency / 1000);
    return true;
}

// Under the lock: gives up the `count` oldest answers due.
void DropOldestLate(MasterConnection* connection, uint8_t count) {
    if (count >= connection->lateCount) {
        connection->lateCount = 0;
        return;
    }
    std::memmove(&connection->lateAnswers[0], &connection->lateAnswers[count],
                 (connection->lateCount - count) * sizeof(LateAnswer));
    connection->lateCount = static_cast<uint8_t>(connection->lateCount - count);
}

// Under the lock: the frame held back becomes the waiting request's answer:
// the request due that it might have answered got none, and the master has
// answered past every request before the waiting one.
void PromoteHeld(MasterConnection* connection) {
    const uint32_t length = connection->heldLength;
    const uint32_t stored = length < FRAME_HEADER_SIZE + 1 ? FRAME_HEADER_SIZE : length;
    std::memcpy(connection->responseFrame, connection->heldFrame, stored);
    connection->responseLength = connection->heldLength;
    connection->lateCount = 0;
    connection->holding = 0;
    connection->responseStatus.store(RESPONSE_READY, std::memory_order_release);
}

// Under the lock: gives up the answers due whose time is over. They were due
// one after another, so the expired ones are the oldest. A frame held back
// for one of them that expired is the waiting request's own.
void ExpireLate(MasterConnection* connection, bool haveClock, int64_t now) {
    if (!haveClock) {
        return;
    }
    uint8_t expired = 0;
    while (expired < connection->lateCount) {
        const int64_t until = connection->lateAnswers[expired].dueUntilMs;
        if (until == 0 || now < until) {
            break;
        }
        ++expired;
    }
    if (expired == 0) {
        return;
    }
    if (connection->holding != 0) {
        if (connection->heldLateIndex < expired) {
            PromoteHeld(connection);
            return;
        }
        connection->heldLateIndex = static_cast<uint8_t>(connection->heldLateIndex - expired);
    }
    DropOldestLate(connection, expired);
}

// Under the lock: the first request due that a frame of this type answers,
// or -1.
int LateIndexOf(const MasterConnection* connection, uint8_t type) {
    for (uint8_t i = 0; i < connection->lateCount; ++i) {
        if (Answers(connection->lateAnswers[i].type, type)) {
            return i;
        }
    }
    return -1;
}

// Under the lock: another frame came after the one held back, so that one
// was not the last answer: it was the late one, and the requests due up to
// its own are given up.
void SettleHeldAsLate(MasterConnection* connection) {
    if (connection->holding != 0) {
        DropOldestLate(connection, static_cast<uint8_t>(connection->heldLateIndex + 1));
        connection->holding = 0;
    }
}

// Under the lock: the wait takes the frame held back when its time is over
// (or `force`, at the wait's end). True when it did; else *heldUntilMs gets
// when a frame held back is due to be taken (0 when none is held).
bool TakeHeld(MasterConnection* connection, bool haveClock, int64_t nowMs, bool force,
              int64_t* heldUntilMs) {
    *heldUntilMs = 0;
    ExpireLate(connection, haveClock, nowMs);
    if (connection->responseStatus.load(std::memory_order_acquire) == RESPONSE_READY) {
        return true;  // the expiry above handed it over
    }
    if (connection->holding == 0) {
        return false;
    }
    if (force || (haveClock && nowMs >= connection->heldUntilMs)) {
        PromoteHeld(connection);
        return true;
    }
    *heldUntilMs = connection->heldUntilMs;
    return false;
}

// The wait is over: nothing more is handed over until the next request. The
// answer of a request that gave up after the short wait may still come,
// unless a frame broke off meanwhile (that was the answer, broken on the
// way): it is due from now on, after the answers already due (the oldest
// gives way when there are too many), until the long limit from its request.
void EndWait(MasterConnection* connection, bool timedOut, int32_t limitMs) {
    const bool due = timedOut && limitMs < LONG_WAIT_MS;
    int64_t now = 0;
    const bool haveClock = due && ClockMilliseconds(&now);
    LockConnections();
    if (due && connection->answerBroken == 0) {
        if (connection->lateCount >= LATE_ANSWERS_MAX) {
            DropOldestLate(connection, 1);
        }
        LateAnswer& late = connection->lateAnswers[connection->lateCount++];
        late.type = connection->pendingType;
        // 0 means no limit; a clock that reads 0 and less is taken as 1.
        late.dueUntilMs = haveClock ? std::max<int64_t>(now + kLateAnswerMs - limitMs, 1) : 0;
    }
    connection->requestPending = 0;
    connection->answerBroken = 0;
    connection->holding = 0;
    UnlockConnections();
}

}  // namespace

void SetRequestType(MasterConnection* connection, uint8_t type) {
    connection->requestFrame[FRAME_TYPE_BYTE] = type;
}

namespace {

int32_t SendUntraced(MasterConnection* connection, uint16_t frameLength) {
    if (frameLength > FRAME_BUFFER_SIZE) {
        return MLINK_ERR_WRITE;
    }
    uint8_t* frame = connection->requestFrame;
    frame[FRAME_LENGTH_LOW] = static_cast<uint8_t>(frameLength & 0xFF);
    frame[FRAME_LENGTH_HIGH] = static_cast<uint8_t>(frameLength >> 8);
    frame[FRAME_SYNC_BYTE] = FRAME_SYNC;
    frame[FRAME_SPARE_BYTE] = 0x00;
    connection->requestLength = frameLength;

    // Whatever lies in the slot now is nobody's answer; from here on the
    // receiver hands over what answers this request.
    LockConnections();
    connection->responseStatus.store(RESPONSE_NONE, std::memory_order_release);
    connection->pendingType = frame[FRAME_TYPE_BYTE];
    connection->answerBroken = 0;
    connection->holding = 0;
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
                EndWait(connection, false, 0);
                return MLINK_ERR_WRITE;
            }
            if (written == 0) {
                EndWait(connection, false, 0);
                return MLINK_ERR_TIMEOUT;
            }
            ++count;
            DelayMicroseconds(REQUEST_BYTE_PACING_US);
        }
    }
    if (count != frameLength) {
        EndWait(connection, false, 0);
        return MLINK_ERR_WRITE;
    }
    connection->requestWrittenAt = g_platformOps.counterValue();
    return MLINK_OK;
}

void TraceFrame(uint8_t kind, const MasterConnection* connection, int32_t result,
                const uint8_t* bytes, uint32_t length) {
    LinkTraceRecord record{};
    record.kind = kind;
    record.downloadMode = g_downloadMode.load(std::memory_order_relaxed);
    record.portName = connection->portName;
    record.result = result;
    record.bytes = bytes;
    record.length = length;
    TraceLink(record);
}

// The wait without a counter: a look every 10 ms (the first after 10 ms),
// limitMs / 10 looks in all. A frame held back is taken at the last look.
int32_t PollForResponse(MasterConnection* connection, int32_t limitMs) {
    int32_t polls = std::max(limitMs / RESPONSE_POLL_MS, 1);
    for (;;) {
        g_platformOps.sleepMilliseconds(RESPONSE_POLL_MS);
        --polls;
        if (connection->responseStatus.load(std::memory_order_acquire) == RESPONSE_READY) {
            return MLINK_OK;
        }
        if (connection->masterPresent.load(std::memory_order_acquire) == 0) {
            return MLINK_ERR_MASTER_LOST;
        }
        if (polls <= 0) {
            int64_t heldUntilMs = 0;
            LockConnections();
            const bool taken = TakeHeld(connection, false, 0, true, &heldUntilMs);
            UnlockConnections();
            return taken ? MLINK_OK : MLINK_ERR_TIMEOUT;
        }
    }
}

// Microseconds from counter value `now` until `until`, rounded up: a wait
// that long ends at or after `until`.
uint32_t MicrosecondsUntil(int64_t now, int64_t until, int64_t frequency) {
    const int64_t ticks = until - now;
    int64_t microseconds =
        (ticks / frequency) * 1000000 + ((ticks % frequency) * 1000000 + frequency - 1) / frequency;
    microseconds = std::min(std::max<int64_t>(microseconds, 1), kLongestSignalWaitUs);
    return static_cast<uint32_t>(microseconds);
}

int32_t WaitUntraced(MasterConnection* connection) {
    int32_t limitMs = LONG_WAIT_MS;
    if (g_shortTimeout.load(std::memory_order_relaxed) != 0) {
        limitMs = g_shortWaitMs.load(std::memory_order_relaxed);
    }
    int64_t frequency = 0;
    int32_t result = MLINK_ERR_TIMEOUT;
    if (!g_platformOps.counterFrequency(&frequency) || frequency < 1000) {
        result = PollForResponse(connection, limitMs);
        EndWait(connection, result == MLINK_ERR_TIMEOUT, limitMs);
        return result;
    }
    const int64_t ticksPerMs = frequency / 1000;
    const int64_t deadline = g_platformOps.counterValue() + int64_t{limitMs} * ticksPerMs;
    const int64_t earliest = connection->requestWrittenAt + MIN_REQUEST_SPACING_MS * ticksPerMs;
    for (;;) {
        // A response already there counts even when the master went after
        // it; it is taken once the request is old enough.
        uint8_t status = connection->responseStatus.load(std::memory_order_acquire);
        const int64_t now = g_platformOps.counterValue();
        int64_t until = deadline;
        if (status != RESPONSE_READY) {
            // A frame held back is taken when its hold is over, or at the end.
            int64_t heldUntilMs = 0;
            LockConnections();
            const bool taken =
                TakeHeld(connection, true, now / ticksPerMs, now >= deadline, &heldUntilMs);
            UnlockConnections();
            if (taken) {
                status = RESPONSE_READY;
            } else if (heldUntilMs != 0) {
                until = std::min(until, heldUntilMs * ticksPerMs);
            }
        }
        if (status == RESPONSE_READY) {
            if (now >= earliest) {
                result = MLINK_OK;
                break;
            }
            until = earliest;
        } else if (connection->masterPresent.load(std::memory_order_acquire) == 0) {
            result = MLINK_ERR_MASTER_LOST;
            break;
        } else if (now >= deadline) {
            // A frame abandoned in its payload still leaves the answer missing.
            result = MLINK_ERR_TIMEOUT;
            break;
        }
        g_platformOps.signalWait(&connection->answerSignal,
                                 MicrosecondsUntil(now, until, frequency));
    }
    EndWait(connection, result == MLINK_ERR_TIMEOUT, limitMs);
    return result;
}

}  // namespace

int32_t SendRequest(MasterConnection* connection, uint16_t frameLength) {
    if (frameLength > FRAME_BUFFER_SIZE) {
        return MLINK_ERR_WRITE;
    }
    const int32_t result = SendUntraced(connection, frameLength);
    if (LinkTraceOn()) {
        TraceFrame(LINK_TRACE_REQUEST, connection, result, connection->requestFrame, frameLength);
    }
    return result;
}

int32_t WaitForResponse(MasterConnection* connection) {
    const int32_t result = WaitUntraced(connection);
    if (LinkTraceOn()) {
        // A bare header (announced length below 6) was stored as five bytes.
        const uint32_t length =
            result != MLINK_OK ? 0
            : connection->responseLength < FRAME_HEADER_SIZE
                ? FRAME_HEADER_SIZE
                : std::min<uint32_t>(connection->responseLength, FRAME_BUFFER_SIZE);
        TraceFrame(LINK_TRACE_ANSWER, connection, result,
                   result == MLINK_OK ? connection->responseFrame : nullptr, length);
    }
    return result;
}

uint8_t GetResponseType(const MasterConnection* connection) {
    return connection->responseFrame[FRAME_TYPE_BYTE];
}

void ReleaseResponse(MasterConnection* connection) {
    connection->responseStatus.store(RESPONSE_NONE, std::memory_order_release);
}

void HandOverResponse(MasterConnection* connection, const uint8_t* frame, uint32_t length) {
    const uint8_t type = frame[FRAME_TYPE_BYTE];
    int64_t now = 0;
    const bool haveClock = ClockMilliseconds(&now);
    LockConnections();
    ExpireLate(connection, haveClock, now);
    SettleHeldAsLate(connection);
    const bool waiting =
        connection->requestPending != 0 &&
        connection->responseStatus.load(std::memory_order_acquire) != RESPONSE_READY;
    const int late = LateIndexOf(connection, type);
    if (late >= 0) {
        // The last request due, or the waiting one: held back until told
        // apart. Whenever else it comes, a late answer is nobody's answer.
        if (waiting && late == connection->lateCount - 1 &&
            Answers(connection->pendingType, type)) {
            std::memcpy(connection->heldFrame, frame,
                        length < FRAME_HEADER_SIZE + 1 ? FRAME_HEADER_SIZE : length);
            connection->heldLength = static_cast<uint16_t>(length);
            connection->heldLateIndex = static_cast<uint8_t>(late);
            connection->heldUntilMs =
                haveClock ? now + g_shortWaitMs.load(std::memory_order_relaxed) : 0;
            connection->holding = 1;
            UnlockConnections();
            g_platformOps.signalSet(&connection->answerSignal);
            return;
        }
        DropOldestLate(connection, static_cast<uint8_t>(late + 1));
        UnlockConnections();
        return;
    }
    if (!waiting) {
        UnlockConnections();
        return;
    }
    if (Answers(connection->pendingType, type)) {
        // The master has answered past every request before this one.
        connection->lateCount = 0;
    }
    // A bare header (announced length below 6) is five bytes long.
    const uint32_t stored = length < FRAME_HEADER_SIZE + 1 ? FRAME_HEADER_SIZE : length;
    std::memcpy(connection->responseFrame, frame, stored);
    connection->responseLength = static_cast<uint16_t>(length);
    connection->responseStatus.store(RESPONSE_READY, std::memory_order_release);
    UnlockConnections();
    g_platformOps.signalSet(&connection->answerSignal);
}

void AbandonResponse(MasterConnection* connection, int type, bool inPayload) {
    // An event frame broken off answers nothing.
    if (type == FRAME_TYPE_EVENT) {
        return;
    }
    int64_t now = 0;
    const bool haveClock = ClockMilliseconds(&now);
    LockConnections();
    ExpireLate(connection, haveClock, now);
    SettleHeldAsLate(connection);
    if (type != FRAME_TYPE_UNKNOWN) {
        // A late answer broken on the way is no less the late answer.
        const int late = LateIndexOf(connection, static_cast<uint8_t>(type));
        if (late >= 0) {
            DropOldestLate(connection, static_cast<uint8_t>(late + 1));
            UnlockConnections();
            return;
        }
        if (connection->requestPending != 0 &&
            Answers(connection->pendingType, static_cast<uint8_t>(type))) {
            connection->lateCount = 0;  // answered past them, as above
        }
    } else if (connection->lateCount > 0) {
        // Of no type to tell: the next answer in order, the oldest due.
        DropOldestLate(connection, 1);
        UnlockConnections();
        return;
    }
    // A response the requester holds stays as it is.
    if (connection->requestPending != 0 &&
        connection->responseStatus.load(std::memory_order_acquire) != RESPONSE_READY) {
        connection->answerBroken = 1;
        if (inPayload) {
            connection->responseStatus.store(RESPONSE_ABANDONED, std::memory_order_release);
        }
    }
    UnlockConnections();
    g_platformOps.signalSet(&connection->answerSignal);
}
