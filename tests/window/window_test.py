#!/usr/bin/env python3
"""The real velmora-gui window driven through WebKitWebDriver, against a real
velmora-center and real velmora-node processes on loopback."""

import json
import os
import shutil
import socket
import threading
import time
import unittest
import urllib.parse

import harness
from harness import WindowTest, wait_until

# Ports of the loopback nodes; far from anything else the suites use.
BASE = 23100 + (os.getpid() % 40) * 20


class StartupAndForm(WindowTest):
    """Start-up from saved preferences, the node list, wrap choice and estimate."""

    @classmethod
    def start_nodes(cls):
        # "plain" has no certificate; "web" announces one (web_ready).
        harness.start_node(cls.procs, cls.tmp, cls.center, "gui-plain", f"{BASE},{BASE + 1}", name="上海 一号")
        cls.center.announce({"id": "gui-web", "name": "东京", "region": "jp", "host": "127.0.0.1",
                             "mode": "tcp", "ports": "443,8443", "version": "test", "web_host": "node.test",
                             "web_port": 443, "web_ready": True, "busy": True, "waiting": 2,
                             "control": 9000, "reserved": "22"})

    def test_startup_fills_fields_and_lists_online_nodes(self):
        w = self.open_window({"node": "gui-web", "tcp_ports": "8443", "udp_ports": "51820",
                              "dirs": "up", "wrap": "", "tls": True, "dur_sec": 7, "streams": 3,
                              "rate_mbps": 20})
        self.assertEqual(w.value("center"), self.center.url)
        self.assertEqual((w.value("ptcp"), w.value("pudp")), ("8443", "51820"))
        self.assertEqual((w.checked("pdown"), w.checked("pup")), (False, True))
        self.assertTrue(w.checked("wrap-tls"), "the older tls flag picks the TLS wrap")
        self.assertEqual((w.value("dur"), w.value("streams"), w.value("rate")), ("7", "3", "20"))
        self.assertEqual(w.text("nodestate"), "2 个节点在线")
        options = w.js("return Array.from(document.getElementById('node').options)"
                       ".map((o) => [o.value, o.textContent]);")
        self.assertIn(["gui-plain", "gui-plain  上海 一号"], options)
        self.assertIn(["gui-web", "gui-web  东京"], options)
        self.assertEqual(w.value("node"), "gui-web", "the saved node is selected")
        meta = w.text("nodemeta")
        for part in ("状态测试中，另有 2 组在等", "地址127.0.0.1", "端口443,8443", "保留22", "对照9000"):
            self.assertIn(part, meta)
        self.assertTrue(w.text("ver"), "the version chip shows the version")
        self.assertEqual(w.text("phase"), "就绪")
        self.assertFalse(w.shown("upd"))
        self.assertEqual(w.js("return document.title"), "velmora")
        self.assertEqual(w.shots("startup"), [])

    def test_wrap_radios_and_hint_follow_ports_and_certificate(self):
        w = self.open_window({"node": "gui-web", "tcp_ports": "8080"})
        checked = lambda: w.js("return document.querySelector('input[name=wrap]:checked').value")  # noqa: E731

        cases = [
            # (node, TCP field, wrap selected, hint contains)
            ("gui-web", "443;8443", "tls", "已按端口自动选择 TLS（像 HTTPS） 封装"),
            ("gui-plain", "443;8443", "", "该节点没有 HTTPS 证书"),
            ("gui-plain", "3389", "", "应当模拟 RDP（远程桌面）"),
            ("gui-plain", "80 8000", "http", "已按端口自动选择 HTTP（像网页） 封装"),
            ("gui-plain", "9000-9004", "", "这些端口没有对应的标准协议"),
        ]
        for node, ports, want, hint in cases:
            with self.subTest(node=node, ports=ports):
                w.js("const s = document.getElementById('node'); s.value = arguments[0];"
                     "s.dispatchEvent(new Event('change'));", node)
                w.type_into("ptcp", ports)
                self.assertEqual(checked(), want)
                self.assertIn(hint, w.text("wraphint"))

        # Two protocols at once: the radios stay as they are and the hint advises testing apart.
        w.paste("ptcp", "80")
        w.paste("ptcp", "3389；443")
        self.assertEqual(checked(), "http")
        self.assertIn("（RDP（远程桌面）、TLS（像 HTTPS）），一次测试只能用一种封装", w.text("wraphint"))
        self.assertEqual(w.js("return document.querySelector('#wraphint b').textContent"), "建议按协议分开测")

        # A hand-picked wrap survives node changes until the TCP field is edited again.
        w.js("document.getElementById('node').value = 'gui-web';"
             "document.getElementById('node').dispatchEvent(new Event('change'));")
        w.type_into("ptcp", "443")
        self.assertEqual(checked(), "tls")
        w.click("wrap-http")
        self.assertIn("（你手动选了 HTTP（像网页），未改动）", w.text("wraphint"))
        w.js("const s = document.getElementById('node'); s.value = 'gui-plain'; s.dispatchEvent(new Event('change'));")
        self.assertEqual(checked(), "http")
        w.el("ptcp").send_keys(" ")
        self.assertEqual(checked(), "", "editing the TCP field ends the manual choice")
        self.assertEqual(w.shots("wrap-hint"), [])

    def test_form_keeps_its_limits_as_typed(self):
        w = self.open_window({"node": "gui-plain", "tcp_ports": "8080", "udp_ports": "", "dirs": "down"})
        self.assertFalse(w.shown("formmsg"))
        # A duration past the field's 30 s: said at once, the estimate uses 30,
        # and leaving the field writes 30 back with the word kept.
        w.type_into("dur", "100")
        self.assertEqual(w.text("formmsg"), "时长(秒)最多 30，按 30 算")
        self.assertEqual(w.text("est"), "预计下行流量 ≈ 188 MB · 上行不限速")  # 50 Mbps × 30 s
        w.type_into("rate", "5000")
        self.assertIn("下行限速(Mbps)最多 200，按 200 算", w.text("formmsg"))
        w.js("document.getElementById('rate').dispatchEvent(new Event('change'));"
             "document.getElementById('dur').dispatchEvent(new Event('change'));")
        self.assertEqual((w.value("dur"), w.value("rate")), ("30", "200"))
        self.assertIn("时长(秒)已改为 30（最多 30）", w.text("formmsg"))
        w.type_into("dur", "5")
        w.type_into("rate", "50")
        self.assertFalse(w.shown("formmsg"))

        # Text that is no port is named where it was typed; a range counts as its ports.
        w.type_into("ptcp", "abc;28081")
        self.assertTrue(w.shown("ptcpmsg"))
        self.assertIn("「abc」不是端口", w.text("ptcpmsg"))
        self.assertIn("invalid", w.el("ptcp").get_attribute("class"))
        self.assertEqual(w.text("est"), "预计下行流量 ≈ 31 MB · 上行不限速")  # 28081 alone
        w.type_into("ptcp", "28080-28089")
        self.assertFalse(w.shown("ptcpmsg"))
        # The port limit shows before the run: ten ports.
        self.assertEqual(w.text("formmsg"), "共 10 个端口，一次最多测 8 个，请删掉一些")
        self.assertEqual(w.text("est"), "预计下行流量 ≈ 313 MB · 上行不限速")
        w.type_into("ptcp", "28080-28086")
        w.type_into("pudp", "28080")
        self.assertFalse(w.shown("formmsg"), "8 ports in both fields together are allowed")
        self.assertEqual(w.shots("form-limits"), [])
        w.type_into("pudp", "28080 28081")
        self.assertTrue(w.shown("formmsg"))
        self.assertEqual(w.shots("form-port-limit"), [])

    def test_switching_to_a_dead_center_drops_the_nodes_and_says_why(self):
        w = self.open_window({"node": "gui-plain"})
        self.assertTrue(w.value("node"))
        dead = "http://127.0.0.1:%d" % harness.free_port()
        w.type_into("center", dead)
        w.js("document.getElementById('center').dispatchEvent(new Event('change'));")
        state = w.wait_text("nodestate", lambda t: t.startswith("连不上"), 20, what="the refusal")
        self.assertTrue(state.startswith(f"连不上中心 {dead}：该地址上没有中心在运行"), state)
        self.assertEqual(w.js("return document.getElementById('node').options.length"), 0)
        self.assertEqual(w.text("nodemeta"), "")
        self.assertEqual(w.shots("dead-center"), [])
        # Back to the live center: its nodes again.
        w.type_into("center", self.center.url)
        w.js("document.getElementById('center').dispatchEvent(new Event('change'));")
        w.wait_text("nodestate", lambda t: t == "2 个节点在线", 20)

    def test_estimate_and_saved_preferences(self):
        w = self.open_window({"node": "gui-plain", "tcp_ports": "8080", "udp_ports": ""})
        cases = [
            # (tcp, udp, pdown, dur, rate, estimate)
            ("8080;3389", "51820", True, "5", "50", "预计下行流量 ≈ 94 MB · 上行不限速"),
            ("9000-9004", "", True, "3", "1", "预计下行流量 ≈ 2 MB · 上行不限速"),  # a range is its 5 ports
            ("8080", "", True, "3", "1", "预计下行流量 ≈ 0.38 MB · 上行不限速"),
            ("8080", "", False, "5", "50", "预计下行流量 ≈ 0.00 MB · 上行不限速"),
            ("8080", "", True, "0", "50", "预计下行流量 ≈ 31 MB · 上行不限速"),  # 0 reads as 5 s
        ]
        for tcp, udp, down, dur, rate, want in cases:
            with self.subTest(tcp=tcp, udp=udp, down=down):
                w.type_into("ptcp", tcp)
                w.type_into("pudp", udp) if udp else w.el("pudp").clear()
                if w.checked("pdown") != down:
                    w.click("pdown")
                w.type_into("dur", dur)
                w.type_into("rate", rate)
                self.assertEqual(w.text("est"), want)
        w.click("tab-quick")
        self.assertEqual(w.text("est"), "预计下行流量 ≈ 63 MB · 上行不限速")  # 2 × 50 Mbps × 5 s
        self.assertEqual(w.js("return document.getElementById('tab-quick').getAttribute('aria-selected')"), "true")
        self.assertTrue(w.shown("pane-quick"))
        self.assertFalse(w.shown("pane-port"))
        w.click("tab-proto")
        self.assertEqual(w.text("est"), "共 16 项 · 约 96 秒 · 下行由节点按同样方式回传，不限速")
        w.paste("qsni", "video.example, other.example")
        self.assertEqual(w.text("est"), "共 20 项 · 约 120 秒 · 下行由节点按同样方式回传，不限速")
        w.click("qdown")
        self.assertEqual(w.text("est"), "共 10 项 · 约 60 秒 · 只测上行，不产生下行流量")
        w.click("qdown")
        self.assertEqual(w.shots("proto-tab"), [])

        # One save after the burst of edits, with the page's readings.
        time.sleep(0.2)
        before = os.path.getmtime(w.profile.prefs_path)
        w.click("tab-port")
        w.type_into("ptcp", "8080 ,8081")
        w.click("wrap-http")
        saved = wait_until(lambda: os.path.getmtime(w.profile.prefs_path) != before and w.profile.read_prefs(),
                           5, what="the preferences to be saved")
        self.assertEqual(saved["tcp_ports"], "8080 ,8081")
        self.assertEqual(saved["node"], "gui-plain")
        self.assertEqual(saved["wrap"], "http")
        self.assertEqual(saved["dirs"], "down,up")
        # The profile's streams 2 is the count older builds saved when nobody
        # chose one: it reads, and is saved again, as the automatic choice.
        self.assertEqual((saved["dur_sec"], saved["rate_mbps"]), (5, 50))
        self.assertEqual((saved["streams"], saved["streams_mode"]), (0, "auto"))
        self.assertEqual(saved["center"], self.center.url)


