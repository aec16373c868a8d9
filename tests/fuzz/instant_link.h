// SPDX-License-Identifier: MIT
// A link without a cable or a receiver thread, for the fuzz targets that
// drive whole commands: the write that completes a request hands the answer
// a callback prepared straight into the response slot, as the receiver
// would have delivered it. Time stands still: sleeps return at once and the
// counter moves on by itself, so no wait of the link costs real time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link.h"

namespace fuzz {

// What becomes of a request.
enum class AnswerKind {
    Deliver,  // `frame` (of `length` bytes, 0 to FRAME_BUFFER_SIZE) is handed over
    None,     // nothing comes: the command waits out its limit
    Abandon,  // a frame broke off in its payload (the receiver gave up on it)
};

struct Answer {
    AnswerKind kind = AnswerKind::None;
    uint16_t length = 0;
    uint8_t frame[FRAME_BUFFER_SIZE] = {};
};

// Called with the port's index (its name's place in the order the names were
// first opened, from 0) and the whole request frame once it is written.
typedef void (*AnswerFunction)(int port, const uint8_t* request, uint16_t length, Answer* answer);

// Replaces the operating-system layer's port, thread, time and port lock
// operations. Ports open under any name that fits, one opener at a time; port
// locks are kept in memory and start out free. The connection lock is left
// to the caller.
void InstallInstantLink(AnswerFunction answer);

// How many port locks are taken and not given back.
int PortLocksHeld();

// Writes a frame header: the length as announced (low byte first), the sync
// byte and the type. A frame shorter than 5 bytes still gets its header, as
// the receiver stores a bare header of 5 bytes.
void PutHeader(Answer* answer, uint16_t length, uint8_t type);

// Closes every connection left open, so that each input starts afresh.
void CloseAllConnections();

}  // namespace fuzz
