# SPDX-License-Identifier: MIT
"""Finding and loading the masterlink shared library, and its records.

The records and the entry points are those of ``masterlink.h``, declared here
once. A test compares every record's size and field offsets with what a C
compiler makes of the header.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
from typing import List, Tuple

__all__ = [
    "IdentInfo",
    "EventEntry",
    "ParameterRecord",
    "PortInfoExtended",
    "LibraryInfo",
    "MasterListEntry",
    "PortInfo",
    "RECORDS",
    "MAX_PAYLOAD",
    "load",
]

#: The most payload a frame carries: process-data buffers hold this many.
MAX_PAYLOAD = 379

_u8 = ctypes.c_uint8
_u16 = ctypes.c_uint16
_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32


class IdentInfo(ctypes.Structure):
    """Identification of a master (IdentifyMaster)."""

    _fields_ = [
        ("versionText", ctypes.c_char * 13),
        ("editionCode", ctypes.c_char * 3),
        ("versionDigits", _u8 * 3),
        ("extraBytes", _u8 * 2),
    ]


class EventEntry(ctypes.Structure):
    """One event the master sent on its own (ReadNextEvent, WaitForEvent)."""

    _fields_ = [
        ("sequence", _u16),
        ("eventCode", _u16),
        ("data", _u8 * 5),
    ]


class ParameterRecord(ctypes.Structure):
    """A device parameter by index and subindex (ReadParameter, WriteParameter)."""

    _fields_ = [
        ("data", _u8 * 256),
        ("index", _u16),
        ("subindex", _u8),
        ("count", _u8),
        ("errorCode", _u8 * 2),
    ]


class PortInfo(ctypes.Structure):
    """Port state and device identification (ReadPortInfo)."""

    _fields_ = [
        ("portName", ctypes.c_char * 5),
        ("deviceId", _u8 * 3),
        ("vendorId", _u8 * 2),
        ("functionId", _u8 * 2),
        ("portState0", _u8),
        ("portState3", _u8),
        ("portState1", _u8),
        ("portState2", _u8),
    ]


class PortInfoExtended(ctypes.Structure):
    """Port state and the device's first parameter page (ReadPortInfoExtended)."""

    _fields_ = [
        ("portName", ctypes.c_char * 5),
        ("portState1", _u8),
        ("minCycleTime", _u8),
        ("mSequenceCapability", _u8),
        ("revisionId", _u8),
        ("processDataIn", _u8),
        ("processDataOut", _u8),
        ("vendorId", _u8 * 2),
        ("deviceId", _u8 * 3),
        ("functionId", _u8 * 2),
        ("portState0", _u8),
        ("linkStatus", _u8),
        ("portState2", _u8),
    ]


class LibraryInfo(ctypes.Structure):
    """The library's number, date and version texts (GetLibraryInfo)."""

    _fields_ = [
        ("libraryNumber", ctypes.c_char * 20),
        ("libraryDate", ctypes.c_char * 20),
        ("libraryVersion", ctypes.c_char * 20),
    ]


class MasterListEntry(ctypes.Structure):
    """One master among the system's serial ports (ListMasters)."""

    _fields_ = [
        ("portName", ctypes.c_char * 16),
        ("productId", ctypes.c_char * 5),
        ("serialNumber", ctypes.c_char * 64),
    ]


#: Every record of the header, by its C name.
RECORDS = {
    record.__name__: record
    for record in (IdentInfo, EventEntry, ParameterRecord, PortInfo, PortInfoExtended,
                   LibraryInfo, MasterListEntry)
}

_P = ctypes.POINTER
_char_p = ctypes.c_char_p

# Entry point: (result type, argument types). All of them must be there: a
# library without one is of another version than this package.
_PROTOTYPES = {
    "ListMasters": (_i32, [_P(MasterListEntry), _i32]),
    "OpenMasterPortEx": (_i32, [_char_p, _u8, _P(_i32)]),
    "CloseMasterPort": (_i32, [_i32]),
    "GetResultText": (_char_p, [_i32]),
    "IdentifyMaster": (_i32, [_i32, _P(IdentInfo)]),
    "ReadNextEvent": (_i32, [_i32, _P(EventEntry), _P(_u32)]),
    "WaitForEvent": (_i32, [_i32, _P(EventEntry), _P(_u32), _u32]),
    "GetLinkStatus": (_i32, [_i32, _P(_u32)]),
    "ReadPortInfoExtended": (_i32, [_i32, _P(PortInfoExtended)]),
    "ReadParameter": (_i32, [_i32, _P(ParameterRecord)]),
    "WriteParameter": (_i32, [_i32, _P(ParameterRecord)]),
    "ReadProcessData10": (_i32, [_i32, _P(_u8), _P(_i32), _P(_u32)]),
    "WriteProcessData": (_i32, [_i32, _P(_u8), _P(_i32)]),
    "ExchangeProcessData": (_i32, [_i32, _P(_u8), _P(_i32), _P(_u8), _P(_i32), _P(_u32)]),
    "ReadMasterStatus": (_i32, [_i32]),
    "GetLibraryInfo": (_i32, [_P(LibraryInfo)]),
    "SetLongResponseWait": (None, [_u8]),
}

#: The file name of the shared library on this system.
LIBRARY_NAME = "masterlink.dll" if os.name == "nt" else "libmasterlink.so.0"


def _candidates() -> List[Tuple[str, str]]:
    """Where the library is looked for, in order: (what, how it is loaded)."""
    named = os.environ.get("MASTERLINK_LIBRARY")
    if named:
        # Named by the user: that file and no other.
        return [("MASTERLINK_LIBRARY=" + named, named)]
    beside = os.path.join(os.path.dirname(os.path.abspath(__file__)), LIBRARY_NAME)
    places = [(beside, beside)]
    if os.name == "nt":
        found = ctypes.util.find_library("masterlink")
        if found:
            places.append((found, found))
    places.append((LIBRARY_NAME + " on the system's library path", LIBRARY_NAME))
    return places


def load() -> Tuple[ctypes.CDLL, str]:
    """The shared library with the types of its entry points, and where it was
    found. Raises ImportError naming every place looked at when none loads,
    or when the one found lacks entry points of this package's version."""
    from . import __version__

    tried = []
    for what, path in _candidates():
        if path != LIBRARY_NAME and os.sep in path and not os.path.exists(path):
            tried.append("%s: no such file" % what)
            continue
        try:
            library = ctypes.CDLL(path)
        except OSError as error:
            tried.append("%s: %s" % (what, error))
            continue
        missing = [name for name in _PROTOTYPES if not hasattr(library, name)]
        if missing:
            raise ImportError(
                "masterlink %s: the library %s is of another version: it lacks %s; "
                "install libmasterlink0 %s or name a matching library in "
                "MASTERLINK_LIBRARY" % (__version__, what, ", ".join(missing), __version__))
        for name, (result, arguments) in _PROTOTYPES.items():
            function = getattr(library, name)
            function.restype = result
            function.argtypes = arguments
        return library, what
    raise ImportError(
        "masterlink %s: cannot load the masterlink library (%s). Looked at: %s. Install "
        "the package libmasterlink0, or name the library's file in MASTERLINK_LIBRARY."
        % (__version__, LIBRARY_NAME, "; ".join(tried)))


def text_of(value: bytes) -> str:
    """A fixed text field of a record as a str."""
    return value.decode("latin-1")

