#!/usr/bin/env python3
"""Draws the program icon after the page's logo and writes it as PNG images
and as one ICO file holding them.

The logo: a dark square holding an outlined light rectangle, with a small
rust-red square over the rectangle's lower right corner. Drawn from shapes,
so every size is sharp: usage  make_icon.py OUTPUT_DIR
writes OUTPUT_DIR/morvek.ico and OUTPUT_DIR/morvek-<size>.png.
"""
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
DARK = (0x1C, 0x24, 0x30)
LIGHT = (0xF4, 0xF1, 0xEA)
RUST = (0xB8, 0x43, 0x2A)
SAMPLES = 4  # per axis, for smooth edges


def inside_rounded(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x < x1 and y0 <= y < y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def shapes(size):
    """The logo's parts in pixels, snapped so small sizes stay crisp."""
    def snap(v):
        return round(v * size)

    stroke = max(1, round(size * 0.08))
    screen = (snap(0.17), snap(0.22), snap(0.83), snap(0.72))
    accent = (snap(0.60), snap(0.55), snap(0.88), snap(0.83))
    radius = max(0.5, size * 0.06)
    return stroke, screen, accent, radius


def pixel(x, y, size, parts):
    """Colour and alpha at point (x, y) in pixels, top-left origin."""
    stroke, (sx0, sy0, sx1, sy1), (ax0, ay0, ax1, ay1), radius = parts
    if not inside_rounded(x, y, 0, 0, size, size, radius):
        return (0, 0, 0), 0
    if ax0 <= x < ax1 and ay0 <= y < ay1:
        return RUST, 255
    in_outer = sx0 <= x < sx1 and sy0 <= y < sy1
    in_inner = sx0 + stroke <= x < sx1 - stroke and sy0 + stroke <= y < sy1 - stroke
    if in_outer and not in_inner:
        return LIGHT, 255
    return DARK, 255


def rgba(size):
    parts = shapes(size)
    rows = []
    step = 1.0 / SAMPLES
    for y in range(size):
        row = bytearray([0])  # PNG filter type: none
        for x in range(size):
            r = g = b = a = 0
            for j in range(SAMPLES):
                for i in range(SAMPLES):
                    (pr, pg, pb), pa = pixel(x + (i + 0.5) * step, y + (j + 0.5) * step, size, parts)
                    r += pr * pa
                    g += pg * pa
                    b += pb * pa
                    a += pa
            n = SAMPLES * SAMPLES
            if a:
                row += bytes((r // a, g // a, b // a, a // n))
            else:
                row += bytes((0, 0, 0, 0))
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rgba(size), 9)) + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def write_if_changed(path, data):
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path, "wb") as f:
        f.write(data)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT_DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    images = [(s, png(s)) for s in SIZES]
    for size, data in images:
        write_if_changed(os.path.join(out_dir, "morvek-%d.png" % size), data)
    write_if_changed(os.path.join(out_dir, "morvek.ico"), ico(images))


if __name__ == "__main__":
    main()
