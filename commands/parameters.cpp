// SPDX-License-Identifier: MIT
// Device parameters: reading and writing a parameter by index and subindex.
#include <cstring>

#include "exchange.h"

namespace {

// Payload bytes 0 to 2 of both parameter commands: index, low byte first,
// then subindex.
void PutParameterAddress(uint8_t* request, const ParameterRecord* record) {
    request[0] = static_cast<uint8_t>(record->index & 0xFF);
    request[1] = static_cast<uint8_t>(record->index >> 8);
    request[2] = record->subindex;
}

// An error answer of a parameter command: its two bytes go to the record and,
// high byte first, make the result. One without both bytes is unexpected.
int32_t TakeErrorAnswer(MasterConnection* connection, ParameterRecord* record) {
    if (ResponsePayloadLength(connection) < 2) {
        return FinishExchange(connection, MLINK_UNEXPECTED_RESPONSE);
    }
    const uint8_t* payload = ResponsePayload(connection);
    record->errorCode[0] = payload[0];
    record->errorCode[1] = payload[1];
    return FinishExchange(connection, payload[0] * 256 + payload[1]);
}

}  // namespace

int32_t ReadParameter(int32_t handle, ParameterRecord* record) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        int32_t result = BeginExchange(handle, FRAME_TYPE_PARAMETER_READ, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        uint8_t* request = RequestPayload(connection);
        PutParameterAddress(request, record);
        std::memset(record->data, 0, sizeof record->data);
        record->count = 0;
        record->errorCode[0] = record->errorCode[1] = 0;

        result = TransmitAndWait(connection, 3);
        if (result != MLINK_OK) {
            return result;
        }
        const uint8_t* payload = ResponsePayload(connection);
        const uint16_t received = ResponsePayloadLength(connection);
        const uint8_t type = GetResponseType(connection);
        // An answer that does not carry what it announces is no answer to use.
        if (type == FRAME_TYPE_PARAMETER_DATA && received >= 1 && payload[0] < received) {
            record->count = payload[0];
            std::memcpy(record->data, &payload[1], record->count);
            return FinishExchange(connection, MLINK_OK);
        }
        if (type == FRAME_TYPE_PARAMETER_READ_ERROR) {
            return TakeErrorAnswer(connection, record);
        }
        return FinishExchange(connection, MLINK_UNEXPECTED_RESPONSE);
    });
}

int32_t WriteParameter(int32_t handle, ParameterRecord* record) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        int32_t result = BeginExchange(handle, FRAME_TYPE_PARAMETER_WRITE, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        uint8_t* request = RequestPayload(connection);
        PutParameterAddress(request, record);
        request[3] = record->count;
        std::memcpy(&request[4], record->data, record->count);

        result = SendRequest(connection, static_cast<uint16_t>(record->count + 9));
        // The record gives up the written data whatever the send did.
        std::memset(record->data, 0, sizeof record->data);
        record->count = 0;
        record->errorCode[0] = record->errorCode[1] = 0;
        if (result != MLINK_OK) {
            return result;
        }
        result = WaitForResponse(connection);
        if (result != MLINK_OK) {
            return result;
        }
        const uint8_t type = GetResponseType(connection);
        if (type == FRAME_TYPE_PARAMETER_WRITE_DONE) {
            return FinishExchange(connection, MLINK_OK);
        }
        if (type == FRAME_TYPE_PARAMETER_WRITE_ERROR) {
            return TakeErrorAnswer(connection, record);
        }
        return FinishExchange(connection, MLINK_UNEXPECTED_RESPONSE);
    });
}
