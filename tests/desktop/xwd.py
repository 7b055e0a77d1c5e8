"""Reads an xwd screenshot (ZPixmap, 24 or 32 bits a pixel) for the desktop tests' scripts."""
import struct
import sys


def read(path):
    """The screenshot's width and height, and a function giving the pixel at (x, y) as 0xRRGGBB."""
    data = open(path, "rb").read()
    fields = struct.unpack(">25I", data[:100])
    header_size, width, height = fields[0], fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line, ncolours = fields[7], fields[11], fields[12], fields[19]
    if bits_per_pixel not in (24, 32):
        sys.exit(f"unsupported depth {bits_per_pixel}")
    start = header_size + ncolours * 12
    step = bits_per_pixel // 8

    def pixel(x, y):
        at = start + y * bytes_per_line + x * step
        px = data[at: at + step]
        if byte_order == 0:
            return int.from_bytes(px[:3], "little")
        return int.from_bytes(px[-3:], "big")

    return width, height, pixel
