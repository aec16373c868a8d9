#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""masterlink_example.py: the masterlink library from Python.

Lists the USB IO-Link masters attached, or opens the one at PORT, prints its
identification (firmware version and edition), reads one parameter of the
IO-Link device connected to it, and closes the port; on request it also
follows the master's events for a while. It uses the Python package
masterlink (package python3-masterlink, or the wheel), which loads the
shared library itself.

usage: masterlink_example.py [PORT] [--param INDEX[:SUB]] [--events SECONDS]
                             [--library PATH]

PORT is the port's name as --list shows it (COM7, ttyUSB0) or the path of its
device (/dev/ttyUSB0, /dev/pts/6 as iolink-sim prints it); without PORT the
masters are listed. INDEX and SUB are decimal or hex with 0x; the default,
0x10:0, is the device's vendor name. --library names the shared library's
file (else the package finds it, or takes MASTERLINK_LIBRARY). Without
hardware, start a simulated master (iolink-sim) and name its port.
Exit code: 0 when every step succeeded, 1 when one failed, 2 for bad usage.
"""

import argparse
import os
import sys


def parameter_address(text):
    index, _, subindex = text.partition(":")
    try:
        index, subindex = int(index, 0), int(subindex or "0", 0)
    except ValueError:
        raise argparse.ArgumentTypeError("wants INDEX[:SUB], not " + repr(text))
    if not (0 <= index <= 0xFFFF and 0 <= subindex <= 0xFF):
        raise argparse.ArgumentTypeError("INDEX 0 to 65535, SUB 0 to 255: " + repr(text))
    return index, subindex


def main():
    parser = argparse.ArgumentParser(
        description="Lists the USB IO-Link masters, or identifies one and reads a device "
        "parameter, through the masterlink package.")
    parser.add_argument("port", nargs="?",
                        help="the port's name (COM7, ttyUSB0) or its device's path; "
                        "without it the masters are listed")
    parser.add_argument("--param", type=parameter_address, default=(0x10, 0),
                        metavar="INDEX[:SUB]", help="the parameter to read (default 0x10:0)")
    parser.add_argument("--events", type=float, default=0, metavar="SECONDS",
                        help="print the master's events as they come for this long")
    parser.add_argument("--library", help="path of the masterlink shared library")
    arguments = parser.parse_args()

    if arguments.library:
        os.environ["MASTERLINK_LIBRARY"] = arguments.library
    try:
        import masterlink
    except ImportError as error:
        print("masterlink_example.py: %s" % error, file=sys.stderr)
        return 1

    if arguments.port is None:
        masters = masterlink.list_masters()
        for found in masters:
            print("%s  %s  %s" % (found.port, found.product_id, found.serial or "(no serial)"))
        print("%d masters" % len(masters))
        return 0

    try:
        master = masterlink.open(arguments.port)
    except masterlink.PortError as error:
        print("%s: %s" % (arguments.port, error))
        return 1
    ok = True
    with master:
        print("%s: open" % arguments.port)
        try:
            ident = master.identify()
            print("master: version %s, edition %s" % (ident.version, ident.edition))
        except masterlink.MasterLinkError as error:
            print("master: failed, %d (%s)" % (error.result, error.text))
            ok = False

        where = "parameter %d:%d" % arguments.param
        try:
            data = master.read(*arguments.param)
            shown = " ".join("%02X" % byte for byte in data) or "(none)"
            print("%s: read %d bytes: %s" % (where, len(data), shown))
            if data and all(32 <= byte < 127 for byte in data):
                print("%s: text \"%s\"" % (where, data.decode("ascii")))
        except masterlink.ParameterError as error:
            print("%s: failed, 0x%04X (%s)" % (where, error.code, error.text))
            ok = False
        except masterlink.MasterLinkError as error:
            print("%s: failed, %d (%s)" % (where, error.result, error.text))
            ok = False

        if arguments.events > 0:
            try:
                for event in master.events(timeout=arguments.events):
                    print("event %d: code 0x%04X, data %s" % (event.sequence, event.code,
                                                              event.data.hex(" ")))
            except masterlink.MasterLinkError as error:
                print("events: failed, %d (%s)" % (error.result, error.text))
                ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
