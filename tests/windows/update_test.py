#!/usr/bin/env python3
"""The self-update of a Windows installation under Wine against the Linux
center, in a throw-away prefix: the older release installed by its setup
program; velmora-gui.exe run from the installed folder checks the center,
downloads the newer release zip (packed by the release-archive rule,
velmora-gui.exe and velmora-cli.exe of a newer stamp) signed with
velmora-release as the windows/amd64 file, swaps both programs through .old
and restarts into the new one on the same pipes; both programs report the new
version and the new program removes the .old files. Releases that are
tampered with, whose second file is damaged, or whose second swap fails are
refused whole and leave the installed programs as they were and working.
Exit 77 skips."""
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


KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\velmora"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def make_zip(path, member, data):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(member, data)


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--wine", "--old-zip", "--old-setup", "--zip", "--key", "--linux-build"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    center_bin = os.path.join(a.linux_build, "center", "velmora-center")
    release_bin = os.path.join(a.linux_build, "tools", "release", "velmora-release")
    if winetest.missing((a.wine, a.old_zip, a.old_setup, a.zip, a.key, center_bin, release_bin)):
        return winetest.SKIP

    check = winetest.Checks()
    failures = check.failures

    ZIP = os.path.basename(a.zip)
    builds = {}
    for which, path in (("old", a.old_zip), ("new", a.zip)):
        with zipfile.ZipFile(path) as z:
            members = sorted(z.namelist())
            if members != MEMBERS:
                print("FAIL %s holds %r, not %r" % (path, members, MEMBERS))
                return 1
            builds[which] = {m: z.read(m) for m in members}
    work = tempfile.mkdtemp(prefix="velmora-wine-update-")
    center = winetest.Center(center_bin)
    dl = center.dir("dl")
    pfx = winetest.Prefix(a.wine)

    def sign(archive, target="os=windows,arch=amd64,member=velmora-gui.exe"):
        r = subprocess.run([release_bin, "sign", "--key", a.key, "--stamp", NEW, "--version",
                            "v0.12." + NEW, "--notes", "新版", "--published",
                            "2027-01-01T08:00:00+08:00", "--file",
                            "app=gui,%s,path=%s" % (target, archive),
                            "--out", dl], capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("velmora-release sign: " + r.stderr)
        return r.stdout

    def sign_over(archive):
        """Rewrites dl's update.json for archive (its size and SHA-256), signed
        with the release key by openssl, and puts archive in dl in place of
        the signed one."""
        import hashlib
        path = os.path.join(dl, "update.json")
        env = json.load(open(path))
        payload = json.loads(env["payload"])
        data = read(archive)
        for f in payload["files"]:
            if f["os"] == "windows":
                f["size"] = len(data)
                f["sha256"] = hashlib.sha256(data).hexdigest()
                with open(os.path.join(dl, f["name"]), "wb") as out:
                    out.write(data)
        text = json.dumps(payload, ensure_ascii=False, separators=(",", ":"))
        raw = os.path.join(work, "payload.bin")
        with open(raw, "wb") as out:
            out.write(text.encode("utf-8"))
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", a.key, "-rawin", "-in", raw],
                             capture_output=True, check=True).stdout
        with open(path, "w") as out:
            json.dump({"payload": text, "sig": sig.hex()}, out)

    def install(name):
        """The old release unpacked in a folder of its own, non-ASCII in the path."""
        d = os.path.join(work, name, "程序")
        os.makedirs(d)
        for m, data in builds["old"].items():
            with open(os.path.join(d, m), "wb") as f:
                f.write(data)
        return os.path.join(d, "velmora-gui.exe")

    def cli_version(folder):
        r = pfx.run([os.path.join(folder, "velmora-cli.exe"), "--version"])
        return r.returncode, r.stdout.decode("utf-8", "replace")

    def unchanged(program, what):
        """Both programs as the old release has them, and nothing beside them."""
        d = os.path.dirname(program)
        for m, data in builds["old"].items():
            check(read(os.path.join(d, m)) == data, "%s: %s changed" % (what, m))
        leftovers = sorted(n for n in os.listdir(d) if n not in MEMBERS)
        return leftovers

    try:
        if not center.base:
            print("velmora-center did not start; see", center.root)
            return 1

        # The older release installed by its setup program.
        r = pfx.run([a.old_setup, "/S"])
        check(r.returncode == 0, "old setup /S: exit %d" % r.returncode)
        folder = pfx.unix_path("C:\\users\\%s\\AppData\\Local\\Programs\\velmora" % pfx.user())
        program = os.path.join(folder, "velmora-gui.exe")
        code, out = cli_version(folder)
        check(code == 0 and ("v0.12." + OLD) in out, "installed CLI: %d %r" % (code, out))

        # The whole update, from the release zip as it is.
        print(sign(a.zip), end="")
        gui = winetest.StdioGui(a.wine, program, env=pfx.env)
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
        for m, data in builds["new"].items():
            check(read(os.path.join(folder, m)) == data, "%s is not the new build" % m)
        # The restarted program answers on the same pipes and removes the old files.
        v = gui.call("Version", [], limit=60).get("result", "")
        check(v.startswith("v0.12." + NEW), "version after the restart: %r" % v)
        code, out = cli_version(folder)
        check(code == 0 and ("v0.12." + NEW) in out, "CLI after the update: %d %r" % (code, out))
        sides = [os.path.join(folder, m + end) for m in MEMBERS for end in (".old", ".new")]
        for _ in range(250):
            if not any(os.path.exists(p) for p in sides):
                break
            time.sleep(0.02)
        left = [p for p in sides if os.path.exists(p)]
        check(not left, "left after the restart: %r" % left)
        # The Apps entry follows: the new version, the folder's size, its files.
        entry = pfx.reg_query(KEY) or {}
        check(entry.get("DisplayVersion") == ("REG_SZ", "0.12." + NEW),
              "DisplayVersion after the update: %r" % (entry.get("DisplayVersion"),))
        kb = sum(os.path.getsize(os.path.join(folder, n)) for n in os.listdir(folder)) // 1024
        size = entry.get("EstimatedSize", ("", "0x0"))
        check(size[0] == "REG_DWORD" and abs(int(size[1], 16) - kb) <= len(os.listdir(folder)),
              "EstimatedSize after the update: %r for %d KB" % (size, kb))
        recorded = entry.get("InstalledFiles", ("", ""))[1].split(";")
        check(all(m in recorded for m in MEMBERS), "InstalledFiles after the update: %r" % recorded)
        print("entry after the update:", entry.get("DisplayVersion"), size)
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

        def second_damaged():
            # A release signed as it is, whose second program does not unpack:
            # stored as it is, one byte changed, so its checksum fails.
            damaged = os.path.join(work, ZIP)
            with zipfile.ZipFile(damaged, "w", zipfile.ZIP_STORED) as z:
                z.writestr("velmora-gui.exe", builds["new"]["velmora-gui.exe"])
                z.writestr("velmora-cli.exe", builds["new"]["velmora-cli.exe"])
            with zipfile.ZipFile(damaged) as z:
                info = z.getinfo("velmora-cli.exe")
            data = bytearray(read(damaged))
            start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
            data[start + info.file_size // 2] ^= 0x01
            with open(damaged, "wb") as f:
                f.write(data)
            # velmora-release refuses to sign such a zip: the client's own
            # refusal is tested with a manifest signed here, as the release
            # key would sign it, over the damaged zip's size and digest.
            sign(a.zip)
            sign_over(damaged)

        def second_swap_fails(folder):
            # What stands at velmora-cli.exe.old cannot be replaced.
            os.makedirs(os.path.join(folder, "velmora-cli.exe.old", "kept"))

        cases = [("manifest payload changed", payload_changed, None, BAD_SIG, None),
                 ("archive changed after signing", archive_changed, None, "", "SHA-256"),
                 ("a release for Linux only", linux_only, None, "", None),
                 ("second file damaged", second_damaged, None, "", "安装包损坏"),
                 ("second swap fails", lambda: sign(a.zip), second_swap_fails, "", "无法替换")]
        for i, (what, make, prepare, check_error, apply_error) in enumerate(cases):
            make()
            program = install("tampered-%d" % i)
            if prepare:
                prepare(os.path.dirname(program))
            gui = winetest.StdioGui(a.wine, program, env=pfx.env)
            view = gui.call("CheckUpdate", [center.base]).get("result", {})
            check(view.get("error") == check_error and view.get("available") is (check_error == "" and
                                                                    apply_error is not None),
                  "%s: CheckUpdate %r" % (what, view))
            if apply_error:
                res = gui.call("ApplyUpdate", []).get("result", "")
                check(apply_error in res, "%s: ApplyUpdate %r" % (what, res))
            leftovers = unchanged(program, what)
            check(leftovers == (["velmora-cli.exe.old"] if prepare else []),
                  "%s: left %r" % (what, leftovers))
            # The installed version still works: the program answers, the CLI runs.
            v = gui.call("Version", []).get("result", "")
            check(v.startswith("v0.12." + OLD), "%s: version %r" % (what, v))
            code, out = cli_version(os.path.dirname(program))
            check(code == 0 and ("v0.12." + OLD) in out, "%s: CLI %d %r" % (what, code, out))
            # A copy elsewhere does not speak for the installation's entry.
            entry = pfx.reg_query(KEY) or {}
            check(entry.get("DisplayVersion") == ("REG_SZ", "0.12." + NEW),
                  "%s: DisplayVersion %r" % (what, entry.get("DisplayVersion")))
            check(gui.finish(), "%s: the program did not end with its input" % what)
    finally:
        center.stop()
        pfx.close()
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
