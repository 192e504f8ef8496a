#!/usr/bin/env python3
"""velmora-cli.exe in a console under Wine (a terminal, through which Wine
makes the program a console), in a throw-away prefix: a 30-second test against
the Linux velmora-node; Ctrl-C typed once the live progress shows stops the
run within seconds, the program says so in Chinese, legible on the console,
and its exit status is not 0. Text sent to a file from a console in code page
936 (what a zh-CN cmd uses) is written in that code page, so `type` shows it,
while --json stays UTF-8. Exit 77 skips."""
import argparse
import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time

import winetest


def read_until(fd, buf, want, limit):
    """Reads the terminal into buf until `want` (bytes) is in it or it ends."""
    end = time.time() + limit
    while want not in buf[0]:
        left = end - time.time()
        if left <= 0:
            return False
        r, _, _ = select.select([fd], [], [], left)
        if not r:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the terminal's other side closed
            return want in buf[0]
        if not chunk:
            return want in buf[0]
        buf[0] += chunk
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--linux-build", required=True)
    a = ap.parse_args()
    node_bin = os.path.join(a.linux_build, "node", "velmora-node")
    if winetest.missing((a.wine, a.exe, node_bin)):
        return winetest.SKIP

    check = winetest.Checks()
    failures = check.failures

    tcp = winetest.free_port()
    work = tempfile.mkdtemp(prefix="velmora-wine-console-")
    node_log = open(os.path.join(work, "node.log"), "w")
    node = subprocess.Popen([node_bin, "--listen", "127.0.0.1", "--id", "wine-console", "--tcp",
                             str(tcp)], stdout=node_log, stderr=subprocess.STDOUT)
    pfx = winetest.Prefix(a.wine)
    pid = -1
    try:
        if not winetest.wait_listening(tcp, node):
            print("the node did not start; see", work)
            return 1
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(a.wine, [a.wine, a.exe, "test", "--host", "127.0.0.1", "--port", str(tcp),
                               "--dur", "30", "--rate", "20"], pfx.env)
        buf = [b""]
        # The live progress line shows the test under way.
        check(read_until(fd, buf, b"Mbit/s", 60), "no progress on the console: %r" % buf[0][-400:])
        stopped_at = time.time()
        os.write(fd, b"\x03")
        read_until(fd, buf, b"\0never", 20)
        took = time.time() - stopped_at
        _, status = os.waitpid(pid, 0)
        pid = -1
        code = os.waitstatus_to_exitcode(status)
        text = buf[0].decode("utf-8", "replace")
        check(code != 0, "exit status 0 after Ctrl-C: %r" % text[-400:])
        check(code == 130, "exit status %d after Ctrl-C, not 130" % code)
        check("已中断" in text, "the console does not show 已中断: %r" % text[-400:])
        check(took < 10, "the run went on for %.1f s after Ctrl-C" % took)

        # Output to files from a cmd console switched to code page 936.
        closed = "http://127.0.0.1:%d" % winetest.free_port()
        text_file, json_file = os.path.join(work, "err.txt"), os.path.join(work, "out.json")
        exe = "Z:" + os.path.abspath(a.exe).replace("/", "\\")
        line = ("chcp 936 >nul & %s login --center %s --email a@b.c --send 2> Z:%s & "
                "%s probe --host 127.0.0.1 --port %d --json > Z:%s" %
                (exe, closed, text_file.replace("/", "\\"), exe, winetest.free_port(),
                 json_file.replace("/", "\\")))
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(a.wine, [a.wine, "cmd", "/c", line], pfx.env)
        read_until(fd, [b""], b"\0never", 60)
        os.waitpid(pid, 0)
        pid = -1
        data = open(text_file, "rb").read() if os.path.isfile(text_file) else b""
        try:
            shown = data.decode("gbk")
        except UnicodeDecodeError:
            shown = None
        check(shown is not None and ("连不上中心 " + closed) in shown,
              "text to a file is not in code page 936: %r" % data[:200])
        print("stderr to a file from a 936 console (GBK):", shown and shown.strip())
        data = open(json_file, "rb").read() if os.path.isfile(json_file) else b""
        try:
            json.loads(data.decode("utf-8"))
            parsed = True
        except ValueError:
            parsed = False
        check(parsed and data[:3] != b"\xef\xbb\xbf", "--json to a file: %r" % data[:200])
    finally:
        if pid > 0:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        pfx.close()
        node.terminate()
        node.wait(timeout=10)
        node_log.close()
    for f in failures:
        print("FAIL", f)
    if failures:
        print("node log:", work)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
