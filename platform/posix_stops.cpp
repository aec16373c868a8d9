// SPDX-License-Identifier: MIT
// POSIX backend: the signals that would stop the tool while a master's flash
// may be incomplete. SIGHUP and SIGTERM are held until the update has ended;
// a first Ctrl+C only warns and is remembered, a second within five seconds
// stops the tool. The handlers are the process's, so whichever thread a
// signal reaches (the receivers included) it is handled the same way.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform.h"
#include "stop_texts.h"

namespace {

constexpr long kSecondInterruptWindowSeconds = 5;

volatile sig_atomic_t g_heldSignal = 0;        // SIGHUP or SIGTERM, held until the release
volatile sig_atomic_t g_interruptPending = 0;  // a first Ctrl+C was warned about
volatile sig_atomic_t g_interruptSecond = 0;   // when (monotonic seconds)
// A first Ctrl+C passed over, for the main thread once the flash has ended.
std::atomic<int> g_interruptPassedOver{0};
static_assert(std::atomic<int>::is_always_lock_free, "used in a signal handler");
bool g_holding = false;
StopTexts g_texts;  // written only while no handler is installed
struct sigaction g_previous[3];
constexpr int kHeld[3] = {SIGHUP, SIGTERM, SIGINT};

long MonotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
    return static_cast<long>(now.tv_sec);
}

void WriteError(const char* text, size_t length) {
    const ssize_t written = write(STDERR_FILENO, text, length);
    (void)written;
}

void OnStop(int signalNumber) {
    if (signalNumber != SIGINT) {
        if (g_heldSignal == 0) {
            WriteError(g_texts.held, g_texts.heldLength);
        }
        g_heldSignal = signalNumber;
        return;
    }
    const long now = MonotonicSeconds();
    if (g_interruptPending != 0 && now - g_interruptSecond <= kSecondInterruptWindowSeconds) {
        // The second Ctrl+C: stop as Ctrl+C stops, once this handler returns.
        WriteError(g_texts.stopped, g_texts.stoppedLength);
        signal(SIGINT, SIG_DFL);
        kill(getpid(), SIGINT);
        return;
    }
    g_interruptPending = 1;
    g_interruptSecond = static_cast<sig_atomic_t>(now);
    g_interruptPassedOver.store(1, std::memory_order_release);
    WriteError(g_texts.warning, g_texts.warningLength);
}

}  // namespace

void PlatformIgnoreBrokenPipe() {
    // A reader that went away (a pager closed, a lost session) is no reason
    // to abandon a master: writes to it fail instead.
    signal(SIGPIPE, SIG_IGN);
}

void PlatformNameFlashedPort(const char* portName) {
    if (!g_holding) {
        MakeStopTexts(portName, &g_texts);
    }
}

void PlatformGuardStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free number: this one, as the lower ones are open.
        const int opened = open("/dev/null", (fd == STDIN_FILENO ? O_WRONLY : O_RDONLY));
        if (opened >= 0 && opened != fd) {
            close(opened);
        }
    }
}

void PlatformHoldStops() {
    if (g_holding) {
        return;
    }
    if (g_texts.warningLength == 0) {
        MakeStopTexts(nullptr, &g_texts);
    }
    g_heldSignal = 0;
    g_interruptPending = 0;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : kHeld) {
        sigaddset(&action.sa_mask, signalNumber);
    }
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        sigaction(kHeld[i], &action, &g_previous[i]);
    }
    g_holding = true;
}

void PlatformReleaseStops() {
    if (!g_holding) {
        return;
    }
    for (int i = 0; i < 3; ++i) {
        sigaction(kHeld[i], &g_previous[i], nullptr);
    }
    g_holding = false;
    g_texts.warningLength = 0;  // the next hold names its own port
    // A stop that was held takes effect now, as it would have then.
    const int held = g_heldSignal;
    g_heldSignal = 0;
    if (held != 0) {
        raise(held);
    }
}

bool PlatformTakePassedOverInterrupt() {
    return g_interruptPassedOver.exchange(0, std::memory_order_acq_rel) != 0;
}
