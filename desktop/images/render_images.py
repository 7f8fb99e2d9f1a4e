#!/usr/bin/env python3
"""Renders the application's images: the 512 x 512 application icon (also the web interface's logo)
and the four 44 x 44 tray images. Pure Python (zlib + struct), so it runs anywhere without image
libraries; the output is committed beside this script and embedded into the program.

    python3 desktop/images/render_images.py [output-folder]

The shield is one outline (a slightly raised top edge, straight sides, two curves meeting at the
point) filled with anti-aliasing: each pixel row is sampled on SUB sub-rows and the horizontal
coverage of every span is computed exactly. The letter "T" is two rectangles: white on the icon,
cut out (transparent) on the tray images, which are black with alpha as menu-bar templates want.
"""
import os
import struct
import sys
import zlib

SUB = 8  # sub-rows per pixel row


def bezier(p0, p1, p2, steps=48):
    pts = []
    for i in range(1, steps + 1):
        t = i / steps
        x = (1 - t) ** 2 * p0[0] + 2 * (1 - t) * t * p1[0] + t * t * p2[0]
        y = (1 - t) ** 2 * p0[1] + 2 * (1 - t) * t * p1[1] + t * t * p2[1]
        pts.append((x, y))
    return pts


def shield_outline(size):
    """The shield in a size x size box, as a closed polygon (unit shape scaled)."""
    s = size / 512.0
    pts = [(96, 78)]
    pts += bezier((96, 78), (176, 70), (256, 34))      # top edge rises to the middle
    pts += bezier((256, 34), (336, 70), (416, 78))
    pts.append((416, 250))                              # right side
    pts += bezier((416, 250), (412, 400), (256, 478))   # down to the point
    pts += bezier((256, 478), (100, 400), (96, 250))
    return [(x * s, y * s) for x, y in pts]


def letter_rects(size):
    s = size / 512.0
    # crossbar and stem of "T"
    return [(164 * s, 142 * s, 348 * s, 200 * s), (227 * s, 142 * s, 285 * s, 392 * s)]


def polygon_coverage(size, poly):
    """coverage[y][x] in 0..1 of the polygon (even-odd rule)."""
    cov = [[0.0] * size for _ in range(size)]
    edges = list(zip(poly, poly[1:] + poly[:1]))
    for y in range(size):
        row = cov[y]
        for sub in range(SUB):
            sy = y + (sub + 0.5) / SUB
            xs = []
            for (x0, y0), (x1, y1) in edges:
                if (y0 <= sy < y1) or (y1 <= sy < y0):
                    xs.append(x0 + (sy - y0) * (x1 - x0) / (y1 - y0))
            xs.sort()
            for a, b in zip(xs[0::2], xs[1::2]):
                add_span(row, a, b, 1.0 / SUB)
    return cov


def add_span(row, a, b, weight):
    n = len(row)
    a = max(0.0, min(float(n), a))
    b = max(0.0, min(float(n), b))
    if b <= a:
        return
    ia, ib = int(a), int(b)
    if ia == ib:
        row[ia] += (b - a) * weight
        return
    row[ia] += (ia + 1 - a) * weight
    for x in range(ia + 1, ib):
        row[x] += weight
    if ib < n:
        row[ib] += (b - ib) * weight


def rect_coverage(size, rects):
    cov = [[0.0] * size for _ in range(size)]
    for x0, y0, x1, y1 in rects:
        for y in range(size):
            vy = max(0.0, min(y + 1, y1) - max(y, y0))
            if vy > 0:
                add_span(cov[y], x0, x1, vy)
    return cov


def write_png(path, size, pixels):
    """pixels: rows of (r, g, b, a) tuples, 8-bit RGBA."""
    raw = bytearray()
    for row in pixels:
        raw.append(0)
        for r, g, b, a in row:
            raw += bytes((r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def clamp8(v):
    return max(0, min(255, int(round(v))))


def render_icon(size):
    shield = polygon_coverage(size, shield_outline(size))
    letter = rect_coverage(size, letter_rects(size))
    top, bottom = (64, 150, 255), (18, 92, 222)  # a blue that darkens towards the point
    rows = []
    for y in range(size):
        t = y / (size - 1)
        blue = [top[i] + (bottom[i] - top[i]) * t for i in range(3)]
        row = []
        for x in range(size):
            a = min(1.0, shield[y][x])
            w = min(1.0, letter[y][x]) if a > 0 else 0.0
            rgb = [blue[i] * (1 - w) + 255 * w for i in range(3)]
            row.append((clamp8(rgb[0]), clamp8(rgb[1]), clamp8(rgb[2]), clamp8(a * 255)))
        rows.append(row)
    return rows


def render_tray(size, opacity):
    shield = polygon_coverage(size, shield_outline(size))
    letter = rect_coverage(size, letter_rects(size))
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            a = min(1.0, shield[y][x]) * (1 - min(1.0, letter[y][x]))
            row.append((0, 0, 0, clamp8(a * opacity * 255)))
        rows.append(row)
    return rows


TRAY = {
    "tray_disconnected.png": 0.40,  # faint; also the error state
    "tray_connected.png": 1.0,      # solid
    "tray_frame_faint.png": 0.25,   # first animation frame
    "tray_frame_half.png": 0.60,    # second animation frame (the third is the connected image)
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    os.makedirs(out, exist_ok=True)
    write_png(os.path.join(out, "app_icon.png"), 512, render_icon(512))
    for name, opacity in TRAY.items():
        write_png(os.path.join(out, name), 44, render_tray(44, opacity))


if __name__ == "__main__":
    main()
