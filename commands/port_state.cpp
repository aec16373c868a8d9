// SPDX-License-Identifier: MIT
// The IO-Link port and the master: control, the port state and port
// information, master status and extended commands, and the calls that
// exchange no frame.
#include <cstring>

#include "exchange.h"
#include "text.h"

namespace {

// Controls the port and reports on port and master, with one request and one checked answer per
// exchange. QueryPortState and ReadFirstPage are the building blocks of both port information
// calls, which run them in that order and stop at the first failure. ReadFirstPage relies on
// ReadParameter, which enters RunCommand again within the caller's own. A response is copied or
// evaluated before FinishExchange releases it, and results may be status bytes or device error
// codes as well as link codes.
constexpr int32_t kControlRefused = MLINK_CONTROL_REFUSED;

// Port state bytes as the master reports them.
struct PortState {
    // Also sets the length rule of QueryPortState: an answer needs at least this many payload
    // bytes, and just this many are copied.
    uint8_t bytes[4];
};

// The port state query: FRAME_TYPE_PORT_STATE with two payload bytes, sent as zeros.
// Gives 0 and the four state bytes, -1 for another answer (or one too short
// to hold them), or a link code.
int32_t QueryPortState(int32_t handle, PortState* state) {
    const uint8_t request[2] = {0, 0};
    MasterConnection* connection = nullptr;
    const int32_t result = RequestAndWait(handle, FRAME_TYPE_PORT_STATE, request, 2, &connection);
    if (result != MLINK_OK) {
        return result;
    }
    if (GetResponseType(connection) != FRAME_TYPE_PORT_STATE ||
        ResponsePayloadLength(connection) < sizeof state->bytes) {
        return FinishExchange(connection, MLINK_ERR_WRITE);
    }
    // The copy must precede the release below, since the payload still lies in the connection's
    // response slot.
    std::memcpy(state->bytes, ResponsePayload(connection), sizeof state->bytes);
    return FinishExchange(connection, MLINK_OK);
}

// The record's port name field holds four characters. A longer connection
// name keeps its last four, where the port's number stands (ttyUSB0 gives
// USB0, COM10 gives OM10).
void CopyPortName(char (&field)[5], const char* portName) {
    // COM10 has length 5, so the copy starts at offset 1; a name of four characters or fewer is
    // taken from its start.
    const size_t length = std::strlen(portName);
    CopyText(field, length > 4 ? portName + (length - 4) : portName);
}

// Reads the device's first parameter page (index 0, subindex 0).
int32_t ReadFirstPage(int32_t handle, ParameterRecord* page) {
    // The rest of the record may be uninitialised, because ReadParameter resets data, count and
    // error code before it sends.
    page->index = 0;
    page->subindex = 0;
    return ReadParameter(handle, page);
}

}  // namespace

int32_t SendControl(int32_t handle, uint8_t value, uint8_t selector) {
    return RunCommand(handle, [&]() -> int32_t {
        // The wire order is selector, then value, the reverse of the parameter order.
        const uint8_t request[2] = {selector, value};
        MasterConnection* connection = nullptr;
        int32_t result = RequestAndWait(handle, FRAME_TYPE_CONTROL, request, 2, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        // Any answer type will do, but it must carry its status byte.
        if (ResponsePayloadLength(connection) < 1) {
            return FinishExchange(connection, MLINK_ERR_WRITE);
        }
        const uint8_t status = ResponsePayload(connection)[0];
        // Two status bytes mean success, 0 and 21. Status 1 gets a result of its own so that
        // callers can tell a refusal from a failed exchange.
        if (status == 0 || status == 21) {
            result = MLINK_OK;
        } else if (status == 1) {
            result = kControlRefused;
        } else {
            result = MLINK_ERR_WRITE;
        }
        return FinishExchange(connection, result);
    });
}

int32_t SendControlValue(int32_t handle, uint8_t value) {
    return RunCommand(handle, [&]() -> int32_t {
        // The first byte carries nothing here and goes out as zero.
        const uint8_t request[2] = {0, value};
        MasterConnection* connection = nullptr;
        const int32_t result = RequestAndWait(handle, FRAME_TYPE_CONTROL, request, 2, &connection);
        // A response of any type or content counts as success; it is released without being read.
        return result != MLINK_OK ? result : FinishExchange(connection, MLINK_OK);
    });
}

int32_t ReadPortInfo(int32_t handle, PortInfo* info) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        // Checks the handle before the caller's record is touched and supplies the port name for
        // later. It holds no response, so the early returns below have nothing to release.
        int32_t result = AcquireConnection(handle, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        std::memset(info, 0, sizeof *info);
        // Stays in place if either exchange fails, and is replaced only after the page has been
        // read.
        CopyText(info->portName, "N/A");

        PortState state;
        result = QueryPortState(handle, &state);
        if (result != MLINK_OK) {
            return result;
        }
        info->portState0 = state.bytes[0];
        info->portState1 = state.bytes[1];
        info->portState2 = state.bytes[2];
        info->portState3 = state.bytes[3];

        ParameterRecord page;
        // The state query has released its response by now, so the slot is free for this second
        // exchange. On failure the state bytes stored above remain in the record.
        result = ReadFirstPage(handle, &page);
        if (result != MLINK_OK) {
            return result;
        }
        CopyPortName(info->portName, connection->portName);
        // Bytes keep their page order. If the device returned a shorter page, the missing ones are
        // zero, because ReadParameter clears the data first.
        std::memcpy(info->vendorId, &page.data[7], sizeof info->vendorId);
        std::memcpy(info->deviceId, &page.data[9], sizeof info->deviceId);
        std::memcpy(info->functionId, &page.data[12], sizeof info->functionId);
        return MLINK_OK;
    });
}

