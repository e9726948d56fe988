#!/usr/bin/env python3
"""Draws logo.bmp, the about page's bitmap: 109 x 120 pixels, 24 bits per
pixel, uncompressed. A ring around a falling staircase of bars, on a blue
gradient: a stream going out with fewer bits than it came in with."""
import math
import struct
import sys

WIDTH, HEIGHT = 109, 120


def pixel(x, y):
    # Background: a vertical gradient from deep to lighter blue.
    t = y / (HEIGHT - 1)
    colour = (int(40 + 50 * t), int(60 + 70 * t), int(120 + 90 * t))
    cx, cy = WIDTH / 2, 52
    r = math.hypot(x - cx, y - cy)
    if 36 <= r <= 42:
        colour = (235, 240, 250)
    # Five bars, each one step lower than the one before.
    for i in range(5):
        left = 23 + i * 13
        top = 30 + i * 8
        if left <= x < left + 9 and top <= y < 76:
            colour = (250, 190 - i * 20, 60)
    # A baseline under the bars and a band at the foot for the name.
    if 78 <= y < 81 and 20 <= x < 89:
        colour = (235, 240, 250)
    if y >= 100:
        colour = (20, 30, 70)
        if 106 <= y < 112 and (x // 6) % 2 == 0 and 15 <= x < 94:
            colour = (235, 240, 250)
    return colour


def main(path):
    row_size = (WIDTH * 3 + 3) & ~3
    image = bytearray()
    for y in reversed(range(HEIGHT)):  # bottom-up rows
        row = bytearray()
        for x in range(WIDTH):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        row += bytes(row_size - len(row))
        image += row
    header = struct.pack("<2sIHHI", b"BM", 14 + 40 + len(image), 0, 0, 14 + 40)
    info = struct.pack("<IiiHHIIiiII", 40, WIDTH, HEIGHT, 1, 24, 0, len(image), 2835, 2835, 0, 0)
    with open(path, "wb") as out:
        out.write(header + info + image)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "logo.bmp")
