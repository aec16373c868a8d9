// SPDX-License-Identifier: MIT
#include <cstdio>

#include "children.h"
#include "device_run.h"
#include "link.h"
#include "masterlink.h"
#include "port_lock.h"
#include "registry.h"

namespace device {

void Emit(const Json& document) {
    const std::string text = document.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

std::string Hex16(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// What a failed call means: the device's refusal by its code, a lost master,
// or the library's result text.
std::string Describe(const Run& run, int32_t result) {
    if (result == MLINK_ERR_MASTER_LOST) {
        return "the master on " + run.port + " was lost";
    }
    if (result > 0 && result <= 0xFFFF && result != MLINK_UNEXPECTED_RESPONSE) {
        return "the device refused: " + Hex16(static_cast<unsigned>(result), 4) + " " +
               GetResultText(result);
    }
    return GetResultText(result);
}

// The reason on standard error and, with --json, an error object on
// standard output. Returns the exit code for a failure.
int Fail(const Run& run, int32_t result, const std::string& text) {
    std::fprintf(stderr, "iolink-device: %s\n", text.c_str());
    if (run.options.json) {
        Json error;
        error["code"] = result;
        error["text"] = text;
        Json document;
        if (!run.port.empty()) {
            document["port"] = run.port;
        }
        document["error"] = error;
        Emit(document);
    }
    return kExitFailed;
}

int FailResult(const Run& run, int32_t result) {
    return Fail(run, result, Describe(run, result));
}

uint32_t Big(const uint8_t* bytes, size_t count) {
    uint32_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

// Opens the port for the run under its lock; 0 or the exit code.
int OpenPort(Run& run) {
    uint32_t holder = 0;
    if (!TakePortLockAfterAnyLook(run.port.c_str(), &holder)) {
        char other[64];
        DescribeLockHolder(holder, other, sizeof other);
        return Fail(run, 0, run.port + " is held by " + other + "; nothing was sent to it");
    }
    uint32_t openError = 0;
    run.handle = OpenMasterPortWithReason(run.port.c_str(), 0, &openError);
    if (run.handle <= 0) {
        ReportOpenFailure(run.port.c_str(), openError);
        GivePortLock(run.port.c_str());
        return Fail(run, run.handle,
                    "the port " + run.port + " could not be opened: " + GetResultText(run.handle));
    }
    return 0;
}

void ClosePort(Run& run) {
    if (run.handle > 0) {
        CloseMasterPort(run.handle);
        run.handle = 0;
        GivePortLock(run.port.c_str());
    }
}

// Whether the user asked to stop (Ctrl+C, a termination request).
bool StopAsked() {
    return PlatformInterruptsSeen() > 0 || PlatformHeldStop() != 0;
}

// Sleeps up to `ms`, ending at once when a stop is asked.
void SleepUnlessStopped(int ms) {
    if (ms > 0) {
        PlatformWaitForStop(static_cast<uint32_t>(ms));
    }
}

}  // namespace device
