#!/usr/bin/env python3
"""Makes the program's icon from the application icon (gui/icon.svg, the
logo's mark on a square tile), drawn by rsvg-convert at the sizes Explorer,
the Start menu and the taskbar ask for, packed as PNG images into one .ico
file. The Linux packages draw the same SVG.

  make_icon.py ICON.svg OUT.ico
"""
import re
import struct
import subprocess
import sys

SIZES = (16, 24, 32, 48, 64, 256)


def main():
    icon, out = sys.argv[1], sys.argv[2]
    svg = open(icon, encoding="utf-8").read()
    m = re.search(r'viewBox="\s*[-\d.]+\s+[-\d.]+\s+([\d.]+)\s+([\d.]+)\s*"', svg)
    if not m or float(m.group(1)) != float(m.group(2)):
        sys.exit("make_icon: the icon's <svg> element needs a square viewBox")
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
