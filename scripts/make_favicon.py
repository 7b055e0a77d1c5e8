#!/usr/bin/env python3
"""Draws the console's favicon (webui/page/favicon.png): a rounded indigo tile with a white ring
and a short tail at its lower right, anti-aliased by 4x4 supersampling. Standard library only.

    scripts/make_favicon.py services/bridge/internal/webui/page/favicon.png
"""

import math
import struct
import sys
import zlib

SIZE = 64
SAMPLES = 4  # per axis and pixel

TOP = (0x63, 0x66, 0xF1)     # the tile's gradient, top left ...
BOTTOM = (0x7C, 0x3A, 0xED)  # ... to bottom right
WHITE = (0xFF, 0xFF, 0xFF)


def in_tile(x, y):
    """A square of side SIZE with corners rounded by 28 percent."""
    r = SIZE * 0.28
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_mark(x, y):
    """The white ring and its tail."""
    c = SIZE / 2
    ring = abs(math.hypot(x - c, y - c) - SIZE * 0.22) <= SIZE * 0.065
    tail = segment_distance(x, y, SIZE * 0.58, SIZE * 0.58, SIZE * 0.76, SIZE * 0.76) <= SIZE * 0.065
    return ring or tail


def pixel(px, py):
    tile = mark = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if in_tile(x, y):
                tile += 1
                if in_mark(x, y):
                    mark += 1
    n = SAMPLES * SAMPLES
    if tile == 0:
        return (0, 0, 0, 0)
    t = (px + py) / (2 * (SIZE - 1))
    base = [TOP[i] + (BOTTOM[i] - TOP[i]) * t for i in range(3)]
    m = mark / tile
    rgb = [round(base[i] * (1 - m) + WHITE[i] * m) for i in range(3)]
    return (*rgb, round(255 * tile / n))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_favicon.py <out.png>")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(sys.argv[1], "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
