#!/usr/bin/env python3
"""Loopback TCP throughput and CPU cost: velmora-cli against velmora-node, side
by side with iperf3 (client and server), same streams, same duration, download
and upload. Also checks that a rate-capped test lands on its cap.

usage: bench/tcp_bench.py [--build build/release] [--dur 5] [--repeat 2]
"""
import argparse
import json
import os
import subprocess
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # utime and stime are fields 14 and 15 of the whole line (1-based).
    return (int(fields[11]) + int(fields[12])) / TICK


def run_timed(cmd):
    """Runs cmd, returns (stdout, user+sys CPU seconds of the child)."""
    before = os.times()
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    return out, cpu


def wait_port(bin_dir, port):
    for _ in range(100):
        r = subprocess.run([f"{bin_dir}/cli/velmora-cli", "probe", "--host", "127.0.0.1",
                            "--port", str(port), "--timeout", "0.2", "--json"],
                           capture_output=True, text=True)
        if '"reach":"ok"' in r.stdout:
            return
        time.sleep(0.05)
    sys.exit("node did not come up")


def velmora(bin_dir, node_pid, port, direction, streams, dur, rate=0):
    s0 = cpu_seconds(node_pid)
    cmd = [f"{bin_dir}/cli/velmora-cli", "test", "--host", "127.0.0.1", "--port", str(port),
           "--dir", direction, "--streams", str(streams), "--dur", str(dur), "--json"]
    if rate:
        cmd += ["--rate-kbps", str(rate)]
    out, ccpu = run_timed(cmd)
    scpu = cpu_seconds(node_pid) - s0
    r = json.loads(out)
    if r["reach"] != "ok":
        sys.exit(f"velmora test failed: {r}")
    return r["mbps"], r["bytes"], ccpu + scpu


def iperf(server_pid, port, direction, streams, dur):
    s0 = cpu_seconds(server_pid)
    cmd = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", str(dur), "-P", str(streams),
           "-l", "128K", "-J"]
    if direction == "down":
        cmd.append("-R")
    out, ccpu = run_timed(cmd)
    scpu = cpu_seconds(server_pid) - s0
    end = json.loads(out)["end"]
    recv = end["sum_received"]
    return recv["bits_per_second"] / 1e6, recv["bytes"], ccpu + scpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--dur", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=2)
    args = ap.parse_args()

    vport, iport = 18600, 18601
    node = subprocess.Popen([f"{args.build}/node/velmora-node", "--id", "bench", "--listen",
                             "127.0.0.1", "--tcp", str(vport), "--grace-ms", "0"],
                            stdout=subprocess.DEVNULL)
    server = subprocess.Popen(["iperf3", "-s", "-p", str(iport), "-B", "127.0.0.1"],
                              stdout=subprocess.DEVNULL)
    try:
        wait_port(args.build, vport)
        time.sleep(0.3)
        print(f"loopback, {args.dur} s per test, best of {args.repeat}; CPU = client + server")
        print(f"{'dir':<5}{'streams':>8}{'velmora Mbit/s':>16}{'iperf3 Mbit/s':>15}{'ratio':>8}"
              f"{'velmora CPU s/GB':>18}{'iperf3 CPU s/GB':>17}{'ratio':>8}")
        for direction in ("down", "up"):
            for streams in (1, 4):
                best_v = best_i = None
                for _ in range(args.repeat):
                    v = velmora(args.build, node.pid, vport, direction, streams, args.dur)
                    i = iperf(server.pid, iport, direction, streams, args.dur)
                    if best_v is None or v[0] > best_v[0]:
                        best_v = v
                    if best_i is None or i[0] > best_i[0]:
                        best_i = i
                vcpu = best_v[2] / (best_v[1] / 1e9)
                icpu = best_i[2] / (best_i[1] / 1e9)
                print(f"{direction:<5}{streams:>8}{best_v[0]:>16.0f}{best_i[0]:>15.0f}"
                      f"{best_v[0] / best_i[0]:>8.3f}{vcpu:>18.3f}{icpu:>17.3f}{vcpu / icpu:>8.3f}")
        print()
        print(f"{'rate cap':<24}{'cap Mbit/s':>12}{'measured':>12}{'error %':>10}")
        for direction, streams, kbps in (("down", 1, 20000), ("down", 2, 50000), ("up", 1, 20000)):
            mbps, _, _ = velmora(args.build, node.pid, vport, direction, streams, args.dur, kbps)
            cap = kbps * streams / 1000
            print(f"{direction + ' x' + str(streams):<24}{cap:>12.1f}{mbps:>12.2f}"
                  f"{100 * (mbps - cap) / cap:>10.2f}")
    finally:
        node.terminate()
        server.terminate()
        node.wait()
        server.wait()


if __name__ == "__main__":
    main()
