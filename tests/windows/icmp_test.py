#!/usr/bin/env python3
"""ICMP from velmora-cli.exe under Wine (IcmpSendEcho of iphlpapi.dll), as
root: which Wine needs for ICMP where ping_group_range leaves it out.

  icmp_test.py ping  ...   echo requests to 127.0.0.1: every one answered,
                           with plausible round-trip times
  icmp_test.py trace ...   a route trace from a client namespace through two
                           routers to a target (namespaces in 198.18.0.0/15
                           with no link out): each router answers at its hop,
                           in order, and the target is reached

Wine sends sockets and ICMP through its server and device process, so the
trace runs a Wine prefix and server of its own started inside the client
namespace. Exit 77 skips (not root, no namespaces, Wine missing)."""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

import winetest

PINGS = 5
# A loopback echo through Wine's server and device process on a busy machine:
# a reply takes milliseconds; a second or more is not a loopback reply.
MAX_LOOPBACK_RTT_MS = 1000.0

# client -- r1 -- r2 -- target; each router answers from the address it was
# reached on.
LINKS = [("c", "c0", "198.18.1.2", "r1", "r1c", "198.18.1.1"),
         ("r1", "r1n", "198.18.2.1", "r2", "r2c", "198.18.2.2"),
         ("r2", "r2n", "198.18.3.1", "t", "t0", "198.18.3.2")]
ROUTES = [("c", "198.18.0.0/15 via 198.18.1.1"),
          ("r1", "198.18.3.0/24 via 198.18.2.2"),
          ("r2", "198.18.1.0/24 via 198.18.2.1"),
          ("t", "198.18.0.0/15 via 198.18.3.1")]
TARGET = "198.18.3.2"
HOPS = ["198.18.1.1", "198.18.2.2", TARGET]


def run_cli(cmd, out_path, env=None, timeout=120):
    """(exit status, parsed last JSON line or None, text). Output goes to a
    file: Wine's helpers inherit it and may outlive the program."""
    with open(out_path, "w+") as out:
        r = subprocess.run(cmd, stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                           env=env, timeout=timeout)
        out.seek(0)
        text = out.read()
    for line in reversed(text.strip().splitlines()):
        try:
            return r.returncode, json.loads(line), text
        except ValueError:
            continue
    return r.returncode, None, text


def ping(a, failures):
    log = os.path.join(tempfile.gettempdir(), "velmora-wine-ping-%d.log" % os.getpid())
    rc, j, text = run_cli([a.wine, a.exe, "ping", "--host", "127.0.0.1", "--count", str(PINGS),
                           "--json"], log)
    print(text.strip())
    if rc != 0 or j is None:
        failures.append("ping 127.0.0.1: exit %d: %s" % (rc, text.strip()[-300:]))
        return
    if j.get("sent") != PINGS or j.get("recv") != PINGS or j.get("loss_pct") != 0:
        failures.append("ping 127.0.0.1: %r, want %d sent and answered" % (j, PINGS))
    rtts = [j.get(k) for k in ("min_ms", "avg_ms", "max_ms")]
    if not all(isinstance(v, (int, float)) for v in rtts) or \
            not 0 < rtts[0] <= rtts[1] <= rtts[2] < MAX_LOOPBACK_RTT_MS:
        failures.append("ping 127.0.0.1: round trips min/avg/max %r ms are not plausible" % rtts)
    if j.get("unsupported") or j.get("error"):
        failures.append("ping 127.0.0.1: %r" % j)
    os.remove(log)