class Runs(WindowTest):
    """Runs against a loopback node: live readout, rows, verdict, publish, open."""

    @classmethod
    def start_nodes(cls):
        harness.start_node(cls.procs, cls.tmp, cls.center, "gui-run", f"{BASE + 2},{BASE + 3}",
                           udp=f"{BASE + 2},{BASE + 4}", record={"control": BASE + 2})
        # No control port, neither 80 nor 443, no certificate.
        harness.start_node(cls.procs, cls.tmp, cls.center, "gui-bare", f"{BASE + 5},{BASE + 6}",
                           udp=f"{BASE + 7}")
        # A node whose process has ended: the center still lists it (for up
        # to 90 s), nothing listens on its ports.
        cls.center.announce({"id": "gui-gone", "name": "已停的节点", "region": "", "host": "127.0.0.1",
                             "mode": "tcp", "ports": f"TCP {BASE + 8}-{BASE + 9}", "version": "test",
                             "busy": False})

    def rows(self, w):
        """Each row as [where, direction, state word, all its text]."""
        return w.js("return Array.from(document.querySelectorAll('#rows tr')).map((tr) =>"
                    " [tr.cells[1].textContent, tr.cells[2].textContent,"
                    "  tr.querySelector('.dot').className.replace('dot ', ''), tr.textContent]);")

    def run_tab(self, w, tab, limit=90):
        """Runs a tab and waits for its answer (a run with nothing to measure
        may end before the button is seen disabled)."""
        if tab:
            w.click(tab)
        before = w.text("verdictWrap")
        w.click("run")
        wait_until(lambda: w.el("run").is_enabled() and w.text("verdictWrap") != before, limit,
                   what="the run to end")

    def test_node_gone_is_no_blocked_port(self):
        w = self.open_window({"node": "gui-gone", "tcp_ports": f"{BASE + 8};{BASE + 9}", "udp_ports": "",
                              "dirs": "down", "dur_sec": 2})
        self.run_tab(w, None, 60)
        verdict = w.text("verdictWrap")
        self.assertIn("节点不在线或没有在提供服务", verdict)
        self.assertNotIn("不通", verdict)
        self.assertNotIn("有问题", verdict)
        self.assertEqual(w.shots("node-gone", scroll_to="resultPanel"), [])

    def test_quick_and_proto_on_a_node_without_control_web_ports_or_certificate(self):
        w = self.open_window({"node": "gui-bare", "dur_sec": 2})
        self.run_tab(w, "tab-quick")
        rows = self.rows(w)
        self.assertFalse(w.js("return !!document.querySelector('#verdictWrap .errbox')"),
                         w.text("verdictWrap"))
        for port in (22, 80, 443, 3389, 8080, 8443):
            row = next(r for r in rows if r[0] == f"TCP/{port}")
            self.assertIn("节点未提供该端口", row[3], row)
            self.assertEqual(row[2], "none", row)
        # The baselines on the node's own ports: its first TCP port, its UDP port.
        where = [r[0] for r in rows]
        self.assertIn(f"TCP/{BASE + 5}", where)
        self.assertIn(f"UDP/{BASE + 7}", where)
        self.assertFalse([r for r in rows if r[2] == "bad"], rows)
        self.assertEqual(w.shots("quick-bare", scroll_to="resultPanel"), [])

        self.run_tab(w, "tab-proto")
        rows = self.rows(w)
        self.assertFalse([r for r in rows if r[2] == "bad"], rows)
        self.assertNotIn("不通", w.text("resultPanel"))
        https = [r for r in rows if r[3].startswith("HTTPS")]
        self.assertTrue(https and all("节点没有 HTTPS 证书" in r[3] for r in https), rows)
        self.assertNotIn("保留端口", w.text("resultPanel"))
        self.assertEqual(w.shots("proto-bare", scroll_to="resultPanel"), [])

    def test_custom_run_shows_live_readout_rows_verdict_then_publishes(self):
        w = self.open_window({"node": "gui-run", "tcp_ports": f"{BASE + 2};{BASE + 3}", "udp_ports": "",
                              "dirs": "down", "dur_sec": 3, "rate_mbps": 40})
        w.click("run")
        self.assertFalse(w.el("run").is_enabled())
        wait_until(lambda: w.shown("livebar") and w.shown("live") and
                   w.js("return document.querySelectorAll('#live polyline').length") == 1, 20,
                   what="the live readout")
        wait_until(lambda: w.text("livenum") not in ("—", "0.0"), 10, what="a live number")
        wait_until(lambda: len(w.js("return document.querySelector('#live polyline').getAttribute('points')")
                               .split()) >= 5, 10, what="a few live samples")
        phase = w.text("phase")
        self.assertTrue(phase.startswith("测量 TCP/") or phase == "ICMP ping", phase)
        self.assertIn("峰值", w.js("return document.querySelector('#live text').textContent"))
        w.shot("custom-live")
        wait_until(lambda: w.el("run").is_enabled(), 60, what="the run to end")
        self.assertEqual(w.text("phase"), "完成")
        self.assertFalse(w.shown("empty"))
        rows = w.js("return Array.from(document.querySelectorAll('#rows tr')).map((tr) =>"
                    " Array.from(tr.cells).map((c) => c.textContent));")
        ports = [r[1] for r in rows]
        self.assertIn(f"TCP/{BASE + 2}", ports)
        self.assertIn(f"TCP/{BASE + 3}", ports)
        measured = [r for r in rows if r[1].startswith("TCP/")]
        for r in measured:
            self.assertRegex(r[4], r"^\d+\.\d\d$")
        self.assertEqual(w.js("return document.querySelectorAll('#rows svg polyline').length"), len(measured))
        self.assertTrue(w.js("return !!document.querySelector('#verdictWrap .vbox h3')"))
        self.assertRegex(w.js("return document.querySelector('#verdictWrap .conf').textContent"), r"^置信度 ")
        self.assertTrue(w.shown("pubRow"))
        self.assertEqual(w.shots("custom-result", scroll_to="resultPanel"), [])

        w.click("publish")
        link = wait_until(lambda: w.js("const a = document.querySelector('#puburl a'); return a && a.textContent;"),
                          20, what="the report link")
        self.assertTrue(link.startswith(self.center.url + "/r/"), link)
        self.assertFalse(w.el("publish").is_enabled())
        self.assertEqual(w.wait_text("puburl", lambda t: "未登录" in t), link + "未登录，报告不归属任何账户")
        status, page = self.center.get(urllib.parse.urlparse(link).path)
        self.assertEqual(status, 200)
        self.assertEqual(w.shots("published", scroll_to="verdictWrap"), [])
        w.js("document.querySelector('#puburl a').click()")
        self.assertEqual(wait_until(w.profile.opened_urls, 5, what="xdg-open to be called"), [link])
        self.assertEqual(w.js("return location.href"), "velmora://app/index.html", "the window stayed on the page")

    def test_run_counts_across_protocols_and_directions_then_shows_and_saves_its_result(self):
        w = self.open_window({"node": "gui-run", "tcp_ports": f"{BASE + 2};{BASE + 3}",
                              "udp_ports": f"{BASE + 4}", "dirs": "down,up", "dur_sec": 3, "rate_mbps": 20})
        w.resize(w.DEFAULT)
        w.js("window.phases = []; const p = document.getElementById('phase');"
             "new MutationObserver(() => window.phases.push(p.textContent))"
             ".observe(p, {childList: true, characterData: true, subtree: true});")
        w.click("run")
        wait_until(lambda: "测量" in w.js("return window.phases.join()"), 20, what="the first test")
        meta = w.text("nodemeta")
        self.assertIn("状态测试中（本机正在测）", meta)
        wait_until(lambda: w.el("run").is_enabled(), 90, what="the run to end")
        counts = [p.split("（", 1)[1] for p in w.js("return window.phases") if p.startswith("测量 ")]
        # Three ports in two directions: one count of six, with the time left falling.
        self.assertEqual([c.split(" ·")[0] for c in counts], [f"{k}/6" for k in range(1, 7)], counts)
        left = [int(c.split("约剩 ")[1].split(" ")[0]) for c in counts]
        self.assertEqual(left, sorted(left, reverse=True), counts)
        self.assertEqual(left[0], 18)
        # At the window's own size the verdict is in view when the run ends.
        self.assertTrue(w.in_view("#verdictWrap .vbox"), "the verdict box is in the viewport")
        self.assertNotIn("本机正在测", w.text("nodemeta"))
        w.settle()
        w.driver.save_screenshot(os.path.join(harness.ARTIFACTS, "run-ended-1060x760.png"))

        w.click("save")
        out = w.wait_text("saveout", lambda t: t.startswith("已保存 "), 10)
        saved_json, saved_csv = out[len("已保存 "):].split(" 和 ")
        self.assertTrue(saved_json.endswith(".json") and saved_csv.endswith(".csv"), out)
        with open(saved_csv, encoding="utf-8-sig") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0].split(",")[:3], ["proto", "port", "dir"])
        self.assertEqual(len(lines), 1 + 6, lines)
        # The document is one velmora-cli publish sends.
        import subprocess
        cli = subprocess.run([harness.CLI, "publish", saved_json, "--center", self.center.url],
                             capture_output=True, text=True, env=w.profile.env(self.display), timeout=60)
        self.assertEqual(cli.returncode, 0, cli.stderr)
        link = cli.stdout.splitlines()[0]
        status, body = self.center.get("/api/reports/" + link.rsplit("/", 1)[1])
        self.assertEqual(status, 200)
        self.assertEqual(len(json.loads(body)["tests"]), 6)
        self.assertEqual(w.shots("saved", scroll_to="pubRow"), [])

    def test_streams_automatic_on_a_fresh_profile_and_a_chosen_count_kept(self):
        def run_and_read_method(w):
            w.click("run")
            wait_until(lambda: not w.el("run").is_enabled(), 5, what="the run to start")
            wait_until(lambda: w.el("run").is_enabled(), 60, what="the run to end")
            w.click("publish")
            link = wait_until(lambda: w.js("const a = document.querySelector('#puburl a');"
                                           " return a && a.textContent;"), 20, what="the report link")
            status, body = self.center.get("/api/reports/" + link.rsplit("/", 1)[1])
            self.assertEqual(status, 200)
            return json.loads(body)["method"]

        ports = {"node": "gui-run", "tcp_ports": f"{BASE + 2};{BASE + 3}", "udp_ports": "", "dirs": "down"}
        # Streams never saved: automatic, by the round trip (2 on loopback).
        w = self.open_window(dict(ports, streams=None))
        self.assertEqual(w.value("streams"), "0")
        self.assertEqual(w.js("const s = document.getElementById('streams');"
                              " return s.options[s.selectedIndex].textContent;"), "自动")
        self.assertEqual(w.shots("streams-auto"), [])
        method = run_and_read_method(w)
        self.assertEqual(method["streams"], 2)
        self.assertIn("流数按到节点的往返时延自动选择", method["rate_limit"])

        # A count the user chose is kept, and runs as chosen.
        w = self.open_window(dict(ports, streams=3, streams_mode="fixed"))
        self.assertEqual(w.value("streams"), "3")
        method = run_and_read_method(w)
        self.assertEqual(method["streams"], 3)
        self.assertNotIn("自动", method["rate_limit"])
        # An older build's count the list does not offer stays as it was.
        w = self.open_window(dict(ports, streams=10))
        self.assertEqual(w.value("streams"), "10")

    def test_quick_check_renders_rows_and_verdict(self):
        w = self.open_window({"node": "gui-run", "dur_sec": 3})
        w.click("tab-quick")
        w.click("run")
        wait_until(lambda: not w.el("run").is_enabled(), 5, what="the run to start")
        wait_until(lambda: w.el("run").is_enabled(), 90, what="the quick check to end")
        rows = w.js("return Array.from(document.querySelectorAll('#rows tr')).map((tr) =>"
                    " [tr.cells[1].textContent, tr.cells[2].textContent]);")
        dirs = {d for _, d in rows}
        self.assertIn("探测", dirs, rows)
        self.assertTrue(w.js("return !!document.querySelector('#verdictWrap .vbox')"))
        self.assertEqual(w.shots("quick-result", scroll_to="resultPanel"), [])

    def test_run_error_hides_rows_and_publish(self):
        w = self.open_window({"node": "gui-run", "tcp_ports": "1;2;3;4;5;6;7;8;9", "dirs": "down"})
        w.click("run")
        wait_until(lambda: w.js("return !!document.querySelector('#verdictWrap .errbox')"), 30,
                   what="the error box")
        self.assertTrue(w.text("verdictWrap"))
        self.assertFalse(w.shown("resultPanel"))
        self.assertFalse(w.shown("pubRow"))
        self.assertEqual(w.shots("run-error", scroll_to="verdictWrap"), [])


