// SPDX-License-Identifier: MIT
// Boot-loader commands: start the download state, erase, write blocks,
// restart. Each answer carries a status byte, 0 for success.
#include <cstring>

#include "exchange.h"

namespace {

// The answer's status byte when it is of the command's own type; an answer
// of another type, or one without a status byte, is unexpected.
int32_t StatusOfAnswer(MasterConnection* connection, uint8_t type) {
    if (GetResponseType(connection) != type ||
        ResponsePayloadLength(connection) < STATUS_PAYLOAD_SIZE) {
        return FinishExchange(connection, MLINK_UNEXPECTED_RESPONSE);
    }
    return FinishExchange(connection, ResponsePayload(connection)[0]);
}

int32_t RunStatusCommand(int32_t handle, uint8_t type) {
    MasterConnection* connection = nullptr;
    const int32_t result = RequestAndWait(handle, type, nullptr, 0, &connection);
    return result != MLINK_OK ? result : StatusOfAnswer(connection, type);
}

}  // namespace

int32_t StartDownload(int32_t handle) {
    return RunCommand(
        handle, [&]() -> int32_t { return RunStatusCommand(handle, FRAME_TYPE_START_DOWNLOAD); });
}

int32_t EraseFlash(int32_t handle) {
    return RunCommand(
        handle, [&]() -> int32_t { return RunStatusCommand(handle, FRAME_TYPE_ERASE_FLASH); });
}

int32_t RestartMaster(int32_t handle) {
    return RunCommand(
        handle, [&]() -> int32_t { return RunStatusCommand(handle, FRAME_TYPE_RESTART_MASTER); });
}

int32_t WriteFlashBlock(int32_t handle, uint16_t address, uint8_t length, const uint8_t* data) {
    return RunCommand(handle, [&]() -> int32_t {
        uint8_t payload[FLASH_BLOCK_HEADER_SIZE + 255];
        payload[0] = length;
        payload[1] = static_cast<uint8_t>(address & 0xFF);
        payload[2] = static_cast<uint8_t>(address >> 8);
        if (length > 0) {
            std::memcpy(&payload[FLASH_BLOCK_HEADER_SIZE], data, length);
        }
        MasterConnection* connection = nullptr;
        const int32_t result =
            RequestAndWait(handle, FRAME_TYPE_WRITE_FLASH_BLOCK, payload,
                           static_cast<uint16_t>(FLASH_BLOCK_HEADER_SIZE + length), &connection);
        return result != MLINK_OK ? result
                                  : StatusOfAnswer(connection, FRAME_TYPE_WRITE_FLASH_BLOCK);
    });
}
