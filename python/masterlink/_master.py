# SPDX-License-Identifier: MIT
"""Masters: listing them, opening one, and the calls on an open master."""

from __future__ import annotations

import ctypes
import enum
import threading
import time
from dataclasses import dataclass
from typing import Iterator, List, Optional, Tuple, Union

from . import _library
from ._errors import (MasterClosed, MasterLinkError, MasterLost, OpenReason, ParameterError,
                      PortError, error_of)

__all__ = [
    "LinkStatus",
    "MasterPort",
    "Identification",
    "PortInfo",
    "Event",
    "Master",
    "list_masters",
    "open",
    "set_long_response_wait",
    "result_text",
]

_lib, LIBRARY_PATH = _library.load()

_MLINK_ERR_OPEN = -2
_MLINK_ERR_INVALID_HANDLE = -7
_MLINK_ERR_NO_EVENT = -8
_MLINK_UNEXPECTED_RESPONSE = 4096
# The longest single wait for an event (ms); a longer one is made of several.
_LONGEST_EVENT_WAIT_MS = 3_600_000


def result_text(result: int) -> str:
    """The library's short English text for any of its results."""
    return _lib.GetResultText(result).decode("ascii", "replace")


def set_long_response_wait(enabled: bool) -> None:
    """Whether every command of every connection in this process waits the
    long limit for its answer (about 20 s) instead of the short one (about
    200 ms, the library's start). A device that takes long to give a
    parameter needs the long one; a wait ends as soon as its answer is
    there."""
    _lib.SetLongResponseWait(1 if enabled else 0)


def _output_buffer(data: Union[bytes, bytearray]) -> Tuple[ctypes.Array, ctypes.c_int32]:
    """Output process data as the library takes it: its bytes and their count;
    ValueError for more than the library carries."""
    payload = bytes(data)
    if len(payload) > _library.MAX_PAYLOAD:
        raise ValueError("at most %d bytes of process data, not %d"
                         % (_library.MAX_PAYLOAD, len(payload)))
    buffer = (ctypes.c_uint8 * max(len(payload), 1)).from_buffer_copy(payload or b"\0")
    return buffer, ctypes.c_int32(len(payload))


class LinkStatus(enum.IntFlag):
    """The link status word's bits."""

    #: The last sensor event said found.
    SENSOR_FOUND = 0x1
    #: An event is waiting to be read.
    EVENTS_UNREAD = 0x2
    #: The latest event's data byte 3 was not 0x40.
    LATEST_EVENT_FLAG = 0x4


@dataclass(frozen=True)
class MasterPort:
    """A master among the system's serial ports, as list_masters() finds it."""

    #: The port's name, as open() takes it: "ttyUSB0", "COM7".
    port: str
    #: The USB product ID: "aaa0" or "aaa1" (whose edition is always SE).
    product_id: str
    #: The USB serial number; empty when the device has none.
    serial: str


@dataclass(frozen=True)
class Identification:
    """What identify() reads from the master."""

    #: The firmware version: "2.0.2".
    version: str
    #: The edition code: "SE".
    edition: str
    #: The three version characters less '0': (2, 0, 2).
    digits: Tuple[int, int, int]
    #: Two further bytes of the answer, as received.
    extra: bytes


@dataclass(frozen=True)
class PortInfo:
    """The IO-Link port of the master and the device on it (port_info())."""

    #: The connection's port name, its last 4 characters ("USB0").
    port_name: str
    #: The device's vendor ID (2 bytes of its first parameter page, high byte first).
    vendor_id: int
    #: The device's device ID (3 bytes).
    device_id: int
    #: The device's function ID (2 bytes).
    function_id: int
    #: The device's IO-Link revision (0x11 for 1.1).
    revision_id: int
    #: The device's minimum cycle time, as coded on its page.
    min_cycle_time: int
    #: The device's M-sequence capability byte.
    m_sequence_capability: int
    #: The device's process data in and out, as coded on its page.
    process_data_in: int
    process_data_out: int
    #: The master's port state bytes 0 to 2, as received.
    port_state: bytes
    #: The link status word's low byte at the time of the port state query.
    link_status: LinkStatus


