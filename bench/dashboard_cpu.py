#!/usr/bin/env python3
"""CPU time of the web process in the first seconds after the dashboard has painted.

    bench/dashboard_cpu.py [build folder] [rounds] [--seconds N] [--view home|quenrik|veskor-online]

Each round signs in through the local stand-ins in a fresh home (as the window tests do), waits
until the dashboard is in the page and its first frame has been drawn and is on the screen (the
engine asks for the next frame), then reads the user and system time of the program's
WebKitWebProcess from /proc for N seconds (8 by default). Where the GPU is emulated, the first
start on a machine compiles the drawing's shaders (in the web process, for several CPU-seconds,
within the first frame) and keeps them in the user's shader cache for every later start; so rounds
alternate between a first start (the fresh home's empty cache) and a later one (a cache filled by
four warm-up starts beforehand), and both are printed. A view other than home is opened right
after the dashboard appears and measured from its own first frames.
Printed for each: CPU-seconds in the window per round, their median, the time line of the median
round (CPU-seconds per second), the rate afterwards, when the page has nothing left to do, and
what drawing the first frame cost (from its hand-over to the compositor until it was on the
screen), and the document's scrollbar as the window shows it once the round is over.
The engine's own environment variables reach the program, so its drawing paths can be compared
(WEBKIT_SKIA_ENABLE_CPU_RENDERING=1 paints on the CPU and composites with GL as before).
Fixtures: tests/fixtures, or the folder PVL_FIXTURES names.
"""

import argparse
import base64
import os
import shutil
import statistics
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
repo = os.path.normpath(os.path.join(here, ".."))
sys.path.insert(0, os.path.join(repo, "tests", "e2e"))
import repair_test  # noqa: E402
import session_test  # noqa: E402
from desktop import WebDriver, wait_until  # noqa: E402
from layout_test import png_rows  # noqa: E402
from look_test import runs, warm  # noqa: E402
from procs import cpu_seconds, descendants  # noqa: E402

# Answers once the dashboard (or the given view) is in the page and its first frame has been
# handed to the compositor.
HANDED = """
const done = arguments[arguments.length - 1];
const view = arguments[0];
const shown = () => view === 'home' ? document.querySelector('main.home-dashboard')
    : document.querySelector(view === 'quenrik' ? 'main.quenrik-page' : 'main.orvandel-page');
const wait = () => {
    if (!shown()) return setTimeout(wait, 20);
    requestAnimationFrame(() => setTimeout(() => done(true), 0));
};
wait();
"""

# Answers at the next frame: the engine asks for one only once the last has been drawn and
# composited, so the first frame is then on the screen. What comes after is measured.
PAINTED = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => setTimeout(() => done(true), 0));
"""

OPEN = {"quenrik": "Play Quenrik", "veskor-online": "Orvandel"}


def web_process(driver_pid):
    for pid in descendants(driver_pid):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip().startswith("WebKitWebProces"):
                    return pid
        except OSError:
            pass
    return None


def scrollbar(driver):
    """The document's vertical scrollbar as the window shows it: the room it takes beside the page
    (none for an overlay or hidden one) and the rows where its thumb is drawn."""
    room = driver.execute("return innerWidth - document.documentElement.clientWidth")
    if room <= 0:
        return room, []
    width, rows = png_rows(base64.b64decode(driver.request("GET", driver.s("/screenshot"))))
    return room, runs([row[width - room // 2 - 1] for row in rows], warm)


class Round(session_test.SessionTest):
    def runTest(self):
        pass


def measure(binary, seconds, view, shader_cache=None):
    test = Round()
    test.setUp()
    # None: the fresh home's own cache folder, empty.
    test.env.pop("MESA_SHADER_CACHE_DIR", None)
    if shader_cache:
        test.env["MESA_SHADER_CACHE_DIR"] = shader_cache
    try:
        with WebDriver(binary, test.env) as driver:
            test.sign_in(driver)
            if view != "home":
                driver.execute("[...document.querySelectorAll('.home-hero-actions button')]"
                               ".find((b) => b.textContent.trim() === arguments[0]).click()",
                               OPEN[view])
            driver.execute_async(HANDED, view)
            pid = web_process(driver.proc.pid)
            handed = cpu_seconds(pid)
            driver.execute_async(PAINTED)
            start, t0 = cpu_seconds(pid), time.monotonic()
            line = []
            for k in range(1, seconds * 2 + 1):
                time.sleep(max(0.0, t0 + k / 2 - time.monotonic()))
                line.append(cpu_seconds(pid) - start)
            after = cpu_seconds(pid)
            time.sleep(2)
            idle = (cpu_seconds(pid) - after) / 2
            bar = scrollbar(driver)
        return line[-1], line, idle, start - handed, bar
    finally:
        test.doCleanups()
        test.tearDown()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build", nargs="?", default=os.path.join(repo, "build"))
    p.add_argument("rounds", nargs="?", type=int, default=3)
    p.add_argument("--seconds", type=int, default=8)
    p.add_argument("--view", choices=["home", "quenrik", "veskor-online"], default="home")
    a = p.parse_args()
    binary = os.path.join(os.path.abspath(a.build), "tests", "play_veskor_launcher_automation")
    fixtures = os.environ.get("PVL_FIXTURES") or os.path.join(repo, "tests", "fixtures")
    repair_test.FIXTURES = session_test.FIXTURES = os.path.abspath(fixtures)
    shader_cache = tempfile.mkdtemp(prefix="pvl-bench-shaders-")
    Round.setUpClass()
    try:
        # A few starts fill the cache: each adds the variants it happened to need.
        for _ in range(4):
            measure(binary, a.seconds, a.view, shader_cache)
        results = {"first start, no shader cache": [], "later start, shader cache kept": []}
        for _ in range(a.rounds):
            results["first start, no shader cache"].append(measure(binary, a.seconds, a.view))
            results["later start, shader cache kept"].append(
                measure(binary, a.seconds, a.view, shader_cache))
    finally:
        Round.tearDownClass()
        shutil.rmtree(shader_cache, ignore_errors=True)
    print(f"view {a.view}, rounds: {a.rounds}")
    for label, found in results.items():
        totals = [r[0] for r in found]
        median = statistics.median(totals)
        chosen = min(found, key=lambda r: abs(r[0] - median))
        steps = [b - a_ for a_, b in zip([0.0] + chosen[1], chosen[1])]
        per_second = [sum(steps[i:i + 2]) for i in range(0, len(steps), 2)]
        print(f"{label}: web process CPU in the first {a.seconds} s after the dashboard painted: "
              + ", ".join(f"{t:.2f}" for t in totals) + f" CPU-s, median {median:.2f} (target < 1.0)")
        print("  median round, CPU-s per second: " + " ".join(f"{s:.2f}" for s in per_second))
        print("  drawing the first frame (from its hand-over to the screen): %.2f CPU-s median"
              % statistics.median(r[3] for r in found))
        print("  afterwards: %.1f%% of a core" % (100 * statistics.median(r[2] for r in found)))
        drawn = [r[4] for r in found]
        print("  scrollbar at the end: " + ", ".join(
            f"{room} px beside the page, thumb at rows {thumbs}" if room > 0 and thumbs
            else f"{room} px beside the page, no thumb drawn" for room, thumbs in drawn))


if __name__ == "__main__":
    main()
