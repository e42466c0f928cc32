"""simhost view's page in a real headless browser (tests/browser/browser.py):
  run SIMHOST SCENARIO      a run opened: the first picture, a zoom to a window of 100
                            steps whose plotted values are read back and compared with
                            trace.csv, and two cursors set by mouse clicks, their times and
                            each signal's values at both read back and compared
  sweep SIMHOST SCENARIO    a sweep opened: its table sorted by clicks on a heading and
                            filtered, a case clicked, its values and rerun command shown, the
                            rerun button pressed and the run it made opened
  screenshot SIMHOST FOLDER PNG   the page of a run's folder with two cursors set, as a picture
Exit status 0 when everything holds, 1 naming what does not, 77 (skipped) without chromium."""

import csv
import json
import math
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from browser import Browser, chromium_program  # noqa: E402

failures = []
checks = [0]


def check(condition, what):
    checks[0] += 1
    if not condition:
        failures.append(what)
        print("FAILED:", what, file=sys.stderr)


def read_trace(path):
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        return header, [[float(v) for v in row] for row in reader]


class View:
    """simhost view FOLDER as a process: its printed address, and Ctrl-C at the end."""

    def __init__(self, simhost, folder):
        self.process = subprocess.Popen([simhost, "view", folder], stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
        line = self.process.stdout.readline()
        found = re.search(r"http://127\.0\.0\.1:\d+/[0-9a-f]{32}/", line)
        if not found:
            self.process.kill()
            raise RuntimeError("simhost view printed no address: " + line)
        self.url = found.group(0)

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        try:
            status = self.process.wait(20)
        except subprocess.TimeoutExpired:
            self.process.kill()
            status = self.process.wait()
        check(status == 0, f"simhost view ends on Ctrl-C with status 0 (got {status})")


def open_page(browser, url):
    browser.navigate(url)
    browser.wait_for("document.body && document.body.dataset.ready === 'yes'")


def run_test(simhost, scenario, work):
    folder = os.path.join(work, "run")
    subprocess.run([simhost, "run", scenario, "-q", "-o", folder], check=True)
    header, rows = read_trace(os.path.join(folder, "trace.csv"))
    view = View(simhost, folder)
    browser = Browser()
    try:
        open_page(browser, view.url)
        check(browser.evaluate("simhostView.bucketRows()") > 1, "the whole run's first picture is min..max per column")
        # The time axis in a unit that reads: the demo's 10 ms as 1 ms, 2 ms ... (not 1.00e-3).
        ticks = browser.evaluate("[...document.querySelectorAll('.dygraph-axis-label-x')].map(e => e.textContent)")
        check(ticks and all(x == "0" or x.endswith(" ms") for x in ticks) and "5 ms" in ticks,
              f"the time ticks are in ms: {ticks}")
        # A window of 100 steps in the middle of the run.
        k0 = len(rows) // 2
        t0, t1 = rows[k0][0], rows[k0 + 99][0]
        browser.evaluate(f"simhostView.showWindow({t0!r}, {t1!r})")
        check(browser.evaluate("simhostView.bucketRows()") == 1, "a window of 100 steps shows every step")
        for r in browser.evaluate("simhostView.ranges()"):
            check(r == [t0, t1], f"each panel shows {t0}..{t1} (got {r})")
        plotted = browser.evaluate("simhostView.plotted()")
        check(len(plotted) >= 3, "several panels are shown")
        row_of_time = {row[0]: k for k, row in enumerate(rows)}
        for panel in plotted:
            c = header.index(panel["column"])
            seen = set()
            for t, (low, mid, high) in panel["data"]:
                k = row_of_time.get(t)
                check(k is not None, f"{panel['column']}: t = {t!r} is a step of trace.csv")
                if k is None:
                    continue
                seen.add(k)
                check(low == mid == high == rows[k][c],
                      f"{panel['column']} at step {k}: plotted {low}, {mid}, {high}, trace.csv {rows[k][c]!r}")
            check(set(range(k0, k0 + 100)) <= seen, f"{panel['column']}: every one of the 100 steps is plotted")
        # Cursors by mouse: a click puts A, a shift-click B.
        ka, kb = k0 + 20, k0 + 70
        xa, ya = browser.evaluate(f"simhostView.pixelOf(0, {rows[ka][0]!r})")
        xb, yb = browser.evaluate(f"simhostView.pixelOf(1, {rows[kb][0]!r})")
        browser.click(xa, ya)
        browser.click(xb, yb, shift=True)
        browser.wait_for("(c => c.rowA !== null && c.rowB !== null && c.table.length && c.table[0].b !== '')"
                         "(simhostView.cursors())")
        cursors = browser.evaluate("simhostView.cursors()")
        nearest = lambda t: min(range(len(rows)), key=lambda k: abs(rows[k][0] - t))  # noqa: E731
        check(cursors["rowA"] == ka == nearest(cursors["a"]), f"cursor A is at step {ka} (got {cursors['rowA']})")
        check(cursors["rowB"] == kb == nearest(cursors["b"]), f"cursor B is at step {kb} (got {cursors['rowB']})")
        dt = cursors["b"] - cursors["a"]
        check(math.isclose(float(cursors["dt"]), dt, rel_tol=1e-7), f"B - A is {dt} (shown {cursors['dt']})")
        check(math.isclose(float(cursors["f"]), 1 / dt, rel_tol=1e-7), f"1/dt is {1 / dt} (shown {cursors['f']})")
        for entry in cursors["table"]:
            c = header.index(entry["column"])
            check(float(entry["a"]) == rows[ka][c], f"{entry['column']} at A: {entry['a']} against {rows[ka][c]!r}")
            check(float(entry["b"]) == rows[kb][c], f"{entry['column']} at B: {entry['b']} against {rows[kb][c]!r}")
        check(len(cursors["table"]) == len(header), "the cursors' table has every column")
    finally:
        browser.close()
        view.stop()


SWEEP = """scenario = "{scenario}"
[set]
"run.stop" = 0.002
[[axis]]
key = "plant.r"
values = [2.0, 0.5, 1.0]
[montecarlo]
count = 2
seed = 3
vary = {{ "plant.l" = {{ tolerance = 0.1 }} }}
"""


def column_texts(browser, column):
    return browser.evaluate(f"(() => {{ const i = [...document.querySelectorAll('#results th')]"
                            f".findIndex(th => th.dataset.column === {json.dumps(column)});"
                            "return [...document.querySelectorAll('#results tbody tr')].map(tr => tr.cells[i].textContent); })()")


def sweep_test(simhost, scenario, work):
    sweep_file = os.path.join(work, "sweep.toml")
    with open(sweep_file, "w") as f:
        f.write(SWEEP.format(scenario=os.path.abspath(scenario)))
    folder = os.path.join(work, "sweep")
    subprocess.run([simhost, "sweep", sweep_file, "-q", "-o", folder], check=True)
    with open(os.path.join(folder, "results.json")) as f:
        results = json.load(f)["rows"]
    view = View(simhost, folder)
    browser = Browser()
    try:
        open_page(browser, view.url)
        check(len(column_texts(browser, "case")) == len(results), "the table has every case")
        for column, key in (("plant.r", "plant.r"), ("last_tenth.measured_mean", "last_tenth.measured_mean")):
            browser.click_element(f'#results th[data-column="{column}"]')
            up = [float(v) for v in column_texts(browser, column)]
            check(up == sorted(up), f"a click on {column} sorts the table up: {up}")
            check(sorted(up) == sorted(float(f"{r[key]:.8g}") for r in results), f"{column}: the table's values")
            browser.click_element(f'#results th[data-column="{column}"]')
            down = [float(v) for v in column_texts(browser, column)]
            check(down == sorted(up, reverse=True), f"a second click on {column} sorts it down: {down}")
        browser.click_element("#filter")
        browser.type_text("plant.r>0.9")
        shown = column_texts(browser, "plant.r")
        check(len(shown) == sum(1 for r in results if r["plant.r"] > 0.9) and all(float(v) > 0.9 for v in shown),
              f"the filter plant.r>0.9 keeps those cases: {shown}")
        browser.evaluate("(() => { const f = document.getElementById('filter'); f.value = '';"
                         "f.dispatchEvent(new Event('input')); })()")
        # A case: its values, status and the command that reruns it with traces; then the button.
        case = next(r for r in results if r["case"] == 3)
        browser.click_element('#results tbody tr[data-case="3"] td')
        browser.wait_for("document.getElementById('case-title').textContent === 'Case 3'")
        for key in ("plant.r", "plant.l"):
            shown = browser.evaluate(f"document.querySelector('#case-values td[data-key=\"{key}\"]').textContent")
            check(math.isclose(float(shown), case[key], rel_tol=1e-7), f"case 3's {key}: {shown} against {case[key]}")
        status = browser.evaluate("document.getElementById('case-status').textContent")
        check(case["status"] in status, f"case 3's status is shown: {status}")
        command = browser.evaluate("document.getElementById('case-command').textContent")
        check(f"--set plant.l={case['plant.l']!r}" in command and "cases/3" in command,
              f"the command reruns case 3 with its values into cases/3: {command}")
        browser.click_element("#rerun")
        browser.wait_for("location.hash === '#run=cases%2F3' && document.body.dataset.ready === 'yes'", timeout=60)
        check(os.path.exists(os.path.join(folder, "cases", "3", "trace.bin")), "the rerun wrote cases/3/trace.bin")
        plotted = browser.evaluate("simhostView.plotted()")
        check(plotted and plotted[0]["data"] and plotted[0]["data"][0][0] == 0, "the rerun case's traces are shown")
    finally:
        browser.close()
        view.stop()


def screenshot(simhost, folder, png):
    view = View(simhost, folder)
    browser = Browser()
    try:
        browser.call("Emulation.setDeviceMetricsOverride", width=1500, height=1240, deviceScaleFactor=1, mobile=False)
        open_page(browser, view.url)
        browser.evaluate("simhostView.setCursor('a', 0.0012).then(() => simhostView.setCursor('b', 0.0035))")
        browser.screenshot(png)
    finally:
        browser.close()
        view.stop()


def main():
    if chromium_program() is None:
        print("chromium is not installed (Debian's package chromium): skipped")
        return 77
    what, simhost = sys.argv[1], sys.argv[2]
    if what == "screenshot":
        screenshot(simhost, sys.argv[3], sys.argv[4])
        return 0
    work = tempfile.mkdtemp(prefix="simhost-view-test-")
    try:
        {"run": run_test, "sweep": sweep_test}[what](simhost, sys.argv[3], work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{checks[0] - len(failures)} of {checks[0]} checks hold")
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