@dataclass(frozen=True)
class Event:
    """An event the master sent on its own."""

    #: Count of events on this connection, from 1 (a gap: an event dropped
    #: from the full ring of 10).
    sequence: int
    #: The event code (0x8C10, ...).
    code: int
    #: The event's five data bytes.
    data: bytes
    #: The link status word after the event was taken.
    status: LinkStatus


def _text(value: bytes) -> str:
    return value.decode("latin-1")


def _big_endian(values: "ctypes.Array[ctypes.c_uint8]") -> int:
    return int.from_bytes(bytes(values), "big")


def list_masters() -> List[MasterPort]:
    """The masters attached to this computer (USB 0403:aaa0 and 0403:aaa1),
    in the order the system lists them, without opening any port."""
    size = 8
    while True:
        entries = (_library.MasterListEntry * size)()
        count = _lib.ListMasters(entries, size)
        if count <= size:
            break
        size = count
    return [MasterPort(_text(entry.portName), _text(entry.productId), _text(entry.serialNumber))
            for entry in entries[:max(count, 0)]]


class Master:
    """An open connection to one master. Made by open(); use it as a context
    manager, or call close().

    Thread safety: a Master may be shared between threads. Its calls are
    serialised by a lock of its own (the library runs one command at a time
    on a connection), except events() and next_event(), which wait beside
    the commands without holding it up; close() waits for a command in
    progress and ends a wait for events at once. Different masters work in
    parallel: the library releases the interpreter while it waits.
    """

    def __init__(self, port: str, handle: int) -> None:
        #: The port as it was given to open().
        self.port = port
        self._handle: Optional[int] = handle
        self._lock = threading.Lock()
        self._event_lock = threading.Lock()
        # Buffers of the process-data calls, made once.
        self._buffer = (ctypes.c_uint8 * _library.MAX_PAYLOAD)()
        self._count = ctypes.c_int32()
        self._status = ctypes.c_uint32()

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "handle %d" % self._handle
        return "<masterlink.Master %s, %s>" % (self.port, state)

    def __enter__(self) -> "Master":
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    @property
    def closed(self) -> bool:
        """Whether the connection is closed (by close(), or since the master
        was lost)."""
        return self._handle is None

    @property
    def handle(self) -> int:
        """The library's handle of the connection (1 to 19), for calls of
        your own; MasterClosed once it is closed."""
        handle = self._handle
        if handle is None:
            raise MasterClosed(_MLINK_ERR_INVALID_HANDLE, result_text(_MLINK_ERR_INVALID_HANDLE))
        return handle

    def close(self) -> None:
        """Closes the connection; nothing once it is closed. A wait for
        events on another thread ends."""
        handle = self._handle
        if handle is None:
            return
        # Ends an event wait in progress at once; the close itself waits for
        # the command in progress.
        self._handle = None
        with self._lock:
            result = _lib.CloseMasterPort(handle)
        if result not in (0, _MLINK_ERR_INVALID_HANDLE):
            raise error_of(result, result_text)

    def _fail(self, result: int) -> MasterLinkError:
        if result == -5:  # the library closed the connection
            self._handle = None
        return error_of(result, result_text)

    def identify(self) -> Identification:
        """The master's firmware version and edition."""
        info = _library.IdentInfo()
        with self._lock:
            result = _lib.IdentifyMaster(self.handle, ctypes.byref(info))
        if result != 0:
            raise self._fail(result)
        return Identification(_text(info.versionText), _text(info.editionCode),
                              tuple(info.versionDigits), bytes(info.extraBytes))  # type: ignore

    def port_info(self) -> PortInfo:
        """The IO-Link port's state and the identification of the device on
        it (two exchanges: the port state, the device's first parameter
        page). A port without a device gives ParameterError."""
        info = _library.PortInfoExtended()
        with self._lock:
            result = _lib.ReadPortInfoExtended(self.handle, ctypes.byref(info))
        if 0 < result < 0x10000 and result != _MLINK_UNEXPECTED_RESPONSE:
            raise ParameterError(result, result_text(result), 0, 0)
        if result != 0:
            raise self._fail(result)
        return PortInfo(
            port_name=_text(info.portName),
            vendor_id=_big_endian(info.vendorId),
            device_id=_big_endian(info.deviceId),
            function_id=_big_endian(info.functionId),
            revision_id=info.revisionId,
            min_cycle_time=info.minCycleTime,
            m_sequence_capability=info.mSequenceCapability,
            process_data_in=info.processDataIn,
            process_data_out=info.processDataOut,
            port_state=bytes((info.portState0, info.portState1, info.portState2)),
            link_status=LinkStatus(info.linkStatus & 0x7),
        )

    @staticmethod
    def _address(index: int, subindex: int) -> None:
        if not 0 <= index <= 0xFFFF or not 0 <= subindex <= 0xFF:
            raise ValueError("index 0 to 65535 and subindex 0 to 255, not %r:%r"
                             % (index, subindex))

    def _parameter_result(self, result: int, index: int, subindex: int) -> None:
        if result == 0:
            return
        if 0 < result < 0x10000 and result != _MLINK_UNEXPECTED_RESPONSE:
            raise ParameterError(result, result_text(result), index, subindex)
        raise self._fail(result)

    def read(self, index: int, subindex: int = 0) -> bytes:
        """A device parameter's bytes. ParameterError with the device's code
        when it refuses (0x8011: index not available)."""
        self._address(index, subindex)
        record = _library.ParameterRecord()
        record.index = index
        record.subindex = subindex
        with self._lock:
            result = _lib.ReadParameter(self.handle, ctypes.byref(record))
        self._parameter_result(result, index, subindex)
        return bytes(record.data[:record.count])

    def read_text(self, index: int, subindex: int = 0, encoding: str = "utf-8") -> str:
        """A device parameter as text (the IO-Link string parameters, such
        as 0x12, the product name), without trailing zero bytes."""
        return self.read(index, subindex).rstrip(b"\0").decode(encoding, "replace")

    def write(self, index: int, data: Union[bytes, bytearray, str], subindex: int = 0) -> None:
        """Writes a device parameter: up to 255 bytes (a str is sent in UTF-8).
        ParameterError with the device's code when it refuses."""
        self._address(index, subindex)
        payload = data.encode("utf-8") if isinstance(data, str) else bytes(data)
        if len(payload) > 255:
            raise ValueError("a parameter holds at most 255 bytes, not %d" % len(payload))
        record = _library.ParameterRecord()
        record.index = index
        record.subindex = subindex
        record.count = len(payload)
        ctypes.memmove(record.data, payload, len(payload))
        with self._lock:
            result = _lib.WriteParameter(self.handle, ctypes.byref(record))
        self._parameter_result(result, index, subindex)

    def process_data(self) -> Tuple[bytes, LinkStatus]:
        """The device's input process data and the link status word."""
        with self._lock:
            result = _lib.ReadProcessData10(self.handle, self._buffer, ctypes.byref(self._count),
                                            ctypes.byref(self._status))
            if result != 0:
                raise self._fail(result)
            return (ctypes.string_at(self._buffer, self._count.value),
                    LinkStatus(self._status.value & 0x7))

    def write_process_data(self, data: Union[bytes, bytearray]) -> None:
        """Sends output process data (up to 379 bytes) to the device."""
        buffer, count = _output_buffer(data)
        with self._lock:
            result = _lib.WriteProcessData(self.handle, buffer, ctypes.byref(count))
        if result != 0:
            raise self._fail(result)

    def exchange_process_data(self, data: Union[bytes, bytearray]) -> Tuple[bytes, LinkStatus]:
        """Sends output process data and receives the input process data in
        one exchange; the input bytes and the link status word."""
        buffer, count = _output_buffer(data)
        with self._lock:
            result = _lib.ExchangeProcessData(self.handle, buffer, ctypes.byref(count),
                                              self._buffer, ctypes.byref(self._count),
                                              ctypes.byref(self._status))
            if result != 0:
                raise self._fail(result)
            return (ctypes.string_at(self._buffer, self._count.value),
                    LinkStatus(self._status.value & 0x7))

    def master_status(self) -> int:
        """The master's status byte (0 to 255)."""
        with self._lock:
            result = _lib.ReadMasterStatus(self.handle)
        if result < 0:
            raise self._fail(result)
        return result

    def link_status(self) -> LinkStatus:
        """The link status word as the connection's receiver left it; sends
        nothing."""
        status = ctypes.c_uint32()
        with self._lock:
            result = _lib.GetLinkStatus(self.handle, ctypes.byref(status))
        if result != 0:
            raise self._fail(result)
        return LinkStatus(status.value & 0x7)

    def next_event(self, timeout: Optional[float] = 0) -> Optional[Event]:
        """The oldest unread event, waiting for one at most `timeout` seconds
        (0: not at all; None: without limit); None when none came. The wait
        ends as the event comes. MasterLost as soon as the master vanishes;
        MasterClosed when the master is closed meanwhile."""
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        entry = _library.EventEntry()
        status = ctypes.c_uint32()
        with self._event_lock:
            while True:
                if deadline is None:
                    wait_ms = _LONGEST_EVENT_WAIT_MS
                else:
                    left = deadline - time.monotonic()
                    wait_ms = min(max(int(left * 1000 + 0.999), 0), _LONGEST_EVENT_WAIT_MS)
                result = _lib.WaitForEvent(self.handle, ctypes.byref(entry), ctypes.byref(status),
                                           wait_ms)
                if result == 0:
                    return Event(entry.sequence, entry.eventCode, bytes(entry.data),
                                 LinkStatus(status.value & 0x7))
                if result != _MLINK_ERR_NO_EVENT:
                    raise self._fail(result)
                if deadline is not None and time.monotonic() >= deadline:
                    return None

    def events(self, timeout: Optional[float] = None) -> Iterator[Event]:
        """The events as they come, the unread ones first, until `timeout`
        seconds have passed since the call (None: until the master is
        closed). Each is yielded as soon as the receiver stores it; no time
        is lost polling. Ends quietly when close() is called meanwhile (also
        from another thread); MasterClosed on a master closed before;
        MasterLost as soon as the master vanishes."""
        self.handle  # noqa: B018 - a master closed before: MasterClosed
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0.0)
        while True:
            left = None if deadline is None else max(deadline - time.monotonic(), 0.0)
            try:
                event = self.next_event(left)
            except MasterClosed:
                if self._handle is None:
                    return
                raise
            if event is None:
                return
            yield event


def open(port: str) -> Master:  # noqa: A001 - the package's verb
    """Opens a master's port: its name as list_masters() gives it ("ttyUSB0",
    "COM7") or the path of its device ("/dev/ttyUSB0", a /dev/serial/by-id
    link, "/dev/pts/6", "\\\\.\\COM10"). The connection is this program's
    alone until it is closed. PortError (with its reason) when the port
    cannot be opened."""
    reason = ctypes.c_int32(0)
    result = _lib.OpenMasterPortEx(port.encode("utf-8"), 0, ctypes.byref(reason))
    if result == _MLINK_ERR_OPEN:
        try:
            why = OpenReason(reason.value)
        except ValueError:
            why = OpenReason.OTHER
        raise PortError(result, result_text(result), port, why)
    if result < 0:
        raise error_of(result, result_text)
    return Master(port, result)
