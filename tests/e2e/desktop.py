"""Running the real program in a window for tests: a private X server, a private home, and the
web engine's WebDriver to drive the page."""

import contextlib
import json
import os
import shutil
import stat
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
import unittest


# Defines pvlInvoke(cmd, args) in a page script: a call through the bridge as the page's own
# code makes it, whose promise gives the answer envelope ({"ok": value} or {"err": text}). The
# answer comes to the call's callback, in order with the events; the handler's reply only
# acknowledges the call unless the call could not be taken.
PAGE_INVOKE = """
const pvlInvoke = (cmd, args) => new Promise((resolve) => {
  const registry = window.__PVL_IPC__;
  const id = registry.register(resolve, true);
  window.webkit.messageHandlers.pvl.postMessage(JSON.stringify({cmd, args, callback: id})).then(
    (reply) => {
      const r = JSON.parse(reply);
      if (!r.queued) { registry.unregister(id); resolve(r); }
    },
    (e) => { registry.unregister(id); resolve({bridgeError: String(e)}); });
});
"""


def wrap_post_message(wrapper):
    """A page script that puts `wrapper`, a script function (text, post) => reply, in the place of
    the bridge's postMessage, with post the engine's own.

    What window.webkit.messageHandlers.pvl gives is a wrapper object that the engine collects once
    nothing refers to it and makes anew, with the engine's postMessage again, when the page next
    asks: whatever was set on it would be gone after a collection. The window keeps it alive."""
    return f"""
const bridge = window.webkit.messageHandlers.pvl;
window.__pvlBridge = bridge;
const post = bridge.postMessage.bind(bridge);
const wrapper = ({wrapper});
bridge.postMessage = (text) => wrapper(text, post);
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fixture(folder, kind, name):
    """The path of a sample file in the fixtures folder; a missing or empty one fails the test
    that needs it, naming the file."""
    path = os.path.join(folder, kind, name)
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        raise AssertionError(f"test fixture {path} is missing or empty")
    return path


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise TimeoutError(f"timed out waiting for {what}")


class Xvfb:
    """An X server of our own; GTK needs a display even when nobody looks.

    The display is taken as X servers take it: by linking a lock file that names the server's
    process into place, so that a suite beside this one (or in another network namespace, where
    the server's abstract socket does not clash) never shares or replaces our server. The server
    reports its display on a pipe once it listens (-displayfd), or exits when it cannot."""

    def __init__(self):
        self.display = None
        self.proc = None
        self.lock = None

    @staticmethod
    def take_lock(n):
        lock = f"/tmp/.X{n}-lock"
        if os.path.exists(f"/tmp/.X11-unix/X{n}"):
            return None  # a server that took no lock
        mine = f"/tmp/.tX{n}-lock.{os.getpid()}"
        with open(mine, "w") as f:
            f.write(f"{os.getpid():10d}\n")
        try:
            for _ in range(2):
                try:
                    os.link(mine, lock)
                    return lock
                except FileExistsError:
                    pass
                # A lock whose process is gone is stale, as X servers read it.
                try:
                    with open(lock) as f:
                        os.kill(int(f.read().strip()), 0)
                    return None
                except ProcessLookupError:
                    os.unlink(lock)
                except (FileNotFoundError, ValueError, PermissionError):
                    return None
            return None
        finally:
            os.unlink(mine)

    def __enter__(self):
        for n in range(90, 190):
            self.lock = self.take_lock(n)
            if not self.lock:
                continue
            ready, report = os.pipe()
            self.proc = subprocess.Popen(
                # No reset when the last client leaves: a program that connects while the
                # server resets (between one test's program and the next) finds no display.
                ["Xvfb", f":{n}", "-displayfd", str(report), "-nolisten", "tcp", "-noreset",
                 "-screen", "0", "1600x1000x24"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, pass_fds=(report,))
            os.close(report)
            # The lock names the server, as its own would.
            with open(f"{self.lock}.{os.getpid()}", "w") as f:
                f.write(f"{self.proc.pid:10d}\n")
            os.replace(f"{self.lock}.{os.getpid()}", self.lock)
            with os.fdopen(ready, "rb") as r:
                said = r.readline()
            if said.strip() == str(n).encode():
                self.display = f":{n}"
                return self
            self.proc.kill()
            self.proc.wait()
            os.unlink(self.lock)
        raise RuntimeError("no free X display")

    def __exit__(self, *exc):
        # The lock goes only with the server: one left naming a live one keeps others off.
        self.proc.terminate()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        with contextlib.suppress(FileNotFoundError):
            os.unlink(self.lock)


def private_environment(display, home):
    """The environment of a fresh user: own home and XDG folders, no proxies, no session bus."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("XDG_")
           and k not in ("DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY")}
    env.update({
        "DISPLAY": display,
        "HOME": home,
        "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
        "XDG_CACHE_HOME": os.path.join(home, ".cache"),
        "XDG_CONFIG_HOME": os.path.join(home, ".config"),
        "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
        "GDK_BACKEND": "x11",
        "NO_AT_BRIDGE": "1",
    })
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    return env


