#!/usr/bin/python3
"""The station's page in a real browser, on live bench runs.

A station follows a FIFO with its page on (--http); the virtual bench runs
a good Quenmark-8MP and then one with two shorted wires, its terminal going
into the FIFO as it comes. Headless Chromium, driven through chromedriver,
watches the page:

- the live view shows the run's lines while the run goes on (their count
  grows before the verdict is in), then the verdict;
- a work order set on the page (model and serial number) goes with the
  next run;
- the history lists both runs, and a filter (verdict=failed) narrows it;
- the failed run's page marks the shorted rows on the model's wiring table;
- the yield and Pareto charts are drawn (Chart.js instances with data);
- a terminal line that holds markup shows as text, and adds no element;
- the run of the golden unit QM-0002 fails: the attention banner shows on
  every view; removed from the golden set on the line's view under an
  operator's name, the banner goes, and the audit view lists that change
  and the work order with the name and the address;
- a unit failed twice then passed (the bench's runs played again under a
  work order with its serial number): each attempt on the live view, the
  second one in red at the station's retest limit, the unit's view reached
  from its serial number in the history with its three attempts, and both
  yields on the yield view as /api/stats gives them.

Screenshots go into each bench run's records (its --report folder).

    test_browser.py --station P --tester-sim P --agent P --preload P --pins-tool P [--keep DIR]

Exit status 0 passed, 1 failed, 77 skipped (not root: the bench needs it).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from served_station import ServedStation, StationError, die_with_parent

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
SKIP = 77
# The plain model with a module-like free memory runs the shortest bench.
FAST = ["--model", "12", "--avphys-bytes", "1010000000"]
CLEAR = b"\x1bc\x1b[0m"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise Failure(f"timed out after {timeout} s waiting for {what}")


class BenchRun:
    """One bench run whose live terminal goes into the station's FIFO line
    by line (the bench's own summary lines stay out: they are not the
    tester's)."""

    def __init__(self, args, station, scenario, report):
        self.report = report
        self.proc = subprocess.Popen(
            ["/usr/bin/python3", "-m", "bench", "--scenario", scenario, *FAST, "--report", report,
             "--tester-sim", args.tester_sim, "--agent", args.agent, "--preload", args.preload,
             "--pins-tool", args.pins_tool],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, PYTHONPATH=REPO), preexec_fn=die_with_parent)
        self.thread = threading.Thread(target=self._forward, args=(station,), daemon=True)
        self.thread.start()

    def _forward(self, station):
        pending = b""
        while True:
            data = os.read(self.proc.stdout.fileno(), 4096)
            if not data:
                break
            pending += data
            *lines, pending = pending.split(b"\n")
            for line in lines:
                if not line.replace(b"\x1b[0m", b"").startswith(b"bench: "):
                    station.write(line + b"\n")

    def running(self):
        return self.proc.poll() is None

    def finish(self):
        _, err = self.proc.communicate(timeout=300)
        self.thread.join()
        return self.proc.returncode, err.decode(errors="replace")


