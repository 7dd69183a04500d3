#!/usr/bin/env python3
"""Draws the Wemlo icon and writes icon.ico beside this script.

The icon group carries nine 32-bit images (16, 20, 24, 32, 40, 48, 64, 128 and 256 pixels
square), each stored in BMP form with its AND mask, so that loaders that take the colour
bitmap and loaders that fall back to the mask see the same shape.

The logo: a violet rounded square with a white "W" drawn as one stroked polyline. Each size is
drawn on its own with 4 x 4 supersampling, so small sizes stay crisp rather than being scaled
down from the large one.

Usage: python3 make_icon.py [output.ico]
"""
import math
import os
import struct
import sys

SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)
SUPERSAMPLE = 4

BACKGROUND = (0x70, 0x67, 0xFF)  # the accent violet of the title bar's focus ring
FOREGROUND = (0xFF, 0xFF, 0xFF)

# The "W" on a unit square: four strokes through five points.
W_POINTS = ((0.22, 0.30), (0.35, 0.72), (0.50, 0.40), (0.65, 0.72), (0.78, 0.30))
W_STROKE = 0.095  # stroke width, in units of the icon's side
CORNER = 0.22     # corner radius of the square, in units of the icon's side


def inside_rounded_square(x, y):
    """Whether the unit-square point lies inside the rounded square."""
    if x < 0 or x > 1 or y < 0 or y > 1:
        return False
    cx = min(max(x, CORNER), 1 - CORNER)
    cy = min(max(y, CORNER), 1 - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER ** 2


def distance_to_segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def on_w(x, y):
    half = W_STROKE / 2
    for (ax, ay), (bx, by) in zip(W_POINTS, W_POINTS[1:]):
        if distance_to_segment(x, y, ax, ay, bx, by) <= half:
            return True
    return False


def render(size):
    """Rows top first; each pixel (r, g, b, a) with straight (not premultiplied) alpha."""
    rows = []
    n = SUPERSAMPLE
    for py in range(size):
        row = []
        for px in range(size):
            cover = 0
            white = 0
            for sy in range(n):
                for sx in range(n):
                    x = (px + (sx + 0.5) / n) / size
                    y = (py + (sy + 0.5) / n) / size
                    if inside_rounded_square(x, y):
                        cover += 1
                        if on_w(x, y):
                            white += 1
            if cover == 0:
                row.append((0, 0, 0, 0))
                continue
            mix = white / cover
            colour = tuple(round(b + (f - b) * mix) for b, f in zip(BACKGROUND, FOREGROUND))
            row.append(colour + (round(255 * cover / (n * n)),))
        rows.append(row)
    return rows


def bmp_image(size, rows):
    """One icon image in BMP form: header, 32-bit BGRA rows bottom first, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = bytearray()
    for row in reversed(rows):
        for r, g, b, a in row:
            colour += bytes((b, g, r, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:  # a set bit marks a transparent pixel
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + colour + mask


def build_ico():
    images = [bmp_image(size, render(size)) for size in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        side = 0 if size == 256 else size  # 0 stands for 256 in the directory
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "icon.ico")
    with open(target, "wb") as f:
        f.write(build_ico())


if __name__ == "__main__":
    main()
