#!/usr/bin/env python3
"""The self-update of velmora-gui.exe under Wine against the Linux center: a
stamped build in a folder of its own checks the center, downloads the newer
release zip (packed by the release-archive rule, velmora-gui.exe and
velmora-cli.exe of a newer stamp) signed with velmora-release as the
windows/amd64 file, renames itself aside, puts the new program in place and
restarts into it on the same pipes; the new program removes the old file.
Tampered releases are refused and leave the program as it was. Exit 77 skips."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

import winetest

OLD, NEW = "20260101000000", "20270101000000"
MEMBERS = ["WebView2Loader-LICENSE.txt", "WebView2Loader.dll", "velmora-cli.exe", "velmora-gui.exe"]
BAD_SIG = "update: 更新清单签名无效，拒绝更新"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_zip(path, member, data):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(member, data)


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--wine", "--old", "--zip", "--key", "--linux-build"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    center_bin = os.path.join(a.linux_build, "center", "velmora-center")
    release_bin = os.path.join(a.linux_build, "tools", "release", "velmora-release")
    for need in (a.wine, a.old, a.zip, a.key, center_bin, release_bin):
        if not os.path.isfile(need):
            print("skipping: %s is missing" % need)
            return winetest.SKIP

    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
        return cond

    ZIP = os.path.basename(a.zip)
    with zipfile.ZipFile(a.zip) as z:
        members = sorted(z.namelist())
        if members != MEMBERS:
            print("FAIL %s holds %r, not %r" % (ZIP, members, MEMBERS))
            return 1
        new_build = z.read("velmora-gui.exe")
        work = tempfile.mkdtemp(prefix="velmora-wine-update-")
        z.extract("velmora-cli.exe", work)
    center = winetest.Center(center_bin)
    dl = center.dir("dl")

    def sign(archive, target="os=windows,arch=amd64,member=velmora-gui.exe"):
        r = subprocess.run([release_bin, "sign", "--key", a.key, "--stamp", NEW, "--version",
                            "v0.12." + NEW, "--notes", "新版", "--published",
                            "2027-01-01T08:00:00+08:00", "--file",
                            "app=gui,%s,path=%s" % (target, archive),
                            "--out", dl], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("velmora-release sign: " + r.stderr)
        return r.stdout

    def install(name):
        """A copy of the old build in a folder of its own, non-ASCII in the path."""
        d = os.path.join(work, name, "程序")
        os.makedirs(d)
        program = os.path.join(d, "velmora-gui.exe")
        shutil.copy(a.old, program)
        return program

    try:
        if not center.base:
            print("velmora-center did not start; see", center.root)
            return 1

        # The packed CLI is the newer build and runs.
        r = subprocess.run([a.wine, os.path.join(work, "velmora-cli.exe"), "--version"],
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0 and ("v0.12." + NEW) in r.stdout,
              "velmora-cli.exe of the zip: exit %d, %r" % (r.returncode, r.stdout + r.stderr))

        # The whole update, from the release zip as it is.
        print(sign(a.zip), end="")
        program = install("good")
        gui = winetest.StdioGui(a.wine, program)
        check(gui.call("Version", []).get("result", "").startswith("v0.12." + OLD), "old version")
        view = gui.call("CheckUpdate", [center.base]).get("result", {})
        check(view.get("available") is True and view.get("version") == "v0.12." + NEW and
              view.get("error") == "", "CheckUpdate: %r" % view)
        done = gui.call("ApplyUpdate", [])
        check(done.get("result") == "", "ApplyUpdate: %r" % done)
        size = os.path.getsize(os.path.join(dl, ZIP))
        progress = [e["args"] for e in gui.events if e.get("event") == "update"]
        check(progress and progress[-1] == [size, size], "progress %r" % progress[-3:])
        try:
            gui.proc.wait(timeout=30)  # the old program ends after its answer
        except subprocess.TimeoutExpired:
            failures.append("the old program did not end")
        check(read(program) == new_build, "the program file is not the new build")
        # The restarted program answers on the same pipes and removes the old file.
        v = gui.call("Version", [], limit=60).get("result", "")
        check(v.startswith("v0.12." + NEW), "version after the restart: %r" % v)
        for _ in range(250):
            if not os.path.exists(program + ".old"):
                break
            time.sleep(0.02)
        check(not os.path.exists(program + ".old"), ".old left after the restart")
        check(not os.path.exists(program + ".new"), ".new left after the restart")
        again = gui.call("CheckUpdate", [center.base]).get("result", {})
        check(again.get("available") is False and again.get("error") == "", "second check %r" % again)
        check(gui.finish(), "the restarted program did not end with its input")

        # Tampered releases: refused, the program left as it was.
        def payload_changed():
            sign(a.zip)
            path = os.path.join(dl, "update.json")
            env = json.loads(read(path))
            env["payload"] = env["payload"].replace(NEW, NEW[:-1] + "1", 1)
            with open(path, "w") as f:
                json.dump(env, f)

        def archive_changed():
            sign(a.zip)
            data = bytearray(read(os.path.join(dl, ZIP)))
            data[len(data) // 2] ^= 0x01
            with open(os.path.join(dl, ZIP), "wb") as f:
                f.write(data)

        def linux_only():
            linux = os.path.join(work, "velmora-gui-%s-linux-amd64.zip" % NEW)
            make_zip(linux, "velmora-gui", b"a Linux program")
            os.remove(os.path.join(dl, "update.json"))
            sign(linux, "os=linux,arch=amd64,member=velmora-gui")

        cases = [("manifest payload changed", payload_changed, BAD_SIG, None),
                 ("archive changed after signing", archive_changed, "", "SHA-256"),
                 ("a release for Linux only", linux_only, "", None)]
        for i, (what, make, check_error, apply_error) in enumerate(cases):
            make()
            program = install("tampered-%d" % i)
            gui = winetest.StdioGui(a.wine, program)
            view = gui.call("CheckUpdate", [center.base]).get("result", {})
            check(view.get("error") == check_error and view.get("available") is (check_error == "" and
                                                                    apply_error is not None),
                  "%s: CheckUpdate %r" % (what, view))
            if apply_error:
                res = gui.call("ApplyUpdate", []).get("result", "")
                check(apply_error in res, "%s: ApplyUpdate %r" % (what, res))
            check(read(program) == read(a.old), "%s: the program changed" % what)
            leftovers = [n for n in os.listdir(os.path.dirname(program)) if n != "velmora-gui.exe"]
            check(not leftovers, "%s: left %r" % (what, leftovers))
            check(gui.finish(), "%s: the program did not end with its input" % what)
    finally:
        center.stop()
    for f in failures:
        print("FAIL", f)
    if failures:
        print("files:", work, center.root)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(center.root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
