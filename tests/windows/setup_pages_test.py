#!/usr/bin/env python3
"""The setup program as a user meets it, under Wine on an X display (zh-CN):
its first page welcomes in Chinese and names what it installs (both
programs), and started while the installed velmora-cli.exe runs (a watch) it
asks in Chinese to close velmora, naming the program, before it touches a
file; 取消 ends it with exit status 2 and the old installation as it was. A
helper program reads each window's text back, saves a screenshot (kept as PNG
among the artifacts) and presses a button. Exit 77 skips."""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import time

import winetest
from missing_runtime_test import bmp_to_png, winpath

IDCANCEL, IDYES = 2, 6


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--wine", "--old-setup", "--new-setup", "--probe", "--artifacts"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    if winetest.missing((a.wine, a.old_setup, a.new_setup, a.probe)):
        return winetest.SKIP
    if not os.environ.get("DISPLAY"):
        print("no DISPLAY (run through on-display)")
        return 1
    os.makedirs(a.artifacts, exist_ok=True)
    version = re.search(r"velmora-(\d+\.\d+\.\d{14})-windows", a.new_setup).group(1)
    # The caption is "velmora <version> 安装"; the rest of it in ASCII, which
    # reaches the probe's command line whatever the locale.
    title = "velmora %s *" % version
    check = winetest.Checks()
    failures = check.failures

    pfx = winetest.Prefix(a.wine)
    # A user in China: the system's own buttons in Chinese too.
    pfx.env.update(LANG="zh_CN.UTF-8", LC_ALL="zh_CN.UTF-8")
    # (The Prefix class's programs see a UTF-8 locale; this one does not need it.)

    def probe(name, button):
        bmp = os.path.join(pfx.root, name + ".bmp")
        r = pfx.run([a.probe, title, winpath(bmp), str(button)], timeout=90)
        text = r.stdout.decode("utf-8", "replace")
        print("== %s\n%s" % (name, text))
        if check(r.returncode == 0, "%s: no window titled %r (%s)" %
                 (name, title, r.stderr.decode("utf-8", "replace").strip())):
            if check(os.path.isfile(bmp), "%s: no screenshot" % name):
                png = os.path.join(a.artifacts, name + ".png")
                bmp_to_png(bmp, png)
                print("screenshot:", png)
        return text

    try:
        # The first page, then 取消 and 是 to the question whether to leave.
        setup = subprocess.Popen([a.wine, a.new_setup], env=pfx.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        text = probe("setup-welcome", IDCANCEL)
        check("欢迎安装 velmora " + version in text, "the first page does not welcome: %r" % text)
        check("velmora-gui.exe" in text and "velmora-cli.exe" in text,
              "the first page does not name what it installs")
        check("下一步" in text, "the first page has no 下一步 button")
        text = probe("setup-leave", IDYES)
        check("要退出 velmora 的安装吗" in text and "是(&Y)" in text, "leaving asks %r" % text)
        check(setup.wait(timeout=60) != 0, "a cancelled setup exited 0")

        # The installed velmora-cli.exe runs: the setup asks to close it.
        r = pfx.run([a.old_setup, "/S"])
        check(r.returncode == 0, "old setup /S: exit %d" % r.returncode)
        folder = "C:\\users\\%s\\AppData\\Local\\Programs\\velmora" % pfx.user()
        d = pfx.unix_path(folder)
        before = {n: hashlib.sha256(open(os.path.join(d, n), "rb").read()).hexdigest()
                  for n in os.listdir(d)}
        watch = subprocess.Popen(
            [a.wine, folder + "\\velmora-cli.exe", "watch", "--host", "127.0.0.1", "--tcp",
             str(winetest.free_port()), "--dirs", "down", "--dur", "1", "--every", "15m",
             "--for", "1h", "--name", "setup-pages"],
            env=pfx.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        try:
            end = time.time() + 60
            while time.time() < end and not any("velmora-cli.exe" in p for p in pfx.programs()):
                time.sleep(0.2)
            time.sleep(2)
            setup = subprocess.Popen([a.wine, a.new_setup], env=pfx.env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            text = probe("setup-running", IDCANCEL)
            check("velmora 正在运行" in text and "velmora-cli.exe" in text,
                  "the question does not name the running program: %r" % text)
            check("重试" in text and "取消" in text, "not a 重试/取消 question: %r" % text)
            code = setup.wait(timeout=60)
            check(code == 2, "setup cancelled at the question: exit %d, not 2" % code)
        finally:
            watch.kill()
            watch.wait()
        after = {n: hashlib.sha256(open(os.path.join(d, n), "rb").read()).hexdigest()
                 for n in os.listdir(d)}
        check(after == before, "the folder changed: %r" % sorted(set(after) ^ set(before)))
    finally:
        pfx.close()
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
