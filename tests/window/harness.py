"""What the window tests stand on: a display, real center and node processes,
a throw-away configuration folder, and a WebDriver session on the real
velmora-gui window.

Paths come from the environment CTest sets (VELMORA_GUI_BIN, VELMORA_NODE_BIN,
VELMORA_CENTER_BIN, VELMORA_CLI_BIN, VELMORA_GUI_ARTIFACTS). Everything a test
starts is stopped again, and every temporary file lives under one folder.
"""

import contextlib
import ctypes
import glob
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

SKIP = 77  # CTest's SKIP_RETURN_CODE

GUI = os.environ.get("VELMORA_GUI_BIN", "")
NODE = os.environ.get("VELMORA_NODE_BIN", "")
CENTER = os.environ.get("VELMORA_CENTER_BIN", "")
CLI = os.environ.get("VELMORA_CLI_BIN", "")
ARTIFACTS = os.environ.get("VELMORA_GUI_ARTIFACTS", os.path.join(tempfile.gettempdir(), "velmora-gui-artifacts"))
DRIVER = shutil.which("WebKitWebDriver") or "/usr/bin/WebKitWebDriver"


def missing():
    """Why the window tests cannot run here, or an empty text."""
    for name, path in (("velmora-gui", GUI), ("velmora-node", NODE), ("velmora-center", CENTER)):
        if not path or not os.access(path, os.X_OK):
            return f"{name} not built ({path or 'path not set'})"
    if not os.access(DRIVER, os.X_OK):
        return "WebKitWebDriver is not installed (Debian package webkit2gtk-driver)"
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed"
    if not os.environ.get("DISPLAY") and not shutil.which("Xvfb"):
        return "no DISPLAY and no Xvfb (Debian package xvfb)"
    return ""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(cond, timeout=10.0, step=0.05, what="condition"):
    end = time.monotonic() + timeout
    last = None
    while time.monotonic() < end:
        last = cond()
        if last:
            return last
        time.sleep(step)
    raise AssertionError(f"timed out after {timeout}s waiting for {what} (last: {last!r})")


class Procs:
    """Background processes, stopped in reverse order."""

    def __init__(self):
        self.procs = []

    def start(self, argv, log, **kw):
        f = open(log, "ab")
        p = subprocess.Popen(argv, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)
        f.close()
        self.procs.append(p)
        return p

    def stop_all(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        for p in reversed(self.procs):
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.procs = []


class Display:
    """The DISPLAY in use, or an Xvfb of our own when there is none."""

    def __init__(self, procs, tmp):
        self.own = None
        if os.environ.get("DISPLAY"):
            self.display = os.environ["DISPLAY"]
            return
        r, w = os.pipe()
        self.own = procs.start(["Xvfb", "-displayfd", str(w), "-screen", "0", "1920x1200x24", "-nolisten", "tcp"],
                               os.path.join(tmp, "xvfb.log"), pass_fds=(w,))
        os.close(w)
        num = b""
        with os.fdopen(r, "rb") as f:
            num = f.readline().strip()
        if not num:
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + num.decode()


def make_pki(folder, dns_names, ips):
    """A throw-away CA and a node certificate (EC P-256) made with the openssl tool."""
    os.makedirs(folder, exist_ok=True)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("node.key", "node.csr", "node.pem"))
    ext = os.path.join(folder, "ext.cnf")
    sans = ",".join([f"DNS:{d}" for d in dns_names] + [f"IP:{i}" for i in ips])
    with open(ext, "w") as f:
        f.write(f"subjectAltName={sans}\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)  # noqa: E731
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca, "-days", "1", "-subj", "/CN=velmora test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", f"/CN={(dns_names or ips)[0]}")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "1", "-extfile", ext)
    return {"ca": ca, "cert": cert, "key": key}


