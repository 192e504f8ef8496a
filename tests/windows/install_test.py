#!/usr/bin/env python3
"""The setup program under Wine, in a throw-away prefix: a silent install of
an older release into the user's Programs folder (every file of its zip, the
Start-menu shortcut, every value of the uninstall entry, the installed CLI
reporting its version); a newer setup installed over it keeps a settings file
written before and replaces the programs; the silent uninstall removes the
programs, the shortcut and the entry and keeps the settings; an install into
a folder given with /D= and an uninstall with /REMOVESETTINGS.

Never a folder of two versions: with the installed velmora-cli.exe running (a
watch), a silent setup of the newer release and a silent uninstall both exit
2 and leave every file of the old version and the entry as they were; a file
that cannot be set aside (a folder in the way of its .old) rolls the setup
back (exit 4, every old file in place). An older setup over the newer
installation is refused without /DOWNGRADE (exit 3) and installs with it. The
version resources of both programs, the setup program and the uninstaller
read back as the release's version. The uninstall also removes a file a later
update recorded and the window's WebView2 data. Exit 77 skips."""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import time
import zipfile

import winetest

KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\velmora"


def version_of(setup):
    m = re.search(r"velmora-(\d+\.\d+\.\d{14})-windows-amd64-setup\.exe$", setup)
    return m.group(1) if m else None


def numbers_of(version):
    """The four numbers of the version resource of major.minor.stamp:
    major.minor.<yyddd>.<hhmm>."""
    major, minor, stamp = version.split(".")
    t = time.strptime(stamp, "%Y%m%d%H%M%S")
    return "%s.%s.%d.%d" % (major, minor, (t.tm_year - 2000) * 1000 + t.tm_yday,
                            t.tm_hour * 100 + t.tm_min)


