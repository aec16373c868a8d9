// SPDX-License-Identifier: MIT
// Load and unload hooks of the shared library. Compiled into the shared
// library only: a program that links the static library sets the lock up
// itself, as the tool's entry point does. Both hooks forward to
// LinkModuleEntry (reason 1 attach, 0 detach), which owns the lock.
#if defined(_WIN32)
#include <windows.h>
#endif

#include "masterlink.h"

#if defined(_WIN32)

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
    // Only process attach and detach reach the lock; thread notices are
    // passed on as well and ignored there.
    LinkModuleEntry(module, static_cast<uint32_t>(reason), reserved);
    return TRUE;
}

#else

namespace {

__attribute__((constructor)) void AttachModule() {
    LinkModuleEntry(nullptr, 1, nullptr);
}

__attribute__((destructor)) void DetachModule() {
    LinkModuleEntry(nullptr, 0, nullptr);
}

}  // namespace

#endif
