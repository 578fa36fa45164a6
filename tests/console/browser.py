#!/usr/bin/python3
"""Drives the console's page in headless Chromium.

browser.py URL SN,SN,SN TASK_ID XSS_SN XSS_TASK_ID
Exit 0 when every check holds; otherwise prints what failed and exits 1.
"""
import json
import sys
import tempfile
import urllib.parse

import pika
from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

url, sns, task_id, xss_sn, xss_task = sys.argv[1], sys.argv[2].split(","), sys.argv[3], sys.argv[4], sys.argv[5]
base = url.rstrip("/")


def fail(text):
    print("browser: " + text, file=sys.stderr)
    sys.exit(1)


def browser(profile):
    o = webdriver.ChromeOptions()
    o.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--user-data-dir=" + profile]:
        o.add_argument(flag)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=o)


def wait(d, what, check, seconds=30):
    try:
        return WebDriverWait(d, seconds, poll_frequency=0.2).until(lambda _: check())
    except TimeoutException:
        fail("timed out waiting for " + what + " at " + d.current_url)


def no_script_ran(d, where):
    try:
        d.switch_to.alert
        fail("an alert opened on " + where)
    except NoAlertPresentException:
        pass
    if d.execute_script("return typeof window.pwned") != "undefined":
        fail("markup from a box ran as script on " + where)


def cells(d, css):
    return [e.text for e in d.find_elements(By.CSS_SELECTOR, css)]


with tempfile.TemporaryDirectory() as profile:
    d = browser(profile)
    try:
        # The boxes page by its own address lists the three boxes.
        d.get(base + "/boxes")
        wait(d, "the three boxes", lambda: all(s in cells(d, "#boxes-table tbody td:first-child") for s in sns))
        # It updates without a reload: a box that reports now appears.
        search = d.find_element(By.ID, "search")
        search.send_keys("LIVE-BOX-")
        wait(d, "the search to apply", lambda: "q=LIVE-BOX-" in d.current_url and d.find_element(By.ID, "page-info").text == "no boxes")
        d.execute_script("window.stayed = true")
        conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1"))
        conn.channel().basic_publish("agent", "agent.report.init", json.dumps({"Sn": "LIVE-BOX-1", "Version": "7"}))
        conn.close()
        wait(d, "the live box", lambda: cells(d, "#boxes-table tbody td:first-child") == ["LIVE-BOX-1"], 20)
        if d.execute_script("return window.stayed") is not True:
            fail("the page reloaded")
        # Opening a box from the table.
        d.get(base + "/boxes?q=" + urllib.parse.quote(sns[0]))
        wait(d, "the first box's row", lambda: sns[0] in cells(d, "#boxes-table tbody td:first-child"))
        d.find_element(By.LINK_TEXT, sns[0]).click()
        wait(d, "the box page", lambda: d.find_elements(By.ID, "box-sn") and d.find_element(By.ID, "box-sn").text == sns[0])
        if urllib.parse.urlparse(d.current_url).path != "/boxes/" + sns[0]:
            fail("the box page's address is " + d.current_url)
        # The task sent with agentctl, by its address: every box's outcome.
        d.get(base + "/tasks/" + task_id)
        wait(d, "every outcome", lambda: sorted(cells(d, "#results tbody td:first-child")) == sorted(sns))
        outcomes = cells(d, "#results tbody td:nth-child(2)")
        if outcomes != ["ok"] * len(sns):
            fail("outcomes " + repr(outcomes))
        if d.find_element(By.CSS_SELECTOR, "[data-summary=ok]").text != str(len(sns)):
            fail("the summary says ok=" + d.find_element(By.CSS_SELECTOR, "[data-summary=ok]").text)
        # The tasks list links to it.
        d.get(base + "/tasks")
        wait(d, "the task in the list", lambda: task_id in cells(d, "#tasks-table tbody td:first-child"))
        # Markup and script from a box are shown as text and run nothing.
        d.get(base + "/boxes/" + urllib.parse.quote(xss_sn, safe=""))
        wait(d, "the markup box", lambda: d.find_elements(By.ID, "box-sn") and d.find_element(By.ID, "box-sn").text == xss_sn)
        version = d.find_element(By.CSS_SELECTOR, "dd[data-field=Version]").text
        if "<img" not in version:
            fail("the version is shown as " + repr(version))
        no_script_ran(d, "the box page")
        d.get(base + "/tasks/" + xss_task)
        wait(d, "the markup output", lambda: "<script>" in "".join(cells(d, "#results pre")))
        no_script_ran(d, "the task page")
        d.get(base + "/boxes?q=" + urllib.parse.quote("<"))
        wait(d, "the markup row", lambda: xss_sn in cells(d, "#boxes-table tbody td:first-child"))
        no_script_ran(d, "the boxes page")
        # The overview counts the boxes.
        d.get(base + "/")
        wait(d, "the overview", lambda: d.find_elements(By.ID, "count-online") and int(d.find_element(By.ID, "count-online").text) >= len(sns))
        if not d.find_elements(By.CSS_SELECTOR, ".plot svg"):
            fail("no plots on the overview")
    finally:
        d.quit()
print("browser: all checks passed")
