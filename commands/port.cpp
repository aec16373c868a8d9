// SPDX-License-Identifier: MIT
// The IO-Link port of the master: control, port information, device
// parameters, process data, master status and extended commands, and the
// calls that exchange no frame.
#include <cstdio>
#include <cstring>

#include "exchange.h"
#include "text.h"

namespace {

// Runs the port commands of the master and turns each answer into a result code and, where there
// is data, the caller's outputs. A command goes through RunCommand, sends its request, checks the
// answer's type or length as far as it depends on them, copies what it needs and then releases the
// slot with FinishExchange. Port information chains two exchanges, the state query and the first
// parameter page, and the first is released before the second begins. The int32_t result carries
// more than success or failure: device error codes, status bytes and one-byte answers also come
// back through it.
constexpr uint8_t kControlType = 1;
constexpr uint8_t kParameterReadType = 2;
constexpr uint8_t kParameterWriteType = 3;
// Parameter commands are answered under other types than they are sent: 2 comes back as 9 with
// data or 6 with an error, 3 as 8 when done or 7 with an error. Process data, port state, master
// status and extended commands must be answered under their own type.
constexpr uint8_t kParameterReadErrorType = 6;
constexpr uint8_t kParameterWriteErrorType = 7;
constexpr uint8_t kParameterWriteDoneType = 8;
constexpr uint8_t kParameterDataType = 9;
constexpr uint8_t kProcessData10Type = 10;
constexpr uint8_t kProcessDataWriteType = 11;
constexpr uint8_t kProcessDataExchangeType = 12;
constexpr uint8_t kProcessData13Type = 13;
constexpr uint8_t kPortStateType = 14;
constexpr uint8_t kMasterStatusType = 0xDD;
constexpr uint8_t kExtendedCommandType = 0xDE;

// What SendControl gives for status byte 1, kept apart from the MLINK_ERR_WRITE that unknown
// status bytes give.
constexpr int32_t kControlRefused = 32800;
// Marks a non-zero extended command status, so that it cannot be mistaken for a one-byte answer,
// which is returned bare as 0 to 255. Status 5 becomes 0x105, which is 261.
constexpr int32_t kExtendedStatusFlag = 0x100;

// Port state bytes as the master reports them.
struct PortState {
    // The size of this array is both the shortest payload QueryPortState accepts and the number of
    // bytes it copies; further payload bytes are ignored.
    uint8_t bytes[4];
};

// The port state query: frame type 14 with two payload bytes, sent as zeros.
// Gives 0 and the four state bytes, -1 for another answer (or one too short
// to hold them), or a link code.
int32_t QueryPortState(int32_t handle, PortState* state) {
    const uint8_t request[2] = {0, 0};
    MasterConnection* connection = nullptr;
    const int32_t result = RequestAndWait(handle, kPortStateType, request, 2, &connection);
    if (result != MLINK_OK) {
        return result;
    }
    if (GetResponseType(connection) != kPortStateType ||
        ResponsePayloadLength(connection) < sizeof state->bytes) {
        return FinishExchange(connection, MLINK_ERR_WRITE);
    }
    std::memcpy(state->bytes, ResponsePayload(connection), sizeof state->bytes);
    // The slot is free again from here, so a caller can start its next exchange at once.
    return FinishExchange(connection, MLINK_OK);
}

// The record's port name field holds four characters. A longer connection
// name keeps its last four, where the port's number stands (ttyUSB0 gives
// USB0, COM10 gives OM10).
void CopyPortName(char (&field)[5], const char* portName) {
    // With ttyUSB0 the length is 7 and the copy starts at offset 3; COM3 has just four characters
    // and is copied whole. The fifth element of the field is for the terminator.
    const size_t length = std::strlen(portName);
    CopyText(field, length > 4 ? portName + (length - 4) : portName);
}

// Reads the device's first parameter page (index 0, subindex 0).
int32_t ReadFirstPage(int32_t handle, ParameterRecord* page) {
    // Only the address needs setting: ReadParameter clears data, count and error code itself
    // before it sends. Page bytes the device did not return therefore read as zero.
    page->index = 0;
    page->subindex = 0;
    return ReadParameter(handle, page);
}

// Payload bytes 0 to 2 of both parameter commands: index, low byte first,
// then subindex.
void PutParameterAddress(uint8_t* request, const ParameterRecord* record) {
    // Index 0x1234 goes out as 0x34, 0x12.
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
    // The bytes are stored before FinishExchange, because payload points into the response slot
    // that it releases.
    record->errorCode[0] = payload[0];
    record->errorCode[1] = payload[1];
    // Bytes 0x80 and 0x11 give 128 * 256 + 17 = 32785, so the caller sees the device's code as the
    // plain result of the call.
    return FinishExchange(connection, payload[0] * 256 + payload[1]);
}

// The answer of a reading process-data command: the whole payload is data.
// An answer of another type gives -1 and leaves the outputs alone.
int32_t TakeProcessData(MasterConnection* connection, uint8_t type, uint8_t* buffer, int32_t* count,
                        uint32_t* linkStatus) {
    if (GetResponseType(connection) != type) {
        return FinishExchange(connection, MLINK_ERR_WRITE);
    }
    // A bare header (even one announcing less than five bytes) carries no data.
    const uint16_t received = ResponsePayloadLength(connection);
    // The count is an output only and says nothing about the room in the buffer, so the caller has
    // to provide enough for the largest payload a response can carry.
    std::memcpy(buffer, ResponsePayload(connection), received);
    *count = received;
    // Released only after the copy, since the source of the copy is the slot itself. The result is
    // MLINK_OK whatever the link status turns out to be.
    FinishExchange(connection, MLINK_OK);
    *linkStatus = ComputeLinkStatus(connection);
    return MLINK_OK;
}

// Sends a bare header of the given type and expects the answer under that same type. When the
// exchange fails no response is held, so the code is returned without a release and the outputs
// stay untouched.
int32_t ReadProcessData(int32_t handle, uint8_t type, uint8_t* buffer, int32_t* count,
                        uint32_t* linkStatus) {
    MasterConnection* connection = nullptr;
    const int32_t result = RequestAndWait(handle, type, nullptr, 0, &connection);
    return result != MLINK_OK ? result
                              : TakeProcessData(connection, type, buffer, count, linkStatus);
}

// A send count the request buffer can carry, or false.
bool SendCountFits(const int32_t* count) {
    // Has to run on the full int32_t, before the callers narrow the count to uint16_t: 65538 would
    // become 2 there and pass the length check in RequestAndWait. A count of zero is allowed and
    // sends a request without payload.
    return *count >= 0 && *count <= MAX_REQUEST_PAYLOAD;
}

}  // namespace

