#!/usr/bin/env python3
"""Start-up time and memory of the launcher, side by side with the engine's floor, a bare GTK +
WebKitGTK window showing a trivial page (bench/bare_window.c), in one run.

    unshare -n sh -c 'ip link set lo up && bench/startup.py [build folder] [rounds]'

(a network namespace of its own: the remembered session is made by one sign-in through the
window tests' stand-in, whose redirect listens on a fixed loopback port).

Measured three ways: with a keyring as a desktop has (a session bus of its own with GNOME Keyring
unlocked on it, as the session test sets one up), the same with a remembered session (a copy of a
home in which the launcher signed in once with "Remember this device"; its page opens the entry
with the keyring's key), and without a session bus at all. Every start is otherwise a first start
in a fresh home; both programs see the same environment, and rounds alternate between all of
them; medians.
Time: from the program's exec (its process's start time, from /proc) to its page's root element
having children, and to the screen the player waits for (the sign-in screen, main.login-shell, or
with a remembered session the dashboard, main.dashboard), on the page's own clock: a watch set on
the page as soon as WebDriver reaches it notes each moment. Where one is there already when
WebDriver first reaches the page, the floor's page tells when it mounted itself; the launcher's
page does not, and its time then counts until that first look, a bound from above (counted and
printed, as it can only make the launcher look slower). The floor has no screens: its root
mounted is what each screen of the launcher is set beside.
Memory: the highest sum of the proportional set sizes (PSS) of the program and every process it
started (the web and network processes), sampled for two seconds after the screen showed.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "tests", "e2e"))
from desktop import Xvfb, WebDriver, make_home, private_environment, remove_home  # noqa: E402
from session_test import (ENTRY, PrivateKeyring, has_text, sign_in,  # noqa: E402
                          sign_in_through_standin, storage_bytes)
from procs import descendants, stat_fields  # noqa: E402
import repair_test  # noqa: E402

# The stand-in of the maker's services reads its answers from the fixtures.
repair_test.FIXTURES = os.path.join(here, "..", "tests", "fixtures")

# Answers once the page's root has children and holds an element that `selector` (the first
# argument) finds, with the page's clock at each (milliseconds since the epoch) and whether each
# was seen to happen (else it was there at this first look); null while the page is not there
# yet (the launcher loads it once its services are ready).
WATCH = """
const selector = arguments[0];
const done = arguments[arguments.length - 1];
const root = document.getElementById('root');
if (!root) return done(null);
const now = () => performance.timeOrigin + performance.now();
const seen = {};
const note = (name, there, first) => {
  if (seen[name] || !there) return;
  const told = first && window.pvlMountedAt;
  seen[name] = {at: told ? window.pvlMountedAt : now(), noted: !first || !!told};
};
const look = (first) => {
  note('root', root.children.length > 0, first);
  note('screen', root.querySelector(selector) !== null, first);
  return seen.root && seen.screen;
};
if (look(true)) return done(seen);
const watch = new MutationObserver(() => {
  if (!look(false)) return;
  watch.disconnect();
  done(seen);
});
watch.observe(root, {childList: true, subtree: true});
"""

# name: (a keyring, a remembered session, the launcher's screen, what it is called)
MODES = {
    "with a keyring": (True, False, "main.login-shell", "the sign-in screen"),
    "with a keyring and a remembered session": (True, True, "main.dashboard", "the dashboard"),
    "without a session bus": (False, False, "main.login-shell", "the sign-in screen"),
}
FLOOR_SCREEN = "p"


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


def remembered_home(launcher, display):
    """A home in which the launcher has signed in once with "Remember this device": the sealed
    entry in its storage, the key in its login keyring."""
    home = make_home()
    env = private_environment(display, home)
    standin = sign_in_through_standin(home, env)
    keyring = PrivateKeyring(env)
    try:
        with WebDriver(launcher, env) as driver:
            sign_in(driver, home)
            deadline = time.monotonic() + 60
            # The engine writes its storage on its own schedule.
            while not has_text(storage_bytes(env), ENTRY):
                if time.monotonic() > deadline:
                    raise TimeoutError("the remembered entry did not reach the storage file")
                time.sleep(0.1)
    finally:
        keyring.close()
        standin.close()
    return home


def measure(binary, display, with_keyring, template, selector):
    """{"root": seconds, "screen": seconds}, peak PSS in KiB, how many were bounded above."""
    if template:
        # The caches stay behind, so that the start is a first one but for the session.
        home = tempfile.mkdtemp(prefix="pvl-home-")
        os.rmdir(home)
        shutil.copytree(template, home, symlinks=True,
                        ignore=shutil.ignore_patterns("runtime", ".cache"))
    else:
        home = make_home()
    keyring = None
    try:
        env = private_environment(display, home)
        if with_keyring:
            keyring = PrivateKeyring(env)
        with WebDriver(binary, env) as driver:
            pid = program_pid(driver.proc.pid, os.path.basename(binary))
            start = started_at(pid)
            deadline = time.monotonic() + 60
            # Looks often while the page is not there, lest it mount between two looks.
            while not (found := driver.execute_async(WATCH, selector)):
                if time.monotonic() > deadline:
                    raise TimeoutError("the page did not show " + selector)
                time.sleep(0.005)
            times = {name: seen["at"] / 1000 - start for name, seen in found.items()}
            bounded = sum(not seen["noted"] for seen in found.values())
            peak = 0
            end = time.monotonic() + 2
            while time.monotonic() < end:
                peak = max(peak, sum(pss_kib(p) for p in descendants(pid)))
                time.sleep(0.1)
        return times, peak, bounded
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
        results = {(mode, side): [] for mode in MODES for side in ("launcher", "floor")}
        with Xvfb() as x:
            template = remembered_home(launcher, x.display)
            try:
                for _ in range(rounds):
                    # Alternate so that every side sees the same machine load.
                    for mode, (with_keyring, remembered, screen, _) in MODES.items():
                        kept = template if remembered else None
                        results[mode, "launcher"].append(
                            measure(launcher, x.display, with_keyring, kept, screen))
                        results[mode, "floor"].append(
                            measure(bare, x.display, with_keyring, kept, FLOOR_SCREEN))
            finally:
                remove_home(template)
    print(f"rounds: {rounds} (medians); load average %.1f (%d CPUs)"
          % (os.getloadavg()[0], os.cpu_count()))
    for mode, (_, _, _, called) in MODES.items():
        def median(side, what):
            return statistics.median(r[0][what] for r in results[mode, side])
        floor = median("floor", "root")
        root, screen = median("launcher", "root"), median("launcher", "screen")
        m_l = statistics.median(r[1] for r in results[mode, "launcher"])
        m_f = statistics.median(r[1] for r in results[mode, "floor"])
        bounded = sum(r[2] for side in ("launcher", "floor") for r in results[mode, side])
        print(f"{mode}: exec to root mounted: launcher {root * 1000:.0f} ms, floor "
              f"{floor * 1000:.0f} ms, ratio {root / floor:.2f}; exec to {called}: launcher "
              f"{screen * 1000:.0f} ms, {(screen - root) * 1000:.0f} ms after the root, ratio "
              f"to the floor's root {screen / floor:.2f} (target <= 1.30); peak PSS with web "
              f"processes: launcher {m_l / 1024:.1f} MiB, floor {m_f / 1024:.1f} MiB, ratio "
              f"{m_l / m_f:.2f} (target <= 1.30)"
              + (f"; {bounded} moments were there before WebDriver reached the page, timed to "
                 "that moment" if bounded else ""))


if __name__ == "__main__":
    main()
