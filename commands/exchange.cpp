// SPDX-License-Identifier: MIT
#include "exchange.h"

#include <cstring>

// Breaks a master command into steps on one MasterConnection: acquire it and set the type, fill
// the request, send and wait, read the response, release it. BeginExchange must succeed first,
// because it supplies the connection the other steps work on. RequestPayload and ResponsePayload
// return pointers into the connection's own frame buffers, not copies, so a response must be read
// before FinishExchange gives it up.
int32_t BeginExchange(int32_t handle, uint8_t type, MasterConnection** connection) {
    const int32_t result = AcquireConnection(handle, connection);
    if (result != MLINK_OK) {
        return result;
    }
    SetRequestType(*connection, type);
    return MLINK_OK;
}

uint8_t* RequestPayload(MasterConnection* connection) {
    return &connection->requestFrame[FRAME_HEADER_SIZE];
}

int32_t TransmitAndWait(MasterConnection* connection, uint16_t payloadLength) {
    if (payloadLength > MAX_REQUEST_PAYLOAD) {
        return MLINK_ERR_WRITE;
    }
    const int32_t result =
        SendRequest(connection, static_cast<uint16_t>(payloadLength + FRAME_HEADER_SIZE));
    if (result != MLINK_OK) {
        return result;
    }
    return WaitForResponse(connection);
}

const uint8_t* ResponsePayload(const MasterConnection* connection) {
    return &connection->responseFrame[FRAME_HEADER_SIZE];
}

uint16_t ResponsePayloadLength(const MasterConnection* connection) {
    const uint16_t length = connection->responseLength;
    // Without this test a length one below the header would give -1, which wraps to 65535 in the
    // cast.
    return length > FRAME_HEADER_SIZE ? static_cast<uint16_t>(length - FRAME_HEADER_SIZE) : 0;
}

int32_t FinishExchange(MasterConnection* connection, int32_t result) {
    // A result computed from payload bytes in the call's argument is already evaluated here,
    // before the release.
    ReleaseResponse(connection);
    return result;
}

int32_t RequestAndWait(int32_t handle, uint8_t type, const uint8_t* payload, uint16_t length,
                       MasterConnection** connection) {
    const int32_t result = BeginExchange(handle, type, connection);
    if (result != MLINK_OK) {
        return result;
    }
    if (length > MAX_REQUEST_PAYLOAD) {
        return MLINK_ERR_WRITE;
    }
    if (payload != nullptr && length > 0) {
        std::memcpy(RequestPayload(*connection), payload, length);
    }
    return TransmitAndWait(*connection, length);
}
