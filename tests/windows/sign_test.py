#!/usr/bin/env python3
"""Authenticode signatures as the release makes them (packaging/windows/sign,
the script the release rules call): a code-signing certificate made here with
openssl (extended key usage codeSigning, key usage digitalSignature) whose key
has a password, given through the environment. Each file (the two programs
and a setup program) signed with it is accepted by `osslsigncode verify`
against that certificate; the same file with one byte changed after signing,
a file signed by another key, and an unsigned file are refused. The password
never shows on a command line. Exit 77 skips."""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
PASSWORD = "velmora test key password"


def make_cert(work, name):
    cert, key = os.path.join(work, name + "-cert.pem"), os.path.join(work, name + "-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-days", "2",
                    "-subj", "/CN=velmora test %s/O=velmora" % name,
                    "-addext", "extendedKeyUsage=codeSigning",
                    "-addext", "keyUsage=critical,digitalSignature",
                    "-keyout", key, "-passout", "env:VELMORA_TEST_PASS", "-out", cert],
                   check=True, capture_output=True, env=dict(os.environ, VELMORA_TEST_PASS=PASSWORD))
    return cert, key


def verify(path, ca):
    r = subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", path],
                       capture_output=True, text=True)
    return r.returncode == 0 and "Signature verification: ok" in r.stdout, r.stdout + r.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sign", required=True)
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    for tool in ("openssl", "osslsigncode"):
        if shutil.which(tool) is None:
            print("skipping: %s is not installed (scripts/setup)" % tool)
            return SKIP
    for f in a.files:
        if not os.path.isfile(f):
            print("skipping: %s is missing" % f)
            return SKIP

    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
        return cond

    work = tempfile.mkdtemp(prefix="velmora-sign-")
    try:
        cert, key = make_cert(work, "maker")
        other_cert, _ = make_cert(work, "other")

        copies = []
        for f in a.files:
            c = os.path.join(work, os.path.basename(f))
            shutil.copy(f, c)
            copies.append(c)
        unsigned = copies[0] + ".unsigned"
        shutil.copy(copies[0], unsigned)

        # Watch the command lines while signing: the password must not show.
        seen, stop = [], threading.Event()

        def watch():
            while not stop.is_set():
                for pid in os.listdir("/proc"):
                    try:
                        with open("/proc/%s/cmdline" % pid, "rb") as f:
                            seen.append(f.read())
                    except OSError:
                        pass
                time.sleep(0.005)

        watcher = threading.Thread(target=watch)
        watcher.start()
        r = subprocess.run([a.sign, "--cert", cert, "--key", key] + copies, capture_output=True,
                           text=True, env=dict(os.environ, VELMORA_SIGN_PASS=PASSWORD))
        stop.set()
        watcher.join()
        check(r.returncode == 0, "sign: %d %s" % (r.returncode, r.stderr))
        check(not any(PASSWORD.encode() in c for c in seen), "the password showed on a command line")

        for c in copies:
            name = os.path.basename(c)
            ok, text = verify(c, cert)
            check(ok, "%s: not accepted: %s" % (name, text[-400:]))
            check("SHA256" in text, "%s: not a SHA-256 signature" % name)
            ok, _ = verify(c, other_cert)
            check(not ok, "%s: accepted against another certificate" % name)
            with open(c, "rb") as f:
                data = bytearray(f.read())
            data[len(data) // 3] ^= 0x01
            bad = c + ".changed"
            with open(bad, "wb") as f:
                f.write(data)
            ok, _ = verify(bad, cert)
            check(not ok, "%s: accepted with one byte changed" % name)
        ok, _ = verify(unsigned, cert)
        check(not ok, "an unsigned program was accepted")

        # A wrong password fails the signing and leaves the file as it was.
        before = open(unsigned, "rb").read()
        r = subprocess.run([a.sign, "--cert", cert, "--key", key, unsigned], capture_output=True,
                           text=True, env=dict(os.environ, VELMORA_SIGN_PASS="not it"))
        check(r.returncode != 0, "signing with a wrong password succeeded")
        check(open(unsigned, "rb").read() == before, "a failed signing changed the file")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
