// The tool's console output. Two forms share standard output in program
// order: texts that carry their own line ends (Print), and lines that end
// with a single line feed (PrintLine). Both are flushed at once.
#pragma once

void Print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void PrintLine(const char* text);
