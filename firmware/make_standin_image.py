#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Makes the stand-in firmware image that the tool carries while the masters'
real firmware is not in the repository.

The stand-in is no program: a master that ran it would not work. It exists so
that the tool, its tests and the simulated masters can go through a whole
update. Its first 16 bytes say what it is, and its header lets the simulated
master recognise it after a download and check that it arrived intact:

  offset  0..15  "IOLM STAND-IN FW"
  offset 16..23  version text, zero padded ("2.0.2")
  offset 24..25  edition code ("SE")
  offset 26..27  zero
  offset 28..31  image size, u32 little-endian
  offset 32..35  CRC-32 (zlib) of bytes 36 to the end, u32 little-endian
  offset 36..    a warning text, then deterministic filler bytes

Usage: make_standin_image.py OUTPUT [SIZE] [VERSION] [EDITION]
The repository's image was made with: make_standin_image.py standin_image.bin
(50142 bytes, version 2.0.2, edition SE).
"""
import struct
import sys
import zlib

MAGIC = b"IOLM STAND-IN FW"
WARNING = (b"STAND-IN FIRMWARE IMAGE FOR SIMULATED MASTERS ONLY. "
           b"NEVER WRITE IT TO A REAL MASTER.\0")


def make_image(size=50142, version="2.0.2", edition="SE"):
    if not 64 <= size <= 65536:
        raise ValueError("size must be 64 to 65536 bytes")
    body = bytearray(WARNING)
    state = 0x2545F491  # xorshift32, fixed seed: the same bytes every time
    while len(body) < size - 36:
        state ^= (state << 13) & 0xFFFFFFFF
        state ^= state >> 17
        state ^= (state << 5) & 0xFFFFFFFF
        body.append(state & 0xFF)
    body = bytes(body[:size - 36])
    header = (MAGIC + version.encode().ljust(8, b"\0")[:8] + edition.encode()[:2].ljust(2, b" ") +
              b"\0\0" + struct.pack("<II", size, zlib.crc32(body)))
    return header + body


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 50142
    version = sys.argv[3] if len(sys.argv) > 3 else "2.0.2"
    edition = sys.argv[4] if len(sys.argv) > 4 else "SE"
    with open(sys.argv[1], "wb") as out:
        out.write(make_image(size, version, edition))


if __name__ == "__main__":
    main()
