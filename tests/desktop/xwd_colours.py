#!/usr/bin/env python3
"""Prints how many distinct colours an xwd screenshot (ZPixmap, 24 or 32 bits a pixel) holds
inside a rectangle, and how many of its pixels differ from a given colour.
Usage: xwd_colours.py FILE X Y W H RRGGBB"""
import sys

from xwd import read

path, x0, y0, w, h, colour = sys.argv[1], *map(int, sys.argv[2:6]), sys.argv[6]
width, height, pixel = read(path)
want = int(colour, 16)
seen = set()
other = 0
for y in range(y0, min(y0 + h, height)):
    for x in range(x0, min(x0 + w, width)):
        v = pixel(x, y)
        seen.add(v)
        if v != want:
            other += 1
print(len(seen), other)
