"""Writes Solmira's icon, a sun over a screen, as a Windows .ico with 16, 32 and 48 pixel
images (32-bit BGRA with an AND mask), drawn here so that the repository holds no binary.

Usage: make_icon.py <output.ico>"""

import math
import struct
import sys


def pixel(x, y, size):
    """The colour (b, g, r, a) at the centre of pixel (x, y) of a size × size image."""
    u, v = (x + 0.5) / size, (y + 0.5) / size  # v from the top
    # The screen: a dark rounded frame over the lower part, a blue-grey face inside.
    if 0.08 <= u <= 0.92 and 0.42 <= v <= 0.90:
        if 0.14 <= u <= 0.86 and 0.48 <= v <= 0.84:
            return (140, 110, 70, 255)
        return (50, 40, 35, 255)
    # The sun above it, with rays.
    dx, dy = u - 0.5, v - 0.30
    r = math.hypot(dx, dy)
    if r <= 0.17:
        return (40, 200, 255, 255)
    angle = math.atan2(dy, dx)
    if r <= 0.27 and math.cos(angle * 8) > 0.6 and dy < 0.12:
        return (30, 170, 250, 255)
    return (0, 0, 0, 0)


def image(size):
    """A BITMAPINFOHEADER, the colour rows bottom-up, then the AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = bytearray()
    mask = bytearray()
    stride = ((size + 31) // 32) * 4
    for y in reversed(range(size)):
        line = bytearray(stride)
        for x in range(size):
            b, g, r, a = pixel(x, y, size)
            rows += bytes((b, g, r, a))
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + rows + mask


def main():
    sizes = (16, 32, 48)
    images = [image(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as f:
        f.write(out + b"".join(images))


if __name__ == "__main__":
    main()
