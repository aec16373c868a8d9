# SPDX-License-Identifier: MIT
"""masterlink: USB IO-Link masters from Python.

A typed layer over the masterlink C library (libmasterlink.so.0,
masterlink.dll), loaded with ctypes: nothing to compile. The library is found
through the environment variable MASTERLINK_LIBRARY (that file alone), beside
this package, or on the system's library path; importing the package raises
ImportError naming where it looked when none loads, or when the one found is
of another version.

    import masterlink

    for m in masterlink.list_masters():           # no port is opened
        print(m.port, m.serial)
    with masterlink.open("ttyUSB0") as master:    # closed on leaving
        print(master.identify().version)
        name = master.read_text(0x12)             # the device's product name
        data, status = master.process_data()
        for event in master.events(timeout=5):    # as they come
            print(hex(event.code))

Failures are exceptions under MasterLinkError: PortError (with its reason),
MasterLost, Timeout, ParameterError (with the device's code and its text),
and the others of the library's results. A Master may be shared between
threads: its calls take turns.
"""

__version__ = "0.1.0"

from ._errors import (ConfigureError, MasterClosed, MasterLinkError, MasterLost,  # noqa: E402
                      NoFreeConnection, OpenReason, ParameterError, PortError, Timeout,
                      UnexpectedAnswer, WriteError)
from ._master import (LIBRARY_PATH, Event, Identification, LinkStatus, Master,  # noqa: E402
                      MasterPort, PortInfo, list_masters, open, result_text,
                      set_long_response_wait)

__all__ = [
    "__version__",
    "LIBRARY_PATH",
    "list_masters",
    "open",
    "result_text",
    "set_long_response_wait",
    "Master",
    "MasterPort",
    "Identification",
    "PortInfo",
    "Event",
    "LinkStatus",
    "OpenReason",
    "MasterLinkError",
    "WriteError",
    "PortError",
    "ConfigureError",
    "NoFreeConnection",
    "MasterLost",
    "Timeout",
    "MasterClosed",
    "UnexpectedAnswer",
    "ParameterError",
]
