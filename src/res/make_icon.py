#!/usr/bin/env python3
"""Writes morvek.ico: the program icon, a white screen on a blue rounded tile.

Placeholder artwork drawn from a few shapes so that it can be regenerated
at any size: python3 make_icon.py > morvek.ico
"""
import struct
import sys

SIZES = (16, 24, 32, 48, 64)
BLUE = (0x25, 0x63, 0xEB)
WHITE = (0xFF, 0xFF, 0xFF)


def inside_rounded(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x < x1 and y0 <= y < y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def pixel(u, v):
    """Colour and alpha at (u, v) in the unit square, top-left origin."""
    if not inside_rounded(u, v, 0.0, 0.0, 1.0, 1.0, 0.2):
        return (0, 0, 0), 0
    screen = inside_rounded(u, v, 0.16, 0.2, 0.84, 0.66, 0.05)
    glass = inside_rounded(u, v, 0.24, 0.28, 0.76, 0.58, 0.02)
    neck = 0.44 <= u < 0.56 and 0.66 <= v < 0.76
    foot = inside_rounded(u, v, 0.3, 0.74, 0.7, 0.82, 0.03)
    if (screen and not glass) or neck or foot:
        return WHITE, 255
    return BLUE, 255


def image(size):
    # Four samples per pixel smooth the edges a little.
    rows = []
    for y in range(size - 1, -1, -1):  # bottom-up, as in a BMP
        row = b""
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in (0.25, 0.75):
                for sx in (0.25, 0.75):
                    (r, g, b), a = pixel((x + sx) / size, (y + sy) / size)
                    acc[0] += b * a
                    acc[1] += g * a
                    acc[2] += r * a
                    acc[3] += a
            alpha = acc[3] // 4
            if acc[3]:
                bgr = [c // acc[3] for c in acc[:3]]
            else:
                bgr = [0, 0, 0]
            row += bytes(bgr + [alpha])
        rows.append(row)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytes(mask_stride * size)  # all opaque: the alpha channel decides
    return header + b"".join(rows) + mask


def main():
    images = [image(s) for s in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    sys.stdout.buffer.write(out + b"".join(images))


if __name__ == "__main__":
    main()
