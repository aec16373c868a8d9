#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed inputs of the receiver fuzz target (see receiver_fuzz.cpp
for the input format): real frames as a master sends them, in runs of bytes
with pauses between them."""
import pathlib
import sys


def frame(ftype, payload):
    length = len(payload) + 5
    return bytes([length & 0xFF, length >> 8, 0x02, ftype, 0x00]) + bytes(payload)


def runs(stream, before=0, size=32):
    """Cuts a byte stream into runs of at most `size` bytes; `before` is the
    code (0-5 a pause, 6 a damaged byte, 7 the device gone) put in front of
    the first run."""
    out = bytearray()
    for i in range(0, len(stream), size):
        chunk = stream[i:i + size]
        code = before if i == 0 else 0
        out.append((code << 5) | (len(chunk) - 1))
        out += chunk
    return bytes(out)


ident = frame(0x67, b"202SE\x00\x12\x34")
# Sensor found: code 0x0010, data byte 1 = 0x80.
event = bytes([12, 0, 2, 4, 0, 0, 0x80, 0, 0x40, 0, 0x10, 0x00])
seeds = {
    "identification": runs(ident),
    "event_then_answer": runs(event + ident),
    "answer_in_pieces": runs(ident, size=3),
    "answer_after_pause": runs(ident, before=5),
    "wrong_sync": runs(ident[:2] + b"\x03" + ident[2:]),
    "stray_byte": runs(b"\x7e" + ident) + runs(ident, before=5),
    "bare_header": runs(bytes([3, 0, 2, 0x31, 0])),
    "largest_frame": runs(frame(0x35, [i & 0xFF for i in range(379)])),
    "overlong_frame": runs(frame(0x33, [0xAB] * 420) + ident),
    "stall_in_payload": runs(ident[:8]) + runs(ident, before=5),
    "short_event": runs(bytes([8, 0, 2, 4, 0, 1, 2, 3])),
    "eleven_events": runs(event * 11),
    "lost_while_idle": runs(ident, before=7),
    "damaged_byte": runs(ident[:6]) + runs(ident[6:], before=6) + runs(ident),
    "damaged_between_frames": runs(ident, before=6),
    "lost_in_frame": runs(ident[:7]) + runs(ident, before=7),
    "no_sync_byte": runs(ident[:2] + b"\x55" * 200 + ident),
    "two_answers": runs(ident + ident),
}
folder = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent / "corpus" / "receiver")
folder.mkdir(parents=True, exist_ok=True)
for name, data in seeds.items():
    (folder / f"seed_{name}").write_bytes(data)
