# SPDX-License-Identifier: MIT
"""The package's calls and exceptions against simulated masters (iolink-sim),
through the library's real serial code."""

import os
import tempfile
import threading
import time
import unittest

from simulator import Simulator, elapsed, masterlink


class Calls(unittest.TestCase):
    """Every call on one master, each answered as the simulated device does."""

    @classmethod
    def setUpClass(cls):
        cls.sim = Simulator(1, "--version", "1.2.3", "--edition", "QT")
        cls.port = cls.sim.ports[0]

    @classmethod
    def tearDownClass(cls):
        cls.sim.stop()

    def setUp(self):
        self.master = masterlink.open(self.port)
        self.addCleanup(self.master.close)

    def test_identify_and_port_info(self):
        ident = self.master.identify()
        self.assertEqual((ident.version, ident.edition, ident.digits), ("1.2.3", "QT", (1, 2, 3)))
        self.assertEqual(ident.extra, b"\x12\x34")
        info = self.master.port_info()
        # The plain device's first page: vendor 0x012C, device 0x001234,
        # IO-Link 1.1; the port operating.
        self.assertEqual((info.vendor_id, info.device_id, info.revision_id), (0x012C, 0x1234, 0x11))
        self.assertEqual(info.port_state[0], 0x03)
        # The connection keeps the path's last component.
        self.assertEqual(info.port_name, os.path.basename(self.port)[-4:])

    def test_parameters(self):
        self.assertEqual(self.master.read(0x10), b"Simulated Devices")
        self.assertEqual(self.master.read_text(0x10), "Simulated Devices")
        for text in ("line 4", "Zeile \u00e4"):
            self.master.write(0x18, text)
            self.assertEqual(self.master.read_text(0x18), text)
        self.master.write(0x18, b"\x00\xffraw")
        self.assertEqual(self.master.read(0x18), b"\x00\xffraw")

    def test_process_data(self):
        # The plain device echoes its 1-byte outputs on its 2-byte inputs.
        for value in (b"\x01", b"\xa5"):
            self.master.write_process_data(value)
            data, status = self.master.process_data()
            self.assertEqual(data, value + b"\x00")
            self.assertIsInstance(status, masterlink.LinkStatus)
        data, _ = self.master.exchange_process_data(b"\x3c")
        self.assertEqual(data, b"\x3c\x00")
        self.assertEqual(self.master.master_status(), 0)
        self.assertEqual(self.master.link_status(), masterlink.LinkStatus(0))

    def test_refusals_are_exceptions_with_the_librarys_result_and_text(self):
        cases = [
            ("a missing index", lambda: self.master.read(0x7777, 3),
             masterlink.ParameterError, 0x8011, "index not available"),
            ("a read-only parameter", lambda: self.master.write(0x10, b"x"),
             masterlink.ParameterError, 0x8023, "access denied"),
        ]
        for what, call, kind, code, text in cases:
            with self.subTest(what):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertEqual((caught.exception.code, caught.exception.text), (code, text))
                self.assertEqual(caught.exception.result, code)
                self.assertIsInstance(caught.exception, masterlink.MasterLinkError)
        for call in (lambda: self.master.read(0x10000), lambda: self.master.read(0, 256),
                     lambda: self.master.write(0x18, bytes(256)),
                     lambda: self.master.write_process_data(bytes(380))):
            with self.assertRaises(ValueError):
                call()
        # The master is still fine.
        self.assertEqual(self.master.identify().version, "1.2.3")

    def test_a_silent_master_times_out_and_answers_again(self):
        self.sim.pause()
        try:
            took, _ = elapsed(lambda: self.assertRaises(masterlink.Timeout, self.master.identify))
        finally:
            self.sim.resume()
        self.assertLess(took, 2.0)  # the short wait, about 200 ms
        self.assertTrue(issubclass(masterlink.Timeout, TimeoutError))
        # A late answer is never taken for the next command's.
        self.assertEqual(self.master.identify().version, "1.2.3")
        self.assertEqual(self.master.read(0x10), b"Simulated Devices")

    def test_closed_master(self):
        self.master.close()
        self.assertTrue(self.master.closed)
        with self.assertRaises(masterlink.MasterClosed) as caught:
            self.master.identify()
        self.assertEqual(caught.exception.result, -7)
        for call in (self.master.process_data, lambda: list(self.master.events(timeout=1)),
                     lambda: self.master.next_event(1)):
            self.assertRaises(masterlink.MasterClosed, call)
        self.master.close()  # again: nothing


