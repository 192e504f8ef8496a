#!/usr/bin/env python3
"""The setup program under Wine, in a throw-away prefix: a silent install of
an older release into the user's Programs folder (every file of its zip, the
Start-menu shortcut, every value of the uninstall entry, the installed CLI
reporting its version); a newer setup installed over it keeps a settings file
written before and replaces the programs; the silent uninstall removes the
programs, the shortcut and the entry and keeps the settings; an install into
a folder given with /D= and an uninstall with /REMOVESETTINGS. Exit 77 skips."""
import argparse
import os
import re
import sys
import time
import zipfile

import winetest

KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\velmora"


def version_of(setup):
    m = re.search(r"velmora-(\d+\.\d+\.\d{14})-windows-amd64-setup\.exe$", setup)
    return m.group(1) if m else None


def main():
    ap = argparse.ArgumentParser()
    for opt in ("--wine", "--old-setup", "--new-setup", "--zip"):
        ap.add_argument(opt, required=True)
    a = ap.parse_args()
    for need in (a.wine, a.old_setup, a.new_setup, a.zip):
        if not os.path.isfile(need):
            print("skipping: %s is missing" % need)
            return winetest.SKIP
    old, new = version_of(a.old_setup), version_of(a.new_setup)
    with zipfile.ZipFile(a.zip) as z:
        files = sorted(z.namelist())

    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
        return cond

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

        def uninstall(where, extra, tag):
            entry = pfx.reg_query(KEY) or {}
            quiet = entry.get("QuietUninstallString", ("", ""))[1]
            check(quiet == '"%s\\uninstall.exe" /S' % where, "%s: quiet uninstall %r" % (tag, quiet))
            r = pfx.run([where + "\\uninstall.exe", "/S"] + extra)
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
        check(r.returncode == 0, "old setup /S: exit %d" % r.returncode)
        installed(folder, old, "old")

        # Settings written by the user, then the newer release over it.
        os.makedirs(os.path.dirname(settings), exist_ok=True)
        saved = '{"center":"https://center.example","dur":7}'
        with open(settings, "w") as f:
            f.write(saved)
        r = pfx.run([a.new_setup, "/S"])
        check(r.returncode == 0, "new setup /S: exit %d" % r.returncode)
        installed(folder, new, "upgrade")
        check(open(settings).read() == saved, "the upgrade changed the settings file")

        # The silent uninstall keeps the settings.
        uninstall(folder, [], "uninstall")
        check(os.path.isfile(settings) and open(settings).read() == saved,
              "the uninstall did not keep the settings file")

        # Into a folder of the administrator's choice; removing the settings too.
        # (A folder with a space cannot pass: /D= takes the rest of the command
        # line unquoted, and an argument vector quotes it.)
        elsewhere = "C:\\程序\\velmora"
        r = pfx.run([a.new_setup, "/S", "/D=" + elsewhere])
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