def digests(z):
    with zipfile.ZipFile(z) as f:
        return {n: hashlib.sha256(f.read(n)).hexdigest() for n in f.namelist()}


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--wine", "--old-setup", "--new-setup", "--zip", "--old-zip", "--version-probe"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    if winetest.missing((a.wine, a.old_setup, a.new_setup, a.zip, a.old_zip, a.version_probe)):
        return winetest.SKIP
    old, new = version_of(a.old_setup), version_of(a.new_setup)
    with zipfile.ZipFile(a.zip) as z:
        files = sorted(z.namelist())
    old_digests = digests(a.old_zip)

    check = winetest.Checks()
    failures = check.failures

    def step(what, r):
        print("%s: exit %d" % (what, r.returncode))

    pfx = winetest.Prefix(a.wine)
    try:
        user = pfx.user()
        local = "C:\\users\\%s\\AppData\\Local" % user
        roaming = "C:\\users\\%s\\AppData\\Roaming" % user
        folder = local + "\\Programs\\velmora"
        shortcut = pfx.unix_path(roaming + "\\Microsoft\\Windows\\Start Menu\\Programs\\velmora.lnk")
        settings = pfx.unix_path(roaming + "\\velmora\\gui.json")

        def installed(where, version, tag):
            d = pfx.unix_path(where)
            present = sorted(os.listdir(d)) if os.path.isdir(d) else []
            check(present == sorted(files + ["uninstall.exe"]),
                  "%s: %s holds %r" % (tag, where, present))
            check(os.path.isfile(shortcut), "%s: no Start-menu shortcut" % tag)
            with open(shortcut, "rb") as f:
                lnk = f.read()
            check((where + "\\velmora-gui.exe").encode("utf-16-le") in lnk or
                  (where + "\\velmora-gui.exe").encode() in lnk,
                  "%s: the shortcut does not point at velmora-gui.exe" % tag)
            entry = pfx.reg_query(KEY) or {}
            want = {
                "DisplayName": ("REG_SZ", "velmora"),
                "DisplayVersion": ("REG_SZ", version),
                "Publisher": ("REG_SZ", "velmora"),
                "DisplayIcon": ("REG_SZ", where + "\\velmora-gui.exe,0"),
                "InstallLocation": ("REG_SZ", where),
                "UninstallString": ("REG_SZ", '"%s\\uninstall.exe"' % where),
                "QuietUninstallString": ("REG_SZ", '"%s\\uninstall.exe" /S' % where),
                "NoModify": ("REG_DWORD", "0x1"),
                "NoRepair": ("REG_DWORD", "0x1"),
            }
            for name, value in want.items():
                check(entry.get(name) == value, "%s: %s is %r, not %r" %
                      (tag, name, entry.get(name), value))
            size = entry.get("EstimatedSize", ("", "0x0"))
            total_kb = sum(os.path.getsize(os.path.join(d, n)) for n in present) // 1024
            check(size[0] == "REG_DWORD" and abs(int(size[1], 16) - total_kb) <= len(present),
                  "%s: EstimatedSize %r for %d KB" % (tag, size, total_kb))
            for program in ("velmora-cli.exe", "velmora-gui.exe"):
                r = pfx.run([where + "\\" + program, "--version"])
                out = r.stdout.decode("utf-8", "replace")
                check(r.returncode == 0 and ("v" + version) in out,
                      "%s: %s --version: %d %r" % (tag, program, r.returncode, out))
            for program in ("velmora-cli.exe", "velmora-gui.exe", "uninstall.exe"):
                res = resource(where + "\\" + program)
                check(res.get("file") == numbers_of(version) and
                      res.get("product") == numbers_of(version) and
                      res.get("FileVersion") == version and res.get("ProductVersion") == version,
                      "%s: version resource of %s: %r, not %s / %s" %
                      (tag, program, res, version, numbers_of(version)))

        def resource(path):
            """The version resource of a file, read back by the system's calls."""
            r = pfx.run([a.version_probe, path])
            out = {}
            for line in r.stdout.decode("utf-8", "replace").splitlines():
                k, _, v = line.partition(" ")
                out[k] = v.strip()
            return out

        def unchanged(where, version, tag):
            """Every file of the installed release as it was, nothing beside."""
            d = pfx.unix_path(where)
            present = sorted(os.listdir(d)) if os.path.isdir(d) else []
            check(present == sorted(list(old_digests) + ["uninstall.exe"]),
                  "%s: %s holds %r" % (tag, where, present))
            for n, want in old_digests.items():
                p = os.path.join(d, n)
                got = hashlib.sha256(open(p, "rb").read()).hexdigest() if os.path.isfile(p) else None
                check(got == want, "%s: %s is not the old release's" % (tag, n))
            entry = pfx.reg_query(KEY) or {}
            check(entry.get("DisplayVersion") == ("REG_SZ", version),
                  "%s: DisplayVersion %r" % (tag, entry.get("DisplayVersion")))
            check(os.path.isfile(shortcut), "%s: the shortcut is gone" % tag)

        def uninstall(where, extra, tag):
            entry = pfx.reg_query(KEY) or {}
            quiet = entry.get("QuietUninstallString", ("", ""))[1]
            check(quiet == '"%s\\uninstall.exe" /S' % where, "%s: quiet uninstall %r" % (tag, quiet))
            r = pfx.run([where + "\\uninstall.exe", "/S"] + extra)
            step("uninstall.exe /S %s" % " ".join(extra), r)
            check(r.returncode == 0, "%s: uninstall.exe /S: %d" % (tag, r.returncode))
            # The uninstaller runs on from a copy of itself in the temporary folder.
            check(pfx.wait_gone(r"(Un_A|Au_|uninstall)\.exe"), "%s: the uninstaller did not end" % tag)
            # ... and the copy it starts may not show yet: wait for its work.
            end = time.time() + 60
            while time.time() < end and (os.path.exists(pfx.unix_path(where)) or
                                         os.path.exists(shortcut)):
                time.sleep(0.2)
            check(not os.path.exists(pfx.unix_path(where)), "%s: %s is still there" % (tag, where))
            check(not os.path.exists(shortcut), "%s: the shortcut is still there" % tag)
            check(pfx.reg_query(KEY) is None, "%s: the uninstall entry is still there" % tag)

        # A silent install of the older release.
        r = pfx.run([a.old_setup, "/S"])
        step('old setup /S', r)
        check(r.returncode == 0, "old setup /S: exit %d" % r.returncode)
        installed(folder, old, "old")
        for setup, version in ((a.old_setup, old), (a.new_setup, new)):
            res = resource(setup)
            check(res.get("file") == numbers_of(version) and res.get("FileVersion") == version,
                  "version resource of %s: %r" % (os.path.basename(setup), res))

        # The installed velmora-cli.exe keeps running (a watch waits for its
        # next round): neither the setup nor the uninstaller may touch a file.
        watch = subprocess.Popen(
            [a.wine, folder + "\\velmora-cli.exe", "watch", "--host", "127.0.0.1", "--tcp",
             str(winetest.free_port()), "--dirs", "down", "--dur", "1", "--every", "15m",
             "--for", "1h", "--name", "setup-test"],
            env=pfx.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        try:
            end = time.time() + 60
            while time.time() < end and not any("velmora-cli.exe" in p for p in pfx.programs()):
                time.sleep(0.2)
            time.sleep(2)
            r = pfx.run([a.new_setup, "/S"])
            step('new setup /S', r)
            check(r.returncode == 2, "setup /S while velmora-cli.exe runs: exit %d, not 2" %
                  r.returncode)
            unchanged(folder, old, "setup while running")
            # _?= runs the uninstaller in place, so its exit status is the one seen.
            r = pfx.run([folder + "\\uninstall.exe", "/S", "_?=" + folder])
            step("uninstall.exe /S _?= while running", r)
            check(r.returncode == 2, "uninstall /S while velmora-cli.exe runs: exit %d, not 2" %
                  r.returncode)
            unchanged(folder, old, "uninstall while running")
            # As the Apps entry starts it: from a copy of itself that runs on.
            r = pfx.run([folder + "\\uninstall.exe", "/S"])
            check(pfx.wait_gone(r"(Un_A|Au_|uninstall)\.exe"), "the uninstaller did not end")
            unchanged(folder, old, "uninstall (copy) while running")
            check(watch.poll() is None, "the watch ended while the setup ran")
        finally:
            watch.kill()
            watch.wait()
        pfx.wait_gone(r"velmora-cli\.exe")

        # A file that cannot be set aside: the setup puts back what it moved.
        blocker = os.path.join(pfx.unix_path(folder), "WebView2Loader.dll.old")
        os.makedirs(blocker)
        r = pfx.run([a.new_setup, "/S"])
        step('new setup /S', r)
        check(r.returncode == 4, "setup /S with a file that cannot be replaced: exit %d, not 4" %
              r.returncode)
        os.rmdir(blocker)
        unchanged(folder, old, "rolled back")

        # Settings written by the user, then the newer release over it.
        os.makedirs(os.path.dirname(settings), exist_ok=True)
        saved = '{"center":"https://center.example","dur":7}'
        with open(settings, "w") as f:
            f.write(saved)
        r = pfx.run([a.new_setup, "/S"])
        step('new setup /S', r)
        check(r.returncode == 0, "new setup /S: exit %d" % r.returncode)
        installed(folder, new, "upgrade")
        check(open(settings).read() == saved, "the upgrade changed the settings file")

        # An older release over the newer one only with /DOWNGRADE.
        r = pfx.run([a.old_setup, "/S"])
        step('old setup /S', r)
        check(r.returncode == 3, "old setup /S over the newer installation: exit %d, not 3" %
              r.returncode)
        installed(folder, new, "downgrade refused")
        r = pfx.run([a.old_setup, "/S", "/DOWNGRADE"])
        step('old setup /S /DOWNGRADE', r)
        check(r.returncode == 0, "old setup /S /DOWNGRADE: exit %d" % r.returncode)
        installed(folder, old, "downgraded")
        r = pfx.run([a.new_setup, "/S"])
        step('new setup /S', r)
        check(r.returncode == 0, "new setup /S again: exit %d" % r.returncode)
        installed(folder, new, "upgraded again")

        # What a later update added (recorded in the entry) and the window's
        # web view data go with the uninstall.
        entry = pfx.reg_query(KEY) or {}
        recorded = entry.get("InstalledFiles", ("", ""))[1]
        check(sorted(n for n in recorded.split(";") if n) == files,
              "InstalledFiles %r" % recorded)
        with open(os.path.join(pfx.unix_path(folder), "added-later.dll"), "wb") as f:
            f.write(b"MZ")
        pfx.reg_set(KEY, "InstalledFiles", "REG_SZ", recorded + "added-later.dll;")
        webview = pfx.unix_path(local + "\\velmora\\WebView2\\EBWebView")
        os.makedirs(webview)
        with open(os.path.join(webview, "Local State"), "w") as f:
            f.write("{}")

        # The silent uninstall keeps the settings.
        uninstall(folder, [], "uninstall")
        check(not os.path.exists(pfx.unix_path(local + "\\velmora\\WebView2")),
              "the uninstall left the WebView2 data")
        check(os.path.isfile(settings) and open(settings).read() == saved,
              "the uninstall did not keep the settings file")

        # Into a folder of the administrator's choice; removing the settings too.
        # (A folder with a space cannot pass: /D= takes the rest of the command
        # line unquoted, and an argument vector quotes it.)
        elsewhere = "C:\\程序\\velmora"
        r = pfx.run([a.new_setup, "/S", "/D=" + elsewhere])
        step('new setup /S /D=', r)
        check(r.returncode == 0, "setup /S /D=: exit %d" % r.returncode)
        installed(elsewhere, new, "/D=")
        check(not os.path.exists(pfx.unix_path(folder)), "/D=: the default folder was used too")
        uninstall(elsewhere, ["/REMOVESETTINGS"], "/REMOVESETTINGS")
        check(not os.path.exists(os.path.dirname(settings)),
              "/REMOVESETTINGS left the settings folder")
    finally:
        pfx.close()
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