class Opening(unittest.TestCase):
    """Ports that do not open give PortError with the reason; a master is
    closed when its block ends, also by an exception."""

    def test_open_failures_say_why(self):
        with Simulator(1) as sim, tempfile.NamedTemporaryFile() as plain:
            held = masterlink.open(sim.ports[0])
            self.addCleanup(held.close)
            cases = [
                ("no such port", "ttyNOSUCH%d" % os.getpid(), masterlink.OpenReason.NOT_FOUND),
                ("no such path", "/dev/pts/no-such-terminal", masterlink.OpenReason.NOT_FOUND),
                ("no terminal", plain.name, masterlink.OpenReason.BAD_NAME),
                ("empty", "", masterlink.OpenReason.BAD_NAME),
                ("open already", sim.ports[0], masterlink.OpenReason.BUSY),
            ]
            for what, port, reason in cases:
                with self.subTest(what):
                    with self.assertRaises(masterlink.PortError) as caught:
                        masterlink.open(port)
                    self.assertEqual(caught.exception.reason, reason)
                    self.assertEqual(caught.exception.port, port)
                    self.assertEqual(caught.exception.result, -2)
                    self.assertEqual(caught.exception.text, "the port could not be opened")

    def test_the_block_closes_the_master_also_on_an_exception(self):
        with Simulator(1) as sim:
            with self.assertRaises(RuntimeError):
                with masterlink.open(sim.ports[0]) as master:
                    master.identify()
                    raise RuntimeError("the script failed")
            self.assertTrue(master.closed)
            # Closed for real: the port opens again at once.
            with masterlink.open(sim.ports[0]) as again:
                self.assertEqual(again.identify().version, "2.0.2")

    def test_a_lost_master(self):
        sim = Simulator(1)
        master = masterlink.open(sim.ports[0])
        self.addCleanup(master.close)
        master.identify()
        sim.stop()
        with self.assertRaises(masterlink.MasterLost) as caught:
            # The receiver notices within moments; until then a command may
            # fail to write, or time out.
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                try:
                    master.identify()
                except (masterlink.WriteError, masterlink.Timeout):
                    time.sleep(0.01)
        self.assertEqual(caught.exception.result, -5)
        self.assertTrue(master.closed)
        self.assertRaises(masterlink.MasterClosed, master.identify)


class Threads(unittest.TestCase):
    def test_two_masters_at_once(self):
        with Simulator(2, "--device", "sensor") as sim:
            masters = [masterlink.open(port) for port in sim.ports]
            for master in masters:
                self.addCleanup(master.close)
            self.assertEqual(len({m.handle for m in masters}), 2)
            results = [[], []]

            def work(index):
                for _ in range(15):
                    data, _ = masters[index].process_data()
                    results[index].append(len(data))

            threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(30)
            # The sensor's 3 bytes of inputs from each, every time.
            self.assertEqual(results, [[3] * 15, [3] * 15])
            for master in masters:
                self.assertEqual(master.identify().version, "2.0.2")

    def test_calls_of_several_threads_on_one_master_take_turns(self):
        with Simulator(1) as sim, masterlink.open(sim.ports[0]) as master:
            failures = []

            def work(value):
                try:
                    for _ in range(8):
                        self.assertEqual(master.read(0x10), b"Simulated Devices")
                        self.assertEqual(master.identify().version, "2.0.2")
                        master.exchange_process_data(bytes([value]))
                except Exception as error:  # noqa: BLE001 - reported below
                    failures.append(repr(error))

            threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(60)
            self.assertEqual(failures, [])


if __name__ == "__main__":
    unittest.main()
