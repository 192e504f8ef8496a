#!/usr/bin/env python3
"""velmora-cli.exe under Wine as a Chinese Windows runs it (a zh-CN user, so
the system's error texts are Chinese): a TCP port nothing listens on and a
closed UDP port must read `refused`, as on Linux, and `probe` and `test` must
exit 0 (a refused port is a result). The class comes from the socket error
code, never from the words of its text. Exit 77 skips (Wine missing)."""
import argparse
import json
import os
import socket
import subprocess
import sys

import winetest


def run(cmd, env):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120, env=env)
    try:
        doc = json.loads(r.stdout.strip().splitlines()[-1])
    except (ValueError, IndexError):
        doc = None
    return r, doc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    a = ap.parse_args()
    if winetest.missing((a.wine, a.exe)):
        return winetest.SKIP
    env = dict(os.environ, LANG="zh_CN.UTF-8", LC_ALL="zh_CN.UTF-8")
    tcp, udp = winetest.free_port(), winetest.free_port(socket.SOCK_DGRAM)
    cases = [
        ("tcp probe", ["probe", "--host", "127.0.0.1", "--port", str(tcp), "--json"]),
        ("udp probe", ["probe", "--host", "127.0.0.1", "--port", str(udp), "--proto", "udp",
                       "--json"]),
        ("tcp test", ["test", "--host", "127.0.0.1", "--port", str(tcp), "--dur", "1", "--json"]),
    ]
    failures = []
    chinese = False
    for name, args in cases:
        r, doc = run([a.wine, a.exe] + args, env)
        print("%-9s exit %d  %s" % (name, r.returncode, r.stdout.strip()[-200:]))
        if doc is None:
            failures.append("%s: no JSON (exit %d, %s)" % (name, r.returncode, r.stderr.strip()[-300:]))
            continue
        # The texts must be the zh-CN ones, or this run proves nothing.
        chinese |= any(ord(c) > 0x2e80 for c in doc.get("error", ""))
        if doc.get("reach") != "refused":
            failures.append("%s: reach %r (%s), want refused" % (name, doc.get("reach"),
                                                                 doc.get("error")))
        if r.returncode != 0:
            failures.append("%s: exit %d, want 0" % (name, r.returncode))
    if not chinese:
        failures.append("Wine gave no Chinese error text under zh_CN.UTF-8: the locale did not apply")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
