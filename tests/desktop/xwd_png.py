#!/usr/bin/env python3
"""Writes an xwd screenshot (ZPixmap, 24 or 32 bits a pixel) as an RGB PNG, for a person to look at.
Usage: xwd_png.py FILE.xwd FILE.png"""
import struct
import sys
import zlib

src, dst = sys.argv[1:3]
data = open(src, "rb").read()
fields = struct.unpack(">25I", data[:100])
header_size, width, height = fields[0], fields[4], fields[5]
byte_order, bits_per_pixel, bytes_per_line, ncolours = fields[7], fields[11], fields[12], fields[19]
if bits_per_pixel not in (24, 32):
    sys.exit(f"unsupported depth {bits_per_pixel}")
start = header_size + ncolours * 12
step = bits_per_pixel // 8
raw = bytearray()
for y in range(height):
    row = data[start + y * bytes_per_line: start + y * bytes_per_line + width * step]
    raw.append(0)
    for x in range(0, width * step, step):
        px = row[x: x + step]
        v = int.from_bytes(px[:3], "little") if byte_order == 0 else int.from_bytes(px[-3:], "big")
        raw += bytes(((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF))


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


with open(dst, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n")
    f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
    f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 6)))
    f.write(chunk(b"IEND", b""))
