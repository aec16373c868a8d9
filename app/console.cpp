// SPDX-License-Identifier: MIT
#include "console.h"

#include <cstdarg>
#include <cstdio>

namespace {

FILE* g_dialogue = nullptr;  // nullptr: standard output

FILE* Dialogue() {
    return g_dialogue != nullptr ? g_dialogue : stdout;
}

}  // namespace

void SetDialogueStream(FILE* stream) {
    g_dialogue = stream;
}

void Print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(Dialogue(), format, arguments);
    va_end(arguments);
    std::fflush(Dialogue());
}

void PrintLine(const char* text) {
    std::fprintf(Dialogue(), "%s\n", text);
    std::fflush(Dialogue());
}

void PrintHint(const char* format, ...) {
    std::fflush(stdout);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(stderr);
}
