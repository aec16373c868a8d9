// SPDX-License-Identifier: MIT
// Short English texts for the library's results, for a program's messages.
#include "link.h"

namespace {

// An extended command's answer with a non-zero status: 0x100 | status.
constexpr int32_t kExtendedStatusFirst = 0x101;
constexpr int32_t kExtendedStatusLast = 0x1FF;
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

}  // namespace

const char* GetResultText(int32_t result) {
    if (const char* text = LinkCodeText(result)) {
        return text;
    }
    if (result == MLINK_UNEXPECTED_RESPONSE) {
        return "the master answered with an unexpected frame type";
    }
    if (result == MLINK_CONTROL_REFUSED) {
        return "the master refused the control command (status 1)";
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
