#!/usr/bin/env python3
"""Start-up time and memory of the launcher, side by side with the engine's floor, a bare GTK +
WebKitGTK window showing a trivial page (bench/bare_window.c), in one run.

    bench/startup.py [build folder] [rounds]

Measured twice: with a keyring as a desktop has (a session bus of its own with GNOME Keyring
unlocked on it, as the session test sets one up; the launcher asks it for the remembered session's
key at start-up) and without a session bus at all. Every start is a first start in a fresh home;
both programs see the same environment, and rounds alternate between all four; medians.
Time: from the program's exec (its process's start time, from /proc) to its page's root element
having children, on the page's own clock: a watch set on the page as soon as WebDriver reaches
it notes the moment. Where the root is already mounted when WebDriver first reaches the page, the
floor's page tells when it mounted itself; the launcher's page does not, and its time then counts
until that first look, a bound from above (counted and printed, as it can only make the launcher
look slower).
Memory: the highest sum of the proportional set sizes (PSS) of the program and every process it
started (the web and network processes), sampled for two seconds after the root mounted.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from desktop import Xvfb, WebDriver, make_home, private_environment, remove_home  # noqa: E402
from session_test import PrivateKeyring  # noqa: E402
from procs import descendants, stat_fields  # noqa: E402

# Answers when the page's root has children, with the page's clock then (milliseconds since the
# epoch) and whether it had them already at this first look; null while the page is not there
# yet (the launcher loads it once its services are ready).
MOUNTED = """
const done = arguments[arguments.length - 1];
const root = document.getElementById('root');
if (!root) return done(null);
const now = () => performance.timeOrigin + performance.now();
if (root.children.length > 0) return done({at: window.pvlMountedAt || now(),
                                           noted: !!window.pvlMountedAt, before: true});
const watch = new MutationObserver(() => {
    if (root.children.length === 0) return;
    watch.disconnect();
    done({at: now(), noted: true, before: false});
});
watch.observe(root, {childList: true});
"""


def pss_kib(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def program_pid(driver_pid, binary_name):
    for pid in descendants(driver_pid)[1:]:
        try:
            if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == binary_name:
                return pid
        except OSError:
            pass
    return None


def started_at(pid):
    """The process's start time on the wall clock, in seconds since the epoch."""
    since_boot = int(stat_fields(pid)[19]) / os.sysconf("SC_CLK_TCK")
    return time.time() - time.clock_gettime(time.CLOCK_BOOTTIME) + since_boot


def measure(binary, display, with_keyring):
    """(seconds from exec to the root mounted, peak PSS in KiB, whether only bounded above)."""
    home = make_home()
    keyring = None
    try:
        env = private_environment(display, home)
        if with_keyring:
            keyring = PrivateKeyring(env)
        with WebDriver(binary, env) as driver:
            pid = program_pid(driver.proc.pid, os.path.basename(binary))
            start = started_at(pid)
            deadline = time.monotonic() + 30
            # Looks often while the page is not there, lest it mount between two looks.
            while not (found := driver.execute_async(MOUNTED)):
                if time.monotonic() > deadline:
                    raise TimeoutError("the root did not mount")
                time.sleep(0.005)
            mounted = found["at"] / 1000 - start
            peak = 0
            end = time.monotonic() + 2
            while time.monotonic() < end:
                peak = max(peak, sum(pss_kib(p) for p in descendants(pid)))
                time.sleep(0.1)
        return mounted, peak, not found["noted"]
    finally:
        if keyring:
            keyring.close()
        remove_home(home)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    launcher = os.path.join(build, "tests", "play_veskor_launcher_automation")
    with tempfile.TemporaryDirectory() as tmp:
        bare = os.path.join(tmp, "bare_window")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-o", bare, os.path.join(here, "bare_window.c"), *flags],
                       check=True)
        modes = {"with a keyring": True, "without a session bus": False}
        results = {(mode, side): [] for mode in modes for side in ("launcher", "floor")}
        with Xvfb() as x:
            for _ in range(rounds):
                # Alternate so that every side sees the same machine load.
                for mode, with_keyring in modes.items():
                    results[mode, "launcher"].append(measure(launcher, x.display, with_keyring))
                    results[mode, "floor"].append(measure(bare, x.display, with_keyring))
    print(f"rounds: {rounds} (medians); load average %.1f (%d CPUs)"
          % (os.getloadavg()[0], os.cpu_count()))
    for mode in modes:
        t_l = statistics.median(r[0] for r in results[mode, "launcher"])
        t_f = statistics.median(r[0] for r in results[mode, "floor"])
        m_l = statistics.median(r[1] for r in results[mode, "launcher"])
        m_f = statistics.median(r[1] for r in results[mode, "floor"])
        bounded = sum(r[2] for side in ("launcher", "floor") for r in results[mode, side])
        print(f"{mode}: exec to root mounted: launcher {t_l * 1000:.0f} ms, floor "
              f"{t_f * 1000:.0f} ms, ratio {t_l / t_f:.2f} (target <= 1.30); peak PSS with web "
              f"processes: launcher {m_l / 1024:.1f} MiB, floor {m_f / 1024:.1f} MiB, ratio "
              f"{m_l / m_f:.2f} (target <= 1.30)"
              + (f"; {bounded} starts mounted before WebDriver reached the page, timed to that "
                 "moment" if bounded else ""))


if __name__ == "__main__":
    main()
