// SPDX-License-Identifier: MIT
#include "console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "child_report.h"

namespace {

FILE* g_dialogue = nullptr;  // nullptr: standard output
bool g_quiet = false;

// Why a write to standard output failed first (an errno value), 0 while none
// did: the C library keeps only the stream's error flag.
int g_outputError = 0;

FILE* Dialogue() {
    return g_dialogue != nullptr ? g_dialogue : stdout;
}

// Keeps the errno of the first failed flush of standard output for StandardOutputLost; failures of
// other streams are not recorded.
void Flush(FILE* stream) {
    // Without this reset, an errno left by an earlier call could pass for the flush's reason.
    errno = 0;
    if (std::fflush(stream) != 0 && stream == stdout && g_outputError == 0) {
        g_outputError = errno;
    }
}

}  // namespace

void SetDialogueStream(FILE* stream) {
    g_dialogue = stream;
}

void Print(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (ReportingToParent()) {
        va_list copy;
        // Formatting uses up an argument list, and the list is needed again for the dialogue
        // itself, hence the copy.
        va_copy(copy, arguments);
        // A longer text is cut to 255 characters here, but only for the end record's reason; the
        // dialogue below still gets it whole.
        char text[256];
        std::vsnprintf(text, sizeof text, format, copy);
        va_end(copy);
        NoteDialogueText(text);
    }
    std::vfprintf(Dialogue(), format, arguments);
    va_end(arguments);
    Flush(Dialogue());
}

void PrintLine(const char* text) {
    // Needs no check of ReportingToParent: NoteDialogueText returns at once when this run has no
    // parent.
    NoteDialogueText(text);
    std::fprintf(Dialogue(), "%s\n", text);
    Flush(Dialogue());
}

void PrintProgress(const char* format, ...) {
    if (g_quiet) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(Dialogue(), format, arguments);
    va_end(arguments);
    Flush(Dialogue());
}

void PrintProgressLine(const char* text) {
    if (!g_quiet) {
        PrintLine(text);
    }
}

void SetQuiet(bool quiet) {
    g_quiet = quiet;
}

void PrintHint(const char* format, ...) {
    // Pushes out pending standard output first, so that the hint follows the dialogue where both
    // streams share a terminal.
    Flush(stdout);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(stderr);
}

void PrintNotice(const char* format, ...) {
    if (g_quiet) {
        return;
    }
    Flush(stdout);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    std::fflush(stderr);
}

bool StandardOutputLost() {
    // Bytes still in the buffer must be written before the error flag is asked, or their loss
    // would go unnoticed.
    Flush(stdout);
    // The stream's error flag stays set once a write failed, so an early loss counts even when
    // later writes succeeded.
    if (std::ferror(stdout) == 0) {
        return false;
    }
    if (g_outputError != 0) {
        PrintHint("iolink-update: error writing to standard output: %s\n",
                  std::strerror(g_outputError));
    } else {
        PrintHint("iolink-update: error writing to standard output\n");
    }
    return true;
}
