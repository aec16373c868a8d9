#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""masterlink_example.py: the masterlink library from Python, with ctypes.

Opens the USB IO-Link master at PORT, prints its identification (firmware
version and edition), reads one parameter of the IO-Link device connected to
it, and closes the port. Only the shared library and its header's records
are used; nothing needs to be compiled.

usage: masterlink_example.py PORT [--param INDEX[:SUB]] [--library PATH]

PORT is the port's name without a path: COM7 on Windows, ttyUSB0 on Linux.
INDEX and SUB are decimal or hex with 0x; the default, 0x10:0, is the
device's vendor name. The library is found as libmasterlink.so.0 (Linux) or
masterlink.dll (Windows), or taken from --library or the environment
variable MASTERLINK_LIBRARY. Without hardware, start a simulated master
(iolink-sim) and name its port.
Exit code: 0 when every step succeeded, 1 when one failed, 2 for bad usage.
"""

import argparse
import ctypes
import ctypes.util
import os
import sys

# Results and reasons of masterlink.h.
MLINK_OK = 0
MLINK_ERR_OPEN = -2
OPEN_REASONS = {
    1: "the system refused it",
    2: "there is no such port",
    3: "permission denied (Linux: join the group dialout)",
    4: "another program has it open",
    5: "give the port name without a path (ttyUSB0, COM7)",
}


class IdentInfo(ctypes.Structure):
    _fields_ = [
        ("versionText", ctypes.c_char * 13),
        ("editionCode", ctypes.c_char * 3),
        ("versionDigits", ctypes.c_uint8 * 3),
        ("extraBytes", ctypes.c_uint8 * 2),
    ]


class ParameterRecord(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_uint8 * 256),
        ("index", ctypes.c_uint16),
        ("subindex", ctypes.c_uint8),
        ("count", ctypes.c_uint8),
        ("errorCode", ctypes.c_uint8 * 2),
    ]


def load_library(path):
    """The shared library, with the argument and result types of the calls
    used here."""
    candidates = [path] if path else []
    if not path and os.environ.get("MASTERLINK_LIBRARY"):
        candidates.append(os.environ["MASTERLINK_LIBRARY"])
    if not candidates:
        found = ctypes.util.find_library("masterlink")
        candidates += [found] if found else []
        candidates += ["masterlink.dll"] if os.name == "nt" else ["libmasterlink.so.0"]
    errors = []
    for candidate in candidates:
        try:
            library = ctypes.CDLL(candidate)
            break
        except OSError as error:
            errors.append(str(error))
    else:
        raise OSError("cannot load the masterlink library: " + "; ".join(errors))

    i32, u8 = ctypes.c_int32, ctypes.c_uint8
    library.OpenMasterPortEx.argtypes = [ctypes.c_char_p, u8, ctypes.POINTER(i32)]
    library.OpenMasterPortEx.restype = i32
    library.CloseMasterPort.argtypes = [i32]
    library.CloseMasterPort.restype = i32
    library.IdentifyMaster.argtypes = [i32, ctypes.POINTER(IdentInfo)]
    library.IdentifyMaster.restype = i32
    library.ReadParameter.argtypes = [i32, ctypes.POINTER(ParameterRecord)]
    library.ReadParameter.restype = i32
    library.SetLongResponseWait.argtypes = [u8]
    library.SetLongResponseWait.restype = None
    library.GetResultText.argtypes = [i32]
    library.GetResultText.restype = ctypes.c_char_p
    return library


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
        description="Identifies a USB IO-Link master and reads one device parameter "
        "through the masterlink library.")
    parser.add_argument("port", help="the port's name without a path (COM7, ttyUSB0)")
    parser.add_argument("--param", type=parameter_address, default=(0x10, 0),
                        metavar="INDEX[:SUB]", help="the parameter to read (default 0x10:0)")
    parser.add_argument("--library", help="path of the masterlink shared library")
    arguments = parser.parse_args()

    try:
        library = load_library(arguments.library)
    except OSError as error:
        print("masterlink_example.py: %s" % error, file=sys.stderr)
        return 1

    def text(result):
        return library.GetResultText(result).decode()

    reason = ctypes.c_int32(0)
    handle = library.OpenMasterPortEx(arguments.port.encode(), 0, ctypes.byref(reason))
    if handle < 0:
        why = OPEN_REASONS.get(reason.value, "") if handle == MLINK_ERR_OPEN else ""
        print("%s: cannot open: %s%s" % (arguments.port, text(handle),
                                         ": " + why if why else ""))
        return 1
    print("%s: open (handle %d)" % (arguments.port, handle))

    ok = True
    ident = IdentInfo()
    result = library.IdentifyMaster(handle, ctypes.byref(ident))
    if result == MLINK_OK:
        print("master: version %s, edition %s" % (ident.versionText.decode(errors="replace"),
                                                 ident.editionCode.decode(errors="replace")))
    else:
        print("master: failed, %d (%s)" % (result, text(result)))
        ok = False

    # A device may take longer to give a parameter than the short wait.
    library.SetLongResponseWait(1)
    record = ParameterRecord()
    record.index, record.subindex = arguments.param
    result = library.ReadParameter(handle, ctypes.byref(record))
    where = "parameter %d:%d" % arguments.param
    if result == MLINK_OK:
        data = bytes(record.data[:record.count])
        shown = " ".join("%02X" % byte for byte in data) or "(none)"
        print("%s: read %d bytes: %s" % (where, record.count, shown))
        if data and all(32 <= byte < 127 for byte in data):
            print("%s: text \"%s\"" % (where, data.decode("ascii")))
    else:
        print("%s: failed, %d (0x%04X: %s)" % (where, result, result & 0xFFFF, text(result)))
        ok = False

    result = library.CloseMasterPort(handle)
    if result != MLINK_OK:
        print("close: failed, %d (%s)" % (result, text(result)))
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
