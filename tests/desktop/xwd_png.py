#!/usr/bin/env python3
"""Writes an xwd screenshot (ZPixmap, 24 or 32 bits a pixel) as an RGB PNG, for a person to look at.
Usage: xwd_png.py FILE.xwd FILE.png"""
import struct
import sys
import zlib

from xwd import read

src, dst = sys.argv[1:3]
width, height, pixel = read(src)
raw = bytearray()
for y in range(height):
    raw.append(0)  # no filter
    for x in range(width):
        raw += pixel(x, y).to_bytes(3, "big")


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


with open(dst, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n")
    f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
    f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 6)))
    f.write(chunk(b"IEND", b""))
