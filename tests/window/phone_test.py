#!/usr/bin/env python3
"""The center's report pages on a phone: headless Chromium at 390 px wide (a
mobile viewport) opens a real run report and a real watch report that
velmora-cli published to a real velmora-center, and measures them. Chromium
is driven over its DevTools pipe (no driver program needed)."""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import wait_until

BASE = 23900 + (os.getpid() % 40) * 10
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"


def chromium_missing():
    if not os.access(CHROMIUM, os.X_OK):
        return "chromium is not installed (Debian package chromium)"
    if not harness.CLI or not os.access(harness.CLI, os.X_OK):
        return "velmora-cli not built"
    return ""


class Browser:
    """One headless Chromium spoken to over --remote-debugging-pipe (fd 3
    in, fd 4 out, NUL-ended JSON messages)."""

    def __init__(self, tmp):
        self.profile = tempfile.mkdtemp(prefix="chromium-", dir=tmp)
        to_chrome_r, self.to_chrome = os.pipe()
        self.from_chrome, from_chrome_w = os.pipe()
        argv = [CHROMIUM, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + self.profile,
                "--remote-debugging-pipe", "about:blank"]
        if os.geteuid() == 0:
            argv.insert(2, "--no-sandbox")  # Chromium refuses its sandbox as root

        def fds():
            os.dup2(to_chrome_r, 3)
            os.dup2(from_chrome_w, 4)

        self.log = open(os.path.join(tmp, "chromium.log"), "wb")
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                     pass_fds=(), preexec_fn=fds, close_fds=False)
        os.close(to_chrome_r)
        os.close(from_chrome_w)
        self.buf = b""
        self.next_id = 0
        self.events = []
        target = self.call("Target.createTarget", url="about:blank")["targetId"]
        self.session = self.call("Target.attachToTarget", targetId=target, flatten=True)["sessionId"]
        for domain in ("Page", "Runtime"):
            self.call(domain + ".enable", session=True)

    def close(self):
        try:
            self.call("Browser.close")
        except Exception:  # noqa: BLE001 - it may be gone already
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for fd in (self.to_chrome, self.from_chrome):
            try:
                os.close(fd)
            except OSError:
                pass
        self.log.close()

    def _read(self, timeout):
        import select
        end = time.monotonic() + timeout
        while b"\0" not in self.buf:
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.from_chrome], [], [], left)[0]:
                raise TimeoutError("chromium did not answer")
            chunk = os.read(self.from_chrome, 1 << 16)
            if not chunk:
                raise RuntimeError("chromium closed its pipe")
            self.buf += chunk
        msg, self.buf = self.buf.split(b"\0", 1)
        return json.loads(msg)

    def call(self, method, session=False, timeout=30, **params):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params}
        if session:
            msg["sessionId"] = self.session
        os.write(self.to_chrome, json.dumps(msg).encode() + b"\0")
        while True:
            got = self._read(timeout)
            if got.get("id") == self.next_id:
                if "error" in got:
                    raise RuntimeError(f"{method}: {got['error']}")
                return got.get("result", {})
            self.events.append(got)

    def open(self, url, width, height=844):
        self.call("Emulation.setDeviceMetricsOverride", session=True, width=width, height=height,
                  deviceScaleFactor=2, mobile=width < 600)
        self.events.clear()
        self.call("Page.navigate", session=True, url=url)
        end = time.monotonic() + 20
        while not any(e.get("method") == "Page.loadEventFired" for e in self.events):
            if time.monotonic() > end:
                raise TimeoutError("the page did not load")
            self.events.append(self._read(20))

    def js(self, expr):
        r = self.call("Runtime.evaluate", session=True, expression=expr, returnByValue=True)
        if "exceptionDetails" in r:
            raise RuntimeError(r["exceptionDetails"])
        return r["result"].get("value")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", session=True, format="png", captureBeyondViewport=True)["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))
        return path


# What the test measures on a page: whether anything is wider than the
# viewport, table cells squeezed to one character a line, and the watch
# chart's labels as drawn on screen.
MEASURE = r"""(() => {
  const W = document.documentElement.clientWidth;
  const out = {width: W, scroll: document.documentElement.scrollWidth, wide: [], squeezed: [], labels: []};
  for (const e of document.querySelectorAll('body *')) {
    const r = e.getBoundingClientRect();
    if (r.width && r.right > W + 0.5) out.wide.push((e.className || e.tagName) + ' ' + Math.round(r.right));
    if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible')
      out.wide.push((e.className || e.tagName) + ' scrolls ' + e.scrollWidth + '>' + e.clientWidth);
  }
  // A short text (a direction, a port, a rate) that breaks over lines is a
  // column squeezed to a character or two.
  for (const c of document.querySelectorAll('td, th, dd, dt')) {
    const text = c.textContent.trim();
    if (text.length < 2 || text.length > 12 || !c.getClientRects().length) continue;
    const tops = new Set();
    const walk = document.createTreeWalker(c, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const range = document.createRange();
      range.selectNodeContents(n);
      for (const r of range.getClientRects()) if (r.width > 0) tops.add(Math.round(r.top / 4));
    }
    if (tops.size > 1) out.squeezed.push(text + ' on ' + tops.size + ' lines');
  }
  const svg = document.querySelector('svg.watch');
  if (svg) {
    const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
    for (const t of svg.querySelectorAll('text')) {
      const px = parseFloat(getComputedStyle(t).fontSize) * scale;
      const r = t.getBoundingClientRect(), b = svg.getBoundingClientRect();
      out.labels.push({text: t.textContent, px: Math.round(px * 10) / 10,
                       inside: r.left >= b.left - 0.5 && r.right <= b.right + 0.5});
    }
  }
  return out;
})()"""


class PhonePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = chromium_missing()
        if why:
            raise unittest.SkipTest(why)
        cls.tmp = tempfile.mkdtemp(prefix="velmora-phone-test-")
        cls.procs = harness.Procs()
        try:
            cls.center = harness.Center(cls.procs, cls.tmp)
            harness.start_node(cls.procs, cls.tmp, cls.center, "phone-1", f"{BASE},{BASE + 1}",
                               udp=f"{BASE + 2}", name="上海 电信 测试节点")
            cls.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(cls.tmp, "config"),
                           VELMORA_TEST_SHORT_WATCH="1")
            cls.run_url = cls.publish_run()
            cls.watch_url = cls.publish_watch()
            cls.browser = Browser(cls.tmp)
        except BaseException:
            cls.procs.stop_all()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.browser.close()
        cls.procs.stop_all()
        if not os.environ.get("VELMORA_KEEP_TMP"):
            shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def cli(cls, *args, timeout=120):
        r = subprocess.run([harness.CLI, *args], capture_output=True, text=True, env=cls.env, timeout=timeout)
        if r.returncode not in (0, 3):  # 3: measured, and a port was found apart
            raise RuntimeError(f"velmora-cli {' '.join(args)}: {r.returncode} {r.stderr}")
        return r.stdout

    @classmethod
    def publish_run(cls):
        out = cls.cli("run", "--center", cls.center.url, "--node", "phone-1", "--tcp", f"{BASE},{BASE + 1}",
                      "--udp", str(BASE + 2), "--dirs", "both", "--dur", "1", "--rate", "20", "--publish", "-J")
        return json.loads(out)["url"]

    @classmethod
    def publish_watch(cls):
        cls.cli("watch", "--host", "127.0.0.1", "--tcp", f"{BASE},{BASE + 1}", "--dirs", "down", "--dur", "1",
                "--rate", "20", "--every", "3s", "--for", "7s", "--name", "phone-watch", "-J")
        out = cls.cli("watch", "--publish", "phone-watch", "--center", cls.center.url)
        # The line names the report's address after a word (in the CLI's language).
        return next(w for w in out.replace("：", " ").split() if w.startswith("http"))

    def check_page(self, url, name):
        os.makedirs(harness.ARTIFACTS, exist_ok=True)
        self.browser.open(url, 390)
        m = self.browser.js(MEASURE)
        self.browser.screenshot(os.path.join(harness.ARTIFACTS, f"phone-{name}-390.png"))
        self.assertEqual(m["width"], 390)
        self.assertLessEqual(m["scroll"], m["width"], "the page scrolls sideways")
        self.assertEqual(m["wide"], [], "nothing reaches past the screen or scrolls inside it")
        self.assertEqual(m["squeezed"], [], "no short cell broken over lines")
        # The same page on a desktop keeps its table.
        self.browser.open(url, 1280, 900)
        wide = self.browser.js(MEASURE)
        self.browser.screenshot(os.path.join(harness.ARTIFACTS, f"phone-{name}-1280.png"))
        self.assertLessEqual(wide["scroll"], wide["width"])
        self.assertTrue(self.browser.js("getComputedStyle(document.querySelector('table.rows thead')).display"
                                        " !== 'none'"))
        return m

    def test_run_report_reflows_at_390px(self):
        m = self.check_page(self.run_url, "run")
        self.assertEqual(m["labels"], [])
        self.browser.open(self.run_url, 390)
        # The rate of every row is on screen, beside its port and direction.
        rates = self.browser.js("Array.from(document.querySelectorAll('table.rows td.num')).map((c) => {"
                                " const r = c.getBoundingClientRect(); return r.width > 0 && r.right <= 390; })")
        self.assertTrue(rates and all(rates), rates)

    def test_watch_report_reflows_with_readable_chart_labels(self):
        m = self.check_page(self.watch_url, "watch")
        self.assertTrue(m["labels"], "the watch chart is there")
        for label in m["labels"]:
            self.assertGreaterEqual(label["px"], 9, label)
            self.assertTrue(label["inside"], label)


if __name__ == "__main__":
    why = chromium_missing()
    if why:
        print("phone tests skipped:", why)
        sys.exit(harness.SKIP)
    prog = unittest.main(exit=False, verbosity=2)
    sys.exit(0 if prog.result.wasSuccessful() else 1)
