# SPDX-License-Identifier: MIT
"""What the tests of the masterlink package share: the simulated masters of
iolink-sim on pseudo-terminals, and the package as the run names it.

The environment names what the tests use:
  MASTERLINK_TEST_SIM     the iolink-sim program (required for the runs)
  MASTERLINK_TEST_LAYOUT  the record layout program, built from masterlink.h
  MASTERLINK_TEST_VERSION the project's version
  MASTERLINK_LIBRARY      the library (else the package finds it itself)
and PYTHONPATH the folder that holds the package.
"""

import os
import re
import select
import signal
import subprocess
import time
import unittest

import masterlink

SIM = os.environ.get("MASTERLINK_TEST_SIM", "")
_MASTER_LINE = re.compile(r"^master (\d+): (/dev/pts/\d+) \(version ")


class Simulator:
    """iolink-sim serving `count` masters, started with `options`; stopped
    (killed) on leaving. `ports` are their pseudo-terminals, `started` the
    monotonic time when the last one was announced."""

    def __init__(self, count=1, *options):
        if not SIM:
            raise unittest.SkipTest("MASTERLINK_TEST_SIM names no iolink-sim")
        self.process = subprocess.Popen(
            [SIM, "--count", str(count), "--until-signal"] + list(options),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            # Unbuffered: select() looks at the pipe, so no line may wait
            # in a buffer of ours (two masters' lines come in one read).
            bufsize=0)
        self.ports = []
        said = b""
        deadline = time.monotonic() + 10
        while len(self.ports) < count:
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.process.stdout], [], [], max(left, 0))
            line = self.process.stdout.readline() if ready else b""
            if not line:
                self.stop()
                raise AssertionError("iolink-sim did not start its masters: %r" % said)
            said += line
            found = _MASTER_LINE.match(line.decode())
            if found:
                self.ports.append(found.group(2))
        self.started = time.monotonic()

    def pause(self):
        """The masters stop answering (the process is stopped). Returns once
        the process is stopped: a signal is taken in its own time, and a
        master still running would answer the next request."""
        self.process.send_signal(signal.SIGSTOP)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            try:
                with open(f"/proc/{self.process.pid}/stat", encoding="ascii") as stat:
                    if stat.read().rsplit(")", 1)[1].split()[0] in ("T", "t"):
                        return
            except OSError:
                return
            time.sleep(0.005)

    def resume(self):
        self.process.send_signal(signal.SIGCONT)

    def stop(self):
        """Kills the simulator: its pseudo-terminals go, as an unplugged
        master's port does."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGCONT)
            self.process.kill()
        self.process.wait(10)
        self.process.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        self.stop()


def elapsed(work):
    """Seconds that work() takes, and its result."""
    start = time.monotonic()
    result = work()
    return time.monotonic() - start, result


__all__ = ["Simulator", "elapsed", "masterlink"]
