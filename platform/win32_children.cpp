// SPDX-License-Identifier: MIT
// Win32 backend of the child processes and of the stops watched while they
// run (see children.h). The children share the parent's console, so a Ctrl+C
// reaches each of them as well: each handles it as a single update does.

#include <io.h>
#include <windows.h>

#include <cwchar>

#include "children.h"

namespace {

// Starts further copies of the running program with their output and errors on pipes, and counts
// console interrupts while a watch is on. PlatformChildStart hands the caller a process handle and
// two read ends: PlatformChildRead drains the pipes, PlatformChildWait collects the exit code and
// closes the process, and PlatformChildClosePipes closes the read ends. A zero field means that
// there is no handle. The console handler runs on a thread of its own, so it reports through an
// interlocked count and an event.
constexpr int kCommandLineMax = 32768;

// Appends one argument to a command line, quoted as the C runtime reads it.
bool AppendArgument(wchar_t* line, size_t* length, const wchar_t* argument) {
    // The worst case: each character needs a backslash, plus a space, two quotes and the
    // terminator. Checking before the first write leaves the line unchanged when an argument is
    // refused.
    const size_t wanted = std::wcslen(argument) * 2 + 4;
    if (*length + wanted >= kCommandLineMax) {
        return false;
    }
    if (*length > 0) {
        line[(*length)++] = L' ';
    }
    line[(*length)++] = L'"';
    size_t backslashes = 0;
    for (const wchar_t* c = argument; *c != L'\0'; ++c) {
        if (*c == L'\\') {
            ++backslashes;
        } else {
            // Backslashes matter only in front of a quote. For one backslash and a quote, the
            // backslash is already copied and two more are added: the reader turns the three into
            // one backslash and a literal quote.
            if (*c == L'"') {
                for (size_t i = 0; i < backslashes + 1; ++i) {
                    line[(*length)++] = L'\\';
                }
            }
            backslashes = 0;
        }
        line[(*length)++] = *c;
    }
    // Backslashes at the end are doubled, or the last one would escape the closing quote and join
    // the next argument to this one.
    for (size_t i = 0; i < backslashes; ++i) {
        line[(*length)++] = L'\\';
    }
    line[(*length)++] = L'"';
    line[*length] = L'\0';
    return true;
}

}  // namespace

bool PlatformChildStart(const char* const* arguments, int count, PlatformChild* child) {
    child->process = 0;
    child->output = 0;
    child->errors = 0;
    child->pid = 0;
    // This buffer and the command line are static, so two starts must not run at the same time.
    static wchar_t program[MAX_PATH * 2];
    const DWORD programLength = GetModuleFileNameW(nullptr, program, MAX_PATH * 2);
    // A path that does not fit is cut and reported with the full buffer size, so that value counts
    // as a failure too.
    if (programLength == 0 || programLength >= MAX_PATH * 2) {
        return false;
    }
    static wchar_t line[kCommandLineMax];
    size_t length = 0;
    line[0] = L'\0';
    if (!AppendArgument(line, &length, program)) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        wchar_t wide[512];
        // The length of -1 converts the terminator as well, so an argument may take up to 511
        // UTF-16 units; a longer one fails the whole start.
        if (MultiByteToWideChar(CP_UTF8, 0, arguments[i], -1, wide, 512) == 0 ||
            !AppendArgument(line, &length, wide)) {
            return false;
        }
    }

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE outputRead = nullptr;
    HANDLE outputWrite = nullptr;
    HANDLE errorsRead = nullptr;
    HANDLE errorsWrite = nullptr;
    if (!CreatePipe(&outputRead, &outputWrite, &inherit, 0)) {
        return false;
    }
    if (!CreatePipe(&errorsRead, &errorsWrite, &inherit, 0)) {
        CloseHandle(outputRead);
        CloseHandle(outputWrite);
        return false;
    }
    // The parent's ends stay the parent's.
    SetHandleInformation(outputRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(errorsRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr);

    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input;
    startup.hStdOutput = outputWrite;
    startup.hStdError = errorsWrite;
    PROCESS_INFORMATION process;
    ZeroMemory(&process, sizeof process);
    const BOOL created = CreateProcessW(program, line, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                        &startup, &process);
    // The child has its own copies by now. While the parent kept these write ends open, its reads
    // would never see the end of the pipe.
    CloseHandle(outputWrite);
    CloseHandle(errorsWrite);
    if (input != INVALID_HANDLE_VALUE) {
        CloseHandle(input);
    }
    if (!created) {
        CloseHandle(outputRead);
        CloseHandle(errorsRead);
        return false;
    }
    // Only the process handle is kept; PlatformChildWait and PlatformChildKill need it.
    CloseHandle(process.hThread);
    child->process = reinterpret_cast<intptr_t>(process.hProcess);
    child->output = reinterpret_cast<intptr_t>(outputRead);
    child->errors = reinterpret_cast<intptr_t>(errorsRead);
    child->pid = process.dwProcessId;
    return true;
}