// The parameters come as value, then selector, but the frame carries the selector first.
int32_t SendControl(int32_t handle, uint8_t value, uint8_t selector) {
    return RunCommand(handle, [&]() -> int32_t {
        const uint8_t request[2] = {selector, value};
        MasterConnection* connection = nullptr;
        int32_t result = RequestAndWait(handle, kControlType, request, 2, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        // Any answer type will do, but it must carry its status byte.
        if (ResponsePayloadLength(connection) < 1) {
            return FinishExchange(connection, MLINK_ERR_WRITE);
        }
        const uint8_t status = ResponsePayload(connection)[0];
        // Statuses 0 and 21 both count as success, 1 is a refusal with its own code, and any other
        // value is reported as a general failure.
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
        const int32_t result = RequestAndWait(handle, kControlType, request, 2, &connection);
        // The answer is not looked at: once a response has arrived the call succeeds, whatever its
        // type or status. It still has to be released. SendControl is the variant that evaluates
        // the status byte.
        return result != MLINK_OK ? result : FinishExchange(connection, MLINK_OK);
    });
}

// Fills the record from two exchanges in turn, so a failure can leave it partly filled. If the
// state query fails, it holds zeros and the name N/A; if the page read fails, the port state bytes
// are already set but the name is still N/A.
int32_t ReadPortInfo(int32_t handle, PortInfo* info) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        // Acquired here for the port name used below, and to reject a bad handle before the record
        // is cleared. The two exchanges acquire the connection again for themselves.
        int32_t result = AcquireConnection(handle, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        std::memset(info, 0, sizeof *info);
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
        // ReadParameter enters RunCommand a second time inside the one already running, so
        // RunCommand has to allow nesting on the same handle. A device error code from the page
        // read is returned unchanged.
        result = ReadFirstPage(handle, &page);
        if (result != MLINK_OK) {
            return result;
        }
        CopyPortName(info->portName, connection->portName);
        // The ids are copied byte by byte in page order, with no conversion to a number; the size
        // of each field decides how many bytes are taken from its offset.
        std::memcpy(info->vendorId, &page.data[7], sizeof info->vendorId);
        std::memcpy(info->deviceId, &page.data[9], sizeof info->deviceId);
        std::memcpy(info->functionId, &page.data[12], sizeof info->functionId);
        return MLINK_OK;
    });
}

