# SPDX-License-Identifier: MIT
"""What the package adds to a call: a process_data() loop in Python against
the same loop in C (process_data_loop), on iolink-sim's line model, whose
line and master take their real times. The best of three runs of each, in
turn, so that a busy machine delays both alike."""

import os
import subprocess
import sys
import time
import unittest

from simulator import Simulator, masterlink

LOOP = os.environ.get("MASTERLINK_TEST_LOOP", "")
COUNT = 100
RUNS = 3
# The Python loop may take this much longer than the C loop, at most.
MOST_RATIO = 1.05


def python_loop(port):
    """Microseconds one process_data() takes, on average over COUNT."""
    with masterlink.open(port) as master:
        for _ in range(5):
            master.process_data()
        start = time.perf_counter()
        for _ in range(COUNT):
            master.process_data()
        return (time.perf_counter() - start) / COUNT * 1e6


def c_loop(port):
    run = subprocess.run([LOOP, port, str(COUNT)], stdout=subprocess.PIPE, check=True, timeout=60)
    return float(run.stdout.decode())


class Speed(unittest.TestCase):
    @unittest.skipUnless(LOOP, "MASTERLINK_TEST_LOOP names no C loop")
    def test_a_process_data_loop_costs_what_it_costs_in_c(self):
        with Simulator(1, "--line-model") as sim:
            port = sim.ports[0]
            c_runs, python_runs = [], []
            for _ in range(RUNS):
                c_runs.append(c_loop(port))
                python_runs.append(python_loop(port))
        c_best, python_best = min(c_runs), min(python_runs)
        ratio = python_best / c_best
        sys.stderr.write("process_data() on the line model: C %.0f us, Python %.0f us a call "
                         "(best of %d runs of %d), ratio %.3f\n"
                         % (c_best, python_best, RUNS, COUNT, ratio))
        self.assertLessEqual(ratio, MOST_RATIO)


if __name__ == "__main__":
    unittest.main()