class Account(WindowTest):
    """Sign-in with the code from the center's mail folder, then the account area."""

    def test_sign_in_sheet_then_account_area_then_sign_out(self):
        w = self.open_window()
        w.wait_text("acct", lambda t: t == "登录")
        w.click("login-open")
        self.assertTrue(w.shown("login"))
        self.assertTrue(w.shown("l1"))
        self.assertFalse(w.shown("l2"))
        self.assertEqual(w.js("return document.activeElement.id"), "lemail")
        self.assertEqual(w.shots("signin"), [])

        w.type_into("lemail", "bad address")
        w.click("lsend")
        w.wait_text("lmsg1", lambda t: t != "", what="the refusal of a bad address")
        self.assertTrue(w.shown("l1"))

        email = "gui-user@example.com"
        start = time.time() - 1
        w.type_into("lemail", "  " + email + " ")
        w.click("lsend")
        w.wait_text("lsent", lambda t: t.startswith("验证码已发到 " + email + "，"), 15)
        self.assertTrue(w.shown("l2"))
        self.assertEqual(w.js("return document.activeElement.id"), "lcode")
        code = self.center.mailed_code(email, start)

        wrong = "000000" if code != "000000" else "111111"
        w.type_into("lcode", wrong)  # six digits submit at once
        w.wait_text("lmsg2", lambda t: t != "", what="the refusal of a wrong code")
        self.assertTrue(w.shown("login"))
        self.assertEqual(w.shots("signin-code-wrong"), [])

        # Spaces between the digits are dropped and the code submits itself.
        w.type_into("lcode", " ".join(code))
        wait_until(lambda: not w.shown("login"), 15, what="the sheet to close")
        w.wait_text("acct", lambda t: email in t, 10)
        self.assertEqual(w.js("return document.querySelector('#acct .email').title"), email)
        self.assertEqual(w.shots("account"), [])
        # At the window's own width the header still shows the whole center
        # address, the e-mail and the build time.
        w.resize(w.DEFAULT)
        w.settle()
        cut = w.js(r"""
          const out = [];
          const c = document.getElementById('center');
          const ctx = document.createElement('canvas').getContext('2d');
          const cs = getComputedStyle(c);
          ctx.font = cs.fontSize + ' ' + cs.fontFamily;
          const room = c.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
          if (ctx.measureText(c.value).width > room) out.push('center ' + ctx.measureText(c.value).width + ' > ' + room);
          for (const e of [document.getElementById('ver'), document.querySelector('#acct .email')])
            if (e.scrollWidth > e.clientWidth) out.push((e.id || e.className) + ' ' + e.scrollWidth + ' > ' + e.clientWidth);
          const h = document.querySelector('header');
          if (h.scrollWidth > h.clientWidth) out.push('header');
          return out;""")
        self.assertEqual(cut, [])
        w.driver.save_screenshot(os.path.join(harness.ARTIFACTS, "account-header-1060x760.png"))

        w.click("myreports")
        opened = wait_until(w.profile.opened_urls, 10, what="my reports to open")
        self.assertTrue(opened[0].startswith(self.center.url), opened)

        w.click("logout")
        w.wait_text("acct", lambda t: t == "登录", 10)


