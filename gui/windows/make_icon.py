#!/usr/bin/env python3
"""Makes the program's icon from the page's logo: the mark (the bars left of
the word) cut square, drawn by rsvg-convert at the sizes Explorer, the Start
menu and the taskbar ask for, packed as PNG images into one .ico file.

  make_icon.py LOGO.svg OUT.ico
"""
import re
import struct
import subprocess
import sys

SIZES = (16, 24, 32, 48, 64, 256)
# The mark spans x 0.6..16.3, y 2.0..19.7 of the logo's 71.28 x 20.33 view.
MARK_VIEW = "-0.55 1.0 18.0 18.0"


def main():
    logo, out = sys.argv[1], sys.argv[2]
    svg = open(logo, encoding="utf-8").read()
    svg, n = re.subn(r'viewBox="[^"]*" width="[^"]*" height="[^"]*"',
                     'viewBox="%s" width="18" height="18"' % MARK_VIEW, svg, count=1)
    if n != 1:
        sys.exit("make_icon: the logo's <svg> element has no viewBox/width/height to reframe")
    images = []
    for size in SIZES:
        png = subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-f", "png"],
                             input=svg.encode("utf-8"), stdout=subprocess.PIPE, check=True).stdout
        if png[:8] != b"\x89PNG\r\n\x1a\n":
            sys.exit("make_icon: rsvg-convert gave no PNG")
        images.append((size, png))
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, data = b"", b""
    for size, png in images:
        dim = 0 if size >= 256 else size  # 0 means 256
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(png), offset + len(data))
        data += png
    with open(out, "wb") as f:
        f.write(head + entries + data)


if __name__ == "__main__":
    main()
