#!/usr/bin/env python3
"""The real window against a node behind a real kernel shaper, in network
namespaces (198.18.0.0/15, no route out):

    client 198.18.1.2 ── .1 r1 198.18.3.1 ── .2 node

The test process itself moves into the client namespace, where the center,
WebKitWebDriver and velmora-gui run; the display stays reachable through its
socket file. Needs root; skips otherwise."""

import ctypes
import os
import shutil
import subprocess
import unittest

import harness
from harness import WindowTest, wait_until

CLONE_NEWNET = 0x40000000


def lab_unavailable():
    if os.geteuid() != 0:
        return "the lab needs root (network namespaces, tc)"
    for tool in ("ip", "tc", "openssl"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    probe = f"vgprobe-{os.getpid()}"
    r = subprocess.run(["ip", "netns", "add", probe], capture_output=True, text=True)
    if r.returncode != 0:
        return "cannot make a network namespace: " + r.stderr.strip()
    r = subprocess.run(["ip", "netns", "exec", probe, "tc", "qdisc", "add", "dev", "lo", "root", "handle", "1:",
                        "htb"], capture_output=True, text=True)
    subprocess.run(["ip", "netns", "del", probe], capture_output=True)
    if r.returncode != 0:
        return "tc with htb does not work here: " + r.stderr.strip()
    return ""


class Topology:
    def __init__(self):
        self.prefix = f"vg{os.getpid()}-"
        self.names = []
        try:
            for n in ("client", "r1", "node"):
                self.must("ip", "netns", "add", self.ns(n))
                self.names.append(n)
                self.must("ip", "-n", self.ns(n), "link", "set", "lo", "up")
            self.link("client", "vc-r1", "198.18.1.2", "r1", "vr1-c", "198.18.1.1")
            self.link("r1", "vr1-n", "198.18.3.1", "node", "vn-r", "198.18.3.2")
            self.must("ip", "-n", self.ns("client"), "route", "add", "198.18.0.0/15", "via", "198.18.1.1")
            self.must("ip", "-n", self.ns("node"), "route", "add", "198.18.0.0/15", "via", "198.18.3.1")
            self.must("ip", "netns", "exec", self.ns("r1"), "sysctl", "-qw", "net.ipv4.ip_forward=1")
        except BaseException:
            self.close()
            raise

    def ns(self, name):
        return self.prefix + name

    @staticmethod
    def must(*argv):
        r = subprocess.run(argv, capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"lab: {' '.join(argv)} failed: {r.stderr.strip()}")

    def link(self, a, a_dev, a_ip, b, b_dev, b_ip):
        self.must("ip", "link", "add", a_dev, "netns", self.ns(a), "type", "veth", "peer", "name", b_dev,
                  "netns", self.ns(b))
        for n, d, ip in ((a, a_dev, a_ip), (b, b_dev, b_ip)):
            self.must("ip", "-n", self.ns(n), "addr", "add", ip + "/24", "dev", d)
            self.must("ip", "-n", self.ns(n), "link", "set", d, "up")

    def exec_in(self, name):
        return ["ip", "netns", "exec", self.ns(name)]

    def shape_port(self, dev, port, sport, line_mbit, class_mbit, burst_kb):
        """On r1: a line-rate TBF holding an HTB whose class for one port has
        rate = ceil and burst = cburst (a token bucket on that port)."""
        tc = lambda *a: self.must(*self.exec_in("r1"), "tc", *a)  # noqa: E731
        subprocess.run([*self.exec_in("r1"), "tc", "qdisc", "del", "dev", dev, "root"], capture_output=True)
        tc("qdisc", "add", "dev", dev, "root", "handle", "1:", "tbf", "rate", f"{line_mbit}mbit", "burst", "64kb",
           "latency", "20ms")
        tc("qdisc", "add", "dev", dev, "parent", "1:1", "handle", "10:", "htb", "default", "20")
        b = f"{burst_kb}kb"
        tc("class", "add", "dev", dev, "parent", "10:", "classid", "10:10", "htb", "rate", f"{class_mbit}mbit",
           "ceil", f"{class_mbit}mbit", "burst", b, "cburst", b)
        tc("class", "add", "dev", dev, "parent", "10:", "classid", "10:20", "htb", "rate", f"{line_mbit}mbit")
        tc("filter", "add", "dev", dev, "parent", "10:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
           "sport" if sport else "dport", str(port), "0xffff", "flowid", "10:10")

    def clear_shaping(self):
        for dev in ("vr1-c", "vr1-n"):
            subprocess.run([*self.exec_in("r1"), "tc", "qdisc", "del", "dev", dev, "root"], capture_output=True)

    def enter(self, name):
        """Moves this (single-threaded) process into a namespace."""
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/run/netns/{self.ns(name)}", os.O_RDONLY)
        try:
            if libc.setns(fd, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
        finally:
            os.close(fd)

    def close(self):
        for n in reversed(self.names):
            subprocess.run(["ip", "netns", "del", self.ns(n)], capture_output=True)
        self.names = []


class LabWindowTest(WindowTest):
    @classmethod
    def setUpClass(cls):
        why = harness.missing() or lab_unavailable()
        if why:
            raise unittest.SkipTest(why)
        cls.tmp = __import__("tempfile").mkdtemp(prefix="velmora-gui-lab-")
        cls.procs = harness.Procs()
        cls.lab = None
        try:
            cls.display = harness.Display(cls.procs, cls.tmp).display  # in the host namespace
            cls.lab = Topology()
            cls.lab.enter("client")
            cls.center = harness.Center(cls.procs, cls.tmp, listen_host="198.18.1.2")
            cls.pki = harness.make_pki(os.path.join(cls.tmp, "pki"), ["web.velmora.test"], ["198.18.3.2"])
            harness.start_node(cls.procs, cls.tmp, cls.center, "lab-node", "9001,9002,443,80", listen="198.18.3.2",
                               host="198.18.3.2", name="实验室",
                               tls=(cls.pki["cert"], cls.pki["key"]),
                               record={"web_host": "web.velmora.test", "web_port": 443},
                               wrap=cls.lab.exec_in("node"))
        except BaseException:
            cls.procs.stop_all()
            if cls.lab:
                cls.lab.close()
            raise

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if cls.lab:
            cls.lab.close()

    def open_lab_window(self, prefs):
        return self.open_window(prefs, args=["--ca", self.pki["ca"]])

    def test_shaped_port_run_names_the_port(self):
        # 100 Mbit/s line; downloads from port 9001 get 20 Mbit/s after a 12 MB burst.
        self.lab.clear_shaping()
        self.lab.shape_port("vr1-c", 9001, True, 100, 20, 12000)
        w = self.open_lab_window({"node": "lab-node", "tcp_ports": "9001;9002", "udp_ports": "", "dirs": "down",
                                  "dur_sec": 8, "rate_mbps": 200, "streams": 2})
        w.click("run")
        wait_until(lambda: w.text("phase").startswith("测量 TCP/9001"), 30, what="the shaped port's test")
        wait_until(lambda: w.js("return document.querySelectorAll('#live polyline').length") == 1 and
                   len(w.js("return document.querySelector('#live polyline').getAttribute('points')").split()) > 10,
                   15, what="the live chart to draw")
        w.shot("lab-live")
        self.assertTrue(w.shown("livebar"))
        wait_until(lambda: w.el("run").is_enabled(), 120, what="the run to end")
        box = w.js("const b = document.querySelector('#verdictWrap .vbox');"
                   "return b && [b.className, b.querySelector('h3').textContent, b.textContent];")
        self.assertIsNotNone(box, w.text("verdictWrap"))
        cls, title, whole = box
        self.assertIn("k-bad", cls, f"a port_shaping verdict has the bad border: {whole} {w.text('rows')}")
        self.assertIn("9001", title)
        self.assertNotIn("9002", title)
        rows = w.js("return Array.from(document.querySelectorAll('#rows tr')).map((tr) =>"
                    " [tr.cells[1].textContent, tr.querySelector('.dot').className,"
                    "  tr.querySelectorAll('svg polyline').length]);")
        states = {port: dot.split()[-1] for port, dot, _ in rows}
        self.assertEqual(states.get("TCP/9001"), "warn", rows)
        self.assertEqual(states.get("TCP/9002"), "ok", rows)
        for port, _, lines in rows:
            if port in ("TCP/9001", "TCP/9002"):
                self.assertEqual(lines, 1, f"{port} has its sparkline")
        self.assertEqual(w.shots("lab-shaped-verdict", scroll_to="resultPanel"), [])

    def test_protocol_run_renders_the_grid(self):
        self.lab.clear_shaping()
        # Uploads to TCP/80 are held to 10 Mbit/s on a 100 Mbit/s line; the
        # downloads have a 100 Mbit/s line of their own, no port held.
        self.lab.shape_port("vr1-n", 80, False, 100, 10, 32)
        self.lab.shape_port("vr1-c", 0, True, 100, 100, 64)
        w = self.open_lab_window({"node": "lab-node", "dur_sec": 3})
        w.click("tab-proto")
        # Both directions (the default) and a server-name pair.
        self.assertTrue(w.checked("qup") and w.checked("qdown"))
        w.paste("qsni", "video.example")
        w.click("run")
        wait_until(lambda: w.el("run").is_enabled() is False, 5, what="the run to start")
        wait_until(lambda: w.el("run").is_enabled(), 300, what="the protocol run to end")
        grid = w.js("const t = document.querySelector('#verdictWrap table.grid');"
                    "return t && Array.from(t.rows).map((r) => Array.from(r.cells).map((c) => [c.textContent,"
                    " c.className]));")
        self.assertIsNotNone(grid, w.text("verdictWrap"))
        self.assertEqual([c[0] for c in grid[0]], ["Mbps", "TCP/443", "TCP/80"])
        # The header, then per direction one row per dressing and the named row.
        self.assertEqual(len(grid), 11, grid)
        self.assertEqual(grid[5][0][0], "HTTPS（服务器名 video.example） · 上行")
        self.assertEqual(grid[10][0][0], "HTTPS（服务器名 video.example） · 下行")
        self.assertNotEqual(grid[5][1][0], "—", grid)  # measured under the chosen name
        self.assertEqual(grid[6][0][0], "HTTPS · 下行")
        # The downloads all ran free: no cell of theirs is marked slow.
        self.assertEqual([c[1] for r in grid[6:] for c in r[1:] if c[0] != "—"], ["ok"] * 9, grid)
        title = w.js("return document.querySelector('#verdictWrap .vbox h3').textContent")
        self.assertIn("TCP/80", title)
        self.assertEqual(w.shots("lab-proto-grid", scroll_to="verdictWrap"), [])

    def test_watch_draws_each_port_over_the_rounds(self):
        # Rounds 9 s apart (an interval only tests may ask for); port 9001 is
        # shaped in the second round only.
        self.lab.clear_shaping()
        w = self.open_window({"node": "lab-node", "tcp_ports": "9001;9002", "udp_ports": "", "dirs": "down",
                              "dur_sec": 3, "rate_mbps": 200, "streams": 2},
                             extra_env={"VELMORA_TEST_SHORT_WATCH": "1"}, args=["--ca", self.pki["ca"]])
        w.js("document.getElementById('wrap-none').click()")
        w.paste("wevery", "0.15")
        w.click("wstart")
        points = "return document.querySelectorAll('#wchart circle.pt').length"
        wait_until(lambda: w.js(points) == 2, 40, what="the first round on the chart")
        # While it runs, the list of watches shows this one.
        self.assertTrue(w.value("wlist").startswith("lab-node-"), w.value("wlist"))
        self.lab.shape_port("vr1-c", 9001, True, 100, 20, 6000)
        wait_until(lambda: w.js(points) == 4, 40, what="the second round")
        self.lab.clear_shaping()
        wait_until(lambda: w.js(points) == 6, 40, what="the third round")
        w.click("wstop")
        wait_until(lambda: w.el("wstart").is_enabled(), 30, what="the watch to stop")
        w.wait_text("wstate", lambda t: t.startswith("监测已结束"), 10)

        self.assertEqual(w.js("return document.querySelectorAll('#wchart polyline.series').length"), 2,
                         "one line per port and direction")
        self.assertEqual(w.js("return document.querySelectorAll('#wchart rect.span').length"), 1,
                         w.text("wsummary"))
        self.assertIn("TCP/9001 下行 在 ", w.text("wsummary"))
        self.assertEqual(len(w.js("return Array.from(document.querySelectorAll('#wlegend .witem'))"
                                  ".map((e) => e.textContent)")), 2)
        # Hovering the shaped round's point tells its verdict.
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        singled = w.driver.find_elements(By.CSS_SELECTOR, "#wchart circle.pt.singled")
        self.assertEqual(len(singled), 1, w.text("wsummary"))
        w.js("document.getElementById('wchart').scrollIntoView({block: 'center'})")
        ActionChains(w.driver).move_to_element(singled[0]).perform()
        tip = w.wait_text("wtip", lambda t: "TCP/9001" in t and "Mbps" in t, 5, what="the point's verdict")
        self.assertIn("稳定 ", tip)
        self.assertIn("（平均 ", tip)
        # The legend says what the lines are, and in which zone the times are.
        drawn = w.js("return document.querySelector('#wlegend .wdrawn').textContent")
        self.assertIn("稳定速率", drawn)
        self.assertRegex(drawn, r"时间为 UTC([+-]\d\d:\d\d)?$")
        styles = w.js("return Array.from(document.querySelectorAll('#wchart polyline.series'))"
                      ".map((l) => (l.getAttribute('stroke-dasharray') || '') + '/' + l.getAttribute('stroke-width'))")
        self.assertEqual(len(set(styles)), 2, styles)
        # Every time label inside the drawing.
        self.assertEqual(w.js("const b = document.getElementById('wchart').getBoundingClientRect();"
                              "return Array.from(document.querySelectorAll('#wchart text.axis'))"
                              ".filter((t) => { const r = t.getBoundingClientRect();"
                              " return r.left < b.left - 0.5 || r.right > b.right + 0.5; }).length"), 0)
        self.assertEqual(w.shots("lab-watch-chart", scroll_to="watchPanel"), [])

        w.click("wexport")
        wait_until(lambda: w.js("return document.getElementById('wmsg').dataset.path || ''"), 10,
                   what="the export")
        path = w.js("return document.getElementById('wmsg').dataset.path")
        with open(path, "rb") as f:
            data = f.read()
        # A byte-order mark first, so a spreadsheet reads the Chinese as UTF-8.
        self.assertTrue(data.startswith(b"\xef\xbb\xbf"), data[:8])
        rows = data[3:].decode("utf-8").split("\r\n")
        self.assertTrue(rows[0].startswith("start,node,missed,"), rows[0])
        self.assertEqual(len([r for r in rows[1:] if r]), 6, rows)
        names = w.js("return Array.from(document.querySelectorAll('#wlist option')).map((o) => o.value)")
        self.assertEqual(len(names), 1, names)
        self.assertTrue(names[0].startswith("lab-node-"), names)


if __name__ == "__main__":
    harness.main(lab_unavailable)
