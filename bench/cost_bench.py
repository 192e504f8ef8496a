#!/usr/bin/env python3
"""What a test costs, side by side with iperf3 on loopback: CPU time of the
client process (and of the node against `iperf3 -s`) per GB moved, paced TCP
and UDP in both directions, the peak memory of a 16-stream test, 8-stream
uploads under load, and the center's publish latency from one address as its
store grows.

Every round runs velmora and iperf3 one after the other (the order swapped
each round), so both meet the same machine; each row prints min/median/max
over the rounds of velmora ÷ iperf3, and the medians of each side. CPU time
is the process's user + system time (the client's from wait4, the servers'
from /proc in clock ticks, so give them seconds enough to count), which a busy machine disturbs less than
wall time; the load average is printed with every table.

  bench/cost_bench.py [--build build/release] [--rounds 5] [--dur 5]
                      [--only tcp,udp,rss,load,center] [--hogs 0]
                      [--center-reports 1000,100000] [--center-bench PATH]

--build may name another build (e.g. an older release) to measure it the
same way. The center rows start that build's velmora-center through
velmora_center_bench (of --center-bench, default this tree's build).
Traffic stays on loopback.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TICK = os.sysconf("SC_CLK_TCK")


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def vm_hwm(pid):
    """The process's peak resident set in KiB (VmHWM), or 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


class Child:
    """A child process whose own rusage is taken with wait4. Its peak RSS is
    read from /proc while it runs: wait4's ru_maxrss would start from this
    script's own size at the fork."""

    def __init__(self, cmd):
        self.cmd = cmd
        self.p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)

    def finish(self, timeout):
        out = b""
        deadline = time.time() + timeout
        os.set_blocking(self.p.stdout.fileno(), False)
        hwm = 0
        while True:
            hwm = max(hwm, vm_hwm(self.p.pid))
            try:
                chunk = self.p.stdout.read()
            except BlockingIOError:
                chunk = None
            if chunk:
                out += chunk
            pid, status, ru = os.wait4(self.p.pid, os.WNOHANG)
            if pid:
                rest = self.p.stdout.read()
                if rest:
                    out += rest
                self.p.returncode = os.waitstatus_to_exitcode(status)
                return out.decode(), ru.ru_utime + ru.ru_stime, hwm
            if time.time() > deadline:
                self.p.kill()
                os.wait4(self.p.pid, 0)
                raise SystemExit(f"timed out: {' '.join(self.cmd)}")
            time.sleep(0.02)


def measured(cmd, server_pid, timeout):
    s0 = proc_cpu(server_pid)
    c = Child(cmd)
    out, cpu, rss = c.finish(timeout)
    scpu = proc_cpu(server_pid) - s0
    if c.p.returncode != 0:
        raise SystemExit(f"failed ({c.p.returncode}): {' '.join(cmd)}\n{out}")
    return out, cpu, scpu, rss


def wait_node(build, port):
    for _ in range(200):
        r = subprocess.run([f"{build}/cli/velmora-cli", "probe", "--host", "127.0.0.1", "--port",
                            str(port), "--timeout", "0.2", "--json"], capture_output=True,
                           text=True)
        if '"reach":"ok"' in r.stdout:
            return
        time.sleep(0.05)
    raise SystemExit("node did not come up")


