"""The window as the desktop shows it. It belongs to the package's desktop entry, as docks match
them: on Wayland by the app id, which must be the entry's name; on X11 by the class and instance,
which must be the entry's StartupWMClass; for the program and its test twin alike, whose file
names differ. On X11 its icons are the packaged ones in every size up to 256 pixels.

Usage: desktop_entry_test.py <automation binary> <release binary> <desktop entry>
"""

import os
import re
import subprocess
import sys
import unittest

from desktop import (DesktopTestCase, WebDriver, Weston, make_home, remove_home, wait_until,
                     wayland_environment)
from layout_test import png_rows
from window_test import wrapper_script

AUTOMATION_BINARY = None
RELEASE_BINARY = None
DESKTOP_ENTRY = None
TITLE = "Play Veskor Launcher"
ICONS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "icons")
# The sign-in screen's gold button, which only the page draws.
GOLD = (0xf8, 0xc1, 0x5c)


def entry():
    """(the entry's name without .desktop, its keys)"""
    with open(DESKTOP_ENTRY) as f:
        keys = dict(line.split("=", 1) for line in f.read().splitlines() if "=" in line)
    return os.path.basename(DESKTOP_ENTRY)[:-len(".desktop")], keys


def app_ids(log_file):
    """The app ids the program gave its Wayland windows, from its WAYLAND_DEBUG=client log."""
    try:
        with open(log_file, "rb") as f:
            text = f.read().decode(errors="replace")
    except FileNotFoundError:
        return []
    return re.findall(r'xdg_toplevel@\d+\.set_app_id\("([^"]*)"\)', text)


def gold_pixels(png):
    _, rows = png_rows(png)
    return sum(1 for row in rows for p in row if all(abs(a - b) <= 6 for a, b in zip(p, GOLD)))


def x_windows(display):
    """[(class instance, class, width, height, id)] of the X windows titled as the program's."""
    out = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"],
                         capture_output=True, text=True).stdout
    return [(m[2], m[3], int(m[4]), int(m[5]), m[1]) for m in re.finditer(
        rf'^\s*(0x[0-9a-f]+) "{TITLE}": \("([^"]*)" "([^"]*)"\)\s+(\d+)x(\d+)', out, re.M)]


def x_icons(display, window):
    """{size: [(r, g, b, a) by rows]} of the window's _NET_WM_ICON."""
    out = subprocess.run(["xprop", "-display", display, "-id", window, "-notype", "32c",
                          "_NET_WM_ICON"], capture_output=True, text=True, check=True).stdout
    numbers = [int(n) for n in out.split("=", 1)[1].replace(",", " ").split()]
    icons = {}
    while numbers:
        width, height, numbers = numbers[0], numbers[1], numbers[2:]
        argb, numbers = numbers[:width * height], numbers[width * height:]
        icons[(width, height)] = [(p >> 16 & 255, p >> 8 & 255, p & 255, p >> 24) for p in argb]
    return icons


class Started:
    """The program started as a player starts it; ended when the block ends."""

    def __init__(self, binary, env, stderr=None):
        self.binary, self.env, self.stderr = binary, env, stderr

    def __enter__(self):
        err = open(self.stderr, "wb") if self.stderr else subprocess.DEVNULL
        try:
            self.proc = subprocess.Popen([self.binary], env=self.env, stdout=subprocess.DEVNULL,
                                         stderr=err)
        finally:
            if self.stderr:
                err.close()
        return self.proc

    def __exit__(self, *exc):
        self.proc.terminate()
        self.proc.wait(30)


class X11Test(DesktopTestCase):
    def shown(self):
        """The program's windows once its window of 1100 x 720 is there."""
        windows = x_windows(self.xvfb.display)
        return windows if any(w[2:4] == (1100, 720) for w in windows) else None

    def test_window_class_is_the_entrys(self):
        _, keys = entry()
        for binary in (RELEASE_BINARY, AUTOMATION_BINARY):
            with self.subTest(os.path.basename(binary)), Started(binary, self.env):
                windows = wait_until(lambda: self.shown(), 60, "the window")
                # The group leader GTK keeps hidden carries a class too: every one is the entry's.
                for instance, klass, *_ in windows:
                    self.assertEqual((instance, klass),
                                     (keys["StartupWMClass"], keys["StartupWMClass"]))
            wait_until(lambda: not x_windows(self.xvfb.display), 30, "the window to go")

    def test_window_icons_are_the_packaged_ones_up_to_256(self):
        packaged = {32: "32x32.png", 64: "64x64.png", 128: "128x128.png", 256: "128x128@2x.png"}
        with Started(RELEASE_BINARY, self.env):
            window = next(w[4] for w in wait_until(lambda: self.shown(), 60, "the window")
                          if w[2:4] == (1100, 720))
            icons = x_icons(self.xvfb.display, window)
        self.assertEqual(sorted(icons), [(n, n) for n in sorted(packaged)])
        for size, name in packaged.items():
            with open(os.path.join(ICONS, name), "rb") as f:
                _, rows = png_rows(f.read())
            want = [p for row in rows for p in row]
            got = icons[(size, size)]
            # Where the icon is opaque its colours are the packaged file's, row by row.
            opaque = [i for i, p in enumerate(got) if p[3] == 255]
            self.assertGreater(len(opaque), size * size // 4, size)
            self.assertEqual([got[i][:3] for i in opaque], [want[i] for i in opaque], size)


class WaylandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.weston = Weston().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.weston.__exit__(None, None, None)

    def setUp(self):
        self.home = make_home()
        self.addCleanup(remove_home, self.home)
        self.env = wayland_environment(self.weston, self.home)
        self.env["WAYLAND_DEBUG"] = "client"

    def test_program_names_the_entry_as_its_app_id(self):
        name, _ = entry()
        log = os.path.join(self.home, "wayland-log")
        with Started(RELEASE_BINARY, self.env, stderr=log):
            ids = wait_until(lambda: app_ids(log), 60, "the window's app id")
        self.assertEqual(ids, [name])

    def test_twin_draws_the_page_names_the_entry_and_ends_with_0_when_closed(self):
        name, _ = entry()
        wrapper, status_file, log = wrapper_script(self.home, AUTOMATION_BINARY)
        with WebDriver(wrapper, self.env) as driver:
            # The page's own answer: the sign-in screen is up (no keyring on this desktop).
            wait_until(lambda: driver.execute(
                "return [...document.querySelectorAll('button')]"
                ".some(b => b.textContent.includes('Log in with Veskor'))"), 60,
                "the sign-in screen")
            self.assertEqual(driver.invoke("plugin:app|name"), {"ok": TITLE})
            self.assertEqual(app_ids(log), [name])
            # What the compositor shows: the page's pixels reach the screen.
            wait_until(lambda: gold_pixels(self.weston.screenshot()) > 1000, 120,
                       "the page on the compositor's screen")

            driver.request("DELETE", driver.s("/window"))

            def status():
                try:
                    with open(status_file) as f:
                        text = f.read()
                except FileNotFoundError:
                    return None
                return text.strip() if text.endswith("\n") else None
            self.assertEqual(wait_until(status, 60, "the program to end"), "0")


if __name__ == "__main__":
    AUTOMATION_BINARY, RELEASE_BINARY, DESKTOP_ENTRY = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1], verbosity=2)
