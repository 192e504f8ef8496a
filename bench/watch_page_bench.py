#!/usr/bin/env python3
"""The worst a published watch can cost the center, for two builds side by side.

Starts each velmora-center on loopback, publishes hostile watch documents and
measures for each: whether the publish is taken, the CPU time and wall time
of one GET of its page, the page's bytes; then for the costliest page the
center's peak memory while 16 GETs of it run at once from one address, and
how long a publish sent beside them waits for its answer.

"this, read" is this build reading the documents as the peer stored them
(a center upgraded over a database that holds them already).

  bench/watch_page_bench.py [--center build/release/center/velmora-center]
                            [--peer /work/old-release/center/velmora-center]
                            [--get-timeout 60]

Traffic stays on loopback; every loop is bounded in count and time.
"""
import argparse
import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def doc(rounds):
    return {"schema": "velmora/v1", "title": "watch", "node": {"id": "hk-1"}, "tests": [],
            "verdict": {"kind": "ok", "title": "ok"}, "rounds": rounds}


def port(p, mean=10.0):
    return {"proto": "tcp", "port": p, "dir": "down", "mean_mbps": mean, "steady_mbps": mean,
            "reach": "ok", "kind": "ok", "title": "ok"}


def one_round(ports, start="2026-12-14T18:00:00+08:00", end="2026-12-14T18:01:00+08:00"):
    return {"start": start, "end": end, "node": "hk-1", "ports": ports, "kind": "ok"}


def documents():
    out = {}
    out["8,000 ports in one round"] = doc([one_round([port(p) for p in range(1, 8001)])])
    out["rounds dated 1678 and 2261"] = doc([
        one_round([port(443)], "1678-01-01T00:00:00Z", "1678-01-01T00:01:00Z"),
        one_round([port(443)], "2261-12-31T00:00:00Z", "2261-12-31T00:01:00Z")])
    # As many empty port objects as fit 1 MiB.
    empties = doc([one_round([])])
    base = len(json.dumps(empties, separators=(",", ":")))
    out["empty port objects to 1 MiB"] = doc([one_round([{}] * ((1048576 - base - 64) // 3))])
    out["a rate of 1e308"] = doc([one_round([port(443, 1e308), port(80, 5.0)])])
    # The most ports one round may carry across as many rounds as fit 1 MiB.
    r = one_round([port(p) for p in range(1, 33)])
    size = len(json.dumps(r, separators=(",", ":"))) + 1
    n = (1048576 - 400) // size
    rounds = []
    t0 = 1_800_000_000
    for i in range(n):
        a = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t0 + i * 60))
        b = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t0 + i * 60 + 30))
        rounds.append(one_round(r["ports"], a, b))
    out[f"{n} rounds of 32 ports (1 MiB)"] = doc(rounds)
    # The most points a 1 MiB document can hold within the checks: rounds of
    # 32 ports that name nothing but themselves, each port new.
    rounds, size, p, i = [], 400, 1, 0
    while True:
        a = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t0 + i * 60))
        ports = [{"proto": "tcp", "port": (p + k) % 65535 + 1, "dir": "down"} for k in range(32)]
        r = {"start": a, "ports": ports}
        size += len(json.dumps(r, separators=(",", ":"))) + 1
        if size > 1048576:
            break
        rounds.append(r)
        p += 32
        i += 1
    out[f"{len(rounds)} rounds of 32 bare ports (1 MiB)"] = doc(rounds)
    # As many bare rounds as fit, every other one missed.
    rounds, size, i = [], 400, 0
    while True:
        a = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t0 + i * 60))
        r = {"start": a, "missed": True} if i % 2 else {"start": a}
        size += len(json.dumps(r, separators=(",", ":"))) + 1
        if size > 1048576:
            break
        rounds.append(r)
        i += 1
    out[f"{len(rounds)} bare rounds (1 MiB)"] = doc(rounds)
    return out


