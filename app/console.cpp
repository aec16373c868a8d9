// SPDX-License-Identifier: MIT
#include "console.h"

#include <cstdarg>
#include <cstdio>

void Print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::fflush(stdout);
}

void PrintLine(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

void PrintHint(const char* format, ...) {
    std::fflush(stdout);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(stderr);
}
