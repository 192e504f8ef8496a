#!/usr/bin/env python3
"""velmora-cli.exe under Wine against the native Linux velmora-node on the
loopback, beside the Linux velmora-cli in the same run: TCP down and up, UDP
down and up, HTTP and TLS-wrapped tests. Both clients must reach the node and
measure rate-limited transfers alike (within noise); the Windows client under
Wine has no TCP counters (Wine refuses SIO_TCP_INFO) and must say nothing of
them rather than fail. Exit 77 skips (Wine or the Linux build missing)."""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile

import winetest

RATE_MBPS = 40
# Wine makes each datagram a round trip to its server: a UDP upload from Wine
# tops out near 20-35 Mbit/s on a busy machine, so the UDP cases run slower.
UDP_RATE_MBPS = 8
# Relative difference allowed between the two clients: Wine adds a server
# round trip to socket calls, which a busy 2-core machine stretches.
TOLERANCE = 0.3


def make_cert(d):
    """A CA and a node certificate for 127.0.0.1, with the openssl tool."""
    ca_key, ca, key, csr, cert = (os.path.join(d, n) for n in
                                  ("ca.key", "ca.pem", "node.key", "node.csr", "node.pem"))
    ext = os.path.join(d, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run = lambda *a: subprocess.run(a, check=True, capture_output=True)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
        "-nodes", "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=velmora wine test CA")
    run("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def run_client(cmd, log):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    log.write("$ %s\nexit %d\n%s\n%s\n" % (" ".join(cmd), r.returncode, r.stdout, r.stderr))
    if r.returncode != 0:
        return None, r
    try:
        return json.loads(r.stdout.strip().splitlines()[-1]), r
    except (ValueError, IndexError):
        return None, r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--linux-build", required=True)
    a = ap.parse_args()
    node = os.path.join(a.linux_build, "node", "velmora-node")
    cli = os.path.join(a.linux_build, "cli", "velmora-cli")
    for need in (a.wine, node, cli, a.exe):
        if not os.access(need, os.X_OK) and not os.path.isfile(need):
            print("skipping: %s is missing" % need)
            return 77

    work = tempfile.mkdtemp(prefix="velmora-wine-")
    ca, cert, key = make_cert(work)
    tcp, udp = winetest.free_port(), winetest.free_port(socket.SOCK_DGRAM)
    node_log = open(os.path.join(work, "node.log"), "w")
    proc = subprocess.Popen([node, "--listen", "127.0.0.1", "--tcp", str(tcp), "--udp", str(udp),
                             "--tls-cert", cert, "--tls-key", key],
                            stdout=node_log, stderr=subprocess.STDOUT)
    failures = []
    log = open(os.path.join(work, "clients.log"), "w")
    try:
        if not winetest.wait_listening(tcp, proc):
            print("velmora-node did not start; see", node_log.name)
            return 1
        # "/?" asks for help, as with Windows' own tools, also after a command.
        for args, says in ((["/?"], "usage: velmora-cli COMMAND"), (["probe", "/?"], "--host")):
            r = subprocess.run([a.wine, a.exe] + args, capture_output=True, text=True, timeout=120,
                               stdin=subprocess.DEVNULL)
            if r.returncode != 0 or says not in r.stdout:
                failures.append("velmora-cli.exe %s: exit %d %r" %
                                (" ".join(args), r.returncode, (r.stdout + r.stderr)[-300:]))
        base = ["test", "--host", "127.0.0.1", "--dur", "2", "--json"]
        fast, slow = ["--rate", str(RATE_MBPS)], ["--rate", str(UDP_RATE_MBPS)]
        cases = [
            ("tcp down", fast + ["--port", str(tcp)]),
            ("tcp up", fast + ["--port", str(tcp), "--dir", "up"]),
            ("udp down", slow + ["--port", str(udp), "--proto", "udp"]),
            ("udp up", slow + ["--port", str(udp), "--proto", "udp", "--dir", "up"]),
            ("http down", fast + ["--port", str(tcp), "--http"]),
            ("tls down", fast + ["--port", str(tcp), "--tls", "127.0.0.1", "--ca", ca]),
        ]
        def apart(lin, win):
            return lin["mbps"] <= 0 or abs(win["mbps"] - lin["mbps"]) > TOLERANCE * lin["mbps"]

        for name, extra in cases:
            # One more pair when the rates differ: a stall of the Wine process
            # on a busy machine shows once, a fault in the client every time.
            for attempt in range(2):
                lin, lr = run_client([cli] + base + extra, log)
                win, wr = run_client([a.wine, a.exe] + base + extra, log)
                if lin is None or win is None or not apart(lin, win):
                    break
                print("%-9s linux %7.2f Mbit/s  windows/wine %7.2f Mbit/s  (attempt %d)" %
                      (name, lin["mbps"], win["mbps"], attempt + 1))
            if lin is None or win is None:
                failures.append("%s: linux exit %d, windows exit %d (%s)" %
                                (name, lr.returncode, wr.returncode, (wr.stderr or lr.stderr).strip()[-300:]))
                continue
            print("%-9s linux %7.2f Mbit/s  windows/wine %7.2f Mbit/s  reach %s / %s" %
                  (name, lin["mbps"], win["mbps"], lin.get("reach"), win.get("reach")))
            if win.get("error") or win.get("reach") != lin.get("reach"):
                failures.append("%s: windows %s / %s, linux %s" %
                                (name, win.get("reach"), win.get("error"), lin.get("reach")))
            if apart(lin, win):
                failures.append("%s: %.2f Mbit/s under Wine vs %.2f on Linux" %
                                (name, win["mbps"], lin["mbps"]))
            if name == "tcp down" and "tcp" in win:
                # Wine refuses SIO_TCP_INFO; counters can only come from real Windows.
                wine_version = subprocess.run([a.wine, "--version"], capture_output=True, text=True)
                if "wine" in wine_version.stdout.lower():
                    failures.append("tcp counters reported under Wine: %r" % win["tcp"])
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        log.close()
    for f in failures:
        print("FAIL", f)
    if failures:
        print("client output:", log.name, " node output:", node_log.name)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
