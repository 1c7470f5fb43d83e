"""The whole program in a real window: the window's attributes, the page served from the
compiled-in files, a bridge round trip, and the exit status when the window closes.

Usage: window_test.py <automation binary> <release binary>
"""

import os
import subprocess
import sys
import unittest

from desktop import DesktopTestCase, WebDriver, recording_xdg_open, status_wrapper, wait_until

AUTOMATION_BINARY = None
RELEASE_BINARY = None


def window_geometry(display, title):
    """Size of the X window titled `title`, read with xwininfo."""
    out = subprocess.run(["xwininfo", "-display", display, "-name", title],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    values = {}
    for line in out.stdout.splitlines():
        key, _, value = line.strip().partition(":")
        values[key] = value.strip()
    return int(values["Width"]), int(values["Height"])


class WindowTest(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.wrapper, self.status_file = status_wrapper(self.home, AUTOMATION_BINARY)

    def test_window_page_bridge_and_close(self):
        with WebDriver(self.wrapper, self.env) as driver:
            # The page comes from the compiled-in files and its script mounts the root.
            wait_until(lambda: driver.execute(
                "return document.readyState === 'complete' && "
                "document.getElementById('root').children.length > 0"), 20, "the page's root")
            self.assertEqual(driver.execute("return location.href"), "pvl://localhost/index.html")
            self.assertEqual(driver.execute("return document.title"), "Play Veskor Launcher")
            self.assertEqual(window_geometry(self.xvfb.display, "Play Veskor Launcher"), (1100, 720))

            self.assertEqual(driver.invoke("launch_placeholder", {"gameId": "quenrik"}),
                             {"ok": "Launch flow placeholder for quenrik"})
            self.assertEqual(driver.invoke("Hash_file", {"path": "x"}),
                             {"err": "Command Hash_file not found"})
            self.assertEqual(
                driver.invoke("hash_file", {}),
                {"err": "invalid args `path` for command `hash_file`: "
                        "command hash_file missing required key path"})

            # Every file the page refers to is served from the executable.
            types = driver.execute_async(
                "const done = arguments[0];"
                "const urls = [...document.querySelectorAll('script[src], link[href]')]"
                "  .map(e => e.src || e.href).concat(['/images/play-veskor-hero.png']);"
                "Promise.all(urls.map(u => fetch(u).then(r => [r.status, r.headers.get('content-type')])))"
                "  .then(done, e => done(String(e)));")
            self.assertEqual(types, [[200, "text/javascript"], [200, "text/css"], [200, "image/png"]])

            driver.request("DELETE", driver.s("/window"))
            wait_until(lambda: os.path.exists(self.status_file), 20, "the program to end")
        with open(self.status_file) as f:
            self.assertEqual(f.read().strip(), "0")

    def test_outside_addresses_go_to_the_desktop_and_storage_is_kept(self):
        opened = recording_xdg_open(self.home, self.env, line='"$1"')

        with WebDriver(self.wrapper, self.env) as driver:
            wait_until(lambda: driver.execute(
                "return document.getElementById('root').children.length > 0"), 20, "the page")
            driver.execute("localStorage.setItem('pvl-test', 'kept'); "
                           "location.href = 'https://www.veskor.example/news';")
            wait_until(lambda: os.path.exists(opened), 20, "the desktop opener")
            self.assertEqual(driver.execute("return location.href"), "pvl://localhost/index.html")
            driver.request("DELETE", driver.s("/window"))
            wait_until(lambda: os.path.exists(self.status_file), 20, "the program to end")
        with open(opened) as f:
            self.assertEqual(f.read(), "https://www.veskor.example/news\n")

        # A second run of the same user finds what the page stored.
        with WebDriver(self.wrapper, self.env) as driver:
            wait_until(lambda: driver.execute("return document.readyState === 'complete'"), 20,
                       "the page")
            self.assertEqual(driver.execute("return localStorage.getItem('pvl-test')"), "kept")
        self.assertTrue(os.path.isdir(os.path.join(
            self.env["XDG_DATA_HOME"], "example.veskor.launcher", "webview")))

    def test_restart_ends_with_0_and_starts_again_with_the_same_arguments(self):
        marker = f"--pvl-restart-marker-{os.getpid()}"
        with WebDriver(self.wrapper, self.env, args=[marker, "second arg"]) as driver:
            wait_until(lambda: driver.execute(
                "return document.getElementById('root').children.length > 0"), 20, "the page")
            try:
                driver.execute("window.webkit.messageHandlers.pvl.postMessage("
                               "JSON.stringify({cmd: 'plugin:process|restart', args: {}}))")
            except RuntimeError:
                pass  # the program may be gone before the driver hears back
            wait_until(lambda: os.path.exists(self.status_file), 20, "the program to end")
        with open(self.status_file) as f:
            self.assertEqual(f.read().strip(), "0")

        def restarted():
            for pid in os.listdir("/proc"):
                if not pid.isdigit():
                    continue
                try:
                    with open(f"/proc/{pid}/cmdline", "rb") as f:
                        args = f.read().split(b"\0")[:-1]
                except OSError:
                    continue
                if args[1:] == [marker.encode(), b"second arg"]:
                    return int(pid), os.path.realpath(f"/proc/{pid}/exe")
            return None
        pid, exe = wait_until(restarted, 20, "the new start")
        try:
            self.assertEqual(exe, os.path.realpath(AUTOMATION_BINARY))
        finally:
            os.kill(pid, 15)

    def test_without_a_display_start_up_stops_with_101(self):
        env = dict(self.env)
        env.pop("DISPLAY")
        out = subprocess.run([RELEASE_BINARY], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 101)
        self.assertTrue(out.stderr.startswith("error while running Play Veskor Launcher: "),
                        out.stderr)


if __name__ == "__main__":
    AUTOMATION_BINARY, RELEASE_BINARY = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
