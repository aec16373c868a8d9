// SPDX-License-Identifier: MIT
// Bounded copies of zero-terminated texts into fixed arrays.
#pragma once

#include <cstddef>
#include <cstring>

// Copies as much of source as fits into destination (size bytes, terminator
// included) and always terminates it.
inline void CopyText(char* destination, size_t size, const char* source) {
    if (size == 0) {
        return;
    }
    const size_t length = strnlen(source, size - 1);
    std::memcpy(destination, source, length);
    destination[length] = '\0';
}

template <size_t N>
inline void CopyText(char (&destination)[N], const char* source) {
    CopyText(destination, N, source);
}
