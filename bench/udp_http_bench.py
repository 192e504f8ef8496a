#!/usr/bin/env python3
"""Loopback UDP against iperf3 -u (same datagram size and target rate), and the
HTTP session against the framed TCP session (same node, same streams).

usage: bench/udp_http_bench.py [--build build/release] [--dur 5]
"""
import argparse
import json
import subprocess
import sys
import time


def cli(build, *args):
    out = subprocess.run([f"{build}/cli/velmora-cli", *args, "--json"], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def wait_up(build, port):
    for _ in range(100):
        r = subprocess.run([f"{build}/cli/velmora-cli", "probe", "--host", "127.0.0.1", "--port",
                            str(port), "--timeout", "0.2", "--json"], capture_output=True, text=True)
        if '"reach":"ok"' in r.stdout:
            return
        time.sleep(0.05)
    sys.exit("node did not come up")


def iperf_udp(port, direction, mbit, dur):
    cmd = ["iperf3", "-c", "127.0.0.1", "-p", str(port), "-u", "-b", f"{mbit}M", "-l", "1200",
           "-t", str(dur), "-J"]
    if direction == "down":
        cmd.append("-R")
    end = json.loads(subprocess.run(cmd, check=True, capture_output=True, text=True).stdout)["end"]
    recv = end["sum_received"] if "sum_received" in end else end["sum"]
    return recv["bits_per_second"] / 1e6, end["sum"]["lost_percent"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--dur", type=int, default=5)
    args = ap.parse_args()
    tport, uport, iport = 18610, 18611, 18612
    node = subprocess.Popen([f"{args.build}/node/velmora-node", "--id", "bench", "--listen",
                             "127.0.0.1", "--tcp", str(tport), "--udp", str(uport),
                             "--grace-ms", "0"], stdout=subprocess.DEVNULL)
    server = subprocess.Popen(["iperf3", "-s", "-p", str(iport), "-B", "127.0.0.1"],
                              stdout=subprocess.DEVNULL)
    try:
        wait_up(args.build, tport)
        time.sleep(0.3)
        print(f"UDP on loopback, 1200-byte datagrams, {args.dur} s, received rate and loss")
        print(f"{'dir':<5}{'target':>8}{'velmora Mbit/s':>16}{'loss %':>8}{'iperf3 Mbit/s':>15}{'loss %':>8}")
        for direction in ("up", "down"):
            for mbit in (100, 500, 1000):
                r = cli(args.build, "test", "--host", "127.0.0.1", "--port", str(uport), "--proto",
                        "udp", "--dir", direction, "--dur", str(args.dur), "--rate-kbps",
                        str(mbit * 1000))
                i_mbps, i_loss = iperf_udp(iport, direction, mbit, args.dur)
                print(f"{direction:<5}{mbit:>8}{r['mbps']:>16.1f}{r.get('loss_pct', 0):>8.2f}"
                      f"{i_mbps:>15.1f}{i_loss:>8.2f}")
        print()
        print(f"HTTP against the framed TCP session, same node, {args.dur} s")
        print(f"{'dir':<5}{'streams':>8}{'framed Mbit/s':>15}{'http Mbit/s':>13}{'ratio':>8}")
        for direction in ("down", "up"):
            for streams in (1, 4):
                base = ["test", "--host", "127.0.0.1", "--port", str(tport), "--dir", direction,
                        "--streams", str(streams), "--dur", str(args.dur)]
                f = cli(args.build, *base)
                h = cli(args.build, *base, "--http", "--headers", "tool")
                print(f"{direction:<5}{streams:>8}{f['mbps']:>15.0f}{h['mbps']:>13.0f}"
                      f"{h['mbps'] / f['mbps']:>8.3f}")
    finally:
        node.terminate()
        server.terminate()
        node.wait()
        server.wait()


if __name__ == "__main__":
    main()
