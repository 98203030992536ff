#!/usr/bin/env python3
"""Draws the application icon (a white note on a blue rounded square) at the
sizes the program and its packages use. Run from this folder; writes the PNG,
ICO and ICNS files beside it."""
import struct
import zlib

ACCENT = (0x45, 0x9C, 0xE7)


def coverage(x, y, size):
    """Fraction of the pixel (x, y) inside the icon shape, and whether it is the note."""
    samples, inside, note = 4, 0, 0
    for sy in range(samples):
        for sx in range(samples):
            u = (x + (sx + 0.5) / samples) / size
            v = (y + (sy + 0.5) / samples) / size
            # rounded square
            r, cx, cy = 0.2, min(max(u, 0.2), 0.8), min(max(v, 0.2), 0.8)
            if (u - cx) ** 2 + (v - cy) ** 2 > r * r:
                continue
            inside += 1
            # note: a head, a stem and a flag
            head = ((u - 0.42) / 0.13) ** 2 + ((v - 0.68) / 0.10) ** 2 <= 1
            stem = 0.50 <= u <= 0.56 and 0.24 <= v <= 0.68
            flag = 0.56 <= u <= 0.70 and 0.24 <= v <= 0.24 + 0.12 * (1 - (u - 0.56) / 0.14)
            if head or stem or flag:
                note += 1
    total = samples * samples
    return inside / total, note / total


def pixels(size):
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            shape, note = coverage(x, y, size)
            if shape == 0:
                row += bytes((0, 0, 0, 0))
                continue
            mix = note / shape
            rgb = [round(c * (1 - mix) + 255 * mix) for c in ACCENT]
            row += bytes(rgb + [round(255 * shape)])
        rows.append(bytes(row))
    return rows


def png(size):
    raw = b"".join(b"\x00" + row for row in pixels(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def icns(images):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in images)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


if __name__ == "__main__":
    p32, p128, p256 = png(32), png(128), png(256)
    for name, data in [("32x32.png", p32), ("128x128.png", p128), ("128x128@2x.png", p256),
                       ("icon.png", p256), ("icon.ico", ico([(32, p32), (128, p128), (256, p256)])),
                       ("icon.icns", icns([(b"ic07", p128), (b"ic08", p256)]))]:
        with open(name, "wb") as f:
            f.write(data)
