#!/usr/bin/env python3
"""Checks that an icon the desktop shell hands out is the console page's mark (its favicon.png).

  mark_check.py png ICON.png FAVICON.png SIZE
      ICON is SIZE x SIZE and every pixel lies within a few levels of the favicon averaged over
      the source pixels it covers (colours weighted by alpha).
  mark_check.py netwm XPROP_OUTPUT FAVICON.png
      XPROP_OUTPUT is `xprop -notype -id WIN 32c _NET_WM_ICON`; one of its images has the
      favicon's size and its exact pixels, and every smaller one is the favicon scaled as above.
Prints the sizes found and the largest difference; exits 1 naming the first fault."""
import re
import struct
import sys
import zlib

TOLERANCE = 6


def fail(msg):
    print(f"mark_check: {msg}")
    sys.exit(1)


def decode_png(path):
    """8-bit RGBA (colour type 6) or RGB (2), not interlaced: what the page's favicon and the
    tray's icon are. Returns (width, height, rows of (r, g, b, a) tuples)."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail(f"{path} is no PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        (n,) = struct.unpack(">I", data[pos:pos + 4])
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        pos += 12 + n
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        fail(f"{path}: unsupported PNG layout (depth {depth}, colour type {colour}, interlace {interlace})")
    bpp = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    rows, i = [], 0
    for _ in range(height):
        f = raw[i]
        line = bytearray(raw[i + 1:i + 1 + stride])
        i += 1 + stride
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b = prev[x]
            c = prev[x - bpp] if x >= bpp else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        prev = line
        px = [tuple(line[x * bpp:x * bpp + bpp]) for x in range(width)]
        rows.append([p if bpp == 4 else p + (255,) for p in px])
    return width, height, rows


def worst_difference(source, size, pixel_at):
    """The largest channel difference between pixel_at(x, y) -> (r, g, b, a) and the source
    averaged down to size x size (an exact divisor of its width)."""
    width, height, rows = source
    if width != height or width % size:
        fail(f"the favicon ({width}x{height}) does not shrink evenly to {size}")
    k = width // size
    worst = 0
    for y in range(size):
        for x in range(size):
            cover = [rows[y * k + sy][x * k + sx] for sy in range(k) for sx in range(k)]
            alpha = sum(p[3] for p in cover)
            got = pixel_at(x, y)
            diff = abs(got[3] - round(alpha / (k * k)))
            if alpha / (k * k) >= 64:
                for c in range(3):
                    want = round(sum(p[c] * p[3] for p in cover) / alpha)
                    diff = max(diff, abs(got[c] - want))
            if diff > TOLERANCE:
                fail(f"pixel {x},{y} of the {size}x{size} icon is {got}, not the favicon's (off by {diff})")
            worst = max(worst, diff)
    return worst


def check_png(icon_path, favicon_path, size):
    favicon = decode_png(favicon_path)
    width, height, rows = decode_png(icon_path)
    if (width, height) != (size, size):
        fail(f"{icon_path} is {width}x{height}, not {size}x{size}")
    worst = worst_difference(favicon, size, lambda x, y: rows[y][x])
    print(f"{size}x{size} worst={worst}")


def check_netwm(xprop_path, favicon_path):
    text = open(xprop_path).read()
    if "=" not in text:
        fail(f"no _NET_WM_ICON on the window: {text.strip()!r}")
    values = [int(v) for v in re.findall(r"\d+", text.split("=", 1)[1])]
    favicon = decode_png(favicon_path)
    images, i = [], 0
    while i + 2 <= len(values):
        w, h = values[i], values[i + 1]
        if w <= 0 or h <= 0 or i + 2 + w * h > len(values):
            fail(f"a broken image in _NET_WM_ICON at value {i} ({w}x{h}, {len(values)} values)")
        argb = values[i + 2:i + 2 + w * h]
        images.append((w, h, [((v >> 16) & 255, (v >> 8) & 255, v & 255, (v >> 24) & 255) for v in argb]))
        i += 2 + w * h
    fw, fh, frows = favicon
    found = []
    own = False
    worst = 0
    for w, h, px in images:
        found.append(f"{w}x{h}")
        if (w, h) == (fw, fh):
            for y in range(h):
                for x in range(w):
                    if px[y * w + x] != frows[y][x]:
                        fail(f"pixel {x},{y} of the {w}x{h} window icon is {px[y * w + x]}, the favicon's {frows[y][x]}")
            own = True
        elif w == h and w < fw:
            worst = max(worst, worst_difference(favicon, w, lambda x, y: px[y * w + x]))
        else:
            fail(f"a {w}x{h} window icon that is not the favicon scaled down")
    if not own:
        fail(f"no window icon at the favicon's own size {fw}x{fh} (found {' '.join(found)})")
    print(f"{' '.join(found)} worst={worst}")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "png":
        check_png(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    elif len(sys.argv) == 4 and sys.argv[1] == "netwm":
        check_netwm(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
