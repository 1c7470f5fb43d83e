#!/usr/bin/env python3
"""CPU time of the web process from the dashboard's arrival in the page to its first frame on the
screen, and in the first seconds after that frame.

    bench/dashboard_cpu.py [build folder] [rounds] [--seconds N] [--view home|quenrik|veskor-online]

Each round signs in through the local stand-ins in a fresh home (as the window tests do). The
page notes the moment the dashboard (or the given view) enters it, and the moment its first frame
is on the screen (the engine asks for the next frame once the last has been drawn and
composited); meanwhile the user and system time of the program's WebKitWebProcess is sampled
from /proc every 20 ms, so both spans are read at the page's own moments: the first frame (its
time and CPU), then the N seconds after it (8 by default). Where the GPU is emulated, the first
start on a machine compiles the drawing's shaders (in the web process, for several CPU-seconds,
within the first frame) and keeps them in the user's shader cache for every later start; so rounds
alternate between a first start (the fresh home's empty cache) and a later one (a cache filled by
four warm-up starts beforehand), and both are printed. A view other than home is opened right
after the dashboard appears and measured from its own arrival.
The headline of each: the first frame's time and CPU-seconds and the CPU-seconds of the N seconds
after it, medians; then the rounds, the time line of the median round (CPU-seconds per second)
and the rate afterwards, when the page has nothing left to do; and the document's scrollbar as the
window shows it once the round is over.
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
import threading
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

# Notes the page's clock (milliseconds since the epoch) when the view enters the page; installed
# before the sign-in, on the page that then shows the dashboard.
WATCH = """
const view = arguments[0];
const shown = () => view === 'home' ? document.querySelector('main.home-dashboard')
    : document.querySelector(view === 'quenrik' ? 'main.quenrik-page' : 'main.orvandel-page');
window.__pvlBenchShownAt = null;
const watch = new MutationObserver(() => {
    if (!shown()) return;
    window.__pvlBenchShownAt = performance.timeOrigin + performance.now();
    watch.disconnect();
});
watch.observe(document, {subtree: true, childList: true});
"""

# Answers once the view is in the page and its first frame has been handed to the compositor;
# false if the page watched is gone.
HANDED = """
const done = arguments[arguments.length - 1];
const wait = () => {
    if (window.__pvlBenchShownAt === undefined) return done(false);
    if (!window.__pvlBenchShownAt) return setTimeout(wait, 20);
    requestAnimationFrame(() => setTimeout(() => done(true), 0));
};
wait();
"""

# Answers at the next frame, with the page's clock then: the engine asks for one only once the
# last has been drawn and composited, so the first frame is then on the screen.
PAINTED = """
const done = arguments[arguments.length - 1];
requestAnimationFrame(() => {
    const now = performance.timeOrigin + performance.now();
    setTimeout(() => done(now), 0);
});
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


class Round(session_test.SessionTest):
    def runTest(self):
        pass


class CpuSamples(threading.Thread):
    """The CPU-seconds of one process every 20 ms, against the wall clock, until stopped."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.samples, self.halt = pid, [], threading.Event()
        self.start()

    def run(self):
        while not self.halt.is_set():
            try:
                self.samples.append((time.time(), cpu_seconds(self.pid)))
            except OSError:
                return
            self.halt.wait(0.02)

    def at(self, when):
        """CPU-seconds at the wall-clock time `when`, between the samples around it."""
        before = max((s for s in self.samples if s[0] <= when), default=self.samples[0])
        after = min((s for s in self.samples if s[0] >= when), default=self.samples[-1])
        if after[0] == before[0]:
            return before[1]
        return before[1] + (after[1] - before[1]) * (when - before[0]) / (after[0] - before[0])


def scrollbar(driver):
    """The document's vertical scrollbar as the window shows it: the room it takes beside the page
    (none for an overlay or hidden one) and the rows where its thumb is drawn."""
    room = driver.execute("return innerWidth - document.documentElement.clientWidth")
    if room <= 0:
        return room, []
    width, rows = png_rows(base64.b64decode(driver.request("GET", driver.s("/screenshot"))))
    return room, runs([row[width - room // 2 - 1] for row in rows], warm)


def measure(binary, seconds, view, shader_cache=None):
    """(CPU-s in the N seconds after the first frame, the line of those per half second, the
    rate afterwards, the first frame's CPU-s, the first frame's seconds)."""
    test = Round()
    test.setUp()
    # None: the fresh home's own cache folder, empty.
    test.env.pop("MESA_SHADER_CACHE_DIR", None)
    if shader_cache:
        test.env["MESA_SHADER_CACHE_DIR"] = shader_cache
    try:
        with WebDriver(binary, test.env) as driver:
            wait_until(lambda: session_test.screen(driver) == "sign-in", 20, "the sign-in screen")
            driver.execute(WATCH, view)
            pid = web_process(driver.proc.pid)
            cpu = CpuSamples(pid)
            try:
                test.sign_in(driver)
                if view != "home":
                    driver.execute("[...document.querySelectorAll('.home-hero-actions button')]"
                                   ".find((b) => b.textContent.trim() === arguments[0]).click()",
                                   OPEN[view])
                if not driver.execute_async(HANDED):
                    sys.exit("the page was loaded again after the sign-in")
                painted = driver.execute_async(PAINTED) / 1000
                shown = driver.execute("return window.__pvlBenchShownAt") / 1000
                time.sleep(max(0.0, painted + seconds + 2 - time.time()))
                bar = scrollbar(driver)
            finally:
                cpu.halt.set()
                cpu.join()
        start = cpu.at(painted)
        line = [cpu.at(painted + k / 2) - start for k in range(1, seconds * 2 + 1)]
        idle = (cpu.at(painted + seconds + 2) - cpu.at(painted + seconds)) / 2
        return line[-1], line, idle, start - cpu.at(shown), painted - shown, bar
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
    print(f"view {a.view}, rounds: {a.rounds} (medians); load average %.1f (%d CPUs)"
          % (os.getloadavg()[0], os.cpu_count()))
    for label, found in results.items():
        totals = [r[0] for r in found]
        median = statistics.median(totals)
        print(f"{label}: in the page -> first frame on the screen "
              f"{statistics.median(r[4] for r in found):.2f} s, "
              f"{statistics.median(r[3] for r in found):.2f} CPU-s; the {a.seconds} s after it "
              f"{median:.2f} CPU-s (target < 1.0)")
        chosen = min(found, key=lambda r: abs(r[0] - median))
        steps = [b - a_ for a_, b in zip([0.0] + chosen[1], chosen[1])]
        per_second = [sum(steps[i:i + 2]) for i in range(0, len(steps), 2)]
        print("  rounds: first frame " + ", ".join(f"{r[4]:.2f} s {r[3]:.2f} CPU-s" for r in found)
              + f"; the {a.seconds} s after: " + ", ".join(f"{t:.2f}" for t in totals) + " CPU-s")
        print("  median round, CPU-s per second after the first frame: "
              + " ".join(f"{s:.2f}" for s in per_second))
        print("  afterwards: %.1f%% of a core" % (100 * statistics.median(r[2] for r in found)))
        print("  scrollbar at the end: " + ", ".join(
            f"{room} px beside the page, thumb at rows {thumbs}" if room > 0 and thumbs
            else f"{room} px beside the page, no thumb drawn" for room, thumbs in (r[5] for r in found)))


if __name__ == "__main__":
    main()