class Center:
    """A real velmora-center with its data, mail and download folders under `tmp`."""

    def __init__(self, procs, tmp, listen_host="127.0.0.1", port=None):
        self.dir = os.path.join(tmp, "center")
        self.mail = os.path.join(self.dir, "mail")
        self.dl = os.path.join(self.dir, "dl")
        for d in (self.dir, self.mail, self.dl):
            os.makedirs(d, exist_ok=True)
        self.key = "gui-test-node-key-" + os.urandom(8).hex()
        self.keys_file = os.path.join(self.dir, "node-keys")
        with open(self.keys_file, "w") as f:
            f.write("# node keys of the window tests\n" + self.key + "\n")
        self.key_file = os.path.join(self.dir, "node-key")
        with open(self.key_file, "w") as f:
            f.write(self.key + "\n")
        self.port = port or free_port()
        self.url = f"http://{listen_host}:{self.port}"
        self.proc = procs.start([CENTER, "--listen", f"{listen_host}:{self.port}", "--data", self.dir,
                                 "--mail-dir", self.mail, "--node-keys", self.keys_file, "--dl-dir", self.dl,
                                 "--public-url", self.url], os.path.join(tmp, "center.log"))
        wait_until(self.up, 15, what="velmora-center to answer")

    def up(self):
        if self.proc.poll() is not None:
            raise RuntimeError(f"velmora-center exited with {self.proc.returncode}")
        try:
            with urllib.request.urlopen(self.url + "/api/nodes", timeout=1) as r:
                return r.status == 200
        except OSError:
            return False

    def nodes(self):
        with urllib.request.urlopen(self.url + "/api/nodes", timeout=5) as r:
            return json.load(r)

    def get(self, path):
        with urllib.request.urlopen(self.url + path, timeout=5) as r:
            return r.status, r.read().decode("utf-8", "replace")

    def announce(self, record):
        req = urllib.request.Request(self.url + "/api/nodes/announce", data=json.dumps(record).encode(),
                                     headers={"Authorization": "Bearer " + self.key,
                                              "Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=5) as r:
            return r.status

    def mailed_code(self, email, after=0.0):
        """The 6-digit code of the newest mail to `email` written after `after`."""
        def find():
            best = None
            for path in glob.glob(os.path.join(self.mail, "*")):
                if os.path.getmtime(path) < after:
                    continue
                with open(path, "rb") as f:
                    text = f.read().decode("utf-8", "replace")
                if email.lower() not in text.lower():
                    continue
                body = text.split("\r\n\r\n", 1)[-1] if "\r\n\r\n" in text else text.split("\n\n", 1)[-1]
                m = re.search(r"(?<!\d)(\d{6})(?!\d)", body)
                if m and (best is None or os.path.getmtime(path) >= best[0]):
                    best = (os.path.getmtime(path), m.group(1))
            return best and best[1]
        return wait_until(find, 10, what=f"a mailed code for {email}")


_node_announces = None


def node_announces():
    """Whether velmora-node announces itself to a center (--center)."""
    global _node_announces
    if _node_announces is None:
        out = subprocess.run([NODE, "--help"], capture_output=True, text=True)
        _node_announces = "--center" in out.stdout + out.stderr
    return _node_announces


def start_node(procs, tmp, center, node_id, tcp, udp="", name="", host="127.0.0.1", listen="127.0.0.1",
               tls=None, record=None, wrap=None):
    """Starts a real velmora-node and has the center list it: the node
    announces itself when it can, otherwise the test announces its record.
    `tls` is (cert, key); `record` holds control, web_host, web_port."""
    record = dict(record or {})
    argv = [NODE, "--id", node_id, "--listen", listen, "--tcp", tcp, "--grace-ms", "200"]
    if udp:
        argv += ["--udp", udp]
    if tls:
        argv += ["--tls-cert", tls[0], "--tls-key", tls[1]]
    announces = node_announces()
    if announces:
        argv += ["--center", center.url, "--center-key-file", center.key_file, "--public-host", host]
        if name:
            argv += ["--name", name]
        for key, flag in (("control", "--control"), ("web_host", "--web-host"), ("web_port", "--web-port")):
            if key in record:
                argv += [flag, str(record[key])]
    if wrap:
        argv = wrap + argv
    p = procs.start(argv, os.path.join(tmp, f"node-{node_id}.log"))
    if not announces:
        rec = {"id": node_id, "name": name, "region": "", "host": host, "mode": "tcp+udp" if udp else "tcp",
               "ports": tcp + (";" + udp if udp else ""), "version": "test", "busy": False}
        if tls and "web_host" in record:
            rec["web_ready"] = True
        rec.update(record)
        center.announce(rec)
    wait_until(lambda: p.poll() is None and any(n.get("id") == node_id for n in center.nodes()), 15,
               what=f"node {node_id} to be listed")
    return p


class Profile:
    """A throw-away XDG_CONFIG_HOME with the window's preferences file, and a
    PATH whose xdg-open records the URLs it is asked to open."""

    def __init__(self, tmp, prefs=None, name="profile"):
        self.dir = tempfile.mkdtemp(prefix=name + "-", dir=tmp)
        self.config = os.path.join(self.dir, "config")
        self.bin = os.path.join(self.dir, "bin")
        self.opened = os.path.join(self.dir, "opened.txt")
        os.makedirs(os.path.join(self.config, "velmora"))
        os.makedirs(self.bin)
        opener = os.path.join(self.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write('#!/bin/sh\nprintf \'%s\\n\' "$1" >> "' + self.opened + '"\n')
        os.chmod(opener, 0o755)
        if prefs is not None:
            self.write_prefs(prefs)

    @property
    def prefs_path(self):
        return os.path.join(self.config, "velmora", "gui.json")

    def write_prefs(self, prefs):
        with open(self.prefs_path, "w") as f:
            json.dump(prefs, f, ensure_ascii=False)

    def read_prefs(self):
        with open(self.prefs_path) as f:
            return json.load(f)

    def opened_urls(self):
        try:
            with open(self.opened) as f:
                return [line.strip() for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def env(self, display):
        env = dict(os.environ)
        env.update({"DISPLAY": display, "XDG_CONFIG_HOME": self.config,
                    "PATH": self.bin + os.pathsep + env.get("PATH", "/usr/bin:/bin"),
                    "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8"})
        env.pop("WAYLAND_DISPLAY", None)
        return env


class Window:
    """One WebDriver session on a freshly started velmora-gui --automation."""

    def __init__(self, display, profile, log_dir, extra_env=None, args=(), binary=None):
        from selenium import webdriver
        from selenium.webdriver.webkitgtk.service import Service

        self.profile = profile
        opts = webdriver.WebKitGTKOptions()
        opts.binary_location = binary or GUI
        opts.add_argument("--automation")
        for a in args:
            opts.add_argument(a)
        opts.set_capability("browserName", "velmora")
        env = profile.env(display)
        env.update(extra_env or {})
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(env)  # the driver hands its environment to velmora-gui
        try:
            self.driver = webdriver.WebKitGTK(executable_path=DRIVER, options=opts,
                                              service_log_path=os.path.join(log_dir, "webdriver.log"))
        finally:
            os.environ.clear()
            os.environ.update(saved)
        self.driver.set_script_timeout(120)
        wait_until(lambda: self.js("return document.readyState") == "complete", 15, what="the page to load")

    def close(self):
        with contextlib.suppress(Exception):
            self.driver.quit()

    # ---- page access
    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def el(self, id_):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.ID, id_)

    def text(self, id_):
        return self.js("const e = document.getElementById(arguments[0]); return e ? e.textContent : null;", id_)

    def shown(self, id_):
        return self.js("const e = document.getElementById(arguments[0]);"
                       "return !!e && !e.hasAttribute('hidden') && e.getClientRects().length > 0;", id_)

    def value(self, id_):
        return self.js("return document.getElementById(arguments[0]).value;", id_)

    def checked(self, id_):
        return self.js("return document.getElementById(arguments[0]).checked;", id_)

    def type_into(self, id_, text, clear=True):
        e = self.el(id_)
        if clear:
            e.clear()
        e.send_keys(text)

    def paste(self, id_, text):
        """Replaces a field's text in one edit, as a paste does."""
        self.js("const e = document.getElementById(arguments[0]); e.focus(); e.value = arguments[1];"
                "e.dispatchEvent(new Event('input', {bubbles: true}));", id_, text)

    def click(self, id_):
        self.el(id_).click()

    def call(self, method, *args):
        """Calls a bound method from the page; returns {"ok": value} or {"err": text}."""
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "const [m, a] = [arguments[0], arguments[1]];"
            "Promise.resolve().then(() => window.velmora.App[m](...a))"
            ".then((v) => done({ok: v === undefined ? null : v}), (e) => done({err: String(e && e.message)}));",
            method, list(args))

    def wait_text(self, id_, pred, timeout=10, what=None):
        return wait_until(lambda: (lambda t: t if t is not None and pred(t) else None)(self.text(id_)), timeout,
                          what=what or f"#{id_}")

    def overflow_report(self):
        """Elements whose content is wider than their box (text cut off or
        spilling out), and elements reaching past the right edge of the window."""
        return self.js(r"""
          const out = [];
          const W = document.documentElement.clientWidth;
          for (const e of document.querySelectorAll('body *')) {
            if (e.closest('[hidden]') || !e.getClientRects().length) continue;
            if (['SCRIPT', 'STYLE', 'OPTION', 'polyline', 'text'].includes(e.tagName)) continue;
            const cs = getComputedStyle(e);
            const r = e.getBoundingClientRect();
            if (r.width === 0 || r.height === 0) continue;
            const name = e.id ? '#' + e.id : e.tagName.toLowerCase() + '.' + e.className;
            if (r.right > W + 0.5) out.push(name + ' reaches ' + Math.round(r.right) + ' > ' + W);
            if (['hidden', 'clip'].includes(cs.overflowX) && e.scrollWidth > e.clientWidth + 1 &&
                !['INPUT', 'SELECT'].includes(e.tagName) && e.id !== 'ver' && !e.classList.contains('email'))
              out.push(name + ' cuts its content ' + e.scrollWidth + ' > ' + e.clientWidth);
          }
          return out;""")

    SIZES = {"full": (1920, 1080), "880x620": (880, 620)}
    # The window's size when it is not maximised.
    DEFAULT = (1060, 760)

    def resize(self, size):
        width, height = self.SIZES[size] if isinstance(size, str) else size
        rect = self.driver.get_window_rect()
        if (rect["width"], rect["height"]) != (width, height):
            self.driver.set_window_rect(width=width, height=height)
            wait_until(lambda: self.js("return window.innerWidth") <= width, 5, what="the window to resize")

    def in_view(self, selector):
        """Whether the element is wholly inside the window's viewport."""
        return self.js("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
                       "return r.height > 0 && r.top >= 0 && r.bottom <= window.innerHeight;", selector)

    def settle(self):
        """Waits until the page has drawn its current state."""
        self.driver.execute_async_script(
            "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")

    def shot(self, name, size="full", scroll_to=None):
        """Saves a screenshot of the window at a size ("full": a maximised
        window on a 1920 x 1080 screen, or "880x620", the smallest the window
        allows) as an artifact named <name>-<size>.png; returns its path."""
        self.resize(size)
        if scroll_to:
            self.js("document.getElementById(arguments[0]).scrollIntoView({block: 'start'});", scroll_to)
        self.settle()
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, f"{name}-{size}.png")
        self.driver.save_screenshot(path)
        return path

    def shots(self, name, scroll_to=None):
        """The state at both sizes, each checked for cut or spilling text."""
        problems = []
        for size in self.SIZES:
            self.shot(name, size, scroll_to)
            problems += [f"{size}: {p}" for p in self.overflow_report()]
        return problems


class WindowTest(unittest.TestCase):
    """Base of the window tests: one display, one center and the nodes of the
    class, a fresh profile and window per test."""

    env = None

    @classmethod
    def setUpClass(cls):
        why = missing()
        if why:
            raise unittest.SkipTest(why)
        cls.tmp = tempfile.mkdtemp(prefix="velmora-gui-test-")
        cls.procs = Procs()
        try:
            cls.display = Display(cls.procs, cls.tmp).display
            cls.center = Center(cls.procs, cls.tmp)
            cls.start_nodes()
        except BaseException:
            cls.procs.stop_all()
            raise

    @classmethod
    def start_nodes(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.procs.stop_all()
        if os.environ.get("VELMORA_KEEP_TMP"):
            print("kept", cls.tmp, file=sys.stderr)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def open_window(self, prefs=None, extra_env=None, args=(), binary=None):
        base = {"center": self.center.url, "dur_sec": 3, "streams": 2, "rate_mbps": 50, "dirs": "down,up"}
        base.update(prefs or {})
        # A key given as None is left out of the file (a setting never saved).
        base = {k: v for k, v in base.items() if v is not None}
        profile = Profile(self.tmp, base, name=self.id().split(".")[-1])
        w = Window(self.display, profile, profile.dir, extra_env, args, binary)
        self.addCleanup(w.close)
        w.wait_text("nodestate", lambda t: t and t != "加载中…", 20, what="the node list")
        return w


def main(*checks):
    """Runs the tests of the calling module; exits 77 when none could run."""
    why = missing()
    for check in checks:
        why = why or check()
    if why:
        print("window tests skipped:", why)
        sys.exit(SKIP)
    prog = unittest.main(module="__main__", exit=False, verbosity=2)
    result = prog.result
    if result.testsRun and len(result.skipped) == result.testsRun:
        sys.exit(SKIP)
    sys.exit(0 if result.wasSuccessful() else 1)
