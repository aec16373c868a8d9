# SPDX-License-Identifier: MIT
"""The exceptions of the package: one for each kind of the library's results."""

from __future__ import annotations

import enum
from typing import Callable, Optional

__all__ = [
    "MasterLinkError",
    "WriteError",
    "PortError",
    "OpenReason",
    "ConfigureError",
    "NoFreeConnection",
    "MasterLost",
    "Timeout",
    "MasterClosed",
    "UnexpectedAnswer",
    "ParameterError",
]


class MasterLinkError(Exception):
    """A call of the library failed.

    ``result`` is the library's result (a negative link code, or a positive
    code of the master or the device) and ``text`` the library's short
    English text for it (GetResultText).
    """

    def __init__(self, result: int, text: str, message: Optional[str] = None) -> None:
        super().__init__(message if message is not None else "%s (%d)" % (text, result))
        #: The library's result.
        self.result = result
        #: The library's text for the result.
        self.text = text


class WriteError(MasterLinkError):
    """-1: a request was not written whole, an answer broke off or was of
    another type than the command expects."""


class OpenReason(enum.IntEnum):
    """Why a port could not be opened (``PortError.reason``)."""

    #: Opened, or the failure came later.
    NO_ERROR = 0
    #: Another reason of the system.
    OTHER = 1
    #: There is no such port.
    NOT_FOUND = 2
    #: This user may not open it (Linux: join the group dialout).
    NO_PERMISSION = 3
    #: Another program (or connection) has it open.
    BUSY = 4
    #: Not a port: empty, too long, or a path to no terminal.
    BAD_NAME = 5


_REASON_TEXTS = {
    OpenReason.OTHER: "the system refused it",
    OpenReason.NOT_FOUND: "there is no such port",
    OpenReason.NO_PERMISSION: "permission denied (Linux: join the group dialout)",
    OpenReason.BUSY: "another program has it open",
    OpenReason.BAD_NAME: "not a port name or the path of a port's device",
}


class PortError(MasterLinkError):
    """-2: the port could not be opened; ``reason`` says why (an OpenReason)
    and ``port`` names it."""

    def __init__(self, result: int, text: str, port: str, reason: OpenReason) -> None:
        super().__init__(result, text,
                         "cannot open %s: %s" % (port, _REASON_TEXTS.get(reason, text)))
        #: The port as it was given to open().
        self.port = port
        #: Why it could not be opened.
        self.reason = reason


class ConfigureError(MasterLinkError):
    """-3: the port opened but could not be configured; it is closed again."""


class NoFreeConnection(MasterLinkError):
    """-4: all 19 connections of the library are open."""


class MasterLost(MasterLinkError):
    """-5: the master vanished (unplugged); its connection is closed."""


class Timeout(MasterLinkError, TimeoutError):
    """-6: no answer in time, or a write moved nothing."""


class MasterClosed(MasterLinkError):
    """-7: the connection is closed (by close(), or by a close on another
    thread while the call waited)."""


class UnexpectedAnswer(MasterLinkError):
    """4096: the master answered with a frame type the command does not
    expect."""


class ParameterError(MasterLinkError):
    """The device refused a parameter access: ``code`` is its error code
    (such as 0x8011) and ``text`` the library's text for it ("index not
    available"); ``index`` and ``subindex`` name the parameter."""

    def __init__(self, result: int, text: str, index: int, subindex: int) -> None:
        super().__init__(result, text, "parameter %d:%d: 0x%04X %s"
                         % (index, subindex, result, text))
        #: The device's error code (1 to 65535; the IO-Link standard's 0x8000 to 0x81FF).
        self.code = result
        #: The parameter's index.
        self.index = index
        #: The parameter's subindex.
        self.subindex = subindex


_BY_RESULT = {
    -1: WriteError,
    -3: ConfigureError,
    -4: NoFreeConnection,
    -5: MasterLost,
    -6: Timeout,
    -7: MasterClosed,
    4096: UnexpectedAnswer,
}


def error_of(result: int, text_of: Callable[[int], str]) -> MasterLinkError:
    """The exception for a failing result (not of an open or a parameter
    access, which bring more)."""
    kind = _BY_RESULT.get(result, MasterLinkError)
    return kind(result, text_of(result))
