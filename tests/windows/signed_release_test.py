#!/usr/bin/env python3
"""A signed release as the release rules make it (a test code-signing
certificate whose key has a password in a file): `osslsigncode verify`
accepts, against that certificate, every program of the zip, the setup
program, and the uninstaller the setup writes (installed silently in a
throw-away Wine prefix; signed at release time, before it was packed). The
WebView2 loader ships with its maker's signature untouched (its digest still
matches; the maker's root is not on this machine to check the chain). Exit 77
skips."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

import winetest


def verify(path, ca=None):
    cmd = ["osslsigncode", "verify", "-in", path]
    if ca:
        cmd[2:2] = ["-CAfile", ca]
    r = subprocess.run(cmd, capture_output=True, text=True)
    return r.returncode == 0 and "Signature verification: ok" in r.stdout, r.stdout + r.stderr


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--wine", "--zip", "--setup", "--ca"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    if shutil.which("osslsigncode") is None:
        print("skipping: osslsigncode is not installed (scripts/setup)")
        return winetest.SKIP
    if winetest.missing((a.wine, a.zip, a.setup, a.ca)):
        return winetest.SKIP
    check = winetest.Checks()
    failures = check.failures

    work = tempfile.mkdtemp(prefix="velmora-signed-")
    pfx = None
    try:
        with zipfile.ZipFile(a.zip) as z:
            z.extractall(work)
            names = z.namelist()
        shipped = [n for n in names if n.lower().endswith((".exe", ".dll"))]
        check(len(shipped) >= 3, "the zip holds only %r" % shipped)
        for n in shipped:
            path = os.path.join(work, n)
            if n == "WebView2Loader.dll":
                _, text = verify(path)
                cur = re.search(r"Current message digest\s*:\s*(\S+)", text)
                calc = re.search(r"Calculated message digest\s*:\s*(\S+)", text)
                check(cur and calc and cur.group(1) == calc.group(1),
                      "%s: its signature's digest does not match" % n)
                check("O=Microsoft Corporation" in text, "%s: not its maker's signature" % n)
                print("%s: its maker's signature, digest intact" % n)
                continue
            ok, text = verify(path, a.ca)
            check(ok, "%s: not accepted: %s" % (n, text[-400:]))
            print("%s: %s" % (n, "verified" if ok else "REFUSED"))
        ok, text = verify(a.setup, a.ca)
        check(ok, "the setup program: not accepted: %s" % text[-400:])
        print("%s: %s" % (os.path.basename(a.setup), "verified" if ok else "REFUSED"))

        pfx = winetest.Prefix(a.wine)
        folder = "C:\\velmora-signed"
        r = pfx.run([a.setup, "/S", "/D=" + folder])
        check(r.returncode == 0, "setup /S: exit %d" % r.returncode)
        d = pfx.unix_path(folder)
        for n in ["uninstall.exe"] + [n for n in shipped if n != "WebView2Loader.dll"]:
            path = os.path.join(d, n)
            if not check(os.path.isfile(path), "%s was not installed" % n):
                continue
            ok, text = verify(path, a.ca)
            check(ok, "installed %s: not accepted: %s" % (n, text[-400:]))
            print("installed %s: %s" % (n, "verified" if ok else "REFUSED"))
    finally:
        if pfx:
            pfx.close()
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
