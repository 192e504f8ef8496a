"""Shared pieces of the Wine tests: free loopback ports, the Linux velmora-center
of a native build, the stdio page bridge of velmora-gui.exe under Wine."""
import json
import os
import re
import select
import shutil
import socket
import subprocess
import tempfile
import time
import urllib.request

SKIP = 77


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def missing(paths):
    """The first of paths that is no file, said as the reason to skip; None when
    every one is there."""
    for p in paths:
        if not os.path.isfile(p):
            print("skipping: %s is missing" % p)
            return p
    return None


class Checks:
    """Collects what failed: check(cond, what) records `what` when cond is false
    and answers cond, so a test goes on and reports every failure at its end."""

    def __init__(self):
        self.failures = []

    def __call__(self, cond, what):
        if not cond:
            self.failures.append(what)
        return cond


def wait_listening(port, proc, limit=20.0):
    end = time.time() + limit
    while time.time() < end:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def http(method, url, body=None, headers=None):
    """(status, body text) of one plain-HTTP request on the loopback."""
    req = urllib.request.Request(url, data=body.encode() if body is not None else None,
                                 method=method, headers=headers or {})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(req, timeout=20) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class Center:
    """The Linux velmora-center on 127.0.0.1 with its own data, mail and
    download folders."""

    def __init__(self, binary, node_keys=(), extra=()):
        self.root = tempfile.mkdtemp(prefix="velmora-wine-center-")
        for d in ("data", "mail", "dl"):
            os.makedirs(os.path.join(self.root, d))
        args = [binary, "--listen", "127.0.0.1:0", "--data", self.dir("data"),
                "--mail-dir", self.dir("mail"), "--dl-dir", self.dir("dl")]
        if node_keys:
            with open(self.dir("node-keys"), "w") as f:
                f.write("".join(k + "\n" for k in node_keys))
            args += ["--node-keys", self.dir("node-keys")]
        args += list(extra)
        self.log = open(self.dir("stderr.log"), "w")
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log)
        # The first line names the address: "... listening on http://127.0.0.1:PORT".
        line = self.proc.stdout.readline().decode()
        m = re.search(r"listening on (http://127\.0\.0\.1:\d+)", line)
        self.base = m.group(1) if m else None

    def dir(self, name):
        return os.path.join(self.root, name)

    def latest_code(self, email):
        mails = sorted((n for n in os.listdir(self.dir("mail")) if n.endswith(".eml")),
                       reverse=True)
        for n in mails:
            with open(os.path.join(self.dir("mail"), n), encoding="utf-8", newline="") as f:
                text = f.read()
            if "\r\nTo: %s\r\n" % email.lower() not in text:
                continue
            m = re.search(r"验证码是：(\d{6})", text)
            if m:
                return m.group(1)
        return ""

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


