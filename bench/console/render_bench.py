#!/usr/bin/python3
"""The boxes page's first render in headless Chromium with N boxes.

  bench/console/render_bench.py [--boxes N] [--runs R] [--console BIN]

The console is started once to make its database, N boxes are written into it
(a third of them silent for a day), and it is started again: the time until
it serves is printed. Then each page is loaded R times in a fresh tab: the
time from navigation start to the first frame painted with its 100 rows, beside
a baseline measured in the same run: a static page holding the same 100 rows
as plain HTML, loaded the same way. Needs chromium, chromium-driver and
python3-selenium; no broker (the console's intake only retries meanwhile).
"""
import argparse
import html
import json
import os
import signal
import socket
import sqlite3
import statistics
import subprocess
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Runs before the page's own scripts: notes the first frame after a table
# body got its rows.
WATCH_ROWS = """
window.__rows = null;
new MutationObserver((_, obs) => {
  const n = document.querySelectorAll('tbody tr').length;
  if (n >= window.__want && window.__rows === null) {
    window.__rows = -1;
    obs.disconnect();
    requestAnimationFrame(() => { window.__rows = performance.now(); });
  }
}).observe(document, { childList: true, subtree: true });
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start(binary, data, port):
    p = subprocess.Popen([binary, "--broker", "amqp://guest:guest@127.0.0.1:1/", "--data", data,
                          "--listen", "127.0.0.1:%d" % port],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t = time.monotonic()
    while True:
        try:
            urllib.request.urlopen("http://127.0.0.1:%d/api/stats" % port, timeout=1).read()
            return p, time.monotonic() - t
        except OSError:
            if p.poll() is not None:
                raise SystemExit("the console ended at start")
            time.sleep(0.01)


def fill(db, n):
    now = int(time.time())
    c = sqlite3.connect(db)
    rows = ((
        "FLEET%07d" % i, "vendor%d" % (i % 4), "org%d" % (i % 7), "pipe%d" % (i % 5), "m%d" % (i % 3),
        "d", "1.0.%d" % (i % 10), "[]", "[]", now - 86400, now - (86400 if i % 3 == 0 else 10),
        now - 10) for i in range(n))
    c.executemany("insert or replace into boxes(sn, vendor, organization, pipe, mode, deploy, version,"
                  " businesses, plugins, first_seen, last_heart, last_report)"
                  " values(?,?,?,?,?,?,?,?,?,?,?,?)", rows)
    c.commit()
    c.close()


def browser(profile):
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile]:
        o.add_argument(flag)
    d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)
    d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                      {"source": "window.__want = 100;" + WATCH_ROWS})
    d.execute_cdp_cmd("Network.setCacheDisabled", {"cacheDisabled": True})
    return d


def first_render(d, url):
    d.get(url)
    t = time.monotonic()
    while time.monotonic() - t < 30:
        v = d.execute_script("return window.__rows")
        if v is not None and v >= 0:
            return v
        time.sleep(0.02)
    raise SystemExit("no rows at " + url)


def main():
    a = argparse.ArgumentParser()
    a.add_argument("--boxes", type=int, default=100000)
    a.add_argument("--runs", type=int, default=7)
    a.add_argument("--console", default=os.path.join(ROOT, "build", "bin", "agent-console"))
    o = a.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        data, port = os.path.join(tmp, "data"), free_port()
        p, _ = start(o.console, data, port)
        p.send_signal(signal.SIGTERM)
        p.wait()
        fill(os.path.join(data, "console.db"), o.boxes)
        p, serving = start(o.console, data, port)
        print("console with %d boxes serving %.2f s after its start" % (o.boxes, serving))
        base = "http://127.0.0.1:%d" % port
        try:
            page = json.load(urllib.request.urlopen(base + "/api/boxes?limit=100&online=true",
                                                    timeout=10))
            # The baseline: the same 100 rows as a static page.
            static = os.path.join(tmp, "static.html")
            with open(static, "w") as f:
                f.write("<!doctype html><meta charset=utf-8><table><tbody>")
                for b in page["boxes"]:
                    f.write("<tr>" + "".join("<td>%s</td>" % html.escape(str(b[k]))
                                             for k in ("sn", "vendor", "organization", "pipe",
                                                       "mode", "version", "online", "lastSeen")))
                f.write("</tbody></table>")
            pages = [("static page of the same 100 rows", "file://" + static),
                     ("/boxes", base + "/boxes"),
                     ("/boxes?online=true&version=1.0.3&pipe=pipe3",
                      base + "/boxes?online=true&version=1.0.3&pipe=pipe3"),
                     ("/boxes?q=FLEET00999", base + "/boxes?q=FLEET00999")]
            with tempfile.TemporaryDirectory() as profile:
                d = browser(profile)
                try:
                    times = {name: [] for name, _ in pages}
                    for _ in range(o.runs):
                        for name, url in pages:
                            # A search for a prefix names fewer than 100 rows.
                            want = 100 if "q=" not in url else 1
                            d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                              {"source": "window.__want = %d;" % want})
                            times[name].append(first_render(d, url))
                finally:
                    d.quit()
            baseline = statistics.median(times[pages[0][0]])
            for name, _ in pages:
                m = statistics.median(times[name])
                print("%-45s first frame with its rows: median %6.1f ms, max %6.1f ms, %.2f x the "
                      "static page" % (name, m, max(times[name]), m / baseline))
        finally:
            p.send_signal(signal.SIGTERM)
            p.wait()


if __name__ == "__main__":
    main()