class Center:
    def __init__(self, binary, tmp):
        self.port = free_port()
        args = [binary, "--listen", f"127.0.0.1:{self.port}", "--data", os.path.join(tmp, "data"),
                "--mail-dir", os.path.join(tmp, "mail"), "--anon-reports", "1000000",
                "--anon-mib", "100000", "--quiet"]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        until = time.time() + 15
        while time.time() < until:
            try:
                self.get("/api/nodes", 2)
                return
            except OSError:
                time.sleep(0.1)
        raise SystemExit("center did not start")

    def request(self, method, path, body=None, timeout=60):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            c.request(method, path, body=body, headers=headers)
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def get(self, path, timeout=60):
        return self.request("GET", path, timeout=timeout)

    def cpu(self):
        with open(f"/proc/{self.proc.pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def rss_mb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0

    def stop(self):
        t = time.time()
        self.proc.terminate()
        try:
            self.proc.wait(timeout=70)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        return time.time() - t


def measure(binary, docs, get_timeout, seed=None):
    """Publishes docs to binary and reads their pages; with seed, the
    documents are stored by that build first (as a center upgraded over a
    database that already holds them) and only read by binary."""
    res = {}
    with tempfile.TemporaryDirectory() as tmp:
        stored = {}
        if seed:
            s = Center(seed, tmp)
            try:
                for name, d in docs.items():
                    body = json.dumps(d, separators=(",", ":")).encode()
                    st, reply = s.request("POST", "/api/reports", body)
                    stored[name] = json.loads(reply).get("url", "")
            finally:
                s.stop()
        c = Center(binary, tmp)
        worst = None
        try:
            for name, d in docs.items():
                body = json.dumps(d, separators=(",", ":")).encode()
                if seed:
                    st, url = "stored earlier", stored[name]
                else:
                    st, reply = c.request("POST", "/api/reports", body)
                    url = json.loads(reply).get("url", "") if reply else ""
                row = {"publish": st, "bytes": len(body)}
                if not url:
                    row["error"] = json.loads(reply).get("error", "") if reply else ""
                    res[name] = row
                    continue
                cpu0, t0 = c.cpu(), time.time()
                try:
                    gst, page = c.get(url, get_timeout)
                    row.update(get=gst, page=len(page))
                except OSError:
                    row.update(get="timeout", page=0)
                row["wall"] = time.time() - t0
                row["cpu"] = c.cpu() - cpu0
                row["url"] = url
                res[name] = row
                if worst is None or row["cpu"] > res[worst]["cpu"]:
                    worst = name
            # The page that costs the most CPU and the one of the most bytes.
            big = max((n for n in res if "url" in res[n]), key=lambda n: res[n]["page"],
                      default=None)
            for key, name in (("_load", worst), ("_load_big", big)):
                if name is None or (key == "_load_big" and name == worst):
                    continue
                res[key] = load(c, res[name]["url"], get_timeout)
                res[key]["page"] = name
        finally:
            res["_stop"] = sterm(c, res.get(worst, {}).get("url"))
    return res


def load(c, url, get_timeout):
    """16 GETs of url at once; a publish beside them; the peak memory."""
    base = c.rss_mb()
    peak = [base]
    done = threading.Event()

    def watch():
        while not done.is_set():
            try:
                peak[0] = max(peak[0], c.rss_mb())
            except OSError:
                return
            time.sleep(0.02)

    def one():
        try:
            c.get(url, get_timeout)
        except OSError:
            pass

    w = threading.Thread(target=watch)
    w.start()
    gets = [threading.Thread(target=one) for _ in range(16)]
    t0 = time.time()
    for g in gets:
        g.start()
    time.sleep(0.3)
    small = json.dumps(doc([one_round([port(443)])]), separators=(",", ":")).encode()
    p0 = time.time()
    try:
        st, _ = c.request("POST", "/api/reports", small, timeout=get_timeout)
    except OSError:
        st = "timeout"
    publish = time.time() - p0
    for g in gets:
        g.join(get_timeout + 5)
    done.set()
    w.join()
    return {"base_mb": base, "peak_mb": peak[0], "publish_s": publish, "publish": st,
            "gets_s": time.time() - t0}


def sterm(c, url):
    """SIGTERM while pages of url render: how long the center takes to end."""
    if url:
        for _ in range(4):
            threading.Thread(target=lambda: _quiet_get(c, url), daemon=True).start()
        time.sleep(0.5)
    return c.stop()


def _quiet_get(c, url):
    try:
        c.get(url, 30)
    except OSError:
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--center", default=os.path.join(ROOT, "build/release/center/velmora-center"))
    ap.add_argument("--peer", default="/work/old-release/center/velmora-center")
    ap.add_argument("--get-timeout", type=float, default=60)
    a = ap.parse_args()
    docs = documents()
    builds = ([("this build", a.center)] if a.center else []) + ([("peer", a.peer)] if a.peer else [])
    if a.center and a.peer:
        # The same documents stored by the peer before this build checked
        # them, read by this build.
        builds.insert(1, ("this, read", a.center))
    results = {}
    for label, binary in builds:
        print(f"measuring {label}: {binary}", file=sys.stderr)
        results[label] = measure(binary, docs, a.get_timeout,
                                 a.peer if label == "this, read" else None)
    with open("/proc/loadavg") as f:
        print("load average at start of report:", f.read().split()[:3])
    for name in docs:
        print(f"\n{name}")
        for label, _ in builds:
            r = results[label][name]
            if "error" in r:
                print(f"  {label:10s} publish {r['publish']}: {r['error']}")
            else:
                print(f"  {label:10s} publish {r['publish']} GET {r['get']} cpu {r['cpu']:.3f} s "
                      f"wall {r['wall']:.3f} s page {r['page']:,} bytes")
    print("\n16 GETs at once of the costliest page, a publish beside them")
    for label, _ in builds:
        for key in ("_load", "_load_big"):
            r = results[label].get(key)
            if r:
                print(f"  {label:10s} ({r['page']}) memory {r['base_mb']:.0f} -> peak "
                      f"{r['peak_mb']:.0f} MB; publish {r['publish']} in {r['publish_s'] * 1000:.0f} ms; "
                      f"all GETs done in {r['gets_s']:.1f} s")
    print("\nSIGTERM while 4 GETs of that page render")
    for label, _ in builds:
        s = results[label]["_stop"]
        print(f"  {label:10s} " + ("still running after 70 s (killed)" if s is None
                                   else f"ended in {s:.1f} s"))


if __name__ == "__main__":
    main()