// Works like ReadPortInfo but keeps only three state bytes and adds the link status and page bytes
// 2 to 6. The name has no N/A default here: it stays all zeros until the page has been read.
int32_t ReadPortInfoExtended(int32_t handle, PortInfoExtended* info) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        int32_t result = AcquireConnection(handle, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        std::memset(info, 0, sizeof *info);

        PortState state;
        result = QueryPortState(handle, &state);
        if (result != MLINK_OK) {
            return result;
        }
        info->portState0 = state.bytes[0];
        info->portState1 = state.bytes[1];
        info->portState2 = state.bytes[2];
        // The record has one byte for the status, so only the low eight bits are kept;
        // GetLinkStatus gives all 32.
        info->linkStatus = static_cast<uint8_t>(ComputeLinkStatus(connection) & 0xFF);

        ParameterRecord page;
        result = ReadFirstPage(handle, &page);
        if (result != MLINK_OK) {
            return result;
        }
        CopyPortName(info->portName, connection->portName);
        // Page bytes 2 to 6 are taken over as raw values, without splitting them into bit fields
        // or converting units.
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

// Uses index and subindex of the record as input and the remaining fields as output. The result is
// 0 with data, the device's two-byte error code, MLINK_UNEXPECTED_RESPONSE for an unusable answer,
// or a link code.
int32_t ReadParameter(int32_t handle, ParameterRecord* record) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        int32_t result = BeginExchange(handle, kParameterReadType, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        uint8_t* request = RequestPayload(connection);
        PutParameterAddress(request, record);
        // Cleared before sending, so that a failed read cannot leave data from an earlier one in
        // the record. If BeginExchange fails, this is not reached and the record keeps its
        // contents.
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
        if (type == kParameterDataType && received >= 1 && payload[0] < received) {
            // The first payload byte counts the data after it, so it must be smaller than the
            // payload length: a count of 4 needs at least 5 bytes. Anything after the counted data
            // is ignored.
            record->count = payload[0];
            std::memcpy(record->data, &payload[1], record->count);
            return FinishExchange(connection, MLINK_OK);
        }
        if (type == kParameterReadErrorType) {
            return TakeErrorAnswer(connection, record);
        }
        return FinishExchange(connection, MLINK_UNEXPECTED_RESPONSE);
    });
}

// The record is input and output at once: its data and count are sent, then wiped, and only an
// error code may be filled in afterwards. A caller that wants to repeat the write must set data
// and count again.
int32_t WriteParameter(int32_t handle, ParameterRecord* record) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        int32_t result = BeginExchange(handle, kParameterWriteType, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        uint8_t* request = RequestPayload(connection);
        PutParameterAddress(request, record);
        request[3] = record->count;
        std::memcpy(&request[4], record->data, record->count);

        // SendRequest takes the length of the whole frame, so the data count is raised by the four
        // payload bytes in front of the data and by the frame header. Sending and waiting are
        // separate calls here so that the record can be cleared in between.
        result = SendRequest(connection, static_cast<uint16_t>(record->count + 9));
        // The record gives up the written data whatever the send did.
        std::memset(record->data, 0, sizeof record->data);
        // Must come after the send, which computes its length from this count, and before the
        // wait, because an error answer writes errorCode anew.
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
        // The type alone confirms the write; no payload is expected or read.
        if (type == kParameterWriteDoneType) {
            return FinishExchange(connection, MLINK_OK);
        }
        if (type == kParameterWriteErrorType) {
            return TakeErrorAnswer(connection, record);
        }
        return FinishExchange(connection, MLINK_UNEXPECTED_RESPONSE);
    });
}

int32_t ReadProcessData10(int32_t handle, uint8_t* buffer, int32_t* count, uint32_t* linkStatus) {
    return RunCommand(handle, [&]() -> int32_t {
        return ReadProcessData(handle, kProcessData10Type, buffer, count, linkStatus);
    });
}

int32_t ReadProcessData13(int32_t handle, uint8_t* buffer, int32_t* count, uint32_t* linkStatus) {
    return RunCommand(handle, [&]() -> int32_t {
        return ReadProcessData(handle, kProcessData13Type, buffer, count, linkStatus);
    });
}

int32_t WriteProcessData(int32_t handle, const uint8_t* data, const int32_t* count) {
    return RunCommand(handle, [&]() -> int32_t {
        // A count the request cannot carry is refused before anything is sent.
        if (!SendCountFits(count)) {
            // Returned before a connection is acquired, so there is nothing to release.
            return MLINK_ERR_WRITE;
        }
        MasterConnection* connection = nullptr;
        const int32_t result = RequestAndWait(handle, kProcessDataWriteType, data,
                                              static_cast<uint16_t>(*count), &connection);
        if (result != MLINK_OK) {
            return result;
        }
        // The answer only has to repeat the request's type; its payload is ignored. The type is
        // read as an argument, before the slot is released.
        return FinishExchange(connection, GetResponseType(connection) == kProcessDataWriteType
                                              ? MLINK_OK
                                              : MLINK_ERR_WRITE);
    });
}