def browser(work):
    """Chromium under chromedriver, its profile and its temporary files
    (the singleton socket's folder, which a killed browser leaves) inside
    work, which the test removes."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    scratch = os.path.join(work, "chromium")
    os.makedirs(os.path.join(scratch, "tmp"))
    options = webdriver.ChromeOptions()
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,2000", f"--user-data-dir={os.path.join(scratch, 'profile')}"):
        options.add_argument(arg)
    options.binary_location = "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service("/usr/bin/chromedriver", env=dict(os.environ, TMPDIR=os.path.join(scratch, "tmp")))
    return webdriver.Chrome(service=service, options=options)


def count(driver, selector):
    return len(driver.find_elements("css selector", selector))


def text(driver, element_id):
    return driver.find_element("id", element_id).text


def watch_live_run(driver, run, verdict):
    """Samples the live terminal while the bench runs: the lines must show
    up while the run goes on, in several steps, and end with the verdict."""
    samples = []
    deadline = time.monotonic() + 300
    while time.monotonic() < deadline:
        shown = driver.find_element("id", "live-verdict").is_displayed()
        samples.append(count(driver, "#live-terminal .line"))
        if shown:
            break
        time.sleep(0.25)
    check(driver.find_element("id", "live-verdict").is_displayed(), "the live view shows no verdict")
    # Before the verdict the page showed the run in at least two partial
    # states (the boot lines, then some steps): lines as they came.
    growth = sorted(set(samples))
    partial = [c for c in growth if 0 < c < growth[-1]]
    check(len(partial) >= 2, f"the live lines did not come in as the run went on: counts {growth}")
    banner = text(driver, "live-verdict")
    check(banner.startswith("Verdict: " + verdict), f"live verdict {banner!r}, wanted {verdict}")
    terminal = text(driver, "live-terminal")
    check("Waiting for DUT" in terminal, "the live terminal lacks the boot count lines")
    return banner


def browser_checks(args, work, station, driver):
    short_report = os.path.join(work, "bench-wire-short")
    page = station.url
    driver.get(page + "#/live")
    wait_until(lambda: "live" == text(driver, "stream-state"), 10, "the live stream to open")

    # 1. A good run, watched live.
    good_report = os.path.join(work, "bench-good")
    run = BenchRun(args, station, "plain", good_report)
    wait_until(lambda: count(driver, "#live-terminal .line") > 0, 60, "the first live line")
    check(run.running(), "the bench ended before its first line was on the page")
    watch_live_run(driver, run, "ok")
    driver.save_screenshot(os.path.join(good_report, "page-live.png"))
    status, err = run.finish()
    check(status == 0, f"the good bench run ended with status {status}: {err}")
    live_steps = [li.get_attribute("class") for li in driver.find_elements("css selector", "#live-steps li")]
    check(live_steps and all(c == "ok" for c in live_steps), f"live steps {live_steps}")

    # 2. A work order from the page (as a barcode scanner gives it), then a
    #    run with two shorted wires, watched live.
    from selenium.webdriver.support.ui import Select
    Select(driver.find_element("id", "expect-model")).select_by_value("12")
    driver.find_element("id", "expect-serial").send_keys("QM-0002")
    driver.find_element("css selector", "#expect-form button[type=submit]").click()
    wait_until(lambda: "QM-0002" in text(driver, "work-order"), 10, "the work order on the live view")
    short_report = os.path.join(work, "bench-wire-short")
    run = BenchRun(args, station, "wire-short", short_report)
    wait_until(lambda: not driver.find_element("id", "live-verdict").is_displayed(), 60,
               "the next run to start")
    watch_live_run(driver, run, "failed")
    driver.save_screenshot(os.path.join(short_report, "page-live.png"))
    status, _ = run.finish()
    check(status == 1, f"the wire-short bench run ended with status {status}")

    # The golden unit failed: the banner says so, on this view and the others.
    wait_until(lambda: "golden unit QM-0002 failed" in text(driver, "attention-banner"), 30,
               "the attention banner")

    # 3. History: both runs; the verdict filter narrows it to the failed one.
    driver.get(page + "#/history")
    wait_until(lambda: "golden unit QM-0002 failed" in text(driver, "attention-banner"), 10,
               "the attention banner on the history")
    wait_until(lambda: count(driver, "#history-table tbody tr") == 2, 10, "two runs in the history")
    rows = [r.text for r in driver.find_elements("css selector", "#history-table tbody tr")]
    check("browser-bench" in rows[0] and "Quenmark-8MP" in rows[0], f"history rows {rows}")
    driver.find_element("css selector", "#history-filter select[name=verdict] option[value=failed]").click()
    driver.find_element("css selector", "#history-filter button[type=submit]").click()
    wait_until(lambda: count(driver, "#history-table tbody tr") == 1, 10, "the filter to narrow the list")
    row = driver.find_element("css selector", "#history-table tbody tr")
    check("failed" in row.text and "Gpio test" in row.text and "QM-0002" in row.text,
          f"filtered row {row.text!r}")
    check("verdict=failed" in driver.find_element("id", "history-csv").get_attribute("href"),
          "the CSV link does not carry the filter")
    driver.save_screenshot(os.path.join(short_report, "page-history.png"))

    # 4. The failed run's page: the shorted rows marked on the wiring table.
    row.find_element("css selector", "a").click()
    wait_until(lambda: count(driver, "#run-wiring tbody tr") > 0, 10, "the run's wiring table")
    faults = {r.get_attribute("data-tester-pin"): r.find_element("css selector", ".fault-kind").text
              for r in driver.find_elements("css selector", "#run-wiring tbody tr.fault")}
    check(set(faults) == {"PB2", "PC1"}, f"rows marked on the wiring table: {faults}")
    check(all(kind.startswith("short") for kind in faults.values()), f"faults {faults}")
    check("Gpio test" in text(driver, "run-steps"), "the run's steps are missing")
    driver.save_screenshot(os.path.join(short_report, "page-run.png"))

    # 5. The charts, drawn with data.
    driver.get(page + "#/yield")
    wait_until(lambda: count(driver, "#yield-table tbody tr") > 0, 10, "the yield table")
    drawn = driver.execute_script(
        "return ['chart-yield', 'chart-pareto-steps', 'chart-pareto-wires'].map(function (id) {"
        " var c = Chart.getChart(id); return c ? c.data.datasets.map(function (d) {"
        " return d.data.filter(function (v) { return v !== null; }).length; }) : null; });")
    check(all(d and sum(d) > 0 for d in drawn), f"charts without data: {drawn}")
    check(driver.find_element("id", "attention-banner").is_displayed(), "no attention banner on the yield view")
    fpy = text(driver, "yield-table")
    check("50.0 %" in fpy, f"two units, one passed first time: {fpy!r}")
    driver.save_screenshot(os.path.join(short_report, "page-yield.png"))

    # 6. Markup on the terminal stays text: a run whose line is an element.
    driver.get(page + "#/live")
    wait_until(lambda: "live" == text(driver, "stream-state"), 10, "the live stream to reopen")
    hostile = '<img id="injected" src="x" onerror="document.title=\'owned\'">'
    station.write(CLEAR + b"\x1b[0m" + hostile.encode() + b"\r\n")
    wait_until(lambda: hostile in text(driver, "live-terminal"), 10, "the hostile line as text")
    check(count(driver, "#injected") == 0 and driver.title != "owned", "terminal text became markup")

    # 7. The line's view: QM-0002 leaves the golden set under Dana's name;
    #    the banner goes and the audit lists the change and the work order.
    driver.get(page + "#/line")
    wait_until(lambda: "QM-0002" in text(driver, "golden-list"), 10, "the golden set on the line's view")
    driver.find_element("id", "operator-name").send_keys("Dana")
    driver.find_element("id", "golden-serial").send_keys("QM-0002")
    driver.find_element("id", "golden-remove").click()
    wait_until(lambda: text(driver, "golden-result") == "removed", 10, "the golden unit removed")
    wait_until(lambda: not driver.find_element("id", "attention-banner").is_displayed(), 30,
               "the attention banner to go")
    wait_until(lambda: count(driver, "#audit-table tbody tr") == 3, 10, "three changes in the audit view")
    rows = [r.text for r in driver.find_elements("css selector", "#audit-table tbody tr")]
    check("Dana" in rows[0] and "127.0.0.1" in rows[0] and "golden QM-0002 true false" in rows[0],
          f"the golden change in the audit: {rows}")
    check("work_order" in rows[1] and "QM-0002" in rows[1], f"the work order in the audit: {rows}")
    check("command line (--golden)" in rows[2], f"the station's own golden unit in the audit: {rows}")
    driver.save_screenshot(os.path.join(short_report, "page-line.png"))

    # 8. A unit failed twice, then passed: the bench's runs again, under a
    #    work order with its serial number (a slash in it, as some labels
    #    have), at the station's retest limit of 2.
    serial = "QM/0003"
    driver.get(page + "#/live")
    wait_until(lambda: "live" == text(driver, "stream-state"), 10, "the live stream to reopen")
    field = driver.find_element("id", "expect-serial")
    field.clear()
    field.send_keys(serial)
    driver.find_element("css selector", "#expect-form button[type=submit]").click()
    wait_until(lambda: serial in text(driver, "work-order"), 10, "the unit's work order on the live view")
    replays = [("bench-wire-short", "failed", True), ("bench-wire-short", "failed", False), ("bench-good", "ok", False)]
    for attempt, (report, verdict, first) in enumerate(replays, 1):
        with open(os.path.join(work, report, "terminal.log"), "rb") as f:
            station.write(f.read())
        wanted = f"unit {serial}, attempt {attempt}"
        wait_until(lambda: wanted in text(driver, "live-verdict"), 30, f"attempt {attempt} on the live view")
        check(text(driver, "live-verdict").startswith("Verdict: " + verdict), text(driver, "live-verdict"))
        retest = driver.find_element("id", "live-retest")
        if attempt == 2:
            check(retest.is_displayed() and serial in retest.text and "retest limit" in retest.text,
                  f"the retest limit is not said: {retest.text!r}")
            color = driver.execute_script("return getComputedStyle(arguments[0]).color;", retest)
            check(color == "rgb(204, 0, 0)", f"the retest limit is not in red: {color}")
            driver.save_screenshot(os.path.join(work, report, "page-retest-limit.png"))
        else:
            check(not retest.is_displayed(), f"attempt {attempt} says the retest limit: {retest.text!r}")

    # The unit's view, reached from its serial number in the history.
    driver.get(page + "#/history")
    wait_until(lambda: count(driver, "#history-table tbody a.unit-link") > 0, 10, "serial numbers in the history")
    links = [a for a in driver.find_elements("css selector", "#history-table tbody a.unit-link") if a.text == serial]
    check(len(links) == 3, f"the unit's runs in the history: {len(links)}")
    links[0].click()
    wait_until(lambda: count(driver, "#unit-table tbody tr") == 3, 10, "the unit's three attempts")
    check(text(driver, "unit-title") == "Unit " + serial, text(driver, "unit-title"))
    rows = driver.find_elements("css selector", "#unit-table tbody tr")
    shown = [(r.find_element("css selector", ".attempt").text, r.find_element("css selector", ".verdict").text,
              "Gpio test" in r.find_element("css selector", ".failed-steps").text,
              "short" in r.find_element("css selector", ".diagnosis").text,
              "retest-reached" in r.get_attribute("class")) for r in rows]
    check(shown == [("1", "failed", True, True, False), ("2", "failed", True, True, True),
                    ("3", "ok", False, False, False)], f"the unit's attempts: {shown}")
    driver.save_screenshot(os.path.join(work, "bench-good", "page-unit.png"))

    # Both yields on the yield view, as the API gives them.
    _, body, _ = station.get("/api/stats")
    total = json.loads(body)["unit_yield"]["total"]
    check(total["final_pass"] > total["first_pass"] and total["units"] >= 3, f"the unit yields: {total}")
    driver.get(page + "#/yield")
    want = (f"{total['units']} units: first-pass yield {total['first_pass_yield'] * 100:.1f} %, final yield "
            f"{total['final_yield'] * 100:.1f} %, {total['retests_per_unit']:.2f} retests per unit.")
    wait_until(lambda: text(driver, "unit-yield-total") == want, 10, f"the unit yields {want!r}")
    check(count(driver, "#unit-yield-table tbody tr") > 0, "no rows of unit yields")
    drawn = driver.execute_script(
        "return ['chart-unit-yield', 'chart-first-steps', 'chart-first-wires'].map(function (id) {"
        " var c = Chart.getChart(id); return c ? c.data.datasets.map(function (d) {"
        " return d.data.filter(function (v) { return v !== null; }).length; }) : null; });")
    check(all(d and sum(d) > 0 for d in drawn), f"unit charts without data: {drawn}")
    driver.save_screenshot(os.path.join(work, "bench-good", "page-unit-yield.png"))

    severe = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
    check(not severe, f"errors in the page's console: {severe}")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--station", required=True)
    for name in ("tester-sim", "agent", "preload", "pins-tool"):
        p.add_argument("--" + name, required=True)
    p.add_argument("--keep", help="keep the work folder (records, screenshots) here")
    args = p.parse_args()
    if os.geteuid() != 0:
        print("skipped: the bench needs root", file=sys.stderr)
        return SKIP
    work = tempfile.mkdtemp(prefix="station-browser-")
    station = None
    driver = None
    try:
        station = ServedStation(args.station, work, "sqlite:" + os.path.join(work, "runs.sqlite"),
                                "browser-bench", extra=("--golden", "QM-0002", "--retest-limit", "2"))
        driver = browser(work)
        browser_checks(args, work, station, driver)
        print(f"station page checked in Chromium; records and screenshots in {args.keep or work}")
        return 0
    except (Failure, StationError) as e:
        print(f"FAILED: {e}", file=sys.stderr)
        if station is not None:
            print(f"station's standard error:\n{station.errors()}", file=sys.stderr)
        return 1
    finally:
        if driver is not None:
            driver.quit()
        if station is not None:
            station.stop()
        if args.keep:
            shutil.rmtree(args.keep, ignore_errors=True)
            shutil.copytree(work, args.keep, ignore=shutil.ignore_patterns("*.fifo", "chromium"))
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
