// SPDX-License-Identifier: MIT
// The exchange that every command runs: one request out, one response held in
// the connection's response slot until the command releases it.
//
//   MasterConnection* c;
//   int32_t r = BeginExchange(handle, type, &c);      // handle checked, type set
//   ... initial values of the caller's record, payload into RequestPayload(c) ...
//   r = TransmitAndWait(c, payloadLength);            // nothing held on failure
//   ... look at GetResponseType(c), ResponsePayload(c), ResponsePayloadLength(c) ...
//   return FinishExchange(c, result);                 // releases the slot
//
// A command whose request is only a payload uses RequestAndWait for the
// first half.
#pragma once

#include <cstdint>

#include "link.h"

// Largest request payload: the request buffer less the frame header.
#define MAX_REQUEST_PAYLOAD (FRAME_BUFFER_SIZE - FRAME_HEADER_SIZE)

int32_t BeginExchange(int32_t handle, uint8_t type, MasterConnection** connection);
uint8_t* RequestPayload(MasterConnection* connection);
int32_t TransmitAndWait(MasterConnection* connection, uint16_t payloadLength);

const uint8_t* ResponsePayload(const MasterConnection* connection);
// Payload bytes the held response really carries (0 for a bare header).
uint16_t ResponsePayloadLength(const MasterConnection* connection);

int32_t FinishExchange(MasterConnection* connection, int32_t result);

// The whole front half for a command that only sends a payload: acquires the
// connection, sets the type, copies `length` payload bytes (none when
// `payload` is null), sends and waits. On 0 a response is held in the slot.
int32_t RequestAndWait(int32_t handle, uint8_t type, const uint8_t* payload, uint16_t length,
                       MasterConnection** connection);
