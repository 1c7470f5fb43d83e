"""The whole program in a real window: the window's attributes, the page served from the
compiled-in files, a bridge round trip, and the exit status when the window closes.

Usage: window_test.py <automation binary> <release binary> <fake settings portal>
"""

import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

from desktop import (DesktopTestCase, WebDriver, private_environment, recording_xdg_open,
                     wait_until)

AUTOMATION_BINARY = None
RELEASE_BINARY = None
FAKE_PORTAL = None
TITLE = "Play Veskor Launcher"


def window_place(display, title):
    """Position and size of the X window titled `title`, read with xwininfo."""
    out = subprocess.run(["xwininfo", "-display", display, "-name", title],
                         capture_output=True, text=True)
    if out.returncode != 0:
        return None
    values = dict(line.strip().partition(":")[::2] for line in out.stdout.splitlines())
    return tuple(int(values[k].strip()) for k in
                 ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"))


class XImage(ctypes.Structure):
    class Funcs(ctypes.Structure):
        _fields_ = [("create_image", ctypes.c_void_p),
                    ("destroy_image", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p))]

    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_ubyte)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int), ("red_mask", ctypes.c_ulong),
                ("green_mask", ctypes.c_ulong), ("blue_mask", ctypes.c_ulong),
                ("obdata", ctypes.c_void_p), ("f", Funcs)]


def brightness_while_starting(display, seconds):
    """The mean brightness (0 to 1) of the launcher's window, read from the X server again and
    again from the moment the window is there, for `seconds`."""
    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XGetImage.restype = ctypes.POINTER(XImage)
    x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                            ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    dpy = x.XOpenDisplay(display.encode())
    root = x.XDefaultRootWindow(dpy)
    place = wait_until(lambda: window_place(display, TITLE), 20, "the window")
    frames = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        left, top, width, height = window_place(display, TITLE) or place
        image = x.XGetImage(dpy, root, left, top, width, height, 0xFFFFFFFF, 2)  # ZPixmap
        if not image:
            continue
        img = image.contents
        total, n = 0, 0
        for row in range(0, img.height, 8):
            base = row * img.bytes_per_line
            for col in range(0, img.width, 8):
                p = base + col * 4  # 24-bit screen: blue, green, red, unused
                total += img.data[p] + img.data[p + 1] + img.data[p + 2]
                n += 3
        frames.append(total / n / 255)
        img.f.destroy_image(ctypes.cast(image, ctypes.c_void_p))
    x.XCloseDisplay(ctypes.c_void_p(dpy))
    return frames


def wrapper_script(home, binary):
    """A script that runs `binary` with its arguments, keeping its standard error and then its
    exit status in files; WebDriver starts the script, so a test can see how the program ended.
    Returns (script, status file, standard error file)."""
    status = os.path.join(home, "status")
    stderr = os.path.join(home, "stderr")
    wrapper = os.path.join(home, "launcher")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{binary}" "$@" 2>>"{stderr}"\necho $? > "{status}"\n')
    os.chmod(wrapper, 0o700)
    return wrapper, status, stderr


def has_ended(pid):
    """Whether the process `pid`, not a child of ours, is gone or only waits to be reaped."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def find_process(args):
    """(pid, /proc/<pid>/exe) of the process whose arguments after its path are `args`."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                found = f.read().split(b"\0")[:-1]
        except OSError:
            continue
        if found[1:] == [a.encode() for a in args]:
            return int(pid), f"/proc/{pid}/exe"
    return None


def environment_of(pid, name):
    """The value of `name` in the environment the process `pid` was started with, or None."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        for entry in f.read().split(b"\0"):
            key, _, value = entry.partition(b"=")
            if key == name.encode():
                return value.decode()
    return None


def engine_process(home):
    """The web engine's page process of the program whose HOME is `home`."""
    def find():
        for pid in os.listdir("/proc"):
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if not f.read().startswith("WebKitWebProces"):
                        continue
                if environment_of(pid, "HOME") == home:
                    return int(pid)
            except OSError:
                continue
        return None
    return wait_until(find, 20, "the engine's page process")


