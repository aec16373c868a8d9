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

// Appends `item` to a comma-separated list in `list` (size bytes, terminator
// included), with ", " before it unless the list is empty; an item that would
// not fit whole is left out. False when it was left out.
inline bool AppendListItem(char* list, size_t size, const char* item) {
    const size_t used = strnlen(list, size);
    const size_t separator = used == 0 ? 0 : 2;
    const size_t length = std::strlen(item);
    if (used + separator + length >= size) {
        return false;
    }
    std::memcpy(list + used, ", ", separator);
    std::memcpy(list + used + separator, item, length + 1);
    return true;
}
