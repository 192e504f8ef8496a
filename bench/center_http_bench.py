#!/usr/bin/env python3
"""The center's node list against nginx serving the same bytes as a static file.

Starts velmora-center on loopback with N announced nodes, writes its
/api/nodes answer (and a gzip copy) into a folder nginx serves, and runs wrk
against both side by side: plain and with Accept-Encoding: gzip, first on a
quiet machine, then with competing CPU-heavy processes running. Prints
requests/s and latency percentiles of each and the center/nginx ratios.

  bench/center_http_bench.py [--build build/release] [--nodes 1000]
                             [--conns 200] [--dur 12] [--hogs 2]

Needs nginx and wrk (scripts/setup installs them). Traffic stays on loopback.
"""
import argparse
import gzip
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
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_http(url, secs=15):
    until = time.time() + secs
    while time.time() < until:
        try:
            with urllib.request.urlopen(url, timeout=2) as r:
                return r.read()
        except OSError:
            time.sleep(0.1)
    raise SystemExit(f"no answer from {url}")


def start_center(binary, tmp, nodes, threads):
    key = "bench-node-key-0123456789abcdef"
    with open(os.path.join(tmp, "keys"), "w") as f:
        f.write(key + "\n")
    port = free_port()
    args = [binary, "--listen", f"127.0.0.1:{port}", "--data", os.path.join(tmp, "data"),
            "--mail-dir", os.path.join(tmp, "mail"), "--node-keys", os.path.join(tmp, "keys"),
            "--threads", str(threads), "--max-conns-per-ip", "0", "--ids-per-key", "100000",
            "--quiet"]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    try:
        announce(base, key, nodes)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return proc, base


def announce(base, key, nodes):
    wait_http(base + "/api/nodes")
    for n in range(nodes):
        rec = {"id": f"node-{n}", "name": f"节点 {n}", "region": "HK",
               "host": f"198.18.0.{n % 250 + 1}", "mode": "tcp+udp+http",
               "ports": "TCP 8080-8089 · UDP 9000", "version": "0.1.0", "control": 9000,
               "busy": n % 3 == 0}
        req = urllib.request.Request(base + "/api/nodes/announce", data=json.dumps(rec).encode(),
                                     headers={"Authorization": "Bearer " + key,
                                              "Content-Type": "application/json"}, method="POST")
        urllib.request.urlopen(req, timeout=5).read()


def start_nginx(tmp, body):
    www = os.path.join(tmp, "www", "api")
    os.makedirs(www)
    with open(os.path.join(www, "nodes"), "wb") as f:
        f.write(body)
    with open(os.path.join(www, "nodes.gz"), "wb") as f:
        f.write(gzip.compress(body, 6))
    port = free_port()
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes auto;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log;
events {{ worker_connections 4096; }}
http {{
  access_log off;
  default_type application/json;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path {tmp}/nginx-body;
  proxy_temp_path {tmp}/nginx-proxy;
  fastcgi_temp_path {tmp}/nginx-fastcgi;
  uwsgi_temp_path {tmp}/nginx-uwsgi;
  scgi_temp_path {tmp}/nginx-scgi;
  server {{
    listen 127.0.0.1:{port};
    root {tmp}/www;
    gzip_static on;
    gzip_vary on;
    location / {{ add_header Cache-Control no-cache; }}
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-p", tmp, "-c", conf, "-g", "daemon off;"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"
    try:
        wait_http(base + "/api/nodes")
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return proc, base


UNIT = {"us": 1e-3, "ms": 1.0, "s": 1e3}


def wrk(url, conns, dur, gz):
    threads = min(4, conns)
    args = ["wrk", "-t", str(threads), "-c", str(conns), "-d", f"{dur}s", "--latency", url]
    if gz:
        args[1:1] = ["-H", "Accept-Encoding: gzip"]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    pct = {}
    for p, v, u in re.findall(r"^\s+(50|75|90|99)%\s+([\d.]+)(us|ms|s)\s*$", out, re.M):
        pct[p] = float(v) * UNIT[u]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    sock = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p50": pct.get("50", 0), "p99": pct.get("99", 0),
            "non2xx": int(errors.group(1)) if errors else 0,
            "sockerr": sock.group(1) if sock else ""}


def hog():
    # A CPU-heavy job: one busy process.
    return subprocess.Popen([sys.executable, "-c", "while True: pass"])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--nodes", type=int, default=1000)
    ap.add_argument("--conns", type=int, default=200)
    ap.add_argument("--dur", type=int, default=12)
    ap.add_argument("--threads", type=int, default=4, help="center worker threads")
    ap.add_argument("--hogs", type=int, default=2, help="CPU-heavy processes in the loaded round")
    a = ap.parse_args()
    for tool in ("nginx", "wrk"):
        if not shutil.which(tool) and not os.path.exists(f"/usr/sbin/{tool}"):
            raise SystemExit(f"{tool} not found: run scripts/setup")
    os.environ["PATH"] += ":/usr/sbin"
    binary = os.path.join(a.build, "center", "velmora-center")
    tmp = tempfile.mkdtemp(prefix="velmora-http-bench-")
    os.chmod(tmp, 0o755)  # nginx's workers (user nobody) read the list file in it
    procs = []
    try:
        center, cbase = start_center(binary, tmp, a.nodes, a.threads)
        procs.append(center)
        body = wait_http(cbase + "/api/nodes")
        nginx, nbase = start_nginx(tmp, body)
        procs.append(nginx)
        print(f"node list: {a.nodes} nodes, {len(body)} bytes ({len(gzip.compress(body, 6))} gzip); "
              f"wrk {a.conns} connections, {a.dur} s per run; center {a.threads} threads, "
              f"nginx worker_processes auto ({os.cpu_count()} CPUs)")
        rows = []
        for load in ("quiet", f"{a.hogs} CPU hogs"):
            hogs = [hog() for _ in range(a.hogs)] if load != "quiet" else []
            try:
                time.sleep(0.5)
                for gz in (False, True):
                    c = wrk(cbase + "/api/nodes", a.conns, a.dur, gz)
                    n = wrk(nbase + "/api/nodes", a.conns, a.dur, gz)
                    rows.append((load, "gzip" if gz else "plain", c, n))
            finally:
                for h in hogs:
                    h.kill()
                    h.wait()
        print(f"\n{'machine':<14}{'body':<7}{'server':<8}{'req/s':>10}{'p50 ms':>9}{'p99 ms':>9}"
              f"{'errors':>8}")
        for load, kind, c, n in rows:
            for name, r in (("center", c), ("nginx", n)):
                err = r["non2xx"] + (1 if r["sockerr"] else 0)
                print(f"{load:<14}{kind:<7}{name:<8}{r['rps']:>10.0f}{r['p50']:>9.2f}{r['p99']:>9.2f}"
                      f"{err:>8}" + (f"  socket errors: {r['sockerr']}" if r["sockerr"] else ""))
        print(f"\n{'machine':<14}{'body':<7}{'req/s center/nginx':>20}{'p99 center/nginx':>18}")
        for load, kind, c, n in rows:
            print(f"{load:<14}{kind:<7}{c['rps'] / max(n['rps'], 1e-9):>20.2f}"
                  f"{c['p99'] / max(n['p99'], 1e-9):>18.2f}")
    finally:
        for p in procs:
            p.send_signal(signal.SIGTERM)
            try:
                p.wait(timeout=15)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
