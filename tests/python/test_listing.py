# SPDX-License-Identifier: MIT
"""list_masters() as a user meets it: simulated masters presented as USB
serial devices at the real /sys and /dev of a private mount namespace (root
only; skipped otherwise), listed, then opened by the names listed."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from simulator import Simulator

USB_BUS = "sys/devices/pci0000:00/0000:00:14.0/usb1"

# Lists the masters, opens each by the name listed and identifies it.
CHILD = """
import json, masterlink
found = []
for m in masterlink.list_masters():
    with masterlink.open(m.port) as master:
        found.append([m.port, m.product_id, m.serial, master.identify().version])
print(json.dumps(found))
"""

# Presents the tree at /sys and /dev (its dev/ttyUSBn lead to /dev/pts/N,
# which stays reachable), then runs the child.
MOUNT_AND_RUN = """
set -e
mount --bind /dev/pts "$1/dev/pts"
mount --bind /dev/null "$1/dev/null"
mount --rbind "$1/sys" /sys
mount --rbind "$1/dev" /dev
shift
exec "$@"
"""


def write(path, text):
    with open(path, "w") as file:
        file.write(text + "\n")


def add_usb_serial(root, bus_port, tty, vendor, product, serial, target):
    """A USB serial adapter with its tty as the kernel shows it (the layout
    of the usb-serial driver), its node in dev/ leading to `target`."""
    usb = os.path.join(root, USB_BUS, bus_port)
    interface = os.path.join(usb, bus_port + ":1.0")
    port_dir = os.path.join(interface, tty)
    class_dir = os.path.join(port_dir, "tty", tty)
    os.makedirs(class_dir)
    write(os.path.join(usb, "idVendor"), vendor)
    write(os.path.join(usb, "idProduct"), product)
    write(os.path.join(usb, "product"), "USB IO-Link Master")
    write(os.path.join(usb, "manufacturer"), "FTDI")
    if serial:
        write(os.path.join(usb, "serial"), serial)
    write(os.path.join(port_dir, "latency_timer"), "16")
    os.symlink(os.path.join("../../..", tty), os.path.join(class_dir, "device"))
    tty_class = os.path.join(root, "sys/class/tty")
    os.makedirs(tty_class, exist_ok=True)
    os.symlink(os.path.relpath(class_dir, tty_class), os.path.join(tty_class, tty))
    bus = os.path.join(root, "sys/bus/usb/devices")
    os.makedirs(bus, exist_ok=True)
    for device in (usb, interface):
        os.symlink(os.path.relpath(device, bus), os.path.join(bus, os.path.basename(device)))
    if target:
        os.symlink(target, os.path.join(root, "dev", tty))


class Listing(unittest.TestCase):
    def test_list_masters_finds_the_masters_and_opens_them_by_name(self):
        if os.name == "nt" or os.geteuid() != 0 or not shutil.which("unshare"):
            self.skipTest("needs root and unshare for a private mount namespace")
        with Simulator(2, "--version", "1.2.3") as sim:
            root = tempfile.mkdtemp(prefix="masterlink-tree-")
            self.addCleanup(shutil.rmtree, root)
            os.makedirs(os.path.join(root, "dev/pts"))
            write(os.path.join(root, "dev/null"), "")
            add_usb_serial(root, "1-1", "ttyUSB0", "0403", "aaa0", "SIM-A", sim.ports[0])
            add_usb_serial(root, "1-2", "ttyUSB1", "0403", "aaa1", "", sim.ports[1])
            add_usb_serial(root, "1-3", "ttyUSB2", "0403", "6001", "ADAPTER", None)
            run = subprocess.run(
                ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNT_AND_RUN,
                 "mount-and-run", root, sys.executable, "-c", CHILD],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            if run.returncode != 0 and b"unshare" in run.stderr:
                self.skipTest("no private mount namespace here: %s" % run.stderr.decode())
            self.assertEqual(run.returncode, 0, run.stderr.decode())
            found = json.loads(run.stdout.decode().splitlines()[-1])
        self.assertEqual(found, [["ttyUSB0", "aaa0", "SIM-A", "1.2.3"],
                                 ["ttyUSB1", "aaa1", "", "1.2.3"]])


if __name__ == "__main__":
    unittest.main()