class HeldCenter:
    """A center on loopback that holds every node-list request until one is
    released (then answers it 503), and notes the held requests whose caller
    went away."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.url = "http://127.0.0.1:%d" % self.sock.getsockname()[1]
        self.lock = threading.Lock()
        self.arrived = 0
        self.gone = 0
        self.releases = threading.Semaphore(0)
        self.stop = threading.Event()
        threading.Thread(target=self._accept, daemon=True).start()

    def close(self):
        self.stop.set()
        self.sock.close()

    def release_one(self):
        self.releases.release()

    def counts(self):
        with self.lock:
            return self.arrived, self.gone

    def _accept(self):
        while not self.stop.is_set():
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn:
            conn.settimeout(20)
            head = b""
            while b"\r\n\r\n" not in head:
                part = conn.recv(4096)
                if not part:
                    return
                head += part
            if b" /api/nodes" not in head.split(b"\r\n", 1)[0]:
                return
            with self.lock:
                self.arrived += 1
            conn.settimeout(0.05)
            while not self.stop.is_set():
                if self.releases.acquire(timeout=0.05):
                    conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n"
                                 b"Connection: close\r\n\r\n")
                    return
                try:
                    if conn.recv(1) == b"":
                        raise ConnectionResetError
                except socket.timeout:
                    continue
                except OSError:
                    with self.lock:
                        self.gone += 1
                    return


class Bridge(WindowTest):
    """The page bridge as the page meets it, and what the window refuses."""

    def test_overlapping_calls_and_a_close_while_calls_run(self):
        held = HeldCenter()
        self.addCleanup(held.close)
        w = self.open_window()
        w.js("window.__held = [];"
             "for (let i = 0; i < 3; i++) window.velmora.App.ListNodes(arguments[0]).then("
             "(v) => window.__held.push({ok: v}), (e) => window.__held.push({err: String(e.message)}));",
             held.url)
        # All three are at the center at once, and a quick call answers past them.
        wait_until(lambda: held.counts()[0] == 3, 15, what="three calls held at the center at once")
        self.assertTrue(w.call("DefaultCenter")["ok"])
        self.assertEqual(w.js("return window.__held.length"), 0)
        held.release_one()
        got = wait_until(lambda: w.js("return window.__held.length ? window.__held : null"), 15,
                         what="the released call's answer")
        self.assertEqual(len(got), 1, got)
        self.assertIn("503", got[0].get("err", ""), got)
        # The window closes while two calls run: the program ends without
        # waiting for them (their connections drop).
        w.close()
        wait_until(lambda: held.counts()[1] == 2, 15, what="the program to end with two calls held")
        self.assertEqual(held.counts(), (3, 2))

    def test_calls_answer_and_fail_with_the_error_text(self):
        w = self.open_window()
        self.assertTrue(w.call("DefaultCenter")["ok"])
        self.assertIsInstance(w.call("ListNodes", self.center.url)["ok"], list)
        view = w.call("RunCustom", self.center.url, "no-such-node", "8080", "", "down", "", 3, 1, 1, False)
        self.assertTrue(view["ok"]["error"], view)
        bad = w.call("ListNodes", 1, 2, 3)
        self.assertIn("err", bad)
        self.assertTrue(bad["err"])
        self.assertEqual(w.js("return typeof window.velmora.App.NoSuchMethod"), "undefined")
        # A message naming a method the page was not given is refused: the
        # window stays and still answers.
        w.driver.execute_script(
            "window.webkit.messageHandlers.velmora.postMessage("
            "JSON.stringify({id: 1e9, method: 'Quit', args: []}));")
        self.assertTrue(w.call("DefaultCenter")["ok"])

    def test_window_stays_on_its_page(self):
        w = self.open_window()
        for script in ("location.href = 'https://example.com/';",
                       "window.open('https://example.com/');",
                       "document.body.insertAdjacentHTML('beforeend', "
                       "'<iframe id=ext src=\"http://127.0.0.1:1/\"></iframe>');"):
            w.js(script)
            time.sleep(0.5)
            self.assertEqual(w.js("return location.href"), "velmora://app/index.html", script)
        self.assertEqual(w.profile.opened_urls(), [])
        # Opening a link goes through OpenURL, and only for http(s).
        w.call("OpenURL", "file:///etc/passwd")
        w.call("OpenURL", "https://example.com/r/x")
        self.assertEqual(wait_until(w.profile.opened_urls, 5), ["https://example.com/r/x"])


class UpdateBanner(WindowTest):
    """An older stamped build finds a signed newer release on the center and
    offers it; the download shows its percentage. The archive on the center is
    damaged after signing, so the install stops at its checksum and the window
    stays to show why (the install-and-restart itself is the update suite's)."""

    OLD = os.environ.get("VELMORA_GUI_OLD", "")
    NEW = os.environ.get("VELMORA_GUI_NEW", "")
    RELEASE = os.environ.get("VELMORA_RELEASE_BIN", "")
    KEY = os.environ.get("VELMORA_RELEASE_KEY", "")

    @classmethod
    def setUpClass(cls):
        if not all(os.path.exists(p) for p in (cls.OLD, cls.NEW, cls.RELEASE, cls.KEY)):
            raise unittest.SkipTest("the stamped test builds of velmora-gui are not built")
        super().setUpClass()
        import subprocess
        import tarfile
        app = os.path.join(cls.tmp, "app")
        os.makedirs(app)
        cls.program = os.path.join(app, "velmora-gui")
        shutil.copy(cls.OLD, cls.program)
        os.chmod(cls.program, 0o755)
        archive = os.path.join(cls.tmp, "velmora-gui-20270101000000-linux-amd64.tar.gz")
        with tarfile.open(archive, "w:gz") as t:
            t.add(cls.NEW, arcname="velmora-gui")
        subprocess.run([cls.RELEASE, "sign", "--key", cls.KEY, "--stamp", "20270101000000",
                        "--version", "v0.12.20270101000000", "--notes", "更快的上行测试",
                        "--published", "2027-01-01T08:00:00+08:00",
                        "--file", "app=gui,os=linux,arch=amd64,member=velmora-gui,path=" + archive,
                        "--out", cls.center.dl], check=True, capture_output=True)
        hosted = os.path.join(cls.center.dl, os.path.basename(archive))
        with open(hosted, "r+b") as f:  # one byte changed: same size, wrong checksum
            f.seek(os.path.getsize(hosted) // 2)
            b = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([b[0] ^ 0xFF]))

    def test_banner_offers_the_release_and_shows_the_download(self):
        w = self.open_window(binary=self.program)
        wait_until(lambda: w.shown("upd"), 15, what="the quiet check's banner")
        self.assertEqual(w.text("updtext"), "发现新版本 v0.12.20270101000000（发布于 2027-01-01 08:00） · 更快的上行测试")
        self.assertTrue(w.shown("updgo"))
        self.assertEqual(w.shots("update-banner"), [])
        w.js("window.seen = []; const t = document.getElementById('updtext');"
             "new MutationObserver(() => window.seen.push(t.textContent))"
             ".observe(t, {childList: true, characterData: true, subtree: true});")
        w.click("updgo")
        wait_until(lambda: w.el("updgo").is_enabled() and not w.text("updtext").startswith("正在下载"), 60,
                   what="the install to stop")
        seen = w.js("return window.seen")
        self.assertEqual(seen[0], "正在下载新版本…")
        percents = [int(t.rsplit(" ", 1)[1][:-1]) for t in seen if t.startswith("正在下载新版本… ")]
        self.assertTrue(percents, seen)
        self.assertEqual(percents[-1], 100, seen)
        self.assertTrue(w.text("updtext").startswith("update: "), w.text("updtext"))
        self.assertEqual(w.shots("update-failed"), [])
        self.assertTrue(os.path.exists(self.program))
        self.assertFalse(os.path.exists(self.program + ".new"))

    def test_asked_check_with_nothing_new_shows_on_the_chip(self):
        w = self.open_window()  # the development build never updates
        version = w.text("ver")
        w.click("ver")
        w.wait_text("ver", lambda t: t in ("已是最新版本",) or t.startswith("检查更新失败："), 10)
        self.assertFalse(w.shown("upd"))
        w.wait_text("ver", lambda t: t == version, 5, what="the version back on the chip")


if __name__ == "__main__":
    harness.main()
