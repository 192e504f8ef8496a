#!/usr/bin/env python3
"""velmora-gui.exe under Wine on an X display, where no WebView2 runtime can
be installed: the window cannot open, so the program must say so in a zh-CN
message box (naming what is missing, offering the download page), write the
reason to stderr and exit 1. Once with the loader DLL beside the program (no
runtime), once without it. A helper program reads the box's text back,
saves a screenshot (kept as PNG among the artifacts) and answers 否. Also:
--help still reaches a pipe from the GUI-subsystem program. Exit 77 skips."""
import argparse
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib


def bmp_to_png(src, dst):
    """A 24-bit BMP (as the probe saves it) as PNG."""
    data = open(src, "rb").read()
    off = struct.unpack_from("<I", data, 10)[0]
    w, h = struct.unpack_from("<ii", data, 18)
    if struct.unpack_from("<H", data, 28)[0] != 24:
        raise ValueError("not a 24-bit BMP")
    stride = (w * 3 + 3) & ~3
    rows = []
    for y in range(abs(h)):
        sy = abs(h) - 1 - y if h > 0 else y
        row = data[off + sy * stride:off + sy * stride + w * 3]
        rgb = bytearray(row)
        rgb[0::3], rgb[2::3] = row[2::3], row[0::3]
        rows.append(b"\x00" + bytes(rgb))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    with open(dst, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, abs(h), 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(b"".join(rows))) + chunk(b"IEND", b""))


def winpath(p):
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--artifacts", required=True)
    a = ap.parse_args()
    for need in (a.wine, a.exe, a.probe):
        if not need or not os.path.isfile(need):
            print("skipping: %s is missing" % need)
            return 77
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY (run through on-display)")
        return 1
    loader = os.path.join(os.path.dirname(a.exe), "WebView2Loader.dll")
    if not os.path.isfile(loader):
        print("no WebView2Loader.dll beside", a.exe)
        return 1
    os.makedirs(a.artifacts, exist_ok=True)
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
        return cond

    def read_log():
        """The program's log in the prefix's roaming folder (any user)."""
        users = os.path.join(os.environ.get("WINEPREFIX", ""), "drive_c", "users")
        text = ""
        for u in sorted(os.listdir(users)) if os.path.isdir(users) else []:
            p = os.path.join(users, u, "AppData", "Roaming", "velmora", "velmora-gui.log")
            if os.path.isfile(p):
                text += open(p, encoding="utf-8", errors="replace").read()
        return text

    work = tempfile.mkdtemp(prefix="velmora-wine-runtime-")
    alone = os.path.join(work, "alone")
    os.makedirs(alone)
    shutil.copy(a.exe, alone)
    cases = [
        # name, program, stderr reason, what the box names
        ("no-runtime", a.exe, "the Microsoft Edge WebView2 Runtime is not installed",
         "这台电脑上没有安装 Microsoft Edge WebView2 运行时"),
        ("no-loader", os.path.join(alone, os.path.basename(a.exe)), "WebView2Loader.dll is missing beside the program",
         "程序所在的文件夹里缺少 WebView2Loader.dll"),
    ]
    try:
        for name, exe, reason, missing in cases:
            bmp = os.path.join(work, name + ".bmp")
            logged_before = len(read_log())
            gui = subprocess.Popen([a.wine, exe], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
            probe = subprocess.run([a.wine, a.probe, "velmora", winpath(bmp)], stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            text = probe.stdout.decode("utf-8", "replace")
            try:
                out, err = gui.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                gui.kill()
                out, err = gui.communicate()
                failures.append("%s: the program did not end after the box was answered" % name)
            err = err.decode("utf-8", "replace")
            print("== %s\nbox:\n%s\nstderr: %s\nexit status: %s" % (name, text, err.strip(), gui.returncode))
            if not check(probe.returncode == 0, "%s: no message box (%s)" % (name, probe.stderr.decode().strip())):
                continue
            check(missing in text, "%s: the box does not name what is missing" % name)
            check("下载页面" in text, "%s: the box does not offer the download page" % name)
            check("是(&Y)" in text and "否(&N)" in text, "%s: not a yes/no question in zh-CN" % name)
            check("velmora-gui: cannot open the window: " + reason in err, "%s: stderr %r" % (name, err))
            check(gui.returncode == 1, "%s: exit status %s, not 1" % (name, gui.returncode))
            logged = read_log()[logged_before:]  # this run's lines only
            check(("velmora-gui: cannot open the window: " + reason) in logged and
                  "ends with status 1" in logged, "%s: the log holds %r" % (name, logged[-400:]))
            if check(os.path.isfile(bmp), "%s: no screenshot" % name):
                png = os.path.join(a.artifacts, "missing-%s.png" % name)
                bmp_to_png(bmp, png)
                print("screenshot:", png)

        # A GUI-subsystem program still answers --help on the pipe it was given.
        try:
            helped = subprocess.run([a.wine, a.exe, "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, timeout=60)
        except subprocess.TimeoutExpired:
            failures.append("--help did not end (a window or box instead of the usage?)")
            return 1
        usage = helped.stdout.decode("utf-8", "replace")
        check(helped.returncode == 0, "--help: exit status %s" % helped.returncode)
        check("--stdio" in usage and "--ca" in usage, "--help: no usage on stdout: %r" % usage)
        check("--automation" not in usage, "--help lists the Linux-only --automation")
    finally:
        shutil.rmtree(work, ignore_errors=True)
        for f in failures:
            print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
