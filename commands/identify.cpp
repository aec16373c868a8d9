// SPDX-License-Identifier: MIT
// Identification: the master's firmware version and edition.
#include <cstdio>

#include "exchange.h"

// Sends an identify request with no payload and splits the fixed-position answer into version
// digits, version text, edition code and two extra bytes. Once the wait has succeeded, both the
// rejected and the accepted answer leave through FinishExchange, after the payload has been read.
int32_t IdentifyMaster(int32_t handle, IdentInfo* info) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        int32_t result = BeginExchange(handle, FRAME_TYPE_IDENTIFY, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        // Set only after the connection is acquired: a failed BeginExchange leaves the record as
        // it was, a later failure leaves zeros and N/A.
        info->versionDigits[0] = info->versionDigits[1] = info->versionDigits[2] = 0;
        std::snprintf(info->versionText, sizeof info->versionText, "N/A");

        result = TransmitAndWait(connection, 0);
        if (result != MLINK_OK) {
            return result;
        }
        // A foreign answer, or one too short to hold the fields read below, is
        // not an identification.
        if (GetResponseType(connection) != FRAME_TYPE_IDENTIFY ||
            ResponsePayloadLength(connection) < IDENTIFY_PAYLOAD_SIZE) {
            return FinishExchange(connection, MLINK_ERR_WRITE);
        }
        const uint8_t* payload = ResponsePayload(connection);
        for (int i = 0; i < 3; ++i) {
            // Turns an ASCII digit into its value: '2' is 0x32 and gives 2.
            info->versionDigits[i] = static_cast<uint8_t>(payload[i] - 0x30);
        }
        std::snprintf(info->versionText, sizeof info->versionText, "%c.%c.%c", payload[0],
                      payload[1], payload[2]);
        std::snprintf(info->editionCode, sizeof info->editionCode, "%c%c", payload[3], payload[4]);
        info->extraBytes[0] = payload[6];
        info->extraBytes[1] = payload[7];
        return FinishExchange(connection, MLINK_OK);
    });
}
