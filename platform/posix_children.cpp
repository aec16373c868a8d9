// SPDX-License-Identifier: MIT
// POSIX backend of the child processes and of the stops watched while they
// run (see children.h).

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "children.h"

// Runs further copies of the running program as child processes and holds back stop signals while
// they run. A started child is read through two pipes until they end, then waited for, and its
// pipes are closed by a separate call. Between the start and the end of watching, a signal handler
// only records what arrived in shared flags and writes a byte to a pipe, so a timed wait can wake
// early. Ending the watch puts the former handlers back and raises a held stop again.
extern char** environ;

namespace {

constexpr int kMaxArguments = 32;

}  // namespace

// The fields are set to "nothing running, nothing open" before anything can fail, so after a false
// return the wait, kill and close calls find nothing to act on.
bool PlatformChildStart(const char* const* arguments, int count, PlatformChild* child) {
    child->process = 0;
    child->output = -1;
    child->errors = -1;
    child->pid = 0;
    // Two slots go to the program name and the closing null pointer: 30 arguments fill the 32
    // slots exactly, and 31 are refused.
    if (count < 0 || count + 2 > kMaxArguments) {
        return false;
    }
    char* argv[kMaxArguments];
    argv[0] = const_cast<char*>("iolink-update");
    for (int i = 0; i < count; ++i) {
        argv[i + 1] = const_cast<char*>(arguments[i]);
    }
    argv[count + 1] = nullptr;

    // Close-on-exec: no other child inherits these ends and keeps a pipe open.
    int output[2];
    int errors[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        return false;
    }
    if (pipe2(errors, O_CLOEXEC) != 0) {
        close(output[0]);
        close(output[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The duplicates on descriptors 1 and 2 do not carry close-on-exec, so they survive into the
    // new program while the original pipe ends close there.
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    // An ignored signal stays ignored across exec, and a blocked one stays blocked. Default
    // actions and an empty mask let the child be stopped whatever this process has set.
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    // Group 0 makes the child the leader of its own process group, so Ctrl-C at the terminal does
    // not reach it directly.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The parent must drop its write ends: while one is open, reading the pipe would never report
    // the end of the output.
    close(output[1]);
    close(errors[1]);
    if (spawned != 0) {
        close(output[0]);
        close(errors[0]);
        return false;
    }
    child->process = pid;
    child->output = output[0];
    child->errors = errors[0];
    child->pid = static_cast<uint32_t>(pid);
    return true;
}

// Blocks until data or the end of the stream, which gives 0; -1 means a closed stream or a failed
// read. Stream 2 selects the errors, any other number the output.
int PlatformChildRead(const PlatformChild* child, int stream, char* buffer, uint32_t size) {
    const int fd = static_cast<int>(stream == 2 ? child->errors : child->output);
    if (fd < 0) {
        return -1;
    }
    for (;;) {
        const ssize_t got = read(fd, buffer, size);
        if (got >= 0) {
            return static_cast<int>(got);
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

int PlatformChildWait(PlatformChild* child) {
    if (child->process <= 0) {
        return -1;
    }
    int status = 0;
    pid_t ended = -1;
    do {
        ended = waitpid(static_cast<pid_t>(child->process), &status, 0);
    } while (ended < 0 && errno == EINTR);
    // Once reaped, the process number may be given to another process. Zero makes a later kill do
    // nothing and a second wait return -1.
    child->process = 0;
    if (ended < 0) {
        return -1;
    }
    if (WIFSIGNALED(status)) {
        // Follows the shell convention: a child ended by SIGKILL (9) gives 137.
        return 128 + WTERMSIG(status);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void PlatformChildClosePipes(PlatformChild* child) {
    if (child->output >= 0) {
        close(static_cast<int>(child->output));
        child->output = -1;
    }
    if (child->errors >= 0) {
        close(static_cast<int>(child->errors));
        child->errors = -1;
    }
}

void PlatformChildKill(const PlatformChild* child) {
    if (child->process > 0) {
        kill(static_cast<pid_t>(child->process), SIGKILL);
    }
}

bool PlatformChildrenShareConsoleInterrupts() {
    return false;
}

bool PlatformTerminalTakesCursorMoves(FILE* stream) {
    if (isatty(fileno(stream)) == 0) {
        return false;
    }
    const char* term = getenv("TERM");
    return term != nullptr && strcmp(term, "dumb") != 0 && term[0] != '\0';
}

// ---- the stops watched ----

namespace {

volatile sig_atomic_t g_interrupts = 0;
volatile sig_atomic_t g_heldStop = 0;
struct sigaction g_before[3];
constexpr int kWatched[3] = {SIGINT, SIGTERM, SIGHUP};
bool g_watching = false;
// Written by the handler, read by PlatformWaitForStop: the wait wakes with
// the stop. Made once and kept; both ends never block.
int g_stopPipe[2] = {-1, -1};

void OnWatchedStop(int signalNumber) {
    // Interrupts are counted, while of the other stops only the latest is kept, to be raised again
    // when watching ends.
    if (signalNumber == SIGINT) {
        g_interrupts = g_interrupts + 1;
    } else {
        g_heldStop = signalNumber;
    }
    if (g_stopPipe[1] >= 0) {
        // The write may change errno under the code that the signal interrupted, so its value is
        // put back.
        const int saved = errno;
        const char byte = 1;
        ssize_t ignored = write(g_stopPipe[1], &byte, 1);
        (void)ignored;
        errno = saved;
    }
}

int64_t MonotonicMilliseconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

void PlatformWatchStops() {
    // A second pass would save our own handler as the former one, and the original could then not
    // be restored.
    if (g_watching) {
        return;
    }
    g_interrupts = 0;
    g_heldStop = 0;
    if (g_stopPipe[0] < 0 && pipe2(g_stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        g_stopPipe[0] = g_stopPipe[1] = -1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnWatchedStop;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and waits resume by themselves; poll is not resumed, so the waiting loop
    // checks the flags again.
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        sigaction(kWatched[i], &action, &g_before[i]);
    }
    g_watching = true;
}

int PlatformInterruptsSeen() {
    return g_interrupts;
}

int PlatformHeldStop() {
    return g_heldStop;
}

// Returns at once if a stop was already recorded since watching began, otherwise at the first stop
// or when the time is up.
void PlatformWaitForStop(uint32_t milliseconds) {
    const int64_t until = MonotonicMilliseconds() + milliseconds;
    for (;;) {
        if (g_interrupts > 0 || g_heldStop != 0) {
            return;
        }
        const int64_t left = until - MonotonicMilliseconds();
        if (left <= 0) {
            return;
        }
        if (g_stopPipe[0] < 0) {
            // Without the pipe (not watching, or none could be made): short steps.
            const int64_t step = left < 20 ? left : 20;
            struct timespec pause = {0, static_cast<long>(step) * 1000000L};
            nanosleep(&pause, nullptr);
            continue;
        }
        struct pollfd wanted = {g_stopPipe[0], POLLIN, 0};
        if (poll(&wanted, 1, static_cast<int>(left)) > 0) {
            char drained[16];
            // The read end does not block, so this stops once the pipe is empty. Bytes left from
            // an earlier stop cost one more pass, not an early return, because the flags decide.
            while (read(g_stopPipe[0], drained, sizeof drained) > 0) {
            }
        }
    }
}

void PlatformEndWatchingStops() {
    if (!g_watching) {
        return;
    }
    for (int i = 0; i < 3; ++i) {
        sigaction(kWatched[i], &g_before[i], nullptr);
    }
    g_watching = false;
    const int held = g_heldStop;
    g_heldStop = 0;
    // Raised only after the former handlers are back, so the stop now takes the effect it would
    // have had without the watch.
    if (held != 0) {
        raise(held);
    }
}
