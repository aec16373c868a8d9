// SPDX-License-Identifier: MIT
// The trace of the link's traffic: one function of the program's, or none.
#include "link.h"

namespace {

std::atomic<LinkTraceFunction> g_linkTrace{nullptr};

}  // namespace

void SetLinkTrace(LinkTraceFunction function) {
    g_linkTrace.store(function, std::memory_order_release);
}

bool LinkTraceOn() {
    return g_linkTrace.load(std::memory_order_acquire) != nullptr;
}

void TraceLink(const LinkTraceRecord& record) {
    const LinkTraceFunction function = g_linkTrace.load(std::memory_order_acquire);
    if (function != nullptr) {
        function(&record);
    }
}
