#!/usr/bin/env python3
"""Prints how many distinct colours an xwd screenshot (ZPixmap, 24 or 32 bits a pixel) holds
inside a rectangle, and how many of its pixels differ from a given colour.
Usage: xwd_colours.py FILE X Y W H RRGGBB"""
import struct
import sys

path, x0, y0, w, h, colour = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
data = open(path, "rb").read()
fields = struct.unpack(">25I", data[:100])
header_size, width, height = fields[0], fields[4], fields[5]
byte_order, bits_per_pixel, bytes_per_line, ncolours = fields[7], fields[11], fields[12], fields[19]
if bits_per_pixel not in (24, 32):
    sys.exit(f"unsupported depth {bits_per_pixel}")
start = header_size + ncolours * 12
step = bits_per_pixel // 8
want = int(colour, 16)
seen = set()
other = 0
for y in range(y0, min(y0 + h, height)):
    row = start + y * bytes_per_line
    for x in range(x0, min(x0 + w, width)):
        px = data[row + x * step: row + x * step + step]
        v = int.from_bytes(px[:3], "little" if byte_order == 0 else "big") & 0xFFFFFF
        if byte_order != 0:
            v = int.from_bytes(px[-3:], "big")
        seen.add(v)
        if v != want:
            other += 1
print(len(seen), other)
