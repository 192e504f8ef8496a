#!/usr/bin/env python3
"""Makes the picture on the left of the setup program's welcome and finish
pages (164 x 314 pixels, a 24-bit BMP as NSIS wants it) from the page's logo:
the logo's mark (the bars left of the word, cut square as for the program's
icon) drawn by rsvg-convert near the top on white, a band of the mark's colour
at the foot.

  welcome_bitmap.py LOGO.svg OUT.bmp
"""
import re
import struct
import subprocess
import sys
import zlib

W, H = 164, 314
LOGO_W = 96
# The mark spans x 0.6..16.3, y 2.0..19.7 of the logo's 71.28 x 20.33 view.
MARK_VIEW = "-0.55 1.0 18.0 18.0"
TEAL = (0x0F, 0x7B, 0x6C)
BAND = 10


def png_rgba(png):
    """The pixels of an 8-bit RGBA, non-interlaced PNG as rows of (r, g, b, a)."""
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        sys.exit("welcome_bitmap: rsvg-convert gave no PNG")
    pos, idat, w, h = 8, b"", 0, 0
    while pos < len(png):
        n, kind = struct.unpack_from(">I4s", png, pos)
        body = png[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", body)
            if depth != 8 or ctype != 6 or interlace != 0:
                sys.exit("welcome_bitmap: not an 8-bit RGBA PNG")
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw = zlib.decompress(idat)
    stride = w * 4
    rows, prev = [], bytearray(stride)
    for y in range(h):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 4] if x >= 4 else 0
            b = prev[x]
            c = prev[x - 4] if x >= 4 else 0
            if f == 1:
                line[x] = (line[x] + a) & 255
            elif f == 2:
                line[x] = (line[x] + b) & 255
            elif f == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else b if pb <= pc else c
                line[x] = (line[x] + pred) & 255
        rows.append([tuple(line[i:i + 4]) for i in range(0, stride, 4)])
        prev = line
    return w, h, rows


def main():
    logo, out = sys.argv[1], sys.argv[2]
    svg = open(logo, encoding="utf-8").read()
    svg, n = re.subn(r'viewBox="[^"]*" width="[^"]*" height="[^"]*"',
                     'viewBox="%s" width="18" height="18"' % MARK_VIEW, svg, count=1)
    if n != 1:
        sys.exit("welcome_bitmap: the logo's <svg> element has no viewBox/width/height to reframe")
    png = subprocess.run(["rsvg-convert", "-w", str(LOGO_W), "-h", str(LOGO_W), "-f", "png"],
                         input=svg.encode("utf-8"), stdout=subprocess.PIPE, check=True).stdout
    lw, lh, pixels = png_rgba(png)
    canvas = [[(255, 255, 255)] * W for _ in range(H)]
    x0, y0 = (W - lw) // 2, 48
    for y in range(lh):
        for x in range(lw):
            r, g, b, a = pixels[y][x]
            if 0 <= y0 + y < H and 0 <= x0 + x < W:
                canvas[y0 + y][x0 + x] = tuple((v * a + 255 * (255 - a)) // 255 for v in (r, g, b))
    for y in range(H - BAND, H):
        canvas[y] = [TEAL] * W
    stride = (W * 3 + 3) & ~3
    data = b""
    for row in reversed(canvas):  # bottom-up
        line = b"".join(bytes((b, g, r)) for r, g, b in row)
        data += line + b"\0" * (stride - len(line))
    head = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(out, "wb") as f:
        f.write(head + info + data)


if __name__ == "__main__":
    main()