class Weston:
    """A Wayland compositor of our own, headless, in a private runtime folder; the players'
    other desktop. Its debugging protocol is on so that a client of ours may take screenshots."""

    def __init__(self, width=1280, height=800):
        self.size = (width, height)
        self.runtime = None
        self.socket = None
        self.proc = None

    def __enter__(self):
        self.runtime = tempfile.mkdtemp(prefix="pvl-wayland-")  # mode 0700, as the folder must be
        self.socket = os.path.join(self.runtime, "wayland-0")
        self.log = tempfile.TemporaryFile()
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["XDG_RUNTIME_DIR"] = self.runtime
        self.proc = subprocess.Popen(
            ["weston", "--backend=headless-backend.so", "--use-pixman", "--socket=wayland-0",
             "--idle-time=0", "--debug", f"--width={self.size[0]}", f"--height={self.size[1]}"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_until(lambda: os.path.exists(self.socket + ".lock") and os.path.exists(self.socket)
                       or self.proc.poll() is not None, 30, "weston")
        except TimeoutError:
            self.__exit__()
            raise
        if self.proc.poll() is not None:
            self.log.seek(0)
            said = self.log.read()[-4000:].decode(errors="replace")
            self.__exit__()
            raise RuntimeError(f"weston did not start:\n{said}")
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.runtime, ignore_errors=True)

    def screenshot(self):
        """The compositor's whole output as PNG bytes."""
        folder = tempfile.mkdtemp(dir=self.runtime)
        try:
            subprocess.run(["weston-screenshooter"], cwd=folder, check=True, timeout=120,
                           env={"PATH": os.environ["PATH"], "XDG_RUNTIME_DIR": self.runtime,
                                "WAYLAND_DISPLAY": self.socket},
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            (name,) = os.listdir(folder)
            with open(os.path.join(folder, name), "rb") as f:
                return f.read()
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def wayland_environment(weston, home):
    """A fresh user's environment (as private_environment) on the compositor `weston`, with no
    X display beside it."""
    env = private_environment("", home)
    del env["DISPLAY"]
    env.update({"WAYLAND_DISPLAY": weston.socket, "GDK_BACKEND": "wayland"})
    return env


class WebDriver:
    """A WebDriver session over plain HTTP against WebKitWebDriver."""

    def __init__(self, binary, env, args=()):
        self.port = free_port()
        self.env = env
        self.binary = binary
        self.args = list(args)
        self.proc = None
        self.session = None

    def __enter__(self):
        # What the driver and the program print goes to a file, shown when the session does not
        # start. The driver leads a process group of its own, so that a start that fails can take
        # the program with it.
        self.log = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=self.env,
                                     stdout=self.log, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        try:
            wait_until(self._listening, 10, "WebKitWebDriver")
            caps = {"capabilities": {"alwaysMatch": {
                "webkitgtk:browserOptions": {"binary": self.binary, "args": self.args}}}}
            # This bound only ends a start that hangs, such as one whose program exited at once
            # (the driver then waits for it for ever); it stays below the tests' own bounds so
            # that what the program said is shown.
            self.session = self.request("POST", "/session", caps, timeout=90)["sessionId"]
        except Exception as e:
            self._stop()
            # A program the driver started and left.
            try:
                os.killpg(self.proc.pid, 9)
            except ProcessLookupError:
                pass
            self.log.seek(0)
            said = self.log.read()[-4000:].decode(errors="replace")
            raise RuntimeError(f"no WebDriver session ({e}); the driver and the program said:\n"
                               f"{said}") from e
        return self

    def __exit__(self, *exc):
        if self.session:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=10)
            except Exception:
                pass
        self._stop()

    def _stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def _listening(self):
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def request(self, method, path, body=None, timeout=30):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}")

    def s(self, path):
        return f"/session/{self.session}{path}"

    def execute(self, script, *args):
        return self.request("POST", self.s("/execute/sync"), {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self.request("POST", self.s("/execute/async"), {"script": script, "args": list(args)})

    def invoke(self, cmd, args=None):
        """Calls the back end through the page bridge, as the page does, and returns the answer
        envelope ({"ok": value} or {"err": text})."""
        return self.execute_async(
            PAGE_INVOKE + "const done = arguments[arguments.length - 1];"
            "pvlInvoke(arguments[0], arguments[1]).then(done);", cmd, args or {})


def make_home():
    return tempfile.mkdtemp(prefix="pvl-home-")


def remove_home(home):
    shutil.rmtree(home, ignore_errors=True)


def recording_xdg_open(home, env, line='"$*"'):
    """Puts a stand-in for the desktop's opener first on env's PATH; it appends each call's
    arguments as one line to the file whose path is returned."""
    bin_dir = os.path.join(home, "bin")
    os.makedirs(bin_dir, exist_ok=True)
    record = os.path.join(home, "opened")
    script = os.path.join(bin_dir, "xdg-open")
    with open(script, "w") as f:
        f.write(f'#!/bin/sh\nprintf "%s\\n" {line} >> "{record}"\n')
    os.chmod(script, stat.S_IRWXU)
    env["PATH"] = bin_dir + os.pathsep + env["PATH"]
    return record


def status_wrapper(home, binary):
    """A script that runs `binary` with its arguments and then writes its exit status to a file;
    WebDriver starts the wrapper, so a test can see how the program ended. Returns (wrapper,
    status file)."""
    status = os.path.join(home, "status")
    wrapper = os.path.join(home, "launcher")
    with open(wrapper, "w") as f:
        f.write(f'#!/bin/sh\n"{binary}" "$@"\necho $? > "{status}"\n')
    os.chmod(wrapper, stat.S_IRWXU)
    return wrapper, status


class DesktopTestCase(unittest.TestCase):
    """One X server per test class, a fresh home per test."""

    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb().__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.__exit__(None, None, None)

    def setUp(self):
        self.home = make_home()
        self.env = private_environment(self.xvfb.display, self.home)

    def tearDown(self):
        remove_home(self.home)
