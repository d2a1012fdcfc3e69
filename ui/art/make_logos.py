#!/usr/bin/env python3
"""Draws the driver's two monochrome logos and writes them as 1-bit BMPs.

    python3 ui/art/make_logos.py [--out-dir DIR] [--png-preview DIR]

tolvalog.bmp (248 x 48): the setup dialog's banner, a small keyboard, the
name in large letters and a wave line.  harlenlg.bmp (120 x 125): the about
box's emblem, a wave over a keyboard under the name.  Pixels are 1 = white
(paper), 0 = black (ink), as a monochrome bitmap blits onto a dialog.

The BMPs go to ui/ unless --out-dir names another directory.  The test
Ui.LogosMatchTheirGenerator (tests/ui/logos_match_generator.py) draws them
into a temporary one and compares them with the committed files, so run
this after changing the drawing and commit the BMPs with it.
"""
import argparse
import os
import struct
import sys
import math
import zlib

# A 5 x 7 pixel font, only the letters the logos use.
FONT = {
    'A': ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    'D': ["11110", "10001", "10001", "10001", "10001", "10001", "11110"],
    'E': ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    'I': ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    'K': ["10001", "10010", "10100", "11000", "10100", "10010", "10001"],
    'L': ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    'M': ["10001", "11011", "10101", "10101", "10001", "10001", "10001"],
    'N': ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    'O': ["01110", "10001", "10001", "10001", "10001", "10001", "01110"],
    'R': ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    'S': ["01111", "10000", "10000", "01110", "00001", "00001", "11110"],
    'T': ["11111", "00100", "00100", "00100", "00100", "00100", "00100"],
    'V': ["10001", "10001", "10001", "10001", "10001", "01010", "00100"],
    ' ': ["00000"] * 7,
}


class Canvas:
    def __init__(self, width, height):
        self.w, self.h = width, height
        self.ink = [[False] * width for _ in range(height)]

    def set(self, x, y, on=True):
        if 0 <= x < self.w and 0 <= y < self.h:
            self.ink[y][x] = on

    def rect(self, x0, y0, x1, y1, on=True):
        for y in range(y0, y1):
            for x in range(x0, x1):
                self.set(x, y, on)

    def frame(self, x0, y0, x1, y1):
        self.rect(x0, y0, x1, y0 + 1)
        self.rect(x0, y1 - 1, x1, y1)
        self.rect(x0, y0, x0 + 1, y1)
        self.rect(x1 - 1, y0, x1, y1)

    def text(self, x, y, s, scale=1, gap=1, slant=0):
        """Block letters; slant shifts each row right by rows*slant/8 pixels."""
        for ch in s:
            rows = FONT[ch]
            for r, row in enumerate(rows):
                for c, bit in enumerate(row):
                    if bit == '1':
                        for dy in range(scale):
                            yy = y + r * scale + dy
                            shift = int((7 * scale - (yy - y)) * slant / 8)
                            self.rect(x + c * scale + shift, yy,
                                      x + (c + 1) * scale + shift, yy + 1)
            x += 5 * scale + gap * scale
        return x

    def text_width(self, s, scale=1, gap=1):
        return len(s) * (5 + gap) * scale - gap * scale

    def wave(self, x0, x1, yc, amp, period, thick=1, phase=0.0):
        prev = None
        for x in range(x0, x1):
            y = yc - amp * math.sin(2 * math.pi * (x - x0) / period + phase)
            yi = int(round(y))
            lo, hi = (yi, yi) if prev is None else (min(prev, yi), max(prev, yi))
            for yy in range(lo, hi + 1):
                for t in range(thick):
                    self.set(x, yy + t)
            prev = yi

    def keyboard(self, x0, y0, keys, key_w, height):
        """White keys with black keys in the two-and-three pattern."""
        x1 = x0 + keys * key_w + 1
        self.frame(x0, y0, x1, y0 + height)
        for k in range(1, keys):
            self.rect(x0 + k * key_w, y0, x0 + k * key_w + 1, y0 + height)
        black_w = max(3, key_w * 3 // 5)
        black_h = height * 3 // 5
        for k in range(1, keys):
            if k % 7 in (1, 2, 4, 5, 6):
                bx = x0 + k * key_w - black_w // 2
                self.rect(bx, y0, bx + black_w + 1, y0 + black_h)

    def bmp(self):
        """A 1-bit bottom-up BMP with a black/white colour table."""
        stride = ((self.w + 31) // 32) * 4
        rows = []
        for y in reversed(range(self.h)):
            bits = bytearray(stride)
            for x in range(self.w):
                if not self.ink[y][x]:  # 1 = white paper
                    bits[x >> 3] |= 0x80 >> (x & 7)
            rows.append(bytes(bits))
        pixels = b"".join(rows)
        palette = b"\x00\x00\x00\x00" + b"\xff\xff\xff\x00"
        offset = 14 + 40 + len(palette)
        header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
        info = struct.pack("<IiiHHIIiiII", 40, self.w, self.h, 1, 1, 0,
                           len(pixels), 3780, 3780, 2, 2)
        return header + info + palette + pixels

    def png(self):
        raw = b"".join(b"\x00" + bytes(0 if self.ink[y][x] else 255 for x in range(self.w))
                       for y in range(self.h))

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
        ihdr = struct.pack(">IIBBBBB", self.w, self.h, 8, 0, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def banner():
    c = Canvas(248, 48)
    # The setup dialog's buttons stand over the banner from x = 227 on, so
    # everything is drawn left of that.
    c.keyboard(6, 8, 6, 6, 32)
    x = c.text(56, 6, "OSTREL", scale=4, gap=1, slant=2)
    c.wave(56, 222, 41, 3, 24, thick=1)
    return c


def emblem():
    c = Canvas(120, 125)
    c.frame(2, 2, 116, 121)
    c.frame(4, 4, 114, 119)
    w = c.text_width("OSTREL", scale=2, gap=1)
    c.text((118 - w) // 2, 12, "OSTREL", scale=2, gap=1)
    for i, amp in enumerate((14, 9, 4)):
        c.wave(12, 106, 52, amp, 47, thick=1, phase=i * 0.6)
    c.keyboard(12, 76, 13, 7, 34)
    return c


def main(argv):
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(prog=os.path.basename(argv[0]),
                                     description="Writes tolvalog.bmp and harlenlg.bmp.")
    parser.add_argument("--out-dir", metavar="DIR", default=os.path.dirname(here),
                        help="where the BMPs go (default: ui/)")
    parser.add_argument("--png-preview", metavar="DIR",
                        help="also write a PNG of each logo there")
    args = parser.parse_args(argv[1:])
    for name, canvas in (("tolvalog", banner()), ("harlenlg", emblem())):
        with open(os.path.join(args.out_dir, name + ".bmp"), "wb") as f:
            f.write(canvas.bmp())
        if args.png_preview:
            with open(os.path.join(args.png_preview, name + ".png"), "wb") as f:
                f.write(canvas.png())


if __name__ == "__main__":
    main(sys.argv)
