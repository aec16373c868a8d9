// SPDX-License-Identifier: MIT
// Short English texts for the library's results, for a program's messages.
#include "link.h"

namespace {

// An extended command's answer with a non-zero status.
constexpr int32_t kExtendedStatusFirst = EXTENDED_STATUS_FLAG | 0x01;
constexpr int32_t kExtendedStatusLast = EXTENDED_STATUS_FLAG | 0xFF;
// The largest two-byte error code of a parameter command.
constexpr int32_t kLargestErrorCode = 0xFFFF;

const char* LinkCodeText(int32_t result) {
    switch (result) {
        case MLINK_OK:
            return "success";
        case MLINK_ERR_WRITE:
            return "request not written whole, answer broken off or of another type, or close "
                   "failed";
        case MLINK_ERR_OPEN:
            return "the port could not be opened";
        case MLINK_ERR_CONFIGURE:
            return "the port could not be configured";
        case MLINK_ERR_NO_SLOT:
            return "no free connection: 19 are open";
        case MLINK_ERR_MASTER_LOST:
            return "the master was lost; the connection is closed";
        case MLINK_ERR_TIMEOUT:
            return "no answer in time, or a write moved nothing";
        case MLINK_ERR_INVALID_HANDLE:
            return "not the handle of an open connection";
        case MLINK_ERR_NO_EVENT:
            return "no event pending";
        default:
            return nullptr;
    }
}

// The device's error codes of IO-Link parameter access (ISDU ErrorType: the
// error code in the high byte, 0x80 for the device's, the additional code in
// the low byte), as the standard names them.
const char* DeviceErrorText(int32_t code) {
    switch (code) {
        case 0x8000:
            return "device application error, no details";
        case 0x8011:
            return "index not available";
        case 0x8012:
            return "subindex not available";
        case 0x8021:
            return "service temporarily not available: local control";
        case 0x8022:
            return "service temporarily not available: device control";
        case 0x8023:
            return "access denied";
        case 0x8030:
            return "parameter value out of range";
        case 0x8031:
            return "parameter value above limit";
        case 0x8032:
            return "parameter value below limit";
        case 0x8033:
            return "parameter length overrun";
        case 0x8034:
            return "parameter length underrun";
        case 0x8035:
            return "function not available";
        case 0x8036:
            return "function temporarily unavailable";
        case 0x8040:
            return "invalid parameter set";
        case 0x8041:
            return "inconsistent parameter set";
        case 0x8082:
            return "application not ready";
        default:
            break;
    }
    if (code >= 0x8100 && code <= 0x81FF) {
        return "vendor-specific device error";
    }
    return nullptr;
}

}  // namespace

const char* GetResultText(int32_t result) {
    if (const char* text = LinkCodeText(result)) {
        return text;
    }
    if (result == MLINK_UNEXPECTED_RESPONSE) {
        return "the master answered with an unexpected frame type";
    }
    // The same number answers a control command and a parameter access.
    if (result == MLINK_CONTROL_REFUSED) {
        return "service temporarily not available (a parameter access), or the master refused "
               "the control command (status 1)";
    }
    if (const char* text = DeviceErrorText(result)) {
        return text;
    }
    if (result >= 1 && result <= 0xFF) {
        return "status or error code from the master";
    }
    if (result >= kExtendedStatusFirst && result <= kExtendedStatusLast) {
        return "the master refused the extended command (0x100 and its status)";
    }
    if (result > 0 && result <= kLargestErrorCode) {
        return "error code from the master or the device (first byte high)";
    }
    return "unknown result code";
}