class Peers:
    def __init__(self, build):
        self.build = build
        self.tport, self.uport, self.iport = 18720, 18721, 18722
        self.node = subprocess.Popen(
            [f"{build}/node/velmora-node", "--id", "bench", "--listen", "127.0.0.1", "--tcp",
             str(self.tport), "--udp", str(self.uport), "--grace-ms", "0", "--max-udp-mbps",
             "2000"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.iperf = subprocess.Popen(["iperf3", "-s", "-p", str(self.iport), "-B", "127.0.0.1"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_node(build, self.tport)
        time.sleep(0.3)

    def close(self):
        for p in (self.node, self.iperf):
            p.terminate()
            p.wait()

    def velmora(self, proto, direction, streams, dur, mbit):
        port = self.uport if proto == "udp" else self.tport
        cmd = [f"{self.build}/cli/velmora-cli", "test", "--host", "127.0.0.1", "--port",
               str(port), "--proto", proto, "--dir", direction, "--streams", str(streams),
               "--dur", str(dur), "--json"]
        if mbit:
            cmd += ["--rate", str(mbit)]
        out, cpu, scpu, rss = measured(cmd, self.node.pid, dur * 3 + 30)
        r = json.loads(out)
        if r["reach"] != "ok":
            raise SystemExit(f"velmora test failed: {r}")
        return {"mbps": r["mbps"], "bytes": r["bytes"], "cpu": cpu, "scpu": scpu, "rss": rss,
                "loss": r.get("loss_pct", 0.0)}

    def iperf3(self, proto, direction, streams, dur, mbit):
        cmd = ["iperf3", "-c", "127.0.0.1", "-p", str(self.iport), "-t", str(dur), "-P",
               str(streams), "-J"]
        if proto == "udp":
            cmd += ["-u", "-l", "1200", "-b", f"{mbit}M"]
        else:
            cmd += ["-l", "128K"]
            if mbit:
                cmd += ["-b", f"{mbit}M"]
        if direction == "down":
            cmd.append("-R")
        out, cpu, scpu, rss = measured(cmd, self.iperf.pid, dur * 3 + 30)
        end = json.loads(out)["end"]
        if proto == "udp":
            s = end["sum"]
            return {"mbps": s["bits_per_second"] / 1e6, "bytes": s["bytes"], "cpu": cpu,
                    "scpu": scpu, "rss": rss, "loss": s.get("lost_percent", 0.0)}
        s = end["sum_received"]
        return {"mbps": s["bits_per_second"] / 1e6, "bytes": s["bytes"], "cpu": cpu,
                "scpu": scpu, "rss": rss, "loss": 0.0}


def mmm(xs):
    xs = sorted(xs)
    return xs[0], statistics.median(xs), xs[-1]


def per_gb(r, key):
    return r[key] / max(r["bytes"] / 1e9, 1e-12)


def pair_rounds(peers, rounds, proto, direction, streams, dur, mbit):
    vs, ips = [], []
    for k in range(rounds):
        order = (0, 1) if k % 2 == 0 else (1, 0)
        for which in order:
            if which == 0:
                vs.append(peers.velmora(proto, direction, streams, dur, mbit))
            else:
                ips.append(peers.iperf3(proto, direction, streams, dur, mbit))
    return vs, ips


def ratios(xs, ys):
    return [x / y if y > 0 else float("nan") for x, y in zip(xs, ys)]


def fmt3(t):
    return "%.2f/%.2f/%.2f" % t


def cost_table(peers, a, proto, rates, title):
    print(f"\n{title}; load {load()}")
    print(f"{'dir':<5}{'Mbit/s':>7}{'velmora Mbit/s':>15}{'iperf3':>9}"
          f"{'client s/GB v':>15}{'i':>7}{'v÷i min/med/max':>18}"
          f"{'server s/GB v':>15}{'i':>7}{'v÷i min/med/max':>18}"
          + (f"{'loss% v':>9}{'i':>7}" if proto == "udp" else ""))
    for direction in ("down", "up"):
        for mbit in rates:
            vs, ips = pair_rounds(peers, a.rounds, proto, direction, 1, a.dur, mbit)
            cv = [per_gb(v, "cpu") for v in vs]
            ci = [per_gb(i, "cpu") for i in ips]
            sv = [per_gb(v, "scpu") for v in vs]
            si = [per_gb(i, "scpu") for i in ips]
            line = (f"{direction:<5}{mbit:>7}{statistics.median(v['mbps'] for v in vs):>15.1f}"
                    f"{statistics.median(i['mbps'] for i in ips):>9.1f}"
                    f"{statistics.median(cv):>15.2f}{statistics.median(ci):>7.2f}"
                    f"{fmt3(mmm(ratios(cv, ci))):>18}"
                    f"{statistics.median(sv):>15.2f}{statistics.median(si):>7.2f}"
                    f"{fmt3(mmm(ratios(sv, si))):>18}")
            if proto == "udp":
                line += (f"{statistics.median(v['loss'] for v in vs):>9.2f}"
                         f"{statistics.median(i['loss'] for i in ips):>7.2f}")
            print(line, flush=True)


def rss_table(peers, a):
    print(f"\n16 streams unpaced, {a.dur} s: peak RSS of the client; load {load()}")
    print(f"{'dir':<5}{'velmora MB':>12}{'iperf3 MB':>11}{'v÷i min/med/max':>18}")
    for direction in ("down", "up"):
        vs, ips = pair_rounds(peers, a.rounds, "tcp", direction, 16, a.dur, 0)
        rv = [v["rss"] / 1024 for v in vs]
        ri = [i["rss"] / 1024 for i in ips]
        print(f"{direction:<5}{statistics.median(rv):>12.1f}{statistics.median(ri):>11.1f}"
              f"{fmt3(mmm(ratios(rv, ri))):>18}", flush=True)


def hog():
    return subprocess.Popen([sys.executable, "-c", "while True: pass"])


def load_table(peers, a):
    hogs = [hog() for _ in range(a.hogs)]
    try:
        time.sleep(0.5)
        print(f"\n8-stream uploads unpaced, {a.dur} s, {a.hogs} CPU hogs added; load {load()}")
        print(f"{'velmora Mbit/s':>15}{'iperf3':>9}{'client s/GB v':>15}{'i':>7}"
              f"{'v÷i min/med/max':>18}")
        vs, ips = pair_rounds(peers, a.rounds, "tcp", "up", 8, a.dur, 0)
        cv = [per_gb(v, "cpu") for v in vs]
        ci = [per_gb(i, "cpu") for i in ips]
        print(f"{statistics.median(v['mbps'] for v in vs):>15.0f}"
              f"{statistics.median(i['mbps'] for i in ips):>9.0f}"
              f"{statistics.median(cv):>15.3f}{statistics.median(ci):>7.3f}"
              f"{fmt3(mmm(ratios(cv, ci))):>18}  (load after: {load()})",
              flush=True)
    finally:
        for h in hogs:
            h.kill()
            h.wait()


def center_table(a):
    bench = a.center_bench or os.path.join(ROOT, "build", "release", "bench",
                                           "velmora_center_bench")
    center = os.path.join(a.build, "center", "velmora-center")
    print(f"\ncenter: publish from one address as the store grows (SQLite); load {load()}",
          flush=True)
    subprocess.run([bench, "--one-address", a.center_reports, "--center", center], check=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build", "release"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--dur", type=int, default=5)
    ap.add_argument("--only", default="tcp,udp,rss,load,center")
    ap.add_argument("--hogs", type=int, default=0, help="CPU-heavy processes during the 8-stream uploads")
    ap.add_argument("--center-reports", default="1000,100000")
    ap.add_argument("--center-bench", default="")
    a = ap.parse_args()
    only = set(a.only.split(","))
    print(f"build {a.build}; {a.rounds} interleaved rounds of {a.dur} s; {os.cpu_count()} CPUs; "
          f"load {load()}")
    if only & {"tcp", "udp", "rss", "load"}:
        peers = Peers(a.build)
        try:
            if "tcp" in only:
                cost_table(peers, a, "tcp", (50, 100, 1000),
                           "TCP paced, 1 stream: CPU s per GB (client; server = node vs iperf3 -s)")
            if "udp" in only:
                cost_table(peers, a, "udp", (100, 500, 1000),
                           "UDP 1200-byte datagrams: CPU s per GB (down: the server is the sender)")
            if "rss" in only:
                rss_table(peers, a)
            if "load" in only:
                load_table(peers, a)
        finally:
            peers.close()
    if "center" in only:
        center_table(a)


if __name__ == "__main__":
    main()