// Writes and reads process data in one exchange: the send data is the request payload, and the
// whole payload of the answer goes to the receive buffer. On failure the receive outputs are not
// written.
int32_t ExchangeProcessData(int32_t handle, const uint8_t* sendData, const int32_t* sendCount,
                            uint8_t* receiveBuffer, int32_t* receiveCount, uint32_t* linkStatus) {
    return RunCommand(handle, [&]() -> int32_t {
        if (!SendCountFits(sendCount)) {
            return MLINK_ERR_WRITE;
        }
        MasterConnection* connection = nullptr;
        const int32_t result = RequestAndWait(handle, kProcessDataExchangeType, sendData,
                                              static_cast<uint16_t>(*sendCount), &connection);
        return result != MLINK_OK ? result
                                  : TakeProcessData(connection, kProcessDataExchangeType,
                                                    receiveBuffer, receiveCount, linkStatus);
    });
}

int32_t ReadMasterStatus(int32_t handle) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        const int32_t result = RequestAndWait(handle, kMasterStatusType, nullptr, 0, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        if (GetResponseType(connection) != kMasterStatusType ||
            ResponsePayloadLength(connection) < 1) {
            return FinishExchange(connection, MLINK_ERR_WRITE);
        }
        // The status byte is itself the result, 0 to 255, so a non-zero return is not necessarily
        // a failure.
        return FinishExchange(connection, ResponsePayload(connection)[0]);
    });
}

// The request is the code, the send count and the data. The answer is a status byte, then, when
// that is zero, a count and that many bytes. Depending on them the caller gets a flagged status, a
// single byte as the result, or a filled buffer.
int32_t RunExtendedCommand(int32_t handle, uint8_t code, uint8_t sendCount, const uint8_t* sendData,
                           uint8_t* receiveCount, uint8_t* receiveBuffer) {
    return RunCommand(handle, [&]() -> int32_t {
        // Room for the code, the count and 255 data bytes, the most a uint8_t count can ask for.
        uint8_t request[2 + 255];
        request[0] = code;
        request[1] = sendCount;
        if (sendCount > 0) {
            std::memcpy(&request[2], sendData, sendCount);
        }
        MasterConnection* connection = nullptr;
        const int32_t result = RequestAndWait(handle, kExtendedCommandType, request,
                                              static_cast<uint16_t>(sendCount + 2), &connection);
        if (result != MLINK_OK) {
            return result;
        }
        const uint8_t* payload = ResponsePayload(connection);
        const uint16_t received = ResponsePayloadLength(connection);
        if (GetResponseType(connection) != kExtendedCommandType || received < 1) {
            return FinishExchange(connection, MLINK_ERR_WRITE);
        }
        if (payload[0] != 0) {
            return FinishExchange(connection, kExtendedStatusFlag | payload[0]);
        }
        // The count must be there, and so must the bytes it announces.
        if (received < 2 || payload[1] + 2 > received) {
            // A count of 3 needs five payload bytes, so an answer with only four is turned away
            // here.
            return FinishExchange(connection, MLINK_ERR_WRITE);
        }
        const uint8_t count = payload[1];
        // A single byte is delivered as the result itself, and receiveCount and receiveBuffer are
        // left untouched. A count of zero goes on below and gives MLINK_OK with receiveCount 0.
        if (count == 1) {
            return FinishExchange(connection, payload[2]);
        }
        *receiveCount = count;
        std::memcpy(receiveBuffer, &payload[2], count);
        return FinishExchange(connection, MLINK_OK);
    });
}

// Computes the status from the connection without sending a frame, so no response is held and none
// is released. The output is written only when the handle is accepted.
int32_t GetLinkStatus(int32_t handle, uint32_t* status) {
    return RunCommand(handle, [&]() -> int32_t {
        MasterConnection* connection = nullptr;
        const int32_t result = AcquireConnection(handle, &connection);
        if (result != MLINK_OK) {
            return result;
        }
        *status = ComputeLinkStatus(connection);
        return MLINK_OK;
    });
}

// Needs no handle and no open connection: the values are fixed texts, and the call cannot fail.
int32_t GetLibraryInfo(LibraryInfo* info) {
    CopyText(info->libraryNumber, "5001");
    CopyText(info->libraryDate, "28.02.2008");
    CopyText(info->libraryVersion, "0.2");
    return MLINK_OK;
}
