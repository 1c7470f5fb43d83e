#!/usr/bin/env python3
"""Start-up time and memory of the launcher, side by side with a bare GTK + WebKitGTK window
loading the same page (the engine's floor), in one run.

    bench/startup.py [build folder] [rounds]

Measured twice: with a keyring as a desktop has (a session bus of its own with GNOME Keyring
unlocked on it, as the session test sets one up; the launcher asks it for the remembered session's
key at start-up) and without a session bus at all. Every start is a first start in a fresh home;
both programs see the same environment, and rounds alternate between all four.
Time: from the request that makes WebKitWebDriver start the program to the page's root element
having children, polled through WebDriver. Both programs are started and polled the same way,
so the driver's own share is the same on both sides of the ratio.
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
from desktop import Xvfb, WebDriver, make_home, private_environment, remove_home, wait_until  # noqa: E402
from session_test import PrivateKeyring  # noqa: E402
from procs import descendants  # noqa: E402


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


def measure(binary, args, display, with_keyring):
    home = make_home()
    keyring = None
    try:
        env = private_environment(display, home)
        if with_keyring:
            keyring = PrivateKeyring(env)
        driver = WebDriver(binary, env, args)
        start = time.monotonic()
        with driver:
            wait_until(lambda: driver.execute(
                "return !!document.getElementById('root') && "
                "document.getElementById('root').children.length > 0"), 30, "root mounted")
            mounted = time.monotonic() - start
            pid = program_pid(driver.proc.pid, os.path.basename(binary))
            peak = 0
            end = time.monotonic() + 2
            while time.monotonic() < end:
                peak = max(peak, sum(pss_kib(p) for p in descendants(pid)))
                time.sleep(0.1)
        return mounted, peak
    finally:
        if keyring:
            keyring.close()
        remove_home(home)


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "build"))
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    launcher = os.path.join(build, "tests", "play_veskor_launcher_automation")
    dist = os.path.join(build, "dist")
    with tempfile.TemporaryDirectory() as tmp:
        bare = os.path.join(tmp, "bare_window")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "webkit2gtk-4.1", "gtk+-3.0"],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", "-o", bare, os.path.join(here, "bare_window.c"), *flags], check=True)
        modes = {"with a keyring": True, "without a session bus": False}
        results = {(mode, side): [] for mode in modes for side in ("launcher", "floor")}
        with Xvfb() as x:
            for _ in range(rounds):
                # Alternate so that every side sees the same machine load.
                for mode, with_keyring in modes.items():
                    results[mode, "launcher"].append(measure(launcher, [], x.display, with_keyring))
                    results[mode, "floor"].append(measure(bare, [dist], x.display, with_keyring))
    print(f"rounds: {rounds} (medians)")
    for mode in modes:
        t_l = statistics.median(r[0] for r in results[mode, "launcher"])
        t_f = statistics.median(r[0] for r in results[mode, "floor"])
        m_l = statistics.median(r[1] for r in results[mode, "launcher"])
        m_f = statistics.median(r[1] for r in results[mode, "floor"])
        print(f"{mode}: exec to root mounted: launcher {t_l * 1000:.0f} ms, floor "
              f"{t_f * 1000:.0f} ms, ratio {t_l / t_f:.2f} (target <= 1.30); peak PSS with web "
              f"processes: launcher {m_l / 1024:.1f} MiB, floor {m_f / 1024:.1f} MiB, ratio "
              f"{m_l / m_f:.2f} (target <= 1.30)")


if __name__ == "__main__":
    main()