class StdioGui:
    """velmora-gui.exe --stdio under Wine: calls as JSON lines, answers and
    events read back. The pipes outlive the process, so a program it restarts
    answers on them too."""

    def __init__(self, wine, exe, env=None):
        self.proc = subprocess.Popen([wine, exe, "--stdio"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
        self.buf = b""
        self.next_id = 1
        self.events = []
        self.eof = False

    def send(self, method, args):
        i = self.next_id
        self.next_id += 1
        line = json.dumps({"id": i, "method": method, "args": args}) + "\n"
        self.proc.stdin.write(line.encode())
        self.proc.stdin.flush()
        return i

    def next_line(self, limit):
        end = time.time() + limit
        fd = self.proc.stdout.fileno()
        while b"\n" not in self.buf:
            left = end - time.time()
            if left <= 0 or self.eof:
                return None
            r, _, _ = select.select([fd], [], [], left)
            if not r:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                self.eof = True
                return None
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def answer(self, i, limit=120):
        while True:
            j = self.next_line(limit)
            if j is None:
                return {}
            if "event" in j:
                self.events.append(j)
            elif j.get("id") == i:
                return j

    def call(self, method, args, limit=120):
        return self.answer(self.send(method, args), limit)

    def finish(self, limit=30):
        """Closes the input; True once every holder of the output has ended."""
        self.proc.stdin.close()
        end = time.time() + limit
        while not self.eof and time.time() < end:
            self.next_line(end - time.time())
        try:
            self.proc.wait(timeout=max(1, end - time.time()))
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.eof


def roaming_dir():
    """The roaming application-data folder of the Wine prefix's user."""
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    users = os.path.join(prefix, "drive_c", "users")
    for user in sorted(os.listdir(users)) if os.path.isdir(users) else []:
        d = os.path.join(users, user, "AppData", "Roaming")
        if user != "Public" and os.path.isdir(d):
            return d
    return None


class Prefix:
    """A throw-away Wine prefix for one test: a copy of the run's prefix
    (made by wine_session_start) with a wineserver of its own, removed at the
    end. Programs run in it see a UTF-8 locale, so names in any script pass."""

    def __init__(self, wine):
        src = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
        if not os.path.isfile(os.path.join(src, "system.reg")):
            raise RuntimeError("no Wine prefix at %s (was wine_session_start run?)" % src)
        self.root = tempfile.mkdtemp(prefix="velmora-wine-prefix-")
        self.path = os.path.join(self.root, "prefix")
        subprocess.run(["cp", "-a", src, self.path], check=True)
        self.wine = wine
        self.wineserver = os.path.join(os.path.dirname(os.path.realpath(wine)), "wineserver")
        if not os.path.isfile(self.wineserver):
            self.wineserver = "wineserver"
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all", LANG="C.UTF-8",
                        LC_ALL="C.UTF-8")
        self.logs = open(os.path.join(self.root, "wine.log"), "w")
        # A server that stays between the programs of the test: each start
        # then takes a fraction of a second.
        subprocess.run([self.wineserver, "-p"], env=self.env, stdout=self.logs,
                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        # The helper processes start with the first program; their output
        # goes to the log, not to a test's pipe.
        subprocess.run([self.wine, "cmd", "/c", "exit"], env=self.env, stdout=self.logs,
                       stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120)

    def run(self, args, timeout=120):
        """Runs a Windows program (args[0], a Windows or Unix path) to its end.
        Its output goes through files: Wine's helper processes, started by
        the first program, inherit it and would hold a pipe open."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            p = subprocess.run([self.wine] + list(args), env=self.env, stdout=out, stderr=err,
                               timeout=timeout, stdin=subprocess.DEVNULL)
            out.seek(0)
            err.seek(0)
            return subprocess.CompletedProcess(p.args, p.returncode, out.read(), err.read())

    def programs(self):
        """The command lines of the processes running in this prefix."""
        found = []
        mark = ("WINEPREFIX=" + self.path).encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if mark not in f.read().split(b"\0"):
                        continue
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    found.append(f.read().replace(b"\0", b" ").decode("utf-8", "replace"))
            except OSError:
                continue
        return found

    def wait_gone(self, pattern, timeout=120):
        """Waits until no process of the prefix has pattern (a regular
        expression) in its command line: an uninstaller goes on in a copy of
        itself after the one started returns."""
        end = time.time() + timeout
        while time.time() < end:
            if not any(re.search(pattern, p, re.I) for p in self.programs()):
                return True
            time.sleep(0.2)
        return False

    def drive_c(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)

    def user(self):
        users = self.drive_c("users")
        for u in sorted(os.listdir(users)):
            if u != "Public" and os.path.isdir(os.path.join(users, u, "AppData")):
                return u
        return None

    def unix_path(self, win):
        """The Unix path of a C:\\ path in this prefix."""
        assert win[:3].upper() == "C:\\", win
        return self.drive_c(*[p for p in win[3:].split("\\") if p])

    def reg_query(self, key):
        """The values of a registry key as {name: (type, data)} (strings and
        DWORDs); None when the key is not there. Read from an export (UTF-16),
        since reg's printed output takes the console's code page."""
        out = os.path.join(self.root, "export.reg")
        if os.path.exists(out):
            os.remove(out)
        r = self.run(["reg", "export", key, "Z:" + out.replace("/", "\\"), "/y"])
        if r.returncode != 0 or not os.path.isfile(out):
            return None
        with open(out, "rb") as f:
            text = f.read().decode("utf-16")
        values = {}
        for line in text.splitlines():
            m = re.match(r'^"((?:[^"\\]|\\.)*)"=(.*)$', line)
            if not m:
                continue
            name, raw = m.group(1), m.group(2)
            if raw.startswith('"') and raw.endswith('"'):
                data = re.sub(r"\\(.)", r"\1", raw[1:-1])
                values[name] = ("REG_SZ", data)
            elif raw.startswith("dword:"):
                values[name] = ("REG_DWORD", "0x%x" % int(raw[6:], 16))
        return values

    def reg_set(self, key, name, kind, data):
        r = self.run(["reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f"])
        if r.returncode != 0:
            raise RuntimeError("reg add %s %s: %r" % (key, name, r.stdout + r.stderr))

    def close(self):
        subprocess.run([self.wineserver, "-k"], env=self.env, stdout=self.logs,
                       stderr=subprocess.STDOUT)
        self.logs.close()
        shutil.rmtree(self.root, ignore_errors=True)


class GzipFront:
    """A front for a center on 127.0.0.1 that passes GET requests through
    and answers gzip-encoded when the client asks for it; it records the
    Accept-Encoding of every request and whether the answer went out gzipped."""

    def __init__(self, upstream):
        import gzip
        import http.server as httpserver  # not as "http": that is the helper above
        import threading
        front = self
        self.seen = []

        class Handler(httpserver.BaseHTTPRequestHandler):
            def do_GET(self):
                status, body = http("GET", upstream + self.path)
                data = body.encode()
                accept = self.headers.get("Accept-Encoding", "")
                zipped = "gzip" in accept
                if zipped:
                    data = gzip.compress(data)
                front.seen.append((self.path, accept, zipped))
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                if zipped:
                    self.send_header("Content-Encoding", "gzip")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = httpserver.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.base = "http://127.0.0.1:%d" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