// Blocks until there is data and returns the number of bytes, 0 at the end of the stream or -1 on
// an error. Stream 2 is the errors, any other number the output.
int PlatformChildRead(const PlatformChild* child, int stream, char* buffer, uint32_t size) {
    HANDLE pipe = reinterpret_cast<HANDLE>(stream == 2 ? child->errors : child->output);
    if (pipe == nullptr) {
        return -1;
    }
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, size, &got, nullptr)) {
        // A broken pipe means that the last write end was closed, which is the normal end of the
        // stream.
        return GetLastError() == ERROR_BROKEN_PIPE ? 0 : -1;
    }
    return static_cast<int>(got);
}

int PlatformChildWait(PlatformChild* child) {
    HANDLE process = reinterpret_cast<HANDLE>(child->process);
    if (process == nullptr) {
        return -1;
    }
    // The wait has no time limit, and a child that fills a pipe nobody reads cannot end, so its
    // pipes must be drained first or by another thread.
    WaitForSingleObject(process, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    child->process = 0;
    // Only the low eight bits are kept: 0xC0000005 becomes 5.
    return static_cast<int>(code & 0xFF);
}

void PlatformChildClosePipes(PlatformChild* child) {
    if (child->output != 0) {
        CloseHandle(reinterpret_cast<HANDLE>(child->output));
        child->output = 0;
    }
    if (child->errors != 0) {
        CloseHandle(reinterpret_cast<HANDLE>(child->errors));
        child->errors = 0;
    }
}

// Leaves the process handle open, so PlatformChildWait is still needed afterwards to close it.
void PlatformChildKill(const PlatformChild* child) {
    if (child->process != 0) {
        TerminateProcess(reinterpret_cast<HANDLE>(child->process), 1);
    }
}

bool PlatformChildrenShareConsoleInterrupts() {
    return true;
}

bool PlatformTerminalTakesCursorMoves(FILE* stream) {
    HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    // GetConsoleMode fails for a file or a pipe, so redirected output gets no cursor moves.
    if (handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
        return false;
    }
    return SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

// ---- the stops watched ----

namespace {

volatile LONG g_interrupts = 0;
bool g_watching = false;
// Set by the handler, waited on by PlatformWaitForStop. Made once and kept.
HANDLE g_stopEvent = nullptr;

BOOL WINAPI OnWatchedStop(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;  // a closed console or a shutdown ends the process, as ever
    }
    // Counted before the event is set, so a waiter that the event wakes already finds the new
    // count.
    InterlockedIncrement(&g_interrupts);
    if (g_stopEvent != nullptr) {
        SetEvent(g_stopEvent);
    }
    // TRUE marks the event as handled and keeps the default handler from ending the process.
    return TRUE;
}

}  // namespace

void PlatformWatchStops() {
    if (!g_watching) {
        g_interrupts = 0;
        if (g_stopEvent == nullptr) {
            // A manual-reset event: once set it stays set, so later waits return at once until the
            // next watch resets it.
            g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        } else {
            ResetEvent(g_stopEvent);
        }
        // Installed last, so that no interrupt of the new watch is wiped by the resets above.
        SetConsoleCtrlHandler(OnWatchedStop, TRUE);
        g_watching = true;
    }
}

int PlatformInterruptsSeen() {
    // Exchanging 0 for 0 changes nothing and serves as an atomic read.
    return static_cast<int>(InterlockedCompareExchange(&g_interrupts, 0, 0));
}

// This backend holds no termination request: the handler passes on everything but Ctrl+C and
// Ctrl+Break.
int PlatformHeldStop() {
    return 0;
}

void PlatformWaitForStop(uint32_t milliseconds) {
    if (PlatformInterruptsSeen() > 0) {
        return;
    }
    // Without an event the full time is slept, and an interrupt shows only in the count
    // afterwards.
    if (g_stopEvent == nullptr) {
        Sleep(milliseconds);
        return;
    }
    WaitForSingleObject(g_stopEvent, milliseconds);
}

// The count and the event are left as they are, so PlatformInterruptsSeen still answers for the
// ended watch until the next one starts.
void PlatformEndWatchingStops() {
    if (g_watching) {
        SetConsoleCtrlHandler(OnWatchedStop, FALSE);
        g_watching = false;
    }
}