class WindowTest(DesktopTestCase):
    def setUp(self):
        super().setUp()
        self.wrapper, self.status_file, self.stderr_file = wrapper_script(self.home,
                                                                          AUTOMATION_BINARY)

    def ended_with(self):
        # The shell creates the file before it writes the status into it.
        def status():
            try:
                with open(self.status_file) as f:
                    text = f.read()
            except FileNotFoundError:
                return None
            return text.strip() if text.endswith("\n") else None
        status = wait_until(status, 20, "the program to end")
        with open(self.stderr_file) as f:
            return status, f.read()

    def restart_from_the_page(self, driver):
        try:
            driver.execute("window.webkit.messageHandlers.pvl.postMessage("
                           "JSON.stringify({cmd: 'plugin:process|restart', args: {}}))")
        except RuntimeError:
            pass  # the program may be gone before the driver hears back

    def test_window_page_bridge_and_close(self):
        with WebDriver(self.wrapper, self.env) as driver:
            # The page comes from the compiled-in files and its script mounts the root.
            wait_until(lambda: driver.execute(
                "return document.readyState === 'complete' && "
                "document.getElementById('root').children.length > 0"), 20, "the page's root")
            self.assertEqual(driver.execute("return location.href"), "pvl://localhost/index.html")
            self.assertEqual(driver.execute("return document.title"), "Play Veskor Launcher")
            self.assertEqual(window_place(self.xvfb.display, TITLE)[2:], (1100, 720))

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
            status, stderr = self.ended_with()
        self.assertEqual(status, "0")
        # Closing is silent: nothing of GTK's complaints about destroyed widgets.
        self.assertNotIn("CRITICAL", stderr)
        self.assertNotIn("assertion", stderr)

    def test_outside_addresses_go_to_the_desktop_and_storage_is_kept(self):
        opened = recording_xdg_open(self.home, self.env, line='"$1"')

        with WebDriver(self.wrapper, self.env) as driver:
            wait_until(lambda: driver.execute(
                "return document.getElementById('root').children.length > 0"), 20, "the page")
            # Frames of the page that go elsewhere are refused, not handed to the desktop: the
            # page's own rules stop each of them before the shell is asked, and say so.
            driver.execute("""
                window.__refused = [];
                document.addEventListener('securitypolicyviolation',
                                          (e) => window.__refused.push(e.blockedURI));
                const a = document.createElement('iframe');
                a.src = 'https://frame.veskor.example/';
                document.body.appendChild(a);
                const b = document.createElement('iframe');
                document.body.appendChild(b);
                b.contentWindow.location.href = 'https://inner.veskor.example/';
                const c = document.createElement('iframe');
                c.srcdoc = "<a href='https://link.veskor.example/' id='l'>x</a>";
                c.onload = () => { c.onload = null; c.contentDocument.getElementById('l').click(); };
                document.body.appendChild(c);
            """)
            refused = {"https://frame.veskor.example", "https://inner.veskor.example",
                       "https://link.veskor.example"}
            wait_until(lambda: set(driver.execute("return window.__refused")) >= refused, 20,
                       "the frames to be refused")
            driver.execute("localStorage.setItem('pvl-test', 'kept'); "
                           "location.href = 'https://www.veskor.example/news';")
            wait_until(lambda: os.path.exists(opened), 20, "the desktop opener")
            # The shell refuses the navigation before it asks the desktop, and the page has the
            # refusal before the shell's next answer: a navigation let through would be under way
            # by then, and the answer would come to another page or not at all.
            self.assertEqual(driver.invoke("plugin:app|name"), {"ok": TITLE})
            self.assertEqual(driver.execute("return location.href"), "pvl://localhost/index.html")
            driver.request("DELETE", driver.s("/window"))
            self.assertEqual(self.ended_with()[0], "0")
        with open(opened) as f:
            self.assertEqual(f.read(), "https://www.veskor.example/news\n")

        # A second run of the same user finds what the page stored.
        with WebDriver(self.wrapper, self.env) as driver:
            wait_until(lambda: driver.execute("return document.readyState === 'complete'"), 20,
                       "the page")
            self.assertEqual(driver.execute("return localStorage.getItem('pvl-test')"), "kept")
        self.assertTrue(os.path.isdir(os.path.join(
            self.env["XDG_DATA_HOME"], "example.veskor.launcher", "webview")))

    def test_restart_starts_the_file_at_the_programs_path_with_the_same_arguments(self):
        def update(program):
            # As a package update does: the new file written beside, then renamed over the
            # running one.
            shutil.copy2(AUTOMATION_BINARY, program + ".dpkg-new")
            os.rename(program + ".dpkg-new", program)

        cases = [
            # name, what becomes of the program's file before the restart, exit status, started
            ("the same file", None, "0", True),
            ("after an update", update, "0", True),
            ("the file gone", os.unlink, "101", False),
        ]
        for n, (name, change, expected, starts) in enumerate(cases):
            with self.subTest(name):
                home = os.path.join(self.home, f"case-{n}")
                env = private_environment(self.xvfb.display, home)
                program = os.path.join(home, "opt", "play_veskor_launcher")
                os.makedirs(os.path.dirname(program))
                shutil.copy2(AUTOMATION_BINARY, program)
                self.wrapper, self.status_file, self.stderr_file = wrapper_script(home, program)
                args = [f"--pvl-restart-marker-{os.getpid()}-{n}", "second arg"]
                with WebDriver(self.wrapper, env, args=args) as driver:
                    wait_until(lambda: driver.execute(
                        "return document.getElementById('root').children.length > 0"), 20,
                        "the page")
                    if change:
                        change(program)
                    self.restart_from_the_page(driver)
                    status, stderr = self.ended_with()
                self.assertEqual(status, expected, stderr)
                if not starts:
                    self.assertIn(f"Unable to restart Play Veskor Launcher: failed to start "
                                  f"{program}: No such file or directory", stderr)
                    continue
                pid, exe = wait_until(lambda: find_process(args), 20, "the new start")
                try:
                    self.assertEqual(os.stat(exe).st_ino, os.stat(program).st_ino,
                                     "the restarted process does not run the file at the path")
                finally:
                    os.kill(pid, signal.SIGTERM)
                    wait_until(lambda: has_ended(pid), 20, "the restarted program to end")

    def test_programs_it_starts_get_the_environment_it_was_given(self):
        # The launcher paints on the CPU here whatever the machine has (Mesa told to render in
        # software) and says so to the engine's processes only.
        cpu = "WEBKIT_SKIA_ENABLE_CPU_RENDERING"
        cases = [
            # name, the variable as the launcher was given it
            ("nothing chosen", None),
            ("the user's own choice", "0"),
        ]
        for n, (name, given) in enumerate(cases):
            with self.subTest(name):
                home = os.path.join(self.home, f"case-{n}")
                env = private_environment(self.xvfb.display, home)
                env["LIBGL_ALWAYS_SOFTWARE"] = "1"
                if given is not None:
                    env[cpu] = given
                opened = recording_xdg_open(home, env, line=f'"${{{cpu}-unset}}"')
                self.wrapper, self.status_file, self.stderr_file = wrapper_script(
                    home, AUTOMATION_BINARY)
                args = [f"--pvl-environment-marker-{os.getpid()}-{n}"]
                with WebDriver(self.wrapper, env, args=args) as driver:
                    wait_until(lambda: driver.execute(
                        "return document.getElementById('root').children.length > 0"), 20,
                        "the page")
                    self.assertEqual(environment_of(engine_process(home), cpu), given or "1")
                    # The desktop's opener: the sign-in's browser and the game launcher come
                    # from it too.
                    self.assertEqual(driver.invoke("plugin:opener|open_url",
                                                   {"url": "https://www.veskor.example/"}),
                                     {"ok": None})
                    with open(opened) as f:
                        self.assertEqual(f.read(), f"{given or 'unset'}\n")
                    # A restart starts afresh, choosing again as the first start did.
                    self.restart_from_the_page(driver)
                    self.assertEqual(self.ended_with()[0], "0")
                pid, _ = wait_until(lambda: find_process(args), 20, "the new start")
                try:
                    self.assertEqual(environment_of(pid, cpu), given)
                    self.assertEqual(environment_of(pid, "LIBGL_ALWAYS_SOFTWARE"), "1")
                finally:
                    os.kill(pid, signal.SIGTERM)
                    wait_until(lambda: has_ended(pid), 20, "the restarted program to end")

    def test_window_follows_every_change_of_the_desktop_colour_scheme(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                               text=True)
        self.addCleanup(bus.stdout.close)
        self.addCleanup(bus.wait)
        self.addCleanup(bus.terminate)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        portal = subprocess.Popen([FAKE_PORTAL, "1"], env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(portal.stdout.close)
        self.addCleanup(portal.wait)
        self.addCleanup(portal.stdin.close)
        self.assertEqual(portal.stdout.readline().strip(), "ready")
        with WebDriver(self.wrapper, self.env) as driver:
            # The page loads at once; the keyring's look-up goes on beside it.
            wait_until(lambda: driver.execute(
                "const root = document.getElementById('root');"
                "return !!root && root.children.length > 0"), 20, "the page")
            theme = lambda: driver.invoke("plugin:window|theme").get("ok")  # noqa: E731
            wait_until(lambda: theme() == "dark", 10, "the dark scheme read at start")
            for scheme, expected in [("0", "light"), ("1", "dark"), ("2", "light"),
                                     ("1", "dark"), ("0", "light")]:
                portal.stdin.write(scheme + "\n")
                portal.stdin.flush()
                self.assertEqual(portal.stdout.readline().strip(), "changed " + scheme)
                try:
                    wait_until(lambda: theme() == expected, 10, f"the {expected} theme")
                except TimeoutError:
                    self.fail(f"after the scheme {scheme} the window stays {theme()}")

    def test_window_shows_the_page_ground_before_the_page_paints(self):
        launcher = subprocess.Popen([RELEASE_BINARY], env=self.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        try:
            frames = brightness_while_starting(self.xvfb.display, 3)
        finally:
            launcher.terminate()
            launcher.wait(10)
        self.assertTrue(frames)
        # A light frame (GTK's grey, the engine's white) is well above the page's dark ground.
        self.assertLess(max(frames), 0.5, [round(f, 2) for f in frames])

    def test_without_a_display_start_up_stops_with_101(self):
        env = dict(self.env)
        env.pop("DISPLAY")
        out = subprocess.run([RELEASE_BINARY], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 101)
        self.assertTrue(out.stderr.startswith("error while running Play Veskor Launcher: "),
                        out.stderr)


if __name__ == "__main__":
    AUTOMATION_BINARY, RELEASE_BINARY, FAKE_PORTAL = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1], verbosity=2)
