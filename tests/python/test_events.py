# SPDX-License-Identifier: MIT
"""events() against simulated masters: it wakes as an event comes, ends at
its time, and ends at once when the master is lost or closed."""

import threading
import time
import unittest

from simulator import Simulator, elapsed, masterlink

# The device-lost event of the IO-Link port.
DEVICE_LOST = 0x0010


class Events(unittest.TestCase):
    def test_an_event_wakes_the_wait_as_it_comes(self):
        # The device is pulled out 1 s after the start: the port sends its
        # event then, and the wait (of up to 4 s) yields it at once.
        with Simulator(1, "--unplug-after", "1") as sim, masterlink.open(sim.ports[0]) as master:
            self.assertIsNone(master.next_event(0))
            came = []
            for event in master.events(timeout=4):
                came.append((time.monotonic() - sim.started, event))
            ended = time.monotonic() - sim.started
        self.assertEqual(len(came), 1, came)
        at, event = came[0]
        self.assertEqual((event.code, event.sequence), (DEVICE_LOST, 1))
        self.assertEqual(len(event.data), 5)
        self.assertIsInstance(event.status, masterlink.LinkStatus)
        # Yielded as the unplug came (the simulator counts its second from
        # before it announced its master); a wait that slept its whole time
        # would come at 4 s.
        self.assertGreaterEqual(at, 0.5)
        self.assertLess(at, 2.0)
        # And the loop ended at its time, no sooner.
        self.assertGreaterEqual(ended, 4.0)
        self.assertLess(ended, 5.0)

    def test_unread_events_come_first_without_a_wait(self):
        with Simulator(1, "--unplug-after", "1") as sim, masterlink.open(sim.ports[0]) as master:
            time.sleep(max(1.3 - (time.monotonic() - sim.started), 0))
            self.assertTrue(master.link_status() & masterlink.LinkStatus.EVENTS_UNREAD)
            took, event = elapsed(lambda: master.next_event(10))
        self.assertEqual(event.code, DEVICE_LOST)
        self.assertLess(took, 0.2)

    def test_what_ends_a_wait_at_once(self):
        cases = [
            # (what, how, what the wait gives)
            ("the master lost", lambda sim, master: sim.stop(), masterlink.MasterLost),
            ("a close on another thread", lambda sim, master: master.close(), None),
        ]
        for what, happen, raised in cases:
            with self.subTest(what), Simulator(1) as sim, masterlink.open(sim.ports[0]) as master:
                timer = threading.Timer(0.3, happen, (sim, master))
                timer.start()
                try:
                    if raised is None:
                        took, got = elapsed(lambda: list(master.events(timeout=10)))
                        self.assertEqual(got, [])
                    else:
                        with self.assertRaises(raised):
                            took, _ = elapsed(lambda: list(master.events(timeout=10)))
                        took = time.monotonic() - sim.started
                finally:
                    timer.join()
                self.assertLess(took, 2.0)
                self.assertTrue(master.closed)

    def test_commands_run_while_another_thread_waits(self):
        with Simulator(1) as sim, masterlink.open(sim.ports[0]) as master:
            waiting = threading.Thread(target=lambda: list(master.events(timeout=1.5)))
            waiting.start()
            time.sleep(0.1)
            took, version = elapsed(lambda: master.identify().version)
            waiting.join()
        self.assertEqual(version, "2.0.2")
        self.assertLess(took, 0.5)


if __name__ == "__main__":
    unittest.main()
