// SPDX-License-Identifier: MIT
// Process data: reading it, writing it, and exchanging it in one command.
#include <cstring>

#include "exchange.h"

namespace {

// The answer of a reading process-data command: the whole payload is data.
// An answer of another type gives -1 and leaves the outputs alone.
int32_t TakeProcessData(MasterConnection* connection, uint8_t type, uint8_t* buffer, int32_t* count,
                        uint32_t* linkStatus) {
    if (GetResponseType(connection) != type) {
        return FinishExchange(connection, MLINK_ERR_WRITE);
    }
    // A bare header (even one announcing less than five bytes) carries no data.
    const uint16_t received = ResponsePayloadLength(connection);
    std::memcpy(buffer, ResponsePayload(connection), received);
    *count = received;
    FinishExchange(connection, MLINK_OK);
    *linkStatus = ComputeLinkStatus(connection);
    return MLINK_OK;
}

int32_t ReadProcessData(int32_t handle, uint8_t type, uint8_t* buffer, int32_t* count,
                        uint32_t* linkStatus) {
    MasterConnection* connection = nullptr;
    const int32_t result = RequestAndWait(handle, type, nullptr, 0, &connection);
    return result != MLINK_OK ? result
                              : TakeProcessData(connection, type, buffer, count, linkStatus);
}

// A send count the request buffer can carry, or false.
bool SendCountFits(const int32_t* count) {
    return *count >= 0 && *count <= MAX_REQUEST_PAYLOAD;
}

}  // namespace

int32_t ReadProcessData10(int32_t handle, uint8_t* buffer, int32_t* count, uint32_t* linkStatus) {
    return RunCommand(handle, [&]() -> int32_t {
        return ReadProcessData(handle, FRAME_TYPE_PROCESS_DATA_10, buffer, count, linkStatus);
    });
}

int32_t ReadProcessData13(int32_t handle, uint8_t* buffer, int32_t* count, uint32_t* linkStatus) {
    return RunCommand(handle, [&]() -> int32_t {
        return ReadProcessData(handle, FRAME_TYPE_PROCESS_DATA_13, buffer, count, linkStatus);
    });
}

int32_t WriteProcessData(int32_t handle, const uint8_t* data, const int32_t* count) {
    return RunCommand(handle, [&]() -> int32_t {
        // A count the request cannot carry is refused before anything is sent.
        if (!SendCountFits(count)) {
            return MLINK_ERR_WRITE;
        }
        MasterConnection* connection = nullptr;
        const int32_t result = RequestAndWait(handle, FRAME_TYPE_PROCESS_DATA_WRITE, data,
                                              static_cast<uint16_t>(*count), &connection);
        if (result != MLINK_OK) {
            return result;
        }
        return FinishExchange(connection,
                              GetResponseType(connection) == FRAME_TYPE_PROCESS_DATA_WRITE
                                  ? MLINK_OK
                                  : MLINK_ERR_WRITE);
    });
}

int32_t ExchangeProcessData(int32_t handle, const uint8_t* sendData, const int32_t* sendCount,
                            uint8_t* receiveBuffer, int32_t* receiveCount, uint32_t* linkStatus) {
    return RunCommand(handle, [&]() -> int32_t {
        if (!SendCountFits(sendCount)) {
            return MLINK_ERR_WRITE;
        }
        MasterConnection* connection = nullptr;
        const int32_t result = RequestAndWait(handle, FRAME_TYPE_PROCESS_DATA_EXCHANGE, sendData,
                                              static_cast<uint16_t>(*sendCount), &connection);
        return result != MLINK_OK ? result
                                  : TakeProcessData(connection, FRAME_TYPE_PROCESS_DATA_EXCHANGE,
                                                    receiveBuffer, receiveCount, linkStatus);
    });
}