class Namespaces:
    """The namespaces of LINKS and ROUTES, named vw<pid>-<name>; deleted by close()."""

    def __init__(self):
        self.prefix = "vw%d-" % os.getpid()
        self.made = []

    def ns(self, name):
        return self.prefix + name

    def ip(self, *args):
        r = subprocess.run(["ip"] + list(args), capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError("ip %s: %s" % (" ".join(args), r.stderr.strip()))

    def build(self):
        for n in ("c", "r1", "r2", "t"):
            self.ip("netns", "add", self.ns(n))
            self.made.append(self.ns(n))
            self.ip("-n", self.ns(n), "link", "set", "lo", "up")
        for a, adev, aaddr, b, bdev, baddr in LINKS:
            self.ip("link", "add", adev, "netns", self.ns(a), "type", "veth", "peer", "name", bdev,
                    "netns", self.ns(b))
            for n, dev, addr in ((a, adev, aaddr), (b, bdev, baddr)):
                self.ip("-n", self.ns(n), "addr", "add", addr + "/24", "dev", dev)
                self.ip("-n", self.ns(n), "link", "set", dev, "up")
        for n, route in ROUTES:
            self.ip("-n", self.ns(n), "route", "add", *route.split())
        for r in ("r1", "r2"):
            # No rate limit on the routers' ICMP errors: every probe is answered.
            self.ip("netns", "exec", self.ns(r), "sysctl", "-qw", "net.ipv4.ip_forward=1",
                    "net.ipv4.icmp_ratelimit=0")

    def close(self):
        for n in reversed(self.made):
            subprocess.run(["ip", "netns", "del", n], capture_output=True)


def trace(a, failures):
    if shutil.which("ip") is None:
        print("skipping: no ip command (iproute2)")
        return winetest.SKIP
    nets = Namespaces()
    work = tempfile.mkdtemp(prefix="velmora-wine-trace-")
    wineserver = os.path.join(os.path.dirname(a.wine), "wineserver")
    if not os.path.isfile(wineserver):
        wineserver = shutil.which("wineserver") or wineserver
    env = dict(os.environ, WINEPREFIX=os.path.join(work, "prefix"), WINEDEBUG="-all")
    os.mkdir(env["WINEPREFIX"])  # the server starts in it
    in_client = ["ip", "netns", "exec", nets.ns("c")]
    server_started = done = False
    try:
        try:
            nets.build()
        except RuntimeError as e:
            if not nets.made:
                print("skipping: cannot make a network namespace:", e)
                return winetest.SKIP
            raise
        # Wine's server and its device process (which sends the ICMP) start in
        # the client namespace; the prefix is new, so no server of the test
        # run's prefix is reused.
        with open(os.path.join(work, "wine.log"), "w") as log:
            subprocess.run(in_client + [wineserver, "-p"], env=env, stdout=log, stderr=log,
                           stdin=subprocess.DEVNULL, check=True)
            server_started = True
            subprocess.run(in_client + [a.wine, "wineboot", "--init"], env=env, stdout=log,
                           stderr=log, stdin=subprocess.DEVNULL, timeout=180, check=True)
        rc, j, text = run_cli(in_client + [a.wine, a.exe, "trace", "--host", TARGET, "--json"],
                              os.path.join(work, "trace.log"), env=env)
        print(text.strip())
        t = (j or {}).get("trace")
        if rc != 0 or t is None:
            failures.append("trace %s: exit %d: %s" % (TARGET, rc, text.strip()[-300:]))
            return 0
        hops = t.get("hops", [])
        got = [(h.get("ttl"), h.get("ip")) for h in hops]
        want = [(i + 1, ip) for i, ip in enumerate(HOPS)]
        if got != want:
            failures.append("trace hops %r, want %r" % (got, want))
        if not hops or not hops[-1].get("dest") or any(h.get("dest") for h in hops[:-1]):
            failures.append("trace: only the last hop is the target: %r" % hops)
        for h in hops:
            if not 0 < h.get("rtt_ms", 0) < MAX_LOOPBACK_RTT_MS or h.get("loss_pct") != 0:
                failures.append("trace: hop %r" % h)
        if t.get("truncated") or t.get("unsupported") or t.get("error") or t.get("ip") != TARGET:
            failures.append("trace: %r" % {k: v for k, v in t.items() if k != "hops"})
        done = True
    finally:
        if server_started:
            subprocess.run([wineserver, "-k"], env=env, capture_output=True)
            subprocess.run([wineserver, "-w"], env=env, capture_output=True, timeout=60)
        nets.close()
        if done and not failures:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("files:", work)
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("what", choices=("ping", "trace"))
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    a = ap.parse_args()
    if winetest.missing((a.wine, a.exe)):
        return winetest.SKIP
    if os.geteuid() != 0:
        print("skipping: ICMP under Wine needs root (not root here)")
        return winetest.SKIP
    failures = []
    if a.what == "ping":
        ping(a, failures)
    elif trace(a, failures) == winetest.SKIP:
        return winetest.SKIP
    for f in failures:
        print("FAIL", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