int32_t ReadPortInfoExtended(int32_t handle, PortInfoExtended* info) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        int32_t result = AcquireConnection(handle, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        // The only default here: on failure the port name stays all zeros, unlike the N/A of
        // ReadPortInfo.
        std::memset(info, 0, sizeof *info);

        PortState state;
        result = QueryPortState(handle, &state);
        if (result != MLINK_OK) {
            return result;
        }
        info->portState0 = state.bytes[0];
        info->portState1 = state.bytes[1];
        info->portState2 = state.bytes[2];
        // Narrowed to the record's single byte; bits above the low eight are dropped. It is
        // computed after the state query, so it is set even when the page read then fails.
        info->linkStatus = static_cast<uint8_t>(ComputeLinkStatus(connection) & 0xFF);

        ParameterRecord page;
        result = ReadFirstPage(handle, &page);
        if (result != MLINK_OK) {
            return result;
        }
        CopyPortName(info->portName, connection->portName);
        // Single page bytes are stored raw, with no scaling or decoding.
        info->minCycleTime = page.data[2];
        info->mSequenceCapability = page.data[3];
        info->revisionId = page.data[4];
        info->processDataIn = page.data[5];
        info->processDataOut = page.data[6];
        std::memcpy(info->vendorId, &page.data[7], sizeof info->vendorId);
        std::memcpy(info->deviceId, &page.data[9], sizeof info->deviceId);
        std::memcpy(info->functionId, &page.data[12], sizeof info->functionId);
        return MLINK_OK;
    });
}

int32_t ReadMasterStatus(int32_t handle) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        const int32_t result =
            RequestAndWait(handle, FRAME_TYPE_MASTER_STATUS, nullptr, 0, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        if (GetResponseType(connection) != FRAME_TYPE_MASTER_STATUS ||
            ResponsePayloadLength(connection) < 1) {
            return FinishExchange(connection, MLINK_ERR_WRITE);
        }
        // The master's status byte becomes the result, 0 to 255, so callers must not take every
        // non-zero value for a failed exchange.
        return FinishExchange(connection, ResponsePayload(connection)[0]);
    });
}

// Sends code, count and data, and sorts the answer into three outcomes: a non-zero status comes
// back with a flag, a single data byte comes back as the result, and any other count fills the
// receive buffer.
int32_t RunExtendedCommand(int32_t handle, uint8_t code, uint8_t sendCount, const uint8_t* sendData,
                           uint8_t* receiveCount, uint8_t* receiveBuffer) {
    return RunCommand(handle, [&]() -> int32_t {
        // Sized for the largest sendCount, 255, plus the code and count bytes, so the copy below
        // cannot overrun it.
        uint8_t request[2 + 255];
        request[0] = code;
        request[1] = sendCount;
        if (sendCount > 0) {
            std::memcpy(&request[2], sendData, sendCount);
        }
        MasterConnection* connection = nullptr;
        const int32_t result = RequestAndWait(handle, FRAME_TYPE_EXTENDED_COMMAND, request,
                                              static_cast<uint16_t>(sendCount + 2), &connection);
        if (result != MLINK_OK) {
            return result;
        }
        const uint8_t* payload = ResponsePayload(connection);
        const uint16_t received = ResponsePayloadLength(connection);
        if (GetResponseType(connection) != FRAME_TYPE_EXTENDED_COMMAND || received < 1) {
            return FinishExchange(connection, MLINK_ERR_WRITE);
        }
        if (payload[0] != 0) {
            // The flag keeps a status apart from a one-byte answer, which is returned without it.
            return FinishExchange(connection, EXTENDED_STATUS_FLAG | payload[0]);
        }
        // The count must be there, and so must the bytes it announces.
        if (received < 2 || payload[1] + 2 > received) {
            return FinishExchange(connection, MLINK_ERR_WRITE);
        }
        const uint8_t count = payload[1];
        // With count 1 the outputs are not written, so a caller should set receiveCount beforehand
        // if it needs to recognise this case.
        if (count == 1) {
            return FinishExchange(connection, payload[2]);
        }
        *receiveCount = count;
        std::memcpy(receiveBuffer, &payload[2], count);
        return FinishExchange(connection, MLINK_OK);
    });
}

int32_t GetLinkStatus(int32_t handle, uint32_t* status) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        // No frame is sent, so there is no FinishExchange on this path; status is left alone when
        // the handle is refused.
        const int32_t result = AcquireConnection(handle, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        *status = ComputeLinkStatus(connection);
        return MLINK_OK;
    });
}

// Fills in fixed texts without a handle, so it can be called before any connection exists.
int32_t GetLibraryInfo(LibraryInfo* info) {
    CopyText(info->libraryNumber, "5001");
    CopyText(info->libraryDate, "28.02.2008");
    CopyText(info->libraryVersion, "0.2");
    return MLINK_OK;
}
