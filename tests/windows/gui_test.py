#!/usr/bin/env python3
"""velmora-gui.exe --stdio under Wine against the native Linux velmora-center
and velmora-node on the loopback, in a throw-away Wine prefix whose roaming
folder (the user shell folder AppData) is a path in Chinese, as a Chinese user
name makes it: sign-in with the mailed code (the credentials land in the
roaming folder, another program reads them back and the Linux client accepts
them), the settings saved and read back at their path, a custom run with its
rows, publishing the report under the account (the document names a
windows/amd64 client), and velmora-cli.exe run --publish (the document names
the command-line client). Exit 77 skips."""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

import winetest

NODE_KEY = "wine-test-node-key-0123456789"
NODE_ID = "wine-gui"
EMAIL = "wine@example.com"
ROAMING = "C:\\用户数据\\漫游"


class Portal:
    """A captive portal on 127.0.0.1: every request answered 200 with a page
    of its own."""

    PAGE = "<html><head><title>Wi-Fi 登录</title></head><body>请先登录</body></html>"

    def __init__(self):
        import http.server as httpserver
        import threading
        page = self.PAGE.encode()

        class Handler(httpserver.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", "0")))
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(page)))
                self.end_headers()
                self.wfile.write(page)

            def log_message(self, *args):
                pass

        self.srv = httpserver.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def stop(self):
        self.srv.shutdown()
        self.srv.server_close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--cli-exe", required=True)
    ap.add_argument("--linux-build", required=True)
    a = ap.parse_args()
    node_bin = os.path.join(a.linux_build, "node", "velmora-node")
    center_bin = os.path.join(a.linux_build, "center", "velmora-center")
    cli_bin = os.path.join(a.linux_build, "cli", "velmora-cli")
    if winetest.missing((a.wine, node_bin, center_bin, cli_bin, a.exe, a.cli_exe)):
        return winetest.SKIP

    check = winetest.Checks()
    failures = check.failures

    pfx = winetest.Prefix(a.wine)
    pfx.reg_set(r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders",
                "AppData", "REG_EXPAND_SZ", ROAMING)
    roaming = pfx.unix_path(ROAMING)

    center = winetest.Center(center_bin, node_keys=[NODE_KEY], extra=["--code-gap", "0"])
    tcp, udp = winetest.free_port(), winetest.free_port(socket.SOCK_DGRAM)
    work = tempfile.mkdtemp(prefix="velmora-wine-gui-")
    node_log = open(os.path.join(work, "node.log"), "w")
    node = subprocess.Popen([node_bin, "--listen", "127.0.0.1", "--id", NODE_ID, "--tcp", str(tcp),
                             "--udp", str(udp)], stdout=node_log, stderr=subprocess.STDOUT)
    gui = None
    try:
        if not center.base or not winetest.wait_listening(tcp, node):
            print("the center or the node did not start; see", center.root, work)
            return 1
        status, body = winetest.http(
            "POST", center.base + "/api/nodes/announce",
            json.dumps({"id": NODE_ID, "name": "Wine 测试节点", "region": "HK", "mode": "full",
                        "ports": "test", "version": "0.1.0", "host": "127.0.0.1"}),
            {"Authorization": "Bearer " + NODE_KEY, "Content-Type": "application/json"})
        if status != 200:
            print("announcing the node failed:", status, body)
            return 1

        gui = winetest.StdioGui(a.wine, a.exe, env=pfx.env)

        # The settings at their path in the roaming folder, written and read back.
        path = gui.call("PrefsPath", []).get("result")
        check(path == ROAMING + "\\velmora\\gui.json", "PrefsPath %r" % path)
        prefs = gui.call("LoadPrefs", []).get("result") or {}
        prefs.update({"center": center.base, "node": NODE_ID, "tcp_ports": str(tcp), "dur_sec": 3})
        saved = gui.call("SavePrefs", [prefs])
        check("result" in saved and "error" not in saved, "SavePrefs: %r" % saved)
        check(os.path.isfile(os.path.join(roaming, "velmora", "gui.json")), "no gui.json written")
        back = gui.call("LoadPrefs", []).get("result") or {}
        check(back == prefs, "LoadPrefs %r after saving %r" % (back, prefs))

        nodes = gui.call("ListNodes", [center.base]).get("result") or []
        check([n.get("id") for n in nodes] == [NODE_ID], "node list %r" % nodes)
        # The node list asked for, and read, gzipped (libcurl built with zlib).
        front = winetest.GzipFront(center.base)
        try:
            zipped = gui.call("ListNodes", [front.base]).get("result") or []
            check([n.get("id") for n in zipped] == [NODE_ID], "gzipped node list %r" % zipped)
            check(any(p.startswith("/api/nodes") and z for p, _, z in front.seen),
                  "the node list was not asked for gzipped: %r" % front.seen)
        finally:
            front.stop()

        # A portal answering 200 with its page: no code was sent, and both
        # programs say so, naming the center and what it answered.
        portal = Portal()
        try:
            said = gui.call("LoginStart", [portal.base, EMAIL])
            err = said.get("error", "")
            check("result" not in said and "中心 " + portal.base + " 没有确认验证码已发出" in err and
                  "Wi-Fi 登录" in err, "LoginStart at a portal: %r" % said)
            r = pfx.run([a.cli_exe, "login", "--center", portal.base, "--email", EMAIL, "--send"])
            out, err = r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")
            print("velmora-cli.exe login --send at a portal: exit %d: %s" % (r.returncode, err.strip()))
            check(r.returncode != 0 and "没有确认验证码已发出" in err and "sent" not in out,
                  "velmora-cli.exe login at a portal: %d %r %r" % (r.returncode, out, err))
        finally:
            portal.stop()

        # Sign-in with the mailed code; the credentials go to the roaming folder.
        start = gui.call("LoginStart", [center.base, EMAIL])
        check("result" in start, "LoginStart: %r" % start)
        code = center.latest_code(EMAIL)
        check(len(code) == 6, "no code in the mail folder")
        wrong = gui.call("LoginVerify", [center.base, EMAIL, "111111" if code == "000000" else "000000"])
        check(isinstance(wrong.get("error"), str) and wrong["error"], "a wrong code: %r" % wrong)
        ok = gui.call("LoginVerify", [center.base, EMAIL, code])
        check(ok.get("result", {}).get("logged_in") is True, "LoginVerify: %r" % ok)
        auth = os.path.join(roaming, "velmora", "auth.json")
        if check(os.path.isfile(auth), "no credentials file at %s" % auth):
            # The same file read by the Linux client names the same account.
            xdg = os.path.join(work, "xdg")
            os.makedirs(os.path.join(xdg, "velmora"))
            shutil.copy(auth, os.path.join(xdg, "velmora", "auth.json"))
            who = subprocess.run([cli_bin, "whoami", "--center", center.base], capture_output=True,
                                 text=True, env=dict(os.environ, XDG_CONFIG_HOME=xdg), timeout=60)
            check(who.returncode == 0 and EMAIL in who.stdout,
                  "Linux whoami with the Windows credentials: %d %r %r" %
                  (who.returncode, who.stdout, who.stderr))
        check(gui.call("Account", [center.base]).get("result", {}).get("email") == EMAIL,
              "Account after sign-in")
        # Read back by another program from the same folder.
        who = pfx.run([a.cli_exe, "whoami", "--center", center.base])
        check(who.returncode == 0 and EMAIL in who.stdout.decode("utf-8", "replace"),
              "velmora-cli.exe whoami: %d %r" % (who.returncode, who.stdout + who.stderr))

        # A custom run: TCP and UDP, both directions.
        run = gui.call("RunCustom", [center.base, NODE_ID, str(tcp), str(udp), "down,up", "",
                                     1, 1, 20, False], limit=180)
        view = run.get("result", {})
        check(view.get("error") == "", "RunCustom: %r" % run)
        measured = [r for r in view.get("rows") or [] if r.get("label") == "被测"]
        check(len(measured) == 4, "measured rows %r" % view.get("rows"))
        for r in measured:
            check(r.get("state") != "bad" and r.get("mbps", 0) > 0, "row %r" % r)
        phases = [e["args"][0] for e in gui.events if e.get("event") == "phase"]
        check(any(p.startswith("测量 TCP/%d" % tcp) for p in phases) and
              any(p.startswith("测量 UDP/%d" % udp) for p in phases), "phases %r" % phases)
        check(sum(1 for e in gui.events if e.get("event") == "sample") > 3, "too few samples")

        pub = gui.call("Publish", [])
        url = pub.get("result", "")
        if check(url.startswith(center.base + "/r/"), "Publish: %r" % pub):
            status, body = winetest.http("GET", center.base + "/api/reports/" + url.rsplit("/", 1)[1])
            doc = json.loads(body) if status == 200 else {}
            check(doc.get("client", {}).get("os") == "windows" and
                  doc.get("client", {}).get("arch") == "amd64", "client %r" % doc.get("client"))
            check(len(doc.get("tests", [])) == 4, "tests in the report: %d" % len(doc.get("tests", [])))

        # A run of the command-line client, published under the same account.
        r = pfx.run([a.cli_exe, "run", "--center", center.base, "--node", NODE_ID, "--tcp", str(tcp),
                     "--dirs", "down", "--dur", "1", "--streams", "1", "--publish", "--json"],
                    timeout=180)
        out = r.stdout.decode("utf-8", "replace")
        try:
            cli_url = json.loads(out.strip().splitlines()[-1]).get("url", "")
        except (ValueError, IndexError):
            cli_url = ""
        if check(r.returncode == 0 and cli_url.startswith(center.base + "/r/"),
                 "velmora-cli.exe run --publish: %d %r %r" % (r.returncode, out, r.stderr)):
            status, body = winetest.http("GET", center.base + "/api/reports/" +
                                         cli_url.rsplit("/", 1)[1])
            doc = json.loads(body) if status == 200 else {}
            check(doc.get("source") == "cli" and
                  doc.get("client", {}).get("version", "").endswith(" (cli)"),
                  "the CLI's report names %r, %r" % (doc.get("source"), doc.get("client")))

        out = gui.call("Logout", [center.base])
        check("result" in out and not os.path.exists(auth), "Logout: %r" % out)
        check(gui.finish(), "velmora-gui.exe did not end with its input")
    finally:
        if gui and gui.proc.poll() is None:
            gui.proc.kill()
        node.terminate()
        node.wait(timeout=10)
        center.stop()
        node_log.close()
        pfx.close()
    for f in failures:
        print("FAIL", f)
    if failures:
        print("logs:", center.root, work)
        return 1
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(center.root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
